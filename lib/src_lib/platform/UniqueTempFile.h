// Temporary files under names no other file has: the prefix of the system, eight hexadecimal
// digits drawn from the random source and ".tmp", made exclusively and never through a link.
#pragma once

#include <cstddef>

// Creates a new empty file "<prefix><8 hexadecimal digits>.tmp" in the folder open at `dirfd`
// (an O_PATH descriptor will do) exclusively (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600) with a
// random number, trying again while the name is taken. Writes the bare name into `name` (room
// bytes) and returns the open descriptor, or -1 with errno set (ENAMETOOLONG when the name does
// not fit). Usable in a signal handler (no allocation).
int pvSysCreateUniqueTempFileAt(int dirfd, const char* prefix, char* name, size_t room);
