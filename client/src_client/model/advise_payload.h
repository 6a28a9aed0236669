// One advised payload on its way from the connection's reading thread to the GUI thread. The
// rows of a delivery-model payload are made ready for the model on the reading thread: each
// row becomes the record it would add and the set of fields it would set, so that the GUI
// thread only looks the rows up, compares and takes what changed. The array then holds the
// header element alone.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <wx/string.h>

#include "data_structures/delivery_file.h"
#include "data_structures/hash_map.h"

// The keys of a row the model looks at, made wxString once rather than for every row.
extern const wxString gRowDfidKey;
extern const wxString gRowFileNameKey;
extern const wxString gRowIsDeletedKey;

// One delivery row made ready for the model.
struct pvPreparedRow
{
    // The row's "dfid" text, under which the model looks the record up; empty when it has none.
    wxString dfid;
    // The record the row makes (a new record updated from the row), for the model to add.
    std::unique_ptr<pvDeliveryFile> record;
    // The fields the row sets in a record it updates (bit i for field number i).
    uint32_t fields = 0;
    // The row's "is_deleted" reads as true.
    bool deleted = false;
    // The row has a file name.
    bool named = false;
    // The row's text (pvHashMap::format), kept for a row without dfid only.
    wxString text;
    // The model has applied the row (and may have taken its record and texts).
    bool applied = false;
};

using pvPreparedRows = std::vector<pvPreparedRow>;

class pvAdvisePayload : public pvArrayHashMap
{
public:
    pvAdvisePayload() = default;
    // A copy shares the prepared rows.
    pvAdvisePayload(const pvAdvisePayload& other) = default;
    // The maps alone, nothing prepared.
    pvAdvisePayload& operator=(const pvArrayHashMap& maps);

    // Makes every row (element 1 onward) a prepared row; the array keeps its header element.
    void PrepareRows();
    // Reads a payload's byte form as deserialize reads it (the same checks and texts) into the
    // header element and prepared rows, straight from the bytes: the same as deserialize and
    // PrepareRows, without making the rows' maps. After a failure nothing is prepared.
    int ReadPrepared(const char* src, size_t& byte_count, wxString& err);
    bool HasPreparedRows() const { return m_rows != nullptr; }
    // Takes `other`'s prepared rows (its maps' rows prepared first) after its own: the rows of
    // the next part of an index that comes in parts. Its header stays.
    void AppendRowsOf(pvAdvisePayload& other);
    // The prepared rows; the model takes records and texts from them, so a payload is applied
    // once.
    pvPreparedRows& GetPreparedRows() { return *m_rows; }
    // Shared with whoever keeps them alive meanwhile.
    const std::shared_ptr<pvPreparedRows>& GetSharedRows() const { return m_rows; }

private:
    std::shared_ptr<pvPreparedRows> m_rows;
};
