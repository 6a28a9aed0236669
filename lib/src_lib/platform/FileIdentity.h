// What tells one local file from another at the same path: the same identity means the same
// file, unchanged since it was read (a file written again or replaced by another has another).
#pragma once

#include <cstdint>

#include "platform/FileAt.h"

struct stat;

struct pvSysFileIdentity
{
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0; // nanoseconds since 1970
    int64_t changedNs = 0;  // the inode's change time: any write, link or change of access

    // The same file with the same content as far as its times tell (a new link or access
    // leaves it equal).
    bool operator==(const pvSysFileIdentity& other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modifiedNs == other.modifiedNs;
    }
    bool operator!=(const pvSysFileIdentity& other) const { return !(*this == other); }
};

// True when `now` is the file `then` was with nothing done to it since, not even a write that
// set its modification time back: its change time is the same too.
inline bool pvSysIsUnchangedSince(const pvSysFileIdentity& then, const pvSysFileIdentity& now)
{
    return then == now && then.changedNs == now.changedNs;
}

// The identity of the regular file `file`; a symbolic link there is not followed. 0, or the
// error number (EINVAL for anything but a regular file).
int pvSysGetFileIdentity(const pvSysFileAt& file, pvSysFileIdentity& identity);
// The identity of the regular file open at `fd`. 0, or the error number (EINVAL as above).
int pvSysGetFileIdentityOf(int fd, pvSysFileIdentity& identity);
// The identity of the file `st` describes. 0, or EINVAL as above.
int pvSysGetFileIdentityOfStat(const struct stat& st, pvSysFileIdentity& identity);

// What a copy gives when the file it opened is not the one `expected` names (another file, or
// the same one written since): no errno has this value.
constexpr int PV_SYS_ERROR_SOURCE_CHANGED = 0x7056;
