#include "model/advise_dispatch.h"

#include <wx/log.h>

#include "connection/IpcChannel.h"

void pvDispatchAdvise(const pvArrayHashMap& payload, pvDeliveryModel& model, bool& syncInProgress,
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
        wxString err;
        model.IncorporateInfo(payload, err);
        if (!err.empty())
            wxLogWarning("%s", "DownloaderClient::OnIncorporateInfo error: " + err);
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
