#include "platform/FileBytes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace
{
// What one copy_file_range call is asked for; each piece is then sent on to the disk.
constexpr size_t f_KernelCopyChunk = size_t(64) << 20;
} // namespace

bool pvSysWriteAll(int fd, const void* buffer, size_t count)
{
    const auto* bytes = static_cast<const char*>(buffer);
    while (count > 0)
    {
        const ssize_t put = write(fd, bytes, count);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return false;
        if (put == 0)
        {
            errno = EIO;
            return false;
        }
        bytes += put;
        count -= static_cast<size_t>(put);
    }
    return true;
}

int pvSysCopyFileInKernel(int from, int to, bool& finished, const pvProgressHook& progress)
{
    finished = false;
    struct stat target;
    if (lseek(from, 0, SEEK_CUR) == 0 && fstat(to, &target) == 0 && target.st_size == 0 &&
        lseek(to, 0, SEEK_CUR) == 0 && ioctl(to, FICLONE, from) == 0)
    {
        // The clone leaves the offsets alone; they end where a copy would leave them.
        const off_t end = lseek(from, 0, SEEK_END);
        if (end < 0 || lseek(to, end, SEEK_SET) < 0)
            return errno;
        finished = true;
        return 0;
    }
    bool copied = false;
    off_t written = lseek(to, 0, SEEK_CUR);
    for (;;)
    {
        const ssize_t n = copy_file_range(from, nullptr, to, nullptr, f_KernelCopyChunk, 0);
        if (n > 0)
        {
            // Each piece starts on its way to the disk at once, so the caller's flush waits
            // for the last piece only instead of the whole file after the copy.
            if (written >= 0)
            {
                sync_file_range(to, written, n, SYNC_FILE_RANGE_WRITE);
                written += n;
            }
            copied = true;
            pvTellProgress(progress);
            continue;
        }
        if (n == 0)
        {
            // Some file systems (/proc and the like) report nothing at all on the first call
            // though their files have content: those are read the ordinary way.
            finished = copied;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS ||
            errno == EBADF || errno == ETXTBSY)
            return 0;
        return errno;
    }
}
