// How the programs name their files: UTF-8 whatever the locale, within the room of a path the
// callers give, and the path of the running program itself.
#pragma once

#include <cstddef>

#include <wx/string.h>

// Room the callers give the environment expansion and the temporary folder, terminator
// included.
constexpr size_t PV_SYS_MAX_PATH = 260;

// File names are UTF-8 whatever the locale (services run in the C locale): both programs call
// this once at start-up, before any path is converted.
void pvSysUseUtf8FileNames();

// The full path of the running program (from /proc/self/exe). False when it cannot be read.
bool pvSysGetExecutablePath(wxString& path);
