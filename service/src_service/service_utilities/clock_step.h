// What a web call makes of times from the wall clock that disagree with it: a push stamp ahead
// of the clock, and spots the look-back drops as soon as the web service lists them. Either
// means the clock was stepped (set back after running ahead, or running far ahead now); each is
// said once, and neither is a reason to leave work undone.
#pragma once

#include <cstdint>
#include <vector>

#include <wx/string.h>

#include "data_structures/delivery_file.h"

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

// After the retention of a pull dropped the rows `deleted` (dfids) with the look-back of `days`
// days: the spots of `listed` (the reply's list) among them are said once, for the clock of
// this machine then runs far ahead of the web service's, until a pull drops none again.
void pvTellListedSpotsDropped(const pvArrayDeliveryFile& listed,
                              const std::vector<int32_t>& deleted, int days);
