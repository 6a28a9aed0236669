// What a web call makes of times from the wall clock that disagree with it: a push stamp or
// download end times ahead of the clock, and a clock stepped forward since the last pull. Each
// means the clock was stepped (set back after running ahead, or running far ahead now); each is
// said once, and none is a reason to leave work undone or to undo work done.
#pragma once

#include <cstdint>

#include <wx/string.h>

// What the application does with a notice of the web calls (once each): the event log and the
// log. Without a hook a notice goes to the log alone, as a warning.
using pvWebCallNoticeHook = void (*)(const wxString& notice);
void pvSetWebCallNoticeHook(pvWebCallNoticeHook hook);
// Tells `notice` through the hook (or the log).
void pvTellWebCallNotice(const wxString& notice);

// The stamp a push selects the rows changed after: `stamp` itself, or, when it lies ahead of
// `now` (both in the database's time form), the beginning of time: the clock was set back
// since the stamp was written, so rows changed since then carry earlier times than the stamp,
// and only every row is sure to hold them (a row sent twice is harmless; one never sent is
// not). The step is said once for each stamp found ahead.
wxString pvPushStampNoLaterThan(const wxString& stamp, const wxString& now);

// Whether a pull's look-back holds its deletions: the wall clock has moved more than a period
// further than the monotonic one since the last pull at which the two agreed, so it was stepped
// forward, and rows would be judged old by a time that has not come. Held until the clocks
// agree again (the clock put right; a service started anew begins with the clocks it finds).
class pvLookBackHold
{
public:
    enum class Change
    {
        none,
        began,
        ended
    };
    // The pull at `wall_ms` (the wall clock, milliseconds since the epoch) and `mono_ms` (the
    // monotonic clock): true while held. `change` says whether the hold began or ended with
    // this pull, `ahead_ms` how far the wall clock has moved beyond the monotonic one.
    bool Held(int64_t wall_ms, int64_t mono_ms, int64_t period_ms, Change& change,
              int64_t& ahead_ms);

private:
    bool m_agreed_set = false;
    int64_t m_agreed_wall_ms = 0;
    int64_t m_agreed_mono_ms = 0;
    bool m_held = false;
};

// The hold of this program's pulls (one for all web calls); its beginning is said once, its end
// logged.
bool pvLookBackHeldByClockStep(int64_t wall_ms, int64_t mono_ms, int64_t period_ms);

// After `count` rows had their download end times, found ahead of the clock, taken as `now`
// (pvDeliveryDatabase::TakeFutureEndTimesAsNow): says so once.
void pvTellFutureEndTimesTaken(int count, const wxString& now);
