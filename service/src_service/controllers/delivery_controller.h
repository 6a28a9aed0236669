// The delivery data the service sends to its clients: the whole index behind its header
// element, and row updates written into the delivery table. Each call opens database
// connections of its own, so it is made on the stack wherever it is needed.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include <wx/string.h>

#include "data_structures/hash_map.h"

#define PV_TRACE_DELIVERY_CONTROLLER "delivery_controller"

struct pvIndexParts;

class pvDeliveryController
{
public:
    // Appends the header element {"options": options} and then every row of the delivery
    // table. 0, or 1 with `err` filled (the header is appended already then).
    int Index(const wxString& options, pvArrayHashMap& out, wxString& err);
    // The index as the clients get it, in byte form and in parts of about `part_bytes` each
    // (a row is never split; 0: one part): each part the header element {"index": "part", or
    // "last" in the last part; "options"; "signal": "delivery_model"}, then rows of the delivery
    // table read straight into byte form, the rows of Index's array in all. A text longer than
    // its field's bound is cut, and `cut` told (pvDeliveryDatabase::GetAllDeliveries).
    // `expected`: the size the index probably takes (the last one's). A `cancel` that turns
    // true ends it with 1.
    int AdvisedIndex(
        const wxString& options, size_t expected, size_t part_bytes,
        const std::atomic<bool>* cancel, pvIndexParts& index,
        const std::function<void(const wxString& dfid, const wxString& column, size_t bytes)>& cut,
        wxString& err);
    // Appends the header element, then writes each row (by its "dfid") on a connection of
    // its own and appends a copy of it. The first failure ends the call with 1; the rows
    // before it stay written.
    int Update(const wxString& options, const pvArrayHashMap& rows, pvArrayHashMap& out,
               wxString& err);
    int Update(const wxString& options, const pvHashMap& row, wxString& err);
};
