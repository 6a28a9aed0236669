/*
 * Sorts the file system holding `root` by the type statfs reports into the drive numbering:
 * network mounts remote, memory-backed ones ramdisk, disc formats cdrom.
 */
#include "platform/DriveType.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <cerrno>

namespace
{
// Network file systems that linux/magic.h does not name.
constexpr unsigned long f_CIFS_MAGIC = 0xFF534D42UL;
constexpr unsigned long f_CEPH_MAGIC = 0x00C36400UL;
constexpr unsigned long f_AFS_MAGIC = 0x5346414FUL;
} // namespace

unsigned pvSysGetDriveType(const wxString& root)
{
    struct statfs fs;
    // A missing path, or a non-folder on the way to it, reads as no root folder; any other failure
    // is unknown.
    if (statfs(root.utf8_str().data(), &fs) != 0)
        return (errno == ENOENT || errno == ENOTDIR) ? PV_DRIVE_NO_ROOT_DIR : PV_DRIVE_UNKNOWN;
    const unsigned long type = static_cast<unsigned long>(fs.f_type);
    switch (type)
    {
    case f_CIFS_MAGIC:
    case SMB2_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case f_CEPH_MAGIC:
    case f_AFS_MAGIC:
        return PV_DRIVE_REMOTE;
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
        return PV_DRIVE_RAMDISK;
    case ISOFS_SUPER_MAGIC:
    case UDF_SUPER_MAGIC:
        return PV_DRIVE_CDROM;
    // Every unlisted type, removable media's included, counts as fixed, so removable is never
    // returned here.
    default:
        return PV_DRIVE_FIXED;
    }
}
