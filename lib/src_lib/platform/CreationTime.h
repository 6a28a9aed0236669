// When a file was made, as its file system keeps it (its birth time), for the age of the log and
// the listings; a file system that keeps none says so.
#pragma once

#include <cstdint>
#include <string>

#include <wx/string.h>

// The creation (birth) time of a file in seconds since the epoch. Returns 0, ENODATA when
// the file system keeps no creation time, or the error number.
int pvSysGetCreationTime(const wxString& path, int64_t& seconds);
// The same for the entry `name` (bytes) of the folder open at `dirfd`, not following a link.
int pvSysGetCreationTimeAt(int dirfd, const std::string& name, int64_t& seconds);
