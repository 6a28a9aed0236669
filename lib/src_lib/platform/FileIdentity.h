// What tells one local file from another at the same path: the same identity means the same
// file, unchanged since it was read (a file written again or replaced by another has another).
#pragma once

#include <cstdint>

#include <wx/string.h>

struct pvSysFileIdentity
{
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0; // nanoseconds since 1970

    bool operator==(const pvSysFileIdentity& other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modifiedNs == other.modifiedNs;
    }
    bool operator!=(const pvSysFileIdentity& other) const { return !(*this == other); }
};

// The identity of the regular file `path`; a symbolic link there is not followed. 0, or the
// error number (EINVAL for anything but a regular file).
int pvSysGetFileIdentity(const wxString& path, pvSysFileIdentity& identity);
