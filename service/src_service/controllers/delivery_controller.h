// The delivery data the service sends to its clients: the whole index behind its header
// element, and row updates written into the delivery table. Each call opens database
// connections of its own, so it is made on the stack wherever it is needed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <wx/string.h>

#include "data_structures/hash_map.h"

#define PV_TRACE_DELIVERY_CONTROLLER "delivery_controller"

class pvDeliveryController
{
public:
    // Appends the header element {"options": options} and then every row of the delivery
    // table. 0, or 1 with `err` filled (the header is appended already then).
    int Index(const wxString& options, pvArrayHashMap& out, wxString& err);
    // The index as the clients get it, in byte form: the header element with "options" and
    // "signal" = "delivery_model", then every row of the delivery table read straight into
    // byte form (the bytes of Index's array with the signal set). `expected`: the size the
    // index probably takes (the last one's). A `cancel` that turns true ends it with 1.
    int AdvisedIndex(const wxString& options, size_t expected, const std::atomic<bool>* cancel,
                     std::shared_ptr<const char[]>& bytes, size_t& size, wxString& err);
    // Appends the header element, then writes each row (by its "dfid") on a connection of
    // its own and appends a copy of it. The first failure ends the call with 1; the rows
    // before it stay written.
    int Update(const wxString& options, const pvArrayHashMap& rows, pvArrayHashMap& out,
               wxString& err);
    int Update(const wxString& options, const pvHashMap& row, wxString& err);
};
