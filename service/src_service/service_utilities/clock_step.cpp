#include "service_utilities/clock_step.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <wx/log.h>

#include "database/sqlite3_wrapper.h"
#include "utilities/Utils.h"

namespace
{
std::atomic<pvWebCallNoticeHook> f_hook{nullptr};
std::mutex f_told_lock;
// The push stamp last said to be ahead of the clock.
wxString f_told_stamp;
// Whether listed spots dropped by the look-back were said, and not yet ended by a pull that
// dropped none.
bool f_told_dropped = false;
} // namespace

void pvSetWebCallNoticeHook(pvWebCallNoticeHook hook)
{
    f_hook.store(hook);
}

void pvTellWebCallNotice(const wxString& notice)
{
    if (const pvWebCallNoticeHook hook = f_hook.load())
        hook(notice);
    else
        wxLogWarning("%s", notice);
}

wxString pvPushStampNoLaterThan(const wxString& stamp, const wxString& now)
{
    if (stamp <= now)
        return stamp;
    {
        std::lock_guard<std::mutex> lock(f_told_lock);
        if (f_told_stamp == stamp)
            return wxString();
        f_told_stamp = stamp;
    }
    pvTellWebCallNotice("The time of the last push to the web service, " + pvBoundedText(stamp) +
                        ", is ahead of this machine's clock (" + now +
                        "): the clock was set back. Every delivery row is pushed again, so that "
                        "none changed since is left out.");
    return wxString();
}

void pvTellListedSpotsDropped(const pvArrayDeliveryFile& listed,
                              const std::vector<int32_t>& deleted, int days)
{
    size_t count = 0;
    wxString newest;
    for (size_t i = 0; i < listed.GetCount(); ++i)
    {
        if (std::find(deleted.begin(), deleted.end(), listed[i].GetDfid()) == deleted.end())
            continue;
        ++count;
        newest = std::max(newest, listed[i].GetFileUploadTime());
    }
    {
        std::lock_guard<std::mutex> lock(f_told_lock);
        const bool told = f_told_dropped;
        f_told_dropped = count > 0;
        if (count == 0 || told)
            return;
    }
    pvTellWebCallNotice(
        wxString::Format("The look-back of %d days dropped %zu spot(s) the web service has just "
                         "listed, the newest uploaded ",
                         days, count) +
        pvBoundedText(newest) + ": this machine's clock (" + pvGetDatabaseTimeNow() +
        ") may run far ahead. They are not downloaded while it does.");
}
