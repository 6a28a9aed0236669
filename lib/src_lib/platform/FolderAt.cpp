#include "platform/FolderAt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

pvSysHeldFolder::pvSysHeldFolder(int fd, const std::string& path, const pvSysShownOwner& shown)
    : m_path(path), m_shown(shown)
{
    if (fd < 0)
        return;
    m_fd = std::shared_ptr<const int>(new int(fd),
                                      [](const int* held)
                                      {
                                          close(*held);
                                          delete held;
                                      });
    if (m_path.empty() || m_path.back() != '/')
        m_path += '/';
}

int pvSysOpenFolder(const wxString& path)
{
    return open(path.utf8_str().data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void pvSysClose(int fd)
{
    if (fd >= 0)
        close(fd);
}

int pvSysSync(int fd)
{
    while (fsync(fd) != 0)
    {
        const int code = errno;
        if (code == EINTR)
            continue;
        struct stat st;
        if ((code == EINVAL || code == EOPNOTSUPP) && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        return code;
    }
    return 0;
}

int pvSysCreateFileAt(int dirfd, const wxString& name)
{
    return openat(dirfd, name.utf8_str().data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
}

int pvSysRenameAt(int dirfd, const wxString& from, const wxString& to)
{
    if (renameat(dirfd, from.utf8_str().data(), dirfd, to.utf8_str().data()) != 0)
        return errno;
    return 0;
}

int pvSysRenameAtNoReplace(int dirfd, const std::string& from, const std::string& to)
{
    // One step, so that the entry never has two names: a reader that takes only files of one
    // name would refuse it in between.
    if (renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return errno;
    // A file system without the no-replace rename.
    struct stat st;
    if (fstatat(dirfd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
    {
        // A hard link never replaces a name, whatever stands there.
        if (linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) != 0)
            return errno;
        unlinkat(dirfd, from.c_str(), 0);
        return 0;
    }
    // A folder takes no second name: the name is checked first, and what another creator makes
    // in the gap is replaced only when it is still an empty folder.
    if (fstatat(dirfd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    if (renameat(dirfd, from.c_str(), dirfd, to.c_str()) == 0)
        return 0;
    return (errno == ENOTEMPTY || errno == ENOTDIR || errno == EISDIR) ? EEXIST : errno;
}

int pvSysRenameAtNoReplace(int dirfd, const wxString& from, const wxString& to)
{
    return pvSysRenameAtNoReplace(dirfd, from.utf8_string(), to.utf8_string());
}

int pvSysRemoveAt(int dirfd, const wxString& name)
{
    if (unlinkat(dirfd, name.utf8_str().data(), 0) != 0)
        return errno;
    return 0;
}

int pvSysStatAt(int dirfd, const std::string& name, struct stat& st)
{
    return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int pvSysCheckAccessAt(int dirfd, const std::string& name, bool write)
{
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    return faccessat(dirfd, name.c_str(), write ? R_OK | W_OK : R_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int pvSysOpenFolderAt(int dirfd)
{
    return openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int pvSysSetAsideAt(int dirfd, const std::string& name, const std::string& asideBase,
                    std::string& aside)
{
    for (int n = 0; n < 1000; ++n)
    {
        const std::string candidate = n == 0 ? asideBase : asideBase + "_" + std::to_string(n);
        // Never replacing: nothing another account put at the new name is lost.
        const int code = pvSysRenameAtNoReplace(dirfd, name, candidate);
        if (code == 0)
        {
            aside = candidate;
            return 0;
        }
        if (code != EEXIST)
            return code;
    }
    return EEXIST;
}

int pvSysListNamedEntriesAt(int dirfd, const wxString& prefix, const wxString& suffix,
                            wxArrayString& files, wxArrayString& folders)
{
    // A listing of its own: the caller's descriptor keeps its position.
    const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    DIR* dir = fdopendir(fd);
    if (!dir)
    {
        const int code = errno;
        close(fd);
        return code;
    }
    const std::string head(prefix.utf8_str().data());
    const std::string tail(suffix.utf8_str().data());
    while (const dirent* entry = readdir(dir))
    {
        const std::string name(entry->d_name);
        if (name.size() < head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        struct stat st;
        if (fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid())
            continue;
        if (S_ISREG(st.st_mode))
            files.Add(wxString::FromUTF8(entry->d_name));
        else if (S_ISDIR(st.st_mode))
            folders.Add(wxString::FromUTF8(entry->d_name));
    }
    closedir(dir);
    return 0;
}

int pvSysRemoveEntryAt(int dirfd, const wxString& name, bool folder)
{
    const wxCharBuffer bytes = name.utf8_str();
    if (name.empty() || std::strchr(bytes.data(), '/'))
        return EINVAL;
    struct stat st;
    if (fstatat(dirfd, bytes.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return EINVAL;
    if (st.st_uid != geteuid())
        return EPERM;
    // An unlink removes the name itself: should a link have taken it meanwhile, only the link
    // goes (a folder's removal refuses a link), never what it points to.
    if (unlinkat(dirfd, bytes.data(), folder ? AT_REMOVEDIR : 0) != 0)
        return errno;
    return 0;
}

int pvSysGetFreeSpaceAt(int dirfd, uint64_t& freeBytes)
{
    struct statvfs fs;
    if (fstatvfs(dirfd, &fs) != 0)
        return errno;
    freeBytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
    return 0;
}
