#include "controllers/delivery_controller.h"

#include <wx/log.h>

#include "connection/IpcChannel.h"
#include "database/delivery_table.h"
#include "ipc/ipc_server.h"

namespace
{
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
        err = "pvDeliveryController::Index failed to get deliveries: " + db.GetLastErrorMessage();
        wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "%s",
                   "pvDeliveryController::Index end (false)" + err);
        return 1;
    }
    wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "pvDeliveryController::Index end (ok)");
    return 0;
}

int pvDeliveryController::AdvisedIndex(const wxString& options, size_t expected,
                                       const std::atomic<bool>* cancel,
                                       std::shared_ptr<const char[]>& bytes, size_t& size,
                                       wxString& err)
{
    wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "pvDeliveryController::Index start");
    // The header made as Index and its caller make it, so that its pairs take the same order.
    pvArrayHashMap header;
    header.Add(f_Header(options));
    header[0][PV_SIGNAL_KEY] = PV_SIGNAL_DELIVERY_MODEL;
    pvArrayHashMapWriter out(expected);
    if (out.AddMap(header[0], err) != pvOK)
        return 1;
    pvDeliveryDatabase db;
    wxString write_err;
    if (db.GetAllDeliveries(out, cancel, write_err) != pvOK)
    {
        // A text too long for the byte form fails as serialising the index would.
        err = !write_err.empty() ? write_err
                                 : "pvDeliveryController::Index failed to get deliveries: " +
                                       db.GetLastErrorMessage();
        wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "%s",
                   "pvDeliveryController::Index end (false)" + err);
        return 1;
    }
    bytes = out.Finish(size);
    if (!bytes)
    {
        err = "pvArrayHashMap::serialize failed to allocate memory.";
        return 1;
    }
    wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "pvDeliveryController::Index end (ok)");
    return 0;
}

int pvDeliveryController::Update(const wxString& options, const pvArrayHashMap& rows,
                                 pvArrayHashMap& out, wxString& err)
{
    wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "pvDeliveryController::Update start");
    out.Add(f_Header(options));
    for (size_t i = 0; i < rows.GetCount(); ++i)
    {
        pvDeliveryDatabase db;
        if (db.UpdateItem(rows[i]) != pvOK)
        {
            err = "pvDeliveryController::Update failed to update item: " + db.GetLastErrorMessage();
            wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "%s", err);
            return 1;
        }
        out.Add(rows[i]);
    }
    wxLogTrace(PV_TRACE_DELIVERY_CONTROLLER, "pvDeliveryController::Update end");
    return 0;
}

int pvDeliveryController::Update(const wxString& options, const pvHashMap& row, wxString& err)
{
    pvArrayHashMap rows;
    rows.Add(row);
    pvArrayHashMap out;
    return Update(options, rows, out, err);
}
