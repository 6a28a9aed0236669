/*
 * Carries out the file calls of FileAt.h on Linux. Each pvSysFileAt becomes a descriptor to work
 * relative to (Dir: the held folder's, or AT_FDCWD) and a name in bytes, and these go to the
 * *at(2) system calls. Every call checks IsValid first and refuses a bad entry name of a held
 * folder with EINVAL. Opens add O_CLOEXEC, and also O_NOFOLLOW in a held folder, while reads
 * refuse a link or a non-regular file whichever way the file is named. Removal by path opens the
 * parent folder itself and then shares pvSysRemoveEntryAt with the held-folder case.
 */
#include "platform/FileAt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/SystemError.h"
#include "platform/TrustedWay.h"

// The name is kept as UTF-8 bytes; with no held folder, Dir gives AT_FDCWD, so a relative path
// resolves against the working folder.
pvSysFileAt::pvSysFileAt(const wxString& path) : m_name(path.utf8_str().data()) {}

// A null pointer gives an empty path, the same as the default constructor.
pvSysFileAt::pvSysFileAt(const char* path) : m_name(path ? path : "") {}

pvSysFileAt::pvSysFileAt(const pvSysHeldFolder& folder, const wxString& name)
    : m_folder(folder), m_name(name.utf8_str().data())
{
}

int pvSysFileAt::Dir() const
{
    return m_folder.IsHeld() ? m_folder.Fd() : AT_FDCWD;
}

wxString pvSysFileAt::Path() const
{
    // A held folder's Path already ends in "/", so the plain join gives "/srv/in/" + "a.txt" =
    // "/srv/in/a.txt".
    return wxString::FromUTF8((m_folder.IsHeld() ? m_folder.Path() + m_name : m_name).c_str());
}

bool pvSysFileAt::IsValid() const
{
    // A path is valid whatever it holds; only a held folder's name must be one real entry, so it
    // can reach neither a subfolder, the folder itself nor its parent.
    return !m_folder.IsHeld() || (!m_name.empty() && m_name.find('/') == std::string::npos &&
                                  m_name != "." && m_name != "..");
}

namespace
{
// openat(2) of `file` with `flags`: never through a link at the name of an entry of a held
// folder.
int f_Open(const pvSysFileAt& file, int flags, mode_t mode = 0)
{
    if (!file.IsValid())
    {
        // errno is set because callers of f_Open expect -1 with errno, as openat itself reports.
        errno = EINVAL;
        return -1;
    }
    // A path gets no O_NOFOLLOW here, so a link at its name is followed unless the caller's flags
    // add it.
    return openat(file.Dir(), file.Name().c_str(),
                  flags | O_CLOEXEC | (file.IsInHeldFolder() ? O_NOFOLLOW : 0), mode);
}

// fstatat(2) of `file` with `flags`: 0 or the error number.
int f_Stat(const pvSysFileAt& file, struct stat& st, int flags)
{
    if (!file.IsValid())
        return EINVAL;
    return fstatat(file.Dir(), file.Name().c_str(), &st, flags) == 0 ? 0 : errno;
}

// pvSysReadRegularFile for `name` in the folder `dirfd`; with `expected`, only the very file it
// describes.
int f_ReadRegularFile(int dirfd, const char* name, size_t limit, std::string& data,
                      const struct stat* expected = nullptr)
{
    // Non-blocking, so that a FIFO planted at the name cannot hold the caller.
    const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // With O_NOFOLLOW, a link at the name fails here with ELOOP.
    if (fd < 0)
        return errno;
    int rc = 0;
    struct stat info;
    // The checks run on the opened descriptor, not on the name, so the file that is read is the
    // one that was checked.
    if (fstat(fd, &info) != 0)
        rc = errno;
    else if (!S_ISREG(info.st_mode))
        rc = EINVAL;
    else if (expected && (info.st_dev != expected->st_dev || info.st_ino != expected->st_ino))
        rc = ESTALE;
    // The size from fstat refuses a file that is too big before any read; the loop checks again
    // because the file can grow while it is being read.
    if (rc == 0 && static_cast<uint64_t>(info.st_size) > limit)
        rc = EFBIG;
    // Emptied first, so nothing earlier in `data` is mixed with the content.
    data.clear();
    std::vector<char> buffer(65536);
    while (rc == 0)
    {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        // Example: with limit 100, data holding 90 and a read of 20, 110 > 100 gives EFBIG.
        if (got < 0)
            rc = errno;
        else if (got == 0)
            break;
        else if (data.size() + static_cast<size_t>(got) > limit)
            rc = EFBIG;
        else
            data.append(buffer.data(), static_cast<size_t>(got));
    }
    close(fd);
    // On any failure `data` ends empty, never partial.
    if (rc != 0)
        data.clear();
    return rc;
}
} // namespace

int pvSysCreateExclusiveFile(const pvSysFileAt& file)
{
    // O_NOFOLLOW is passed even for a path; with O_EXCL, any existing name, a link too, fails with
    // EEXIST.
    return f_Open(file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

int pvSysOpenFile(const pvSysFileAt& file, int flags)
{
    return f_Open(file, flags);
}

int pvSysLstat(const pvSysFileAt& file, struct stat& st)
{
    return f_Stat(file, st, AT_SYMLINK_NOFOLLOW);
}

int pvSysStatFile(const pvSysFileAt& file, struct stat& st)
{
    // A path follows a link at its name (plain stat); a held folder does not.
    return f_Stat(file, st, file.IsInHeldFolder() ? AT_SYMLINK_NOFOLLOW : 0);
}

int pvSysTouchFile(const pvSysFileAt& file)
{
    if (!file.IsValid())
        return EINVAL;
    // Null times set both times to now; the flag makes a link itself touched, not its target.
    return utimensat(file.Dir(), file.Name().c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0 ? 0
                                                                                         : errno;
}

int pvSysRemoveOwnEntry(const pvSysFileAt& file, bool folder)
{
    if (!file.IsValid())
        return EINVAL;
    if (file.IsInHeldFolder())
        return pvSysRemoveEntryAt(file.Dir(), wxString::FromUTF8(file.Name().c_str()), folder);
    const std::string& path = file.Name();
    const size_t slash = path.rfind('/');
    // "/srv/in/a.txt" gives the parent "/srv/in/" and the entry "a.txt"; "a.txt" gives "." and
    // "a.txt"; "dir/" gives an empty entry, which pvSysRemoveEntryAt refuses with EINVAL.
    const std::string parent =
        slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    // The parent is opened as given, links followed; the entry is then removed relative to that
    // descriptor.
    const int dirfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return errno;
    const int code = pvSysRemoveEntryAt(
        dirfd, wxString::FromUTF8(path.substr(slash == std::string::npos ? 0 : slash + 1).c_str()),
        folder);
    close(dirfd);
    return code;
}

int pvSysReadRegularFile(const pvSysFileAt& file, size_t limit, std::string& data)
{
    if (!file.IsValid())
        return EINVAL;
    return f_ReadRegularFile(file.Dir(), file.Name().c_str(), limit, data);
}

int pvSysReadCheckedFileAt(int dirfd, const wxString& name, const struct stat& checked,
                           size_t limit, std::string& data)
{
    // Passing `checked` makes the read fail with ESTALE when the opened file's device or inode
    // differ from it.
    return f_ReadRegularFile(dirfd, name.utf8_str().data(), limit, data, &checked);
}

int pvSysCreateDirectory(const wxString& path)
{
    // The process umask decides the final mode (the service runs with 027).
    if (mkdir(path.utf8_str().data(), 0777) != 0)
        return errno;
    return 0;
}

bool pvSysIsDirectory(const wxString& path)
{
    struct stat st;
    return stat(path.utf8_str().data(), &st) == 0 && S_ISDIR(st.st_mode);
}
