// Bytes into open files: written whole through interruptions, or copied from one open file into
// another inside the kernel.
#pragma once

#include <cstddef>

#include "include/Progress.h"

// Writes all `count` bytes to `fd`, going on after interruptions. False with errno set when
// the file takes no more.
bool pvSysWriteAll(int fd, const void* buffer, size_t count);

// Copies the rest of the open file `from` into the open file `to` inside the kernel, from
// and at both files' current offsets: a reflink clone (FICLONE), which shares the blocks
// where the file system can, when both are at offset 0 and `to` is empty, else
// copy_file_range in pieces, each sent on to the disk as soon as it is copied (a flush after
// the copy then waits for the last piece, not for the whole file). Returns 0 with `finished`
// true when everything was copied; 0 with `finished` false when the kernel refuses to copy
// between these two files (another file system, one without the call), the offsets then
// standing where the kernel stopped, so the caller copies the rest through its own buffer;
// or the error number of a failure. `progress` is told after each piece copied (a clone is
// one step and tells nothing).
int pvSysCopyFileInKernel(int from, int to, bool& finished,
                          const pvProgressHook& progress = pvProgressHook());
