/*
 * Handles wall-clock readings that disagree with the service's own sense of time. The push stamp
 * is cut back to empty when it lies ahead of now. A pull's deletions are held while the wall clock
 * has outrun the monotonic one. One mutex guards both the last stamp told and the single
 * process-wide hold, so each stamp and each start of a hold is told once. Notices leave through
 * the hook, or the log without one, after the lock is released.
 */
#include "service_utilities/clock_step.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <wx/log.h>

#include "database/sqlite3_wrapper.h"
#include "utilities/Utils.h"

namespace
{
// Atomic, so it can be set on one thread while web-call threads read it.
std::atomic<pvWebCallNoticeHook> f_hook{nullptr};
std::mutex f_told_lock;
// The push stamp last said to be ahead of the clock.
wxString f_told_stamp;
pvLookBackHold f_look_back_hold;
} // namespace

void pvSetWebCallNoticeHook(pvWebCallNoticeHook hook)
{
    f_hook.store(hook);
}

void pvTellWebCallNotice(const wxString& notice)
{
    // Loaded once, so the hook tested is the hook called even if it is reset in between.
    if (const pvWebCallNoticeHook hook = f_hook.load())
        hook(notice);
    else
        wxLogWarning("%s", notice);
}

wxString pvPushStampNoLaterThan(const wxString& stamp, const wxString& now)
{
    // Compared as text.
    if (stamp <= now)
        return stamp;
    {
        std::lock_guard<std::mutex> lock(f_told_lock);
        // Only a different stamp found ahead is told again; the empty result is returned either
        // way.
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

bool pvLookBackHold::Held(int64_t wall_ms, int64_t mono_ms, int64_t period_ms, Change& change,
                          int64_t& ahead_ms)
{
    change = Change::none;
    ahead_ms = 0;
    if (!m_agreed_set)
    {
        m_agreed_set = true;
        m_agreed_wall_ms = wall_ms;
        m_agreed_mono_ms = mono_ms;
        return false;
    }
    // Wall time gained beyond monotonic time: agreed at wall 1000 and mono 500, then wall 200000
    // and mono 1500 gives 199000 - 1000 = 198000, above a 60000 period, so held.
    ahead_ms = (wall_ms - m_agreed_wall_ms) - (mono_ms - m_agreed_mono_ms);
    if (ahead_ms > period_ms)
    {
        // The pull the clocks last agreed at stays the mark.
        if (!m_held)
            change = Change::began;
        m_held = true;
        return true;
    }
    // A clock set back needs no hold: it judges rows younger than they are.
    if (m_held)
        change = Change::ended;
    m_held = false;
    // The marks move only while not held, so `ahead_ms` keeps measuring from the last pull at
    // which the clocks agreed.
    m_agreed_wall_ms = wall_ms;
    m_agreed_mono_ms = mono_ms;
    return false;
}

bool pvLookBackHeldByClockStep(int64_t wall_ms, int64_t mono_ms, int64_t period_ms)
{
    pvLookBackHold::Change change = pvLookBackHold::Change::none;
    int64_t ahead_ms = 0;
    bool held = false;
    {
        // Same lock as the told stamp.
        std::lock_guard<std::mutex> lock(f_told_lock);
        // A step of less than a minute is nothing to a look-back of days, and a period that
        // short (a test's) would take the clocks' own drift for one.
        held = f_look_back_hold.Held(wall_ms, mono_ms, std::max<int64_t>(period_ms, 60000), change,
                                     ahead_ms);
    }
    // Told after the lock is released.
    if (change == pvLookBackHold::Change::began)
        pvTellWebCallNotice(wxString::Format("This machine's clock (%s) was stepped forward by "
                                             "%lld seconds since an earlier pull: the look-back "
                                             "of the pull deletes no delivery row until the clock "
                                             "agrees again with the time that has passed.",
                                             pvGetDatabaseTimeNow(),
                                             static_cast<long long>(ahead_ms / 1000)));
    else if (change == pvLookBackHold::Change::ended)
        wxLogMessage("%s", "This machine's clock agrees again with the time that has passed: the "
                           "look-back of the pull deletes old delivery rows again.");
    return held;
}

void pvTellFutureEndTimesTaken(int count, const wxString& now)
{
    pvTellWebCallNotice(wxString::Format("%d delivery row(s) ended their download at a time ahead "
                                         "of this machine's clock (",
                                         count) +
                        now +
                        "): the clock was set back. Their end times are taken as now, so that "
                        "the web service's later requests to download them again are honoured.");
}
