#include "platform/KernelServices.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <wx/strconv.h>

#include "platform/TrustedWay.h"

namespace
{
// Network file systems that linux/magic.h does not name.
constexpr unsigned long f_CIFS_MAGIC = 0xFF534D42UL;
constexpr unsigned long f_CEPH_MAGIC = 0x00C36400UL;
constexpr unsigned long f_AFS_MAGIC = 0x5346414FUL;

// What one copy_file_range call is asked for; each piece is then sent on to the disk.
constexpr size_t f_KernelCopyChunk = size_t(64) << 20;

wxString f_FromBytes(const char* text)
{
    return wxString::FromUTF8(text);
}

// A wxString as a file-system path (UTF-8 bytes).
wxCharBuffer f_PathBytes(const wxString& path)
{
    return path.utf8_str();
}

// The folders held since they were checked (pvSysHoldFolder), by path ending in "/".
struct f_Held
{
    int fd;
    pvSysShownOwner shown;
};
std::mutex f_heldLock;
std::map<std::string, f_Held> f_heldFolders;

// Where a call given `path` works: in a held folder when `path` is directly in one (`dirfd` a
// descriptor of it for reading, closed with this, `name` the entry's name, `held` set), else
// relative to the current folder with the path as it is.
struct f_At
{
    explicit f_At(const wxString& path) : name(f_PathBytes(path).data())
    {
        const size_t slash = name.rfind('/');
        if (slash == std::string::npos || slash + 1 == name.size())
            return;
        std::lock_guard<std::mutex> lock(f_heldLock);
        const auto found = f_heldFolders.find(name.substr(0, slash + 1));
        if (found == f_heldFolders.end())
            return;
        dirfd = openat(found->second.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        held = true;
        name = name.substr(slash + 1);
    }
    ~f_At()
    {
        if (held && dirfd >= 0)
            close(dirfd);
    }
    f_At(const f_At&) = delete;
    f_At& operator=(const f_At&) = delete;

    // Never through a link at the name of an entry in a held folder.
    int Open(int flags, mode_t mode = 0) const
    {
        if (held && dirfd < 0)
            return -1;
        return openat(dirfd, name.c_str(), flags | O_CLOEXEC | (held ? O_NOFOLLOW : 0), mode);
    }

    int dirfd = AT_FDCWD;
    std::string name;
    bool held = false;
};

// Length of a C string, bounded, without the library (signal-handler use).
size_t f_Length(const char* text)
{
    size_t n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}

wxString f_EnvironmentValue(const wxString& name, bool& found)
{
    found = false;
    const char* value = std::getenv(name.utf8_str());
    if (value)
    {
        found = true;
        return f_FromBytes(value);
    }
    if (name == "ALLUSERSPROFILE")
    {
        found = true;
        return pvSysAllUsersProfileFolder();
    }
    if (name == "LOCALAPPDATA")
    {
        found = true;
        return pvSysLocalAppDataFolder();
    }
    return wxString();
}

wxString f_HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return f_FromBytes(home);
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir)
        return f_FromBytes(result->pw_dir);
    return wxString();
}
} // namespace

void pvSysUseUtf8FileNames()
{
    wxConvFileName = &wxConvUTF8;
}

int pvSysLastErrorCode()
{
    return errno;
}

bool pvSysErrorMessage(int code, wxString& message)
{
    char buffer[512];
    // GNU strerror_r returns the message, which may or may not be in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof(buffer));
    if (!text || !*text || std::strncmp(text, "Unknown error", 13) == 0)
        return false;
    wxString flat = f_FromBytes(text);
    flat.Replace("\r", "");
    flat.Replace("\n", " ");
    message = flat.Trim(true).Trim(false);
    return !message.empty();
}

wxString pvSysAllUsersProfileFolder()
{
    if (const char* value = std::getenv("ALLUSERSPROFILE"); value && *value)
        return f_FromBytes(value);
    return "/etc";
}

wxString pvSysLocalAppDataFolder()
{
    if (const char* value = std::getenv("LOCALAPPDATA"); value && *value)
        return f_FromBytes(value);
    if (geteuid() == 0)
        return "/var/lib";
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return f_FromBytes(xdg);
    return f_HomeFolder() + "/.local/share";
}

size_t pvSysExpandEnvironmentStrings(const wxString& in, wxString& out, size_t room)
{
    if (!in.empty() && in.utf8_str().length() == 0)
        return 0; // not representable as text
    wxString result;
    size_t pos = 0;
    while (pos < in.length())
    {
        const size_t open = in.find('%', pos);
        if (open == wxString::npos)
        {
            result += in.substr(pos);
            break;
        }
        const size_t close = in.find('%', open + 1);
        if (close == wxString::npos)
        {
            result += in.substr(pos);
            break;
        }
        result += in.substr(pos, open - pos);
        const wxString name = in.substr(open + 1, close - open - 1);
        bool found = false;
        const wxString value = name.empty() ? wxString() : f_EnvironmentValue(name, found);
        if (found)
        {
            result += value;
            pos = close + 1;
        }
        else
        {
            // Unknown: the first "%" stays as written and the closing one may open the next
            // reference.
            result += in.substr(open, close - open);
            pos = close;
        }
    }
    const size_t needed = result.length() + 1;
    if (needed <= room)
        out = result;
    return needed;
}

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

bool pvSysRandomBytes(void* buffer, size_t count)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (count > 0)
    {
        const ssize_t got = getrandom(bytes, count, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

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
    const wxCharBuffer folderBytes = f_PathBytes(base);
    const wxCharBuffer prefixBytes = f_PathBytes(prefix);
    std::vector<char> name(folderBytes.length() + prefixBytes.length() + 16);
    const int fd = pvSysCreateUniqueTempFileA(folderBytes.data(), prefixBytes.data(), name.data(),
                                              name.size());
    if (fd < 0)
        return errno;
    close(fd);
    path = f_FromBytes(name.data());
    return 0;
}

int pvSysCreateExclusiveFile(const wxString& path)
{
    return f_At(path).Open(O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

int pvSysOpenFile(const wxString& path, int flags)
{
    return f_At(path).Open(flags);
}

int pvSysLstat(const wxString& path, struct stat& st)
{
    const f_At at(path);
    if (at.dirfd < 0 && at.held)
        return errno;
    return fstatat(at.dirfd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int pvSysStatFile(const wxString& path, struct stat& st)
{
    const f_At at(path);
    if (at.dirfd < 0 && at.held)
        return errno;
    return fstatat(at.dirfd, at.name.c_str(), &st, at.held ? AT_SYMLINK_NOFOLLOW : 0) == 0 ? 0
                                                                                           : errno;
}

int pvSysTouchFile(const wxString& path)
{
    const f_At at(path);
    if (at.dirfd < 0 && at.held)
        return errno;
    return utimensat(at.dirfd, at.name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

void pvSysHoldFolder(const std::string& path, int fd, const pvSysShownOwner& shown)
{
    std::string key = path;
    if (key.empty())
        return;
    if (key.back() != '/')
        key += '/';
    const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0)
        return;
    std::lock_guard<std::mutex> lock(f_heldLock);
    const auto found = f_heldFolders.find(key);
    if (found != f_heldFolders.end())
    {
        close(found->second.fd);
        found->second = {kept, shown};
    }
    else
        f_heldFolders.emplace(key, f_Held{kept, shown});
}

int pvSysOpenHeldFolder(const std::string& path, pvSysShownOwner& shown)
{
    std::string key = path;
    if (!key.empty() && key.back() != '/')
        key += '/';
    std::lock_guard<std::mutex> lock(f_heldLock);
    const auto found = f_heldFolders.find(key);
    if (found == f_heldFolders.end())
    {
        errno = ENOENT;
        return -1;
    }
    shown = found->second.shown;
    return fcntl(found->second.fd, F_DUPFD_CLOEXEC, 0);
}

namespace
{

// pvSysReadRegularFile for `path` in the folder `dirfd`; with `ownOnly`, only a file of the
// process's own with one name; with `expected`, only the very file it describes.
int f_ReadRegularFile(int dirfd, const wxString& path, size_t limit, std::string& data,
                      bool ownOnly, const struct stat* expected = nullptr)
{
    // Non-blocking, so that a FIFO planted at the name cannot hold the caller.
    const int fd =
        openat(dirfd, f_PathBytes(path).data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    int rc = 0;
    struct stat info;
    if (fstat(fd, &info) != 0)
        rc = errno;
    else if (!S_ISREG(info.st_mode))
        rc = EINVAL;
    else if (ownOnly)
        rc = pvSysOwnFileRefusal(info);
    else if (expected && (info.st_dev != expected->st_dev || info.st_ino != expected->st_ino))
        rc = ESTALE;
    if (rc == 0 && static_cast<uint64_t>(info.st_size) > limit)
        rc = EFBIG;
    data.clear();
    std::vector<char> buffer(65536);
    while (rc == 0)
    {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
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
    if (rc != 0)
        data.clear();
    return rc;
}
} // namespace

int pvSysReadRegularFile(const wxString& path, size_t limit, std::string& data)
{
    const f_At at(path);
    if (at.dirfd < 0 && at.held)
        return errno;
    return f_ReadRegularFile(at.dirfd, wxString::FromUTF8(at.name.c_str()), limit, data, false);
}

int pvSysReadOwnRegularFile(const wxString& path, size_t limit, std::string& data)
{
    const f_At at(path);
    if (at.dirfd < 0 && at.held)
        return errno;
    return f_ReadRegularFile(at.dirfd, wxString::FromUTF8(at.name.c_str()), limit, data, true);
}

int pvSysReadCheckedFileAt(int dirfd, const wxString& name, const struct stat& checked,
                           size_t limit, std::string& data)
{
    return f_ReadRegularFile(dirfd, name, limit, data, false, &checked);
}

int pvSysStatOwnFile(const wxString& path, int64_t& size, bool& othersMayWrite)
{
    const int fd = f_At(path).Open(O_PATH | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    struct stat st;
    int rc = fstat(fd, &st) == 0 ? pvSysOwnFileRefusal(st) : errno;
    close(fd);
    if (rc == 0)
    {
        size = static_cast<int64_t>(st.st_size);
        othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    }
    return rc;
}

int pvSysSetFileMode(int fd, unsigned mode)
{
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0)
        return errno;
    return 0;
}

int pvSysTakeFolderAccess(int fd, const wxString& folder)
{
    const int dirfd = pvSysOpenFolder(folder);
    if (dirfd < 0)
        return errno;
    const int code = pvSysTakeFolderAccessAt(fd, dirfd);
    close(dirfd);
    return code;
}

namespace
{
// Gives the open entry `fd` the access of the folder described by `folder`: its group, and its
// bits among `kept` without others' write. Where the group cannot be given (an account that is
// not a member of it), the entry keeps the process's group, which gets only what the folder
// gives others, and no set-group-id bit (that group is not the folder's). The group first: a
// change of group may clear the set-id bits. 0 or the error number of the change of bits.
int f_TakeAccessOf(int fd, const struct stat& folder, mode_t kept)
{
    mode_t mode = folder.st_mode & kept & ~static_cast<mode_t>(S_IWOTH);
    if (fchown(fd, static_cast<uid_t>(-1), folder.st_gid) != 0)
    {
        const mode_t others = mode & S_IRWXO;
        mode = (mode & ~static_cast<mode_t>(S_IRWXG | S_ISGID)) | (others << 3);
    }
    return fchmod(fd, mode) == 0 ? 0 : errno;
}
} // namespace

int pvSysTakeFolderAccessAt(int fd, int dirfd)
{
    struct stat st;
    if (fstat(dirfd, &st) != 0)
        return errno;
    return f_TakeAccessOf(fd, st, 0664);
}

int pvSysTakeFolderAccessByPath(const wxString& path, const wxString& folder)
{
    const int fd = open(f_PathBytes(path).data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int code = pvSysTakeFolderAccess(fd, folder);
    close(fd);
    return code;
}

bool pvSysGetGroupId(const wxString& name, unsigned& gid)
{
    std::vector<char> buffer(16384);
    struct group entry;
    struct group* found = nullptr;
    if (getgrnam_r(name.utf8_str().data(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        !found)
        return false;
    gid = static_cast<unsigned>(found->gr_gid);
    return true;
}

int pvSysTryExclusiveOpen(const wxString& path)
{
    const int fd = f_At(path).Open(O_RDWR);
    if (fd < 0)
        return errno;
    int result = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        result = (errno == EWOULDBLOCK) ? PV_SYS_ERROR_SHARING_VIOLATION : errno;
    close(fd); // also releases the lock
    return result;
}

int pvSysCreateDirectory(const wxString& path)
{
    // The process umask decides the final mode (the service runs with 027).
    if (mkdir(f_PathBytes(path).data(), 0777) != 0)
        return errno;
    return 0;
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

bool pvSysIsDirectory(const wxString& path)
{
    struct stat st;
    return stat(f_PathBytes(path).data(), &st) == 0 && S_ISDIR(st.st_mode);
}

int pvSysListFolder(const wxString& path)
{
    DIR* dir = opendir(f_PathBytes(path).data());
    if (!dir)
        return errno;
    closedir(dir);
    return 0;
}

// pvSysRemoveEntryAt in the folder at `folder`.
static int f_RemoveEntryIn(const wxString& folder, const wxString& name, bool isFolder)
{
    const int dirfd = pvSysOpenFolder(folder);
    if (dirfd < 0)
        return errno;
    const int code = pvSysRemoveEntryAt(dirfd, name, isFolder);
    close(dirfd);
    return code;
}

int pvSysRemoveRegularFile(const wxString& folder, const wxString& name)
{
    return f_RemoveEntryIn(folder, name, false);
}

int pvSysRemoveOwnEmptyFolder(const wxString& folder, const wxString& name)
{
    return f_RemoveEntryIn(folder, name, true);
}

wxString pvSysRunToken()
{
    static const std::string token = []
    {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
        unsigned char bytes[10];
        if (!pvSysRandomBytes(bytes, sizeof(bytes)))
        {
            // Never in practice; the process and the clock still tell runs apart.
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            uint64_t mix = (static_cast<uint64_t>(getpid()) << 32) ^
                           static_cast<uint64_t>(now.tv_sec) * 1000003u ^
                           static_cast<uint64_t>(now.tv_nsec);
            for (unsigned char& byte : bytes)
            {
                mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
                byte = static_cast<unsigned char>(mix >> 59);
            }
        }
        std::string text;
        for (unsigned char byte : bytes)
            text += alphabet[byte & 0x1F];
        return text;
    }();
    // A new text for each caller: threads never share one object's conversion buffers.
    return wxString::FromAscii(token.c_str());
}

int pvSysOpenFolder(const wxString& path)
{
    std::string key(f_PathBytes(path).data());
    if (!key.empty() && key.back() != '/')
        key += '/';
    {
        std::lock_guard<std::mutex> lock(f_heldLock);
        const auto found = f_heldFolders.find(key);
        if (found != f_heldFolders.end())
            return openat(found->second.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return open(f_PathBytes(path).data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void pvSysClose(int fd)
{
    if (fd >= 0)
        close(fd);
}

namespace
{
// Whether the folder open at `fd`, an entry of the folder open at `dirfd`, belongs to another
// account in a folder every account may write (pvSysIsAnotherAccountsFolder): sets `foreign`
// and returns 0, or returns the error number.
int f_CheckAnotherAccountsFolder(int dirfd, int fd, bool& foreign)
{
    struct stat parent;
    struct stat st;
    if (fstat(dirfd, &parent) != 0 || fstat(fd, &st) != 0)
        return errno;
    foreign = pvSysIsAnotherAccountsFolder(st, parent);
    return 0;
}
} // namespace

int pvSysOpenSubfolder(int dirfd, const wxString& name, int& fd, pvSysSubfolderEntry& entry)
{
    entry = pvSysSubfolderEntry();
    const wxCharBuffer bytes = f_PathBytes(name);
    // The parent is no entry another account planted.
    const bool checkOwner = name != "..";
    fd = openat(dirfd, bytes.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int result = fd >= 0 ? 0 : errno;
    if (result == ELOOP || result == ENOTDIR)
    {
        // Not a folder: the entry itself is looked at, and what is told concerns that entry.
        const int found = openat(dirfd, bytes.data(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (found < 0)
            return errno;
        struct stat st;
        if (fstat(found, &st) != 0)
            result = errno;
        else if (S_ISDIR(st.st_mode))
        {
            // A folder took the name meanwhile.
            fd = openat(found, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            result = fd < 0 ? errno : 0;
        }
        else if (!S_ISLNK(st.st_mode))
            result = ENOTDIR;
        else
        {
            result = ELOOP;
            entry.isLink = true;
            struct stat parent = {};
            if (fstat(dirfd, &parent) != 0)
                result = errno;
            const bool follow = pvSysMayFollowDestinationLink(st, parent);
            entry.secondName = pvSysIsTrustedOwner(st.st_uid) && !follow;
            entry.everyAccountMayWrite = (parent.st_mode & S_IWOTH) != 0;
            entry.trusted = result == ELOOP && follow;
            if (entry.trusted)
            {
                // The target this very link holds: a link put in its place meanwhile is never
                // read.
                std::vector<char> target(PATH_MAX + 1);
                const ssize_t n = readlinkat(found, "", target.data(), target.size() - 1);
                if (n < 0)
                    result = errno;
                else
                    entry.target =
                        f_FromBytes(std::string(target.data(), static_cast<size_t>(n)).c_str());
            }
        }
        close(found);
    }
    if (result == 0 && checkOwner)
    {
        result = f_CheckAnotherAccountsFolder(dirfd, fd, entry.anotherAccounts);
        if (result == 0 && entry.anotherAccounts)
            result = EACCES;
        if (result != 0)
        {
            close(fd);
            fd = -1;
        }
    }
    return result;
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

// Renames `from` to `to` in `dirfd` only while nothing has that name.
static int f_RenameNoReplace(int dirfd, const char* from, const char* to)
{
    if (renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return errno;
    // A file system without the no-replace rename: the name is checked first. What another
    // creator makes in the gap is replaced only when it is still an empty folder.
    struct stat st;
    if (fstatat(dirfd, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    if (renameat(dirfd, from, dirfd, to) == 0)
        return 0;
    return (errno == ENOTEMPTY || errno == ENOTDIR || errno == EISDIR) ? EEXIST : errno;
}

namespace
{
std::atomic<pvSysFolderMadeHook> f_folderMadeHook{nullptr};

// True when the folder open at `fd` is one this process has just made: empty and, with
// `checkOwner`, its own, without any access for others or set-id bits (a set-group-id parent
// passes its bit on).
bool f_IsFolderJustMade(int fd, bool checkOwner, struct stat& st)
{
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (checkOwner &&
        (st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO | S_ISUID | S_ISVTX)) != 0))
        return false;
    const int listing = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return false;
    DIR* dir = fdopendir(listing);
    if (!dir)
    {
        close(listing);
        return false;
    }
    bool empty = true;
    while (const dirent* entry = readdir(dir))
    {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return empty;
}
} // namespace

void pvSysSetFolderMadeHook(pvSysFolderMadeHook hook)
{
    f_folderMadeHook = hook;
}

namespace
{
// Describes in `shown` the entry `st` tells of.
void f_Describe(const struct stat& st, pvSysEntryShown* shown)
{
    if (!shown)
        return;
    shown->known = true;
    shown->owner = static_cast<unsigned>(st.st_uid);
    shown->mode = static_cast<unsigned>(st.st_mode & 07777);
    shown->isFolder = S_ISDIR(st.st_mode);
}
} // namespace

int pvSysMakeSubfolder(int dirfd, const wxString& name, const wxString& temporaryName,
                       pvSysEntryShown* shown)
{
    struct stat parent;
    if (fstat(dirfd, &parent) != 0)
        return errno;
    const wxCharBuffer temporary = f_PathBytes(temporaryName);
    // Private until it is checked and given the parent's access: nobody else can put anything
    // into it meanwhile.
    if (mkdirat(dirfd, temporary.data(), 0700) != 0)
        return errno;
    if (const pvSysFolderMadeHook hook = f_folderMadeHook)
        hook(dirfd, temporary.data());
    // Another account that can write the parent may have renamed something into the temporary
    // name since: nothing is changed, and nothing removed, unless it is the folder just made.
    // Where others cannot write the parent, only trusted accounts could have, and a file system
    // that shows an owner and bits of its own (a CIFS mount with uid=, NFS with root squashing)
    // shows them on the folder just made too: there the owner and bits prove nothing.
    const int fd = openat(dirfd, temporary.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        const int code = errno;
        if (code != ENOENT && code != ELOOP && code != ENOTDIR)
            return code;
        struct stat st;
        if (fstatat(dirfd, temporary.data(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            f_Describe(st, shown);
        return PV_SYS_ERROR_FOLDER_REPLACED;
    }
    struct stat made = {};
    if (!f_IsFolderJustMade(fd, (parent.st_mode & S_IWOTH) != 0, made))
    {
        close(fd);
        f_Describe(made, shown);
        return PV_SYS_ERROR_FOLDER_REPLACED;
    }
    // Others may read and enter what the parent lets them, never write; a set-user-id bit is
    // never given. A file system without owners keeps what the umask made.
    f_TakeAccessOf(fd, parent, S_IRWXU | S_IRWXG | S_IRWXO | S_ISGID | S_ISVTX);
    int code = pvSysSync(fd);
    close(fd);
    if (code == 0)
        code = f_RenameNoReplace(dirfd, temporary.data(), f_PathBytes(name).data());
    if (code != 0)
    {
        // Only the folder made here goes, should the name hold another by now.
        struct stat now;
        if (fstatat(dirfd, temporary.data(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == made.st_dev && now.st_ino == made.st_ino)
            unlinkat(dirfd, temporary.data(), AT_REMOVEDIR);
        return code;
    }
    return pvSysSync(dirfd);
}

int pvSysCreateFileAt(int dirfd, const wxString& name)
{
    return openat(dirfd, f_PathBytes(name).data(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int pvSysRenameAt(int dirfd, const wxString& from, const wxString& to)
{
    if (renameat(dirfd, f_PathBytes(from).data(), dirfd, f_PathBytes(to).data()) != 0)
        return errno;
    return 0;
}

int pvSysRenameAtNoReplace(int dirfd, const wxString& from, const wxString& to)
{
    const wxCharBuffer fromBytes = f_PathBytes(from);
    const wxCharBuffer toBytes = f_PathBytes(to);
    // One step, so that the file never has two names: a reader that takes only files of one
    // name would refuse it in between.
    if (renameat2(dirfd, fromBytes.data(), dirfd, toBytes.data(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return errno;
    // A file system without the no-replace rename: a hard link never replaces a name, whatever
    // stands there.
    if (linkat(dirfd, fromBytes.data(), dirfd, toBytes.data(), 0) != 0)
        return errno;
    unlinkat(dirfd, fromBytes.data(), 0);
    return 0;
}

int pvSysRemoveAt(int dirfd, const wxString& name)
{
    if (unlinkat(dirfd, f_PathBytes(name).data(), 0) != 0)
        return errno;
    return 0;
}

int pvSysOpenOwnFileAt(int dirfd, const std::string& name, int flags, unsigned mode,
                       const pvSysShownOwner& shown, bool otherNamesOffMount, int& refusal,
                       struct stat& seen)
{
    refusal = 0;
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
        // One step, never replacing: nothing another account put at the new name is lost, and
        // the entry never has two names.
        if (renameat2(dirfd, name.c_str(), dirfd, candidate.c_str(), RENAME_NOREPLACE) == 0)
        {
            aside = candidate;
            return 0;
        }
        if (errno != EEXIST)
            return errno;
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
    const std::string head(f_PathBytes(prefix).data());
    const std::string tail(f_PathBytes(suffix).data());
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
            files.Add(f_FromBytes(entry->d_name));
        else if (S_ISDIR(st.st_mode))
            folders.Add(f_FromBytes(entry->d_name));
    }
    closedir(dir);
    return 0;
}

int pvSysListNamedEntries(const wxString& path, const wxString& prefix, const wxString& suffix,
                          wxArrayString& files, wxArrayString& folders)
{
    const int dirfd = pvSysOpenFolder(path);
    if (dirfd < 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    const int code = pvSysListNamedEntriesAt(dirfd, prefix, suffix, files, folders);
    close(dirfd);
    return code;
}

int pvSysRemoveEntryAt(int dirfd, const wxString& name, bool folder)
{
    const wxCharBuffer bytes = f_PathBytes(name);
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

unsigned pvSysGetDriveType(const wxString& root)
{
    struct statfs fs;
    if (statfs(f_PathBytes(root).data(), &fs) != 0)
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
    default:
        return PV_DRIVE_FIXED;
    }
}

int pvSysGetCreationTime(const wxString& path, int64_t& seconds)
{
    struct statx sx;
    if (statx(AT_FDCWD, f_PathBytes(path).data(), 0, STATX_BTIME, &sx) != 0)
        return errno;
    if (!(sx.stx_mask & STATX_BTIME))
        return ENODATA;
    seconds = sx.stx_btime.tv_sec;
    return 0;
}

int pvSysGetCreationTimeAt(int dirfd, const std::string& name, int64_t& seconds)
{
    struct statx sx;
    if (statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0)
        return errno;
    if (!(sx.stx_mask & STATX_BTIME))
        return ENODATA;
    seconds = sx.stx_btime.tv_sec;
    return 0;
}

bool pvSysGetExecutablePath(wxString& path)
{
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size() - 1)
        return false;
    buffer[static_cast<size_t>(n)] = '\0';
    path = f_FromBytes(buffer.data());
    return !path.empty();
}

wxString pvSysGetUserName()
{
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) != 0 || !result ||
        !result->pw_name)
        return wxString();
    return f_FromBytes(result->pw_name);
}

wxString pvSysGetAccountName(unsigned uid)
{
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &result) != 0 ||
        !result || !result->pw_name || !*result->pw_name)
        return wxString::Format("%u", uid);
    return f_FromBytes(result->pw_name);
}

void pvSysShareOneHeap()
{
    // No fast bins: a freed index would otherwise sit in them unmerged until the next large
    // request merges them all at once.
    mallopt(M_MXFAST, 0);
    // A fixed mapping threshold: left to itself it rises with the largest mapped block freed,
    // and the next index's bytes would stay in the heap.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // The heap's top is not given back block by block while work goes on: the list asks for
    // all of its rows once for each row added, and each time the same pages would be given
    // back and faulted in again. What a piece of work freed goes back once it is done
    // (pvSysReleaseFreeMemory).
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    // One heap for every thread: the rows a reading thread builds are kept and freed by the
    // GUI thread, and the reading thread of each new connection would otherwise take a heap
    // of its own while the last one's freed memory serves none but its own thread.
    mallopt(M_ARENA_MAX, 1);
}

void pvSysReleaseFreeMemory()
{
    malloc_trim(0);
}

namespace
{
// The large pages' size, to which a large buffer's mapping is aligned.
constexpr size_t f_largePage = 2 * 1024 * 1024;

size_t f_LargeBufferBytes(size_t bytes)
{
    return (bytes + f_largePage - 1) / f_largePage * f_largePage;
}
} // namespace

void* pvSysAllocLargeBuffer(size_t bytes)
{
    const size_t size = f_LargeBufferBytes(bytes);
    // Mapped a page larger than asked and trimmed to a large page's boundary: a mapping that
    // does not begin on one is backed by small pages only.
    const size_t mapped = size + f_largePage;
    void* at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(at);
    const uintptr_t aligned = (start + f_largePage - 1) / f_largePage * f_largePage;
    if (aligned > start)
        munmap(at, aligned - start);
    const uintptr_t end = start + mapped;
    if (end > aligned + size)
        munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    // Where the system gives large pages only to those who ask, this asks; where it has none,
    // the buffer is backed as any other memory.
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void pvSysFreeLargeBuffer(void* buffer, size_t bytes)
{
    if (buffer)
        munmap(buffer, f_LargeBufferBytes(bytes));
}
