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
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <wx/strconv.h>

namespace
{
// When this process started (its static data were set up): files last modified before it
// were written by an earlier run.
const timespec f_processStart = []
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}();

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

size_t pvSysGetTempPathA(char* buffer, size_t room)
{
    const char* folder = std::getenv("TMPDIR");
    if (!folder || !*folder)
        folder = "/tmp";
    const size_t length = f_Length(folder);
    const bool addSlash = folder[length - 1] != '/';
    const size_t total = length + (addSlash ? 1 : 0);
    if (total + 1 > room)
        return total + 1;
    for (size_t i = 0; i < length; ++i)
        buffer[i] = folder[i];
    if (addSlash)
        buffer[length] = '/';
    buffer[total] = '\0';
    return total;
}

size_t pvSysGetTempPath(wxString& out, size_t room)
{
    const char* folder = std::getenv("TMPDIR");
    wxString path = (folder && *folder) ? f_FromBytes(folder) : wxString("/tmp");
    if (path.empty())
        return 0;
    if (!path.EndsWith("/"))
        path += "/";
    if (path.length() + 1 > room)
        return path.length() + 1;
    out = path;
    return path.length();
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

int pvSysCreateUniqueTempFileA(const char* folder, const char* prefix, char* path, size_t room)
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
        const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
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
    return open(f_PathBytes(path).data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int pvSysReadRegularFile(const wxString& path, size_t limit, std::string& data)
{
    // Non-blocking, so that a FIFO planted at the name cannot hold the caller.
    const int fd = open(f_PathBytes(path).data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    int rc = 0;
    struct stat info;
    if (fstat(fd, &info) != 0)
        rc = errno;
    else if (!S_ISREG(info.st_mode))
        rc = EINVAL;
    else if (static_cast<uint64_t>(info.st_size) > limit)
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

int pvSysSetFileMode(int fd, unsigned mode)
{
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0)
        return errno;
    return 0;
}

int pvSysTakeFolderAccess(int fd, const wxString& folder)
{
    struct stat st;
    if (stat(f_PathBytes(folder).data(), &st) != 0)
        return errno;
    // The group first: a change of owner may clear mode bits.
    if (fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0)
        return errno;
    if (fchmod(fd, st.st_mode & 0666) != 0)
        return errno;
    return 0;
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

int pvSysSetAccess(const wxString& path, int uid, int gid, unsigned mode)
{
    // Opened without following a link, so the changes land on what the name holds itself.
    const int fd = open(f_PathBytes(path).data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int code = 0;
    if (fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0 ||
        fchmod(fd, static_cast<mode_t>(mode)) != 0)
        code = errno;
    close(fd);
    return code;
}

int pvSysTryExclusiveOpen(const wxString& path)
{
    const int fd = open(f_PathBytes(path).data(), O_RDWR | O_CLOEXEC);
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

int pvSysCreateDirectoryLike(const wxString& path, const wxString& parent)
{
    struct stat above;
    if (stat(f_PathBytes(parent).data(), &above) != 0)
        return errno;
    if (mkdir(f_PathBytes(path).data(), 0777) != 0)
        return errno;
    // Changed through a handle of the folder just made: a link put in its place meanwhile is
    // never followed.
    const int fd = open(f_PathBytes(path).data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // The group first: a change of owner or group may clear the set-id bits.
    if (fchown(fd, static_cast<uid_t>(-1), above.st_gid) == 0)
        fchmod(fd, above.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO | S_ISGID | S_ISVTX));
    close(fd);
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

// The folder opened, so that the check of a name in it and what is done to the name concern
// one and the same folder.
static int f_OpenFolder(const wxString& folder)
{
    return open(f_PathBytes(folder).data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int pvSysListFilesOfEarlierRuns(const wxString& folder, const wxString& prefix,
                                const wxString& suffix, wxArrayString& names)
{
    const int fd = f_OpenFolder(folder);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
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
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const timespec& modified = st.st_mtim;
        if (modified.tv_sec < f_processStart.tv_sec ||
            (modified.tv_sec == f_processStart.tv_sec && modified.tv_nsec < f_processStart.tv_nsec))
            names.Add(f_FromBytes(entry->d_name));
    }
    closedir(dir);
    return 0;
}

int pvSysRemoveRegularFile(const wxString& folder, const wxString& name)
{
    const wxCharBuffer bytes = f_PathBytes(name);
    if (name.empty() || std::strchr(bytes.data(), '/'))
        return EINVAL;
    const int fd = f_OpenFolder(folder);
    if (fd < 0)
        return errno;
    struct stat st;
    int code = 0;
    if (fstatat(fd, bytes.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        code = errno;
    else if (!S_ISREG(st.st_mode))
        code = EINVAL;
    // An unlink removes the name itself: should a link have taken it meanwhile, only the link
    // goes, never what it points to.
    else if (unlinkat(fd, bytes.data(), 0) != 0)
        code = errno;
    close(fd);
    return code;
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

void pvSysKeepFreedHeap()
{
    // No fast bins: a freed index would otherwise sit in them unmerged until the next large
    // request merges them all at once.
    mallopt(M_MXFAST, 0);
    // Setting the trim threshold also fixes the mapping threshold, which would otherwise
    // rise with the largest block freed; blocks up to 32 MiB (a whole index in byte form)
    // come from the heap rather than from a fresh mapping each time.
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

void pvSysReleaseFreeMemory()
{
    malloc_trim(0);
}
