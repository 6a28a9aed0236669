#include "platform/DataFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Accounts.h"
#include "platform/SystemError.h"
#include "platform/TrustedWay.h"

namespace
{
// Guards what is held below.
std::mutex f_heldLock;
// The descriptor that holds the lock, open until the process ends (or the lock moves to a
// folder made anew at the same path), the folder's path as the lock was taken (no trailing
// "/") and the folder's identity.
int f_heldFd = -1;
std::string f_heldPath;
dev_t f_heldDev = 0;
ino_t f_heldIno = 0;
// The last answer told for a folder made anew: 0 none (the held folder serves), otherwise the
// process id of the holder that keeps it (-1 when it cannot be told, or another reason).
long f_toldRefusal = 0;
std::atomic<pvSysDataFolderNoticeHook> f_noticeHook{nullptr};

// How long a second start looks for the holder's process id, which the holder writes right
// after it took the lock.
constexpr int f_holderReadAttempts = 25;
constexpr auto f_holderReadPause = std::chrono::milliseconds(20);

// The process id the lock file holds; 0 when it holds none.
pid_t f_ReadHolder(int fd)
{
    char text[32] = {};
    const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
    if (got <= 0)
        return 0;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || (*end != '\n' && *end != '\0') || value <= 0 ||
        value > INT_MAX)
        return 0;
    return static_cast<pid_t>(value);
}

// The process the kernel's table of locks names as the holder of an flock on the file `st`
// shows: for a lock file whose holder could not write its id (a full disk).
pid_t f_HolderFromLockTable(const struct stat& st)
{
    FILE* table = std::fopen("/proc/locks", "re");
    if (!table)
        return 0;
    pid_t found = 0;
    char line[256];
    while (found == 0 && std::fgets(line, sizeof(line), table))
    {
        char kind[16] = {};
        char mode[16] = {};
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters have "->" before the kind.
        if (std::sscanf(line, "%*d: %15s %*15s %15s %ld %x:%x:%lu", kind, mode, &pid, &major,
                        &minor, &inode) == 6 &&
            std::strcmp(kind, "FLOCK") == 0 && std::strcmp(mode, "WRITE") == 0 &&
            inode == st.st_ino && makedev(major, minor) == st.st_dev && pid > 0)
            found = static_cast<pid_t>(pid);
    }
    std::fclose(table);
    return found;
}

// The holder of the lock `fd` as the file or the kernel's table of locks tell it now.
pid_t f_HolderNow(int fd)
{
    if (const pid_t pid = f_ReadHolder(fd))
        return pid;
    struct stat st;
    return fstat(fd, &st) == 0 ? f_HolderFromLockTable(st) : 0;
}

pid_t f_Holder(int fd)
{
    for (int attempt = 0; attempt < f_holderReadAttempts; ++attempt)
    {
        if (const pid_t pid = f_ReadHolder(fd))
            return pid;
        std::this_thread::sleep_for(f_holderReadPause);
    }
    struct stat st;
    return fstat(fd, &st) == 0 ? f_HolderFromLockTable(st) : 0;
}

// The lock file of the folder `dirfd`, opened for reading and writing: the one that stands
// there, or a new one. -1 with the error number in `code` and the reason in `why`.
int f_OpenLockFile(int dirfd, const pvSysShownOwner& shown, int& code, wxString& why)
{
    const char* const name = PV_DATA_FOLDER_LOCK_FILE_NAME;
    int fd = -1;
    // A file that another start removes between the two opens is looked for again.
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt)
    {
        fd = openat(dirfd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            break;
        fd = openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
    {
        code = errno;
        why = code == ELOOP ? wxString("a link stands at its name")
                            : "it cannot be opened: " + pvSysErrorWords(code);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
    {
        code = errno;
        why = "it cannot be examined: " + pvSysErrorWords(code);
    }
    // The process's own file of one name (or one showing the owner its file system shows of its
    // own), as every file the service takes as its own: another account's file, or a file with
    // a second name that another account may have given it, is never written.
    else if (const int refusal = pvSysOwnFileRefusal(st, shown))
    {
        code = EEXIST;
        if (refusal == EMLINK)
            why = wxString::Format("the file at its name has %lu names",
                                   static_cast<unsigned long>(st.st_nlink));
        else if (refusal == EPERM)
            why = "the file at its name belongs to " +
                  pvSysGetAccountName(static_cast<unsigned>(st.st_uid));
        else
            why = "something other than a file stands at its name";
    }
    else
        return fd;
    close(fd);
    return -1;
}

// The holder's process id, written after the lock was taken, so a second start reads the id
// of the holder; a full disk may keep it from being written, and the kernel's table of locks
// tells it then.
void f_WriteHolder(int fd)
{
    char text[32];
    const int length = std::snprintf(text, sizeof(text), "%ld\n", static_cast<long>(getpid()));
    if (pwrite(fd, text, static_cast<size_t>(length), 0) == length)
    {
        if (ftruncate(fd, length) != 0)
        {
            // A longer id left by an earlier holder stays behind the line break; it is not read.
        }
    }
}

std::string f_WithoutSlash(const std::string& path)
{
    std::string bytes = path;
    while (bytes.size() > 1 && bytes.back() == '/')
        bytes.pop_back();
    return bytes;
}

// Holds `fd`, the lock of the folder `st` at `path`, from now on.
void f_Hold(int fd, const std::string& path, const struct stat& st)
{
    f_heldFd = fd;
    f_heldPath = f_WithoutSlash(path);
    f_heldDev = st.st_dev;
    f_heldIno = st.st_ino;
}
} // namespace

int pvSysLockDataFolder(const wxString& folder, pid_t& holder, wxString& why)
{
    holder = 0;
    std::lock_guard<std::mutex> hold(f_heldLock);
    if (f_heldFd >= 0)
        return 0;
    const wxString lockPath = folder + "/" + PV_DATA_FOLDER_LOCK_FILE_NAME;
    std::string wayWhy;
    int code = 0;
    pvSysShownOwner shown;
    const wxScopedCharBuffer bytes = folder.utf8_str();
    const int dirfd = pvSysOpenBySafeWay(std::string(bytes.data(), bytes.length()), wayWhy, code,
                                         nullptr, nullptr, &shown);
    if (dirfd < 0)
    {
        why = "the data folder " + folder + " cannot be opened: " + wxString::FromUTF8(wayWhy);
        return code != 0 ? code : EIO;
    }
    wxString fileWhy;
    const int fd = f_OpenLockFile(dirfd, shown, code, fileWhy);
    struct stat folderSt;
    if (fd >= 0 && fstat(dirfd, &folderSt) != 0)
    {
        code = errno;
        fileWhy = "the data folder cannot be examined: " + pvSysErrorWords(code);
        close(fd);
        close(dirfd);
        why = "the lock file " + lockPath + " cannot serve: " + fileWhy;
        return code;
    }
    close(dirfd);
    if (fd < 0)
    {
        why = "the lock file " + lockPath + " cannot serve: " + fileWhy;
        // A folder on a read-only file system holds no lock file; what the service cannot
        // write there stops it on its own account.
        return code == EROFS ? ENOLCK : code != 0 ? code : EIO;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        code = errno;
        if (code == EWOULDBLOCK)
        {
            holder = f_Holder(fd);
            why = "another process holds the lock file " + lockPath;
        }
        else if (code == ENOLCK || code == EOPNOTSUPP || code == EINVAL)
        {
            why = "the file system of the data folder " + folder + " takes no lock on " + lockPath +
                  ": " + pvSysErrorWords(code);
            code = ENOLCK;
        }
        else
            why = "the lock file " + lockPath + " cannot be locked: " + pvSysErrorWords(code);
        close(fd);
        return code;
    }
    f_WriteHolder(fd);
    f_Hold(fd, std::string(bytes.data(), bytes.length()), folderSt);
    return 0;
}

void pvSysSetDataFolderNoticeHook(pvSysDataFolderNoticeHook hook)
{
    f_noticeHook.store(hook);
}

int pvSysCheckHeldDataFolder(const std::string& folder, int folderFd, const pvSysShownOwner& shown,
                             wxString& why)
{
    wxString notice;
    bool failed = false;
    int result = 0;
    {
        std::lock_guard<std::mutex> hold(f_heldLock);
        struct stat st;
        if (f_heldFd < 0 || f_WithoutSlash(folder) != f_heldPath || fstat(folderFd, &st) != 0 ||
            (st.st_dev == f_heldDev && st.st_ino == f_heldIno))
            return 0;
        // Another folder stands at the path: the one the lock was taken in was renamed or
        // removed. It is this service's only once its lock is this service's too; a service
        // that made it (a second start meanwhile) holds it already.
        const wxString shownPath = pvSysShownPath(f_heldPath);
        int code = 0;
        wxString fileWhy;
        const int fd = f_OpenLockFile(folderFd, shown, code, fileWhy);
        long refusal = 0;
        if (fd < 0)
        {
            why = "the data folder " + shownPath +
                  " was made anew and its lock file cannot serve: " + fileWhy;
            result = code != 0 ? code : EIO;
            refusal = -1;
        }
        else if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        {
            code = errno;
            const pid_t holder = code == EWOULDBLOCK ? f_HolderNow(fd) : 0;
            close(fd);
            why = code == EWOULDBLOCK
                      ? "the data folder " + shownPath + " was made anew and another service (" +
                            (holder > 0 ? wxString::Format("process %ld", static_cast<long>(holder))
                                        : wxString("process id unknown")) +
                            ") holds it"
                      : "the data folder " + shownPath +
                            " was made anew and its lock cannot be taken: " + pvSysErrorWords(code);
            result = code;
            refusal = holder > 0 ? static_cast<long>(holder) : -1;
        }
        else
        {
            f_WriteHolder(fd);
            close(f_heldFd);
            f_Hold(fd, f_heldPath, st);
            notice = "The data folder " + shownPath +
                     " was made anew while the service ran; the service took its lock and uses it.";
        }
        if (refusal != 0)
        {
            if (refusal != f_toldRefusal)
            {
                notice = "The service does not use its data folder any more: " + why +
                         ". It downloads nothing until the folder it started with is back at "
                         "that path, or the folder's lock is free.";
                failed = true;
            }
            f_toldRefusal = refusal;
        }
        else
            f_toldRefusal = 0;
    }
    if (!notice.empty())
        if (const pvSysDataFolderNoticeHook hook = f_noticeHook.load())
            hook(notice, failed);
    return result;
}
