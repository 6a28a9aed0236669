/*
 * Asks statx for the birth time only. The call can succeed without that time, so the mask is
 * checked, and ENODATA stands for a file system that keeps none.
 */
#include "platform/CreationTime.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

int pvSysGetCreationTime(const wxString& path, int64_t& seconds)
{
    struct statx sx;
    if (statx(AT_FDCWD, path.utf8_str().data(), 0, STATX_BTIME, &sx) != 0)
        return errno;
    if (!(sx.stx_mask & STATX_BTIME))
        return ENODATA;
    seconds = sx.stx_btime.tv_sec;
    return 0;
}

int pvSysGetCreationTimeAt(int dirfd, const std::string& name, int64_t& seconds)
{
    struct statx sx;
    // Unlike the path form, this one examines a link itself rather than its target.
    if (statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0)
        return errno;
    if (!(sx.stx_mask & STATX_BTIME))
        return ENODATA;
    seconds = sx.stx_btime.tv_sec;
    return 0;
}
