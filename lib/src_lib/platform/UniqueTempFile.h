// Temporary files under names no other file has: the prefix of the system, eight hexadecimal
// digits drawn from the random source and ".tmp", made exclusively and never through a link.
#pragma once

#include <cstddef>

#include <wx/string.h>

// Creates a new empty file "<folder><prefix><8 hexadecimal digits>.tmp" exclusively
// (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600) with a random number, trying again while the
// name is taken. `folder` ends with "/". Writes the path into `path` (room bytes) and returns
// the open descriptor, or -1 with errno set. Usable in a signal handler (no allocation).
int pvSysCreateUniqueTempFileA(const char* folder, const char* prefix, char* path, size_t room);
// The same in the folder open at `dirfd` (an O_PATH descriptor will do): `name` gets the bare
// name "<prefix><8 hexadecimal digits>.tmp". Usable in a signal handler.
int pvSysCreateUniqueTempFileAt(int dirfd, const char* prefix, char* name, size_t room);

// The same for wxWidgets callers: creates the file, closes it and returns 0 with its path,
// or returns the error number.
int pvSysCreateUniqueTempFile(const wxString& folder, const wxString& prefix, wxString& path);
