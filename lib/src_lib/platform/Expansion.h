// %NAME% references in the settings' values, expanded from the environment; %ALLUSERSPROFILE%
// and %LOCALAPPDATA% stand for the folders the data folders are kept in, by the data folders' rule.
#pragma once

#include <cstddef>

#include <wx/string.h>

// Expands every %NAME% reference of `in`. A name set in the environment is replaced by its
// value; ALLUSERSPROFILE and LOCALAPPDATA by the folders the data folders are kept in
// (pvSysGetDataFolderBase: their variables, else their Linux defaults), and stay as written
// where that rule refuses them; any other unknown name, and a lone "%", stay as written.
// Returns the number of characters the expansion needs with its terminator; `out` holds the
// expansion only when that count fits in `room`. Returns 0 when the text cannot be expanded.
size_t pvSysExpandEnvironmentStrings(const wxString& in, wxString& out, size_t room);
