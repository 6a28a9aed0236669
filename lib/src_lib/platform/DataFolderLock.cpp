#include "platform/DataFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/KernelServices.h"
#include "platform/TempFolder.h"

namespace
{
// The descriptor that holds the lock, open until the process ends.
int f_heldFd = -1;

// How long a second start looks for the holder's process id, which the holder writes right
// after it took the lock.
constexpr int f_holderReadAttempts = 25;
constexpr auto f_holderReadPause = std::chrono::milliseconds(20);

wxString f_Words(int code)
{
    wxString text;
    if (!pvSysErrorMessage(code, text))
        text = wxString::Format("error %d", code);
    return text;
}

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
                            : "it cannot be opened: " + f_Words(code);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
    {
        code = errno;
        why = "it cannot be examined: " + f_Words(code);
    }
    else if (!S_ISREG(st.st_mode))
    {
        code = EEXIST;
        why = "something other than a file stands at its name";
    }
    else if (st.st_nlink != 1 || !pvSysIsTrustedEntry(st, shown))
    {
        code = EEXIST;
        why = wxString::Format(st.st_nlink != 1 ? "the file at its name has %lu names"
                                                : "the file at its name belongs to user %lu",
                               st.st_nlink != 1 ? static_cast<unsigned long>(st.st_nlink)
                                                : static_cast<unsigned long>(st.st_uid));
    }
    else
        return fd;
    close(fd);
    return -1;
}
} // namespace

int pvSysLockDataFolder(const wxString& folder, pid_t& holder, wxString& why)
{
    holder = 0;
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
                  ": " + f_Words(code);
            code = ENOLCK;
        }
        else
            why = "the lock file " + lockPath + " cannot be locked: " + f_Words(code);
        close(fd);
        return code;
    }
    // Written after the lock was taken, so a second start reads the id of the holder; a full
    // disk may keep it from being written, and the kernel's table of locks tells it then.
    char text[32];
    const int length = std::snprintf(text, sizeof(text), "%ld\n", static_cast<long>(getpid()));
    if (pwrite(fd, text, static_cast<size_t>(length), 0) == length)
    {
        if (ftruncate(fd, length) != 0)
        {
            // A longer id left by an earlier holder stays behind the line break; it is not read.
        }
    }
    f_heldFd = fd;
    return 0;
}
