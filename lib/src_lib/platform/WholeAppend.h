// Appending whole records to a file that may run out of room: a record is written whole or not
// at all, so that a full disk never leaves half a line for the next one to run into.
#pragma once

#include <cstddef>

// Appends the `length` bytes at `data` to the file `fd`, opened for appending by this process
// alone: the room is reserved first (a file system that reserves none goes on to the write),
// and what a failed write left of them is taken off the file again. 0 when all were written;
// otherwise the error number (ENOSPC when the disk is full), with the file as it was.
int pvSysAppendWhole(int fd, const void* data, size_t length);
