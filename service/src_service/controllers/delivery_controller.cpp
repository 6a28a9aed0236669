/*
 * Builds the delivery index the service hands to its clients and writes row updates into the
 * delivery table. Index fills an in-memory array: the options header first, then every delivery
 * row. AdvisedIndex streams the same rows into byte form through a writer that cuts them into
 * parts. Its header map is written in a fixed order so that the final part's "part" value can be
 * overwritten in place with "last". Update writes rows one at a time, each through a database
 * object of its own, and echoes each written row into `out`. Every method returns 0 on success, or
 * 1 with `err` filled.
 */
#include "controllers/delivery_controller.h"

#include <algorithm>
#include <cstring>

#include <wx/log.h>

#include "connection/IpcChannel.h"
#include "database/delivery_table.h"
#include "ipc/ipc_server.h"

namespace
{
// The header element that opens each reply array holds one pair: the caller's options under
// PV_OPTIONS_KEY.
pvHashMap f_Header(const wxString& options)
{
    pvHashMap header;
    header[PV_OPTIONS_KEY] = options;
    return header;
}
} // namespace

int pvDeliveryController::Index(const wxString& options, pvArrayHashMap& out, wxString& err)
{
    wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "pvDeliveryController::Index start");
    out.Add(f_Header(options));
    pvDeliveryDatabase db;
    if (db.GetAllDeliveries(out) != pvOK)
    {
        // The database object's last message is carried into `err` so the caller sees why the read
        // failed.
        err = "pvDeliveryController::Index failed to get deliveries: " + db.GetLastErrorMessage();
        wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "%s",
                   "pvDeliveryController::Index end (false)" + err);
        return 1;
    }
    wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "pvDeliveryController::Index end (ok)");
    return 0;
}

int pvDeliveryController::AdvisedIndex(
    const wxString& options, size_t expected, size_t part_bytes, const std::atomic<bool>* cancel,
    pvIndexParts& index,
    const std::function<void(const wxString& dfid, const wxString& column, size_t bytes)>& cut,
    wxString& err)
{
    wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "pvDeliveryController::Index start");
    // Reset first, so a call that fails keeps no parts or sizes from an earlier call.
    index = pvIndexParts();
    // A part begins at most one row past its size: a buffer for that, not for the whole index.
    pvArrayHashMapWriter out(part_bytes != 0 ? std::min(expected, part_bytes + part_bytes / 4)
                                             : expected);
    // The writer closes a part once it passes this size; 0 gives one part only.
    out.SetPartBytes(part_bytes);
    // The header's pairs in a fixed order, "index" first, so that the last part's can be told
    // in place: "part" and "last" take the same bytes.
    const wxScopedCharBuffer optionsText = options.utf8_str();
    // Three pairs follow, each written as a key and then a value: index, options and signal.
    out.BeginMap(3);
    wxString header_err;
    // Any failed header write returns 1 with the writer's message, and `index` stays empty.
    if (out.AddUtf8(PV_INDEX_KEY, strlen(PV_INDEX_KEY), header_err) != pvOK ||
        out.AddUtf8(PV_INDEX_PART, strlen(PV_INDEX_PART), header_err) != pvOK ||
        out.AddUtf8(PV_OPTIONS_KEY, strlen(PV_OPTIONS_KEY), header_err) != pvOK ||
        out.AddUtf8(optionsText.data(), optionsText.length(), header_err) != pvOK ||
        out.AddUtf8(PV_SIGNAL_KEY, strlen(PV_SIGNAL_KEY), header_err) != pvOK ||
        out.AddUtf8(PV_SIGNAL_DELIVERY_MODEL, strlen(PV_SIGNAL_DELIVERY_MODEL), header_err) != pvOK)
    {
        err = header_err;
        return 1;
    }
    pvDeliveryDatabase db;
    wxString write_err;
    // `cancel` and `cut` are handed on to the row read; a message set by the writer during the
    // read is preferred over the database's last message.
    if (db.GetAllDeliveries(out, cancel, write_err, cut) != pvOK)
    {
        err = !write_err.empty() ? write_err
                                 : "pvDeliveryController::Index failed to get deliveries: " +
                                       db.GetLastErrorMessage();
        wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "%s",
                   "pvDeliveryController::Index end (false)" + err);
        return 1;
    }
    // The header map is not a row, so it is taken off the writer's map count.
    index.rows = out.GetMapCount() - 1;
    std::vector<pvArrayHashMapWriter::Part> parts = out.FinishParts();
    // An empty result from FinishParts is reported as a failed allocation.
    if (parts.empty())
    {
        err = "pvArrayHashMap::serialize failed to allocate memory.";
        return 1;
    }
    // Array count, header's pair count, "index" and its terminator: then the value.
    const size_t at = 8 + 8 + strlen(PV_INDEX_KEY) + 1;
    // sizeof counts the terminator, so equal sizes mean equal lengths, and the overwrite shifts no
    // byte after it.
    static_assert(sizeof(PV_INDEX_PART) == sizeof(PV_INDEX_LAST), "told in place");
    // Only the last part is patched, and only the characters are written: the terminator already
    // in place stays. Earlier parts keep "part".
    memcpy(parts.back().bytes.get() + at, PV_INDEX_LAST, strlen(PV_INDEX_LAST));
    // The buffers are moved into `index` in order; `size` ends as the sum of `sizes`.
    for (pvArrayHashMapWriter::Part& part : parts)
    {
        index.size += part.size;
        index.sizes.push_back(part.size);
        index.parts.push_back(std::move(part.bytes));
    }
    wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "pvDeliveryController::Index end (ok)");
    return 0;
}

int pvDeliveryController::Update(const wxString& options, const pvArrayHashMap& rows,
                                 pvArrayHashMap& out, wxString& err)
{
    wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "pvDeliveryController::Update start");
    out.Add(f_Header(options));
    // The first failing row returns 1; `out` then holds the header and only the rows written
    // before it.
    for (size_t i = 0; i < rows.GetCount(); ++i)
    {
        pvDeliveryDatabase db;
        if (db.UpdateItem(rows[i]) != pvOK)
        {
            err = "pvDeliveryController::Update failed to update item: " + db.GetLastErrorMessage();
            wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "%s", err);
            return 1;
        }
        // A row is appended only after its write succeeded.
        out.Add(rows[i]);
    }
    wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "pvDeliveryController::Update end");
    return 0;
}

int pvDeliveryController::Update(const wxString& options, const pvHashMap& row, wxString& err)
{
    // The single-row form wraps the row in an array; its output array is dropped, so only the
    // return code and `err` reach the caller.
    pvArrayHashMap rows;
    rows.Add(row);
    pvArrayHashMap out;
    return Update(options, rows, out, err);
}
