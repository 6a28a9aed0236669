// Files written whole: a new file beside the name is filled, flushed and renamed over it, and
// the folder is flushed after the rename, so that the name holds either all of its previous
// content or all of the new one, before and after a power loss. The one write-then-rename of
// every file the programs write whole (the configuration file, the machine key, the unit file).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

struct pvSysWholeFile
{
    mode_t mode = 0600;
    // The group the file is given, or -1 to keep the creator's; a change this account may not
    // make is left undone.
    int group = -1;
    // False: the name is given only while nothing has it (EEXIST otherwise).
    bool replace = true;
    // Called once the new file is flushed, just before the rename: 0 to go on, or an error
    // number that abandons the write (the new file is removed and the name left alone).
    std::function<int()> beforeRename;
};

// Writes the `count` bytes at `bytes` as the file `name` of the folder open at `dirfd` (an
// O_PATH descriptor will do): a new file "<name>.<8 hexadecimal digits>.tmp" made exclusively,
// filled, given its mode and group, flushed, renamed over `name` (never following a link there) and
// the folder flushed. 0, or the error number of the step that failed; before the rename the new
// file is removed again and the name keeps what it held. A failure of the folder's flush comes
// after the rename: the name then holds the new content, which a power loss may still take back.
int pvSysWriteWholeFileAt(int dirfd, const char* name, const void* bytes, size_t count,
                          const pvSysWholeFile& how);

// The whole content of the open file `fd` from its start, whatever its offset: 0 or the error
// number.
int pvSysReadFromStart(int fd, std::string& bytes);

// pvSysReadFromStart of `fd`, a file just replaced by a rename, once no other process has it
// open: one that opened it by its name just before the rename may still be writing into it. A
// write lease is had only while nobody else has the file open: it is asked for a while (a
// reader holds the file a moment), then the file is read either way. A lease broken in the
// instant it is held is told with SIGURG, which a process ignores unless it catches it.
int pvSysReadReplacedFile(int fd, std::string& bytes);
