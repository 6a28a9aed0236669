/*
 * Opens one entry of a folder without following a link or blocking on a FIFO, then judges the very
 * descriptor it opened. The descriptor is kept only when the file passes pvSysOwnFileRefusal;
 * otherwise it is closed and `refusal` and `seen` say why.
 */
#include "platform/OwnFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int pvSysOpenOwnFileAt(int dirfd, const std::string& name, int flags, unsigned mode,
                       const pvSysShownOwner& shown, bool otherNamesOffMount, int& refusal,
                       struct stat& seen)
{
    refusal = 0;
    // A "/" would let the lookup pass through other folders.
    if (name.empty() || name.find('/') != std::string::npos)
    {
        errno = EINVAL;
        return -1;
    }
    const int fd =
        openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               static_cast<mode_t>(mode));
    if (fd < 0)
    {
        // Saved because fstatat may overwrite errno.
        const int code = errno;
        // O_NOFOLLOW meets a link at the name with ELOOP: what stands there is told.
        if (code == ELOOP && fstatat(dirfd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0)
        {
            refusal = ELOOP;
            errno = EACCES;
            return -1;
        }
        errno = code;
        return -1;
    }
    if (fstat(fd, &seen) != 0)
    {
        const int code = errno;
        close(fd);
        errno = code;
        return -1;
    }
    refusal = pvSysOwnFileRefusal(seen, shown);
    // A second name is forgiven only when the caller allows it and the file is off the file system
    // whose shown owner is trusted.
    if (refusal == EMLINK && otherNamesOffMount && !pvSysIsOnShownFileSystem(seen, shown))
        refusal = 0;
    if (refusal != 0)
    {
        close(fd);
        errno = EACCES;
        return -1;
    }
    // A regular file: the caller's reads and writes wait as they would have.
    if ((flags & O_NONBLOCK) == 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
