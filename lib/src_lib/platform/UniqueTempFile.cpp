#include "platform/UniqueTempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

namespace
{
// pvSysCreateUniqueTempFileA with the name made relative to the folder open at `dirfd`
// (AT_FDCWD: the current folder), `folder` being put before it.
int f_CreateUniqueTempFile(int dirfd, const char* folder, const char* prefix, char* path,
                           size_t room)
{
    static const char hex[] = "0123456789ABCDEF";
    const size_t folderLength = f_Length(folder);
    const size_t prefixLength = f_Length(prefix);
    const size_t total = folderLength + prefixLength + 8 + 4;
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
        for (size_t i = 0; i < folderLength; ++i)
            path[at++] = folder[i];
        for (size_t i = 0; i < prefixLength; ++i)
            path[at++] = prefix[i];
        for (unsigned char byte : random)
        {
            path[at++] = hex[byte >> 4];
            path[at++] = hex[byte & 0x0F];
        }
        for (const char* ext = ".tmp"; *ext; ++ext)
            path[at++] = *ext;
        path[at] = '\0';
        const int fd =
            openat(dirfd, path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}
} // namespace

int pvSysCreateUniqueTempFileA(const char* folder, const char* prefix, char* path, size_t room)
{
    return f_CreateUniqueTempFile(AT_FDCWD, folder, prefix, path, room);
}

int pvSysCreateUniqueTempFileAt(int dirfd, const char* prefix, char* name, size_t room)
{
    return f_CreateUniqueTempFile(dirfd, "", prefix, name, room);
}

int pvSysCreateUniqueTempFile(const wxString& folder, const wxString& prefix, wxString& path)
{
    wxString base = folder;
    if (!base.EndsWith("/"))
        base += "/";
    const wxCharBuffer folderBytes = base.utf8_str();
    const wxCharBuffer prefixBytes = prefix.utf8_str();
    std::vector<char> name(folderBytes.length() + prefixBytes.length() + 16);
    const int fd = pvSysCreateUniqueTempFileA(folderBytes.data(), prefixBytes.data(), name.data(),
                                              name.size());
    if (fd < 0)
        return errno;
    close(fd);
    path = wxString::FromUTF8(name.data());
    return 0;
}
