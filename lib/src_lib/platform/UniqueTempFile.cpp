#include "platform/UniqueTempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/RandomSource.h"

namespace
{
// Length of a C string, without the library (signal-handler use).
size_t f_Length(const char* text)
{
    size_t n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}
} // namespace

int pvSysCreateUniqueTempFileAt(int dirfd, const char* prefix, char* name, size_t room)
{
    static const char hex[] = "0123456789ABCDEF";
    const size_t prefixLength = f_Length(prefix);
    const size_t total = prefixLength + 8 + 4;
    if (total + 1 > room)
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A name is taken only by a file someone else made; after this many random draws the
    // folder is not usable.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        unsigned char random[4];
        if (!pvSysRandomBytes(random, sizeof(random)))
            return -1;
        size_t at = 0;
        for (size_t i = 0; i < prefixLength; ++i)
            name[at++] = prefix[i];
        for (unsigned char byte : random)
        {
            name[at++] = hex[byte >> 4];
            name[at++] = hex[byte & 0x0F];
        }
        for (const char* ext = ".tmp"; *ext; ++ext)
            name[at++] = *ext;
        name[at] = '\0';
        const int fd =
            openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}
