// %NAME% references in the settings' values, expanded from the environment, with the all-users
// and local application-data folders standing for themselves when their variables are not set.
#pragma once

#include <cstddef>

#include <wx/string.h>

// Expands every %NAME% reference of `in`. A name set in the environment is replaced by its
// value; ALLUSERSPROFILE and LOCALAPPDATA fall back to their Linux defaults when unset; any
// other unknown name, and a lone "%", stay as written. Returns the number of characters the
// expansion needs with its terminator; `out` holds the expansion only when that count fits
// in `room`. Returns 0 when the text cannot be expanded.
size_t pvSysExpandEnvironmentStrings(const wxString& in, wxString& out, size_t room);

// The folders that %ALLUSERSPROFILE% and %LOCALAPPDATA% stand for: the variable when set,
// else /etc, and /var/lib for root or the XDG data folder for other users.
wxString pvSysAllUsersProfileFolder();
wxString pvSysLocalAppDataFolder();
