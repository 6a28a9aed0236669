/*
 * Fills a pvSysFileIdentity from stat data: by lstat of a named file (no link followed) or by
 * fstat of an open descriptor, both through pvSysGetFileIdentityOfStat, which refuses anything but
 * a regular file.
 */
#include "platform/FileIdentity.h"

#include <sys/stat.h>

#include <cerrno>

int pvSysGetFileIdentityOfStat(const struct stat& st, pvSysFileIdentity& identity)
{
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    identity.device = static_cast<uint64_t>(st.st_dev);
    identity.inode = static_cast<uint64_t>(st.st_ino);
    identity.size = static_cast<int64_t>(st.st_size);
    // Seconds 2 and nanoseconds 5 give 2000000005.
    identity.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    identity.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return 0;
}

int pvSysGetFileIdentity(const pvSysFileAt& file, pvSysFileIdentity& identity)
{
    struct stat st;
    if (const int code = pvSysLstat(file, st))
        return code;
    return pvSysGetFileIdentityOfStat(st, identity);
}

int pvSysGetFileIdentityOf(int fd, pvSysFileIdentity& identity)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno ? errno : EIO;
    return pvSysGetFileIdentityOfStat(st, identity);
}
