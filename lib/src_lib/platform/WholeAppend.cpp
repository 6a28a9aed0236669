#include "platform/WholeAppend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int pvSysAppendWhole(int fd, const void* data, size_t length)
{
    if (length == 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    const off_t end = st.st_size;
    // A disk without room refuses the record before any of it is written. Beyond the end of the
    // file, without changing its size: the append then writes into the room reserved.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, end, static_cast<off_t>(length)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
        return errno;
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    int code = 0;
    while (done < length)
    {
        const ssize_t n = write(fd, bytes + done, length - done);
        if (n > 0)
        {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        code = n < 0 ? errno : ENOSPC;
        break;
    }
    if (done == length)
        return 0;
    // The part that was written comes off again: the file ends where it ended before.
    if (done > 0 && ftruncate(fd, end) != 0)
    {
        // Nothing more can be done about it here; the record is reported lost all the same.
    }
    return code;
}
