#include "model/advise_dispatch.h"

#include <wx/app.h>
#include <wx/log.h>

#include "connection/IpcChannel.h"
#include "platform/Memory.h"

namespace
{
// A payload of at least this many rows is an index (a progress advise has one row).
constexpr size_t f_releaseAfterRows = 100;

void f_WarnOfRows(const wxString& err)
{
    if (!err.empty())
        wxLogWarning("%s", "DownloaderClient::OnIncorporateInfo error: " + err);
}

void f_Incorporate(const pvArrayHashMap& payload, pvDeliveryModel& model)
{
    wxString err;
    model.IncorporateInfo(payload, err);
    f_WarnOfRows(err);
}

// Applied a slice at a time: the rows' texts are told once all of it has been applied. What
// reading an index took is freed as it is applied, and goes back to the system once the event
// that carried it has gone too; an index that changed nothing is not read at all.
void f_Incorporate(pvAdvisePayload& payload, pvDeliveryModel& model)
{
    const size_t rows =
        payload.HasPreparedRows() ? payload.GetPreparedRows().size() : payload.GetCount();
    model.IncorporateInfo(payload,
                          [rows](int, const wxString& err)
                          {
                              f_WarnOfRows(err);
                              if (rows < f_releaseAfterRows)
                                  return;
                              if (wxTheApp)
                                  wxTheApp->CallAfter([] { pvSysReleaseFreeMemory(); });
                              else
                                  pvSysReleaseFreeMemory();
                          });
}

// Either payload: the model has an IncorporateInfo of its own for each.
template <typename Payload>
void Dispatch(Payload& payload, pvDeliveryModel& model, bool& syncInProgress,
              wxDateTime& syncTimestamp)
{
    if (payload.IsEmpty())
    {
        wxLogWarning("DownloaderClient::OnIncorporateInfo received no data");
        return;
    }
    const wxString signal = payload[0].get(PV_SIGNAL_KEY);
    if (signal == PV_SIGNAL_DELIVERY_MODEL)
    {
        f_Incorporate(payload, model);
    }
    else if (signal == PV_SIGNAL_SYNC_START || signal == PV_SIGNAL_SYNC_FINISHED)
    {
        syncInProgress = signal == PV_SIGNAL_SYNC_START;
        wxDateTime when;
        if (when.ParseISOCombined(payload[0].get(PV_SIGNAL_TIMESTAMP_KEY), 'T'))
            syncTimestamp = when;
    }
    else
    {
        wxLogWarning("DownloaderClient::OnIncorporateInfo error: unknown signal");
    }
}
} // namespace

void pvDispatchAdvise(const pvArrayHashMap& payload, pvDeliveryModel& model, bool& syncInProgress,
                      wxDateTime& syncTimestamp)
{
    Dispatch(payload, model, syncInProgress, syncTimestamp);
}

void pvDispatchAdvise(pvAdvisePayload& payload, pvDeliveryModel& model, bool& syncInProgress,
                      wxDateTime& syncTimestamp)
{
    Dispatch(payload, model, syncInProgress, syncTimestamp);
}
