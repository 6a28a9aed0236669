#include "database/held_folder_vfs.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <wx/log.h>

#include "include/Common.h"
#include "platform/Accounts.h"
#include "platform/FolderAt.h"
#include "platform/MonotonicClock.h"
#include "platform/OwnFiles.h"
#include "platform/OwnFolders.h"
#include "platform/SystemError.h"
#include "platform/TrustedWay.h"
#include "utilities/Logging.h"
#include "utilities/Utils.h"

namespace
{
// "/proc/self/fd/<n>": a held folder's descriptor as a path, which the kernel too takes to the
// folder held rather than to anything at its old path.
constexpr char f_prefix[] = "/proc/self/fd/";
constexpr size_t f_prefixLength = sizeof(f_prefix) - 1;

// What is held under one descriptor.
struct f_Held
{
    std::string main; // the name of the file SQLite is given; the others are beside it
    std::string folderPath;
    pvSysShownOwner shown;
};

std::mutex f_heldLock;
std::map<int, f_Held> f_held;

// Why the last open on this thread refused what stands at a file's own name.
thread_local std::string f_refusedWhy;

// An entry of a held folder as SQLite names it: the folder's descriptor, the entry's name there
// ("" for the folder itself) and what is held.
struct f_Entry
{
    int folder = -1;
    std::string name;
    f_Held held;

    // False for a path that names no held folder.
    bool Find(const char* path)
    {
        if (!path || std::strncmp(path, f_prefix, f_prefixLength) != 0)
            return false;
        const char* digits = path + f_prefixLength;
        char* end = nullptr;
        errno = 0;
        const long number = std::strtol(digits, &end, 10);
        if (end == digits || errno != 0 || number < 0 || number > INT_MAX || (*end && *end != '/'))
            return false;
        {
            std::lock_guard<std::mutex> lock(f_heldLock);
            const auto found = f_held.find(static_cast<int>(number));
            if (found == f_held.end())
                return false;
            held = found->second;
        }
        folder = static_cast<int>(number);
        name = *end ? std::string(end + 1) : std::string();
        return true;
    }
};

std::string f_Text(const std::string& bytes)
{
    return pvSysShownPath(bytes).utf8_string();
}

// What stands at a name in words, after pvSysOwnFileRefusal's `refusal`.
std::string f_WhatStands(int refusal, const struct stat& seen)
{
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(seen.st_mode & 07777));
    switch (refusal)
    {
    case ELOOP:
        return "a symbolic link";
    case EINVAL:
        return "not a regular file";
    case EPERM:
        return "a file of " +
               pvSysGetAccountName(static_cast<unsigned>(seen.st_uid)).utf8_string() +
               " with mode " + mode + ", neither root nor the service's account";
    default:
        return "a file with " + std::to_string(seen.st_nlink) +
               " names, whose other names would see what is written";
    }
}

// The renames of what stood beside the database: said once, then summed up once a minute.
std::mutex f_noticeLock;
pvLogSummary f_asideSummary;

void f_Tell(const std::string& text)
{
    const int64_t now = pvSysMonotonicMs();
    uint64_t more = 0;
    bool own = false;
    {
        std::lock_guard<std::mutex> lock(f_noticeLock);
        more = f_asideSummary.TakeDue(now);
        own = f_asideSummary.Occurred(now);
    }
    if (more > 0)
        wxLogWarning("%llu more files beside the database were set aside in the last minute.",
                     static_cast<unsigned long long>(more));
    if (own)
        wxLogWarning("%s", pvEscapeControlCharacters(wxString::FromUTF8(text.c_str())));
}

// Renames what stands at the name `name` of the folder `folder` aside, as it is: 0 or the error
// number, said either way.
int f_SetAside(int folder, const std::string& name, const f_Held& held, int refusal,
               const struct stat& seen)
{
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
    std::string aside;
    const int code = pvSysSetAsideAt(folder, name, name + "." + stamp, aside);
    const std::string path = f_Text(held.folderPath + "/" + name);
    const wxString words = code != 0 ? pvSysErrorWords(code) : wxString();
    if (code != 0)
        f_Tell("The file " + path + " beside the database is " + f_WhatStands(refusal, seen) +
               ": nothing is written through it, and it could not be renamed aside (" +
               words.utf8_string() + "); the database cannot be changed until it is removed.");
    else
        f_Tell("The file " + path + " beside the database was " + f_WhatStands(refusal, seen) +
               ": nothing was written through it; it was renamed to " + f_Text(aside) +
               " and a new one is made in its place.");
    return code;
}

// The open of SQLite's own file layer, and the calls it makes by path, as they were.
struct f_Calls
{
    int (*open)(const char*, int, int) = nullptr;
    int (*stat)(const char*, struct stat*) = nullptr;
    int (*unlink)(const char*) = nullptr;
};
f_Calls f_base;

// The entry `name` of the held folder `folder` for SQLite's open: at the database's own name
// only the service's own file, beside it another's set aside and a new one made.
int f_OpenEntry(int folder, const std::string& name, const f_Held& held, int flags, int mode)
{
    if (name.find('/') != std::string::npos)
    {
        errno = ENOENT;
        return -1;
    }
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        int refusal = 0;
        struct stat seen;
        // The database itself may have a second name of root's making off a mount whose
        // owner is only shown, as at the start; a journal, made anew by each change, never.
        const int fd = pvSysOpenOwnFileAt(folder, name, flags, static_cast<unsigned>(mode),
                                          held.shown, name == held.main, refusal, seen);
        if (fd >= 0 || refusal == 0)
            return fd;
        // A folder at the name is no file written through: the open fails as it would have.
        if (refusal == EINVAL && S_ISDIR(seen.st_mode))
        {
            errno = EISDIR;
            return -1;
        }
        if (name == held.main)
        {
            f_refusedWhy =
                f_Text(held.folderPath + "/" + name) + " is " + f_WhatStands(refusal, seen);
            errno = EACCES;
            return -1;
        }
        if (const int code = f_SetAside(folder, name, held, refusal, seen))
        {
            errno = code;
            return -1;
        }
        // Looked at again: what was planted since is checked as the first was.
        if ((flags & O_CREAT) == 0)
        {
            errno = ENOENT;
            return -1;
        }
    }
    errno = EACCES;
    return -1;
}

int f_OpenCall(const char* path, int flags, int mode)
{
    f_Entry e;
    if (!e.Find(path))
        return f_base.open(path, flags, mode);
    if (e.name.empty())
        return pvSysOpenFolderAt(e.folder); // the folder itself, to be synced
    return f_OpenEntry(e.folder, e.name, e.held, flags, mode);
}

int f_StatCall(const char* path, struct stat* st)
{
    f_Entry e;
    if (!e.Find(path))
        return f_base.stat(path, st);
    const int code = pvSysStatAt(e.folder, e.name.empty() ? std::string(".") : e.name, *st);
    errno = code;
    return code == 0 ? 0 : -1;
}

int f_UnlinkCall(const char* path)
{
    f_Entry e;
    if (!e.Find(path))
        return f_base.unlink(path);
    const int code = pvSysRemoveAt(e.folder, wxString::FromUTF8(e.name.c_str()));
    errno = code;
    return code == 0 ? 0 : -1;
}

sqlite3_vfs* f_Base(sqlite3_vfs* vfs)
{
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

int f_Open(sqlite3_vfs* vfs, sqlite3_filename path, sqlite3_file* file, int flags, int* outFlags)
{
    sqlite3_vfs* base = f_Base(vfs);
    return base->xOpen(base, path, file, flags, outFlags);
}

int f_Delete(sqlite3_vfs* vfs, const char* path, int syncFolder)
{
    f_Entry e;
    if (!e.Find(path))
        return f_Base(vfs)->xDelete(f_Base(vfs), path, syncFolder);
    // The name goes, whatever stands there now: nothing is written through it.
    const int code =
        e.name.empty() ? EISDIR : pvSysRemoveAt(e.folder, wxString::FromUTF8(e.name.c_str()));
    if (code == ENOENT)
        return SQLITE_IOERR_DELETE_NOENT;
    if (code != 0)
        return SQLITE_IOERR_DELETE;
    if (syncFolder)
    {
        const int fd = pvSysOpenFolderAt(e.folder);
        const int synced = fd >= 0 ? pvSysSync(fd) : errno;
        pvSysClose(fd);
        if (synced != 0)
            return SQLITE_IOERR_DIR_FSYNC;
    }
    return SQLITE_OK;
}

int f_Access(sqlite3_vfs* vfs, const char* path, int flags, int* result)
{
    f_Entry e;
    if (!e.Find(path))
        return f_Base(vfs)->xAccess(f_Base(vfs), path, flags, result);
    *result = 0;
    struct stat st;
    const std::string entry = e.name.empty() ? std::string(".") : e.name;
    if (e.name.find('/') != std::string::npos || pvSysStatAt(e.folder, entry, st) != 0)
        return SQLITE_OK;
    if (!e.name.empty() && e.name != e.held.main)
    {
        // A journal that is not the service's own is no journal of its database: it is set
        // aside before SQLite would read it (and roll the database back from it).
        const int refusal = pvSysOwnFileRefusal(st, e.held.shown);
        if (refusal != 0 && !S_ISDIR(st.st_mode))
        {
            f_SetAside(e.folder, e.name, e.held, refusal, st);
            return SQLITE_OK;
        }
    }
    if (flags == SQLITE_ACCESS_EXISTS)
        *result = !S_ISREG(st.st_mode) || st.st_size > 0; // an empty file counts as none
    else
        *result = pvSysCheckAccessAt(e.folder, entry, flags == SQLITE_ACCESS_READWRITE) == 0;
    return SQLITE_OK;
}

int f_FullPathname(sqlite3_vfs* vfs, const char* path, int room, char* out)
{
    f_Entry e;
    if (!e.Find(path))
        return f_Base(vfs)->xFullPathname(f_Base(vfs), path, room, out);
    // Kept as it is: resolved, it would be the folder's path again.
    const size_t length = std::strlen(path);
    if (room < 0 || length + 1 > static_cast<size_t>(room))
        return SQLITE_CANTOPEN;
    std::memcpy(out, path, length + 1);
    return SQLITE_OK;
}

void* f_DlOpen(sqlite3_vfs* vfs, const char* name)
{
    return f_Base(vfs)->xDlOpen(f_Base(vfs), name);
}

void f_DlError(sqlite3_vfs* vfs, int room, char* out)
{
    f_Base(vfs)->xDlError(f_Base(vfs), room, out);
}

void (*f_DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void)
{
    return f_Base(vfs)->xDlSym(f_Base(vfs), handle, symbol);
}

void f_DlClose(sqlite3_vfs* vfs, void* handle)
{
    f_Base(vfs)->xDlClose(f_Base(vfs), handle);
}

int f_Randomness(sqlite3_vfs* vfs, int count, char* out)
{
    return f_Base(vfs)->xRandomness(f_Base(vfs), count, out);
}

int f_Sleep(sqlite3_vfs* vfs, int microseconds)
{
    return f_Base(vfs)->xSleep(f_Base(vfs), microseconds);
}

int f_CurrentTime(sqlite3_vfs* vfs, double* now)
{
    return f_Base(vfs)->xCurrentTime(f_Base(vfs), now);
}

int f_GetLastError(sqlite3_vfs* vfs, int room, char* out)
{
    return f_Base(vfs)->xGetLastError(f_Base(vfs), room, out);
}

int f_CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now)
{
    return f_Base(vfs)->xCurrentTimeInt64(f_Base(vfs), now);
}

sqlite3_vfs f_vfs;

// Registers the file layer over SQLite's default one and takes over the calls by path of that
// one, once, before the first connection: the calls are SQLite's own, shared by every
// connection of the process.
bool f_Register()
{
    static std::once_flag once;
    static bool registered = false;
    std::call_once(
        once,
        []
        {
            if (sqlite3_initialize() != SQLITE_OK)
                return;
            sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
            if (!base || base->iVersion < 3 || !base->xGetSystemCall || !base->xSetSystemCall)
                return;
            f_base.open = reinterpret_cast<int (*)(const char*, int, int)>(
                base->xGetSystemCall(base, "open"));
            f_base.stat = reinterpret_cast<int (*)(const char*, struct stat*)>(
                base->xGetSystemCall(base, "stat"));
            f_base.unlink =
                reinterpret_cast<int (*)(const char*)>(base->xGetSystemCall(base, "unlink"));
            if (!f_base.open || !f_base.stat || !f_base.unlink ||
                base->xSetSystemCall(base, "open",
                                     reinterpret_cast<sqlite3_syscall_ptr>(&f_OpenCall)) !=
                    SQLITE_OK ||
                base->xSetSystemCall(base, "stat",
                                     reinterpret_cast<sqlite3_syscall_ptr>(&f_StatCall)) !=
                    SQLITE_OK ||
                base->xSetSystemCall(base, "unlink",
                                     reinterpret_cast<sqlite3_syscall_ptr>(&f_UnlinkCall)) !=
                    SQLITE_OK)
                return;
            f_vfs = sqlite3_vfs();
            f_vfs.iVersion = 2;
            f_vfs.szOsFile = base->szOsFile;
            f_vfs.mxPathname = base->mxPathname;
            f_vfs.zName = PV_SQLITE_HELD_VFS;
            f_vfs.pAppData = base;
            f_vfs.xOpen = f_Open;
            f_vfs.xDelete = f_Delete;
            f_vfs.xAccess = f_Access;
            f_vfs.xFullPathname = f_FullPathname;
            f_vfs.xDlOpen = f_DlOpen;
            f_vfs.xDlError = f_DlError;
            f_vfs.xDlSym = f_DlSym;
            f_vfs.xDlClose = f_DlClose;
            f_vfs.xRandomness = f_Randomness;
            f_vfs.xSleep = f_Sleep;
            f_vfs.xCurrentTime = f_CurrentTime;
            f_vfs.xGetLastError = f_GetLastError;
            f_vfs.xCurrentTimeInt64 = f_CurrentTimeInt64;
            registered = sqlite3_vfs_register(&f_vfs, 0) == SQLITE_OK;
        });
    return registered;
}
} // namespace

bool pvRegisterHeldFolderVfs()
{
    return f_Register();
}

int pvHeldDatabaseFolder::HoldDataFile(const wxString& path, wxString& err)
{
    Release();
    pvSysHeldDataFile held;
    if (const int code = pvSysHoldDataFile(path, held, err))
        return code;
    m_folder = held.folder;
    m_name = held.name;
    m_folderPath = held.folderPath;
    m_shown = held.shown;
    m_sqliteName = f_prefix + std::to_string(m_folder) + "/" + m_name;
    std::lock_guard<std::mutex> lock(f_heldLock);
    f_held[m_folder] = {m_name, m_folderPath, m_shown};
    return 0;
}

int pvHeldDatabaseFolder::HoldFolder(const pvSysHeldFolder& folder, const wxString& name,
                                     wxString& err)
{
    Release();
    // A descriptor of its own: the connections keep the folder whatever becomes of the handle.
    const int fd = folder.IsHeld() ? fcntl(folder.Fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0)
    {
        err = "the folder " + pvEscapeControlCharacters(folder.PathText()) +
              " is not used: " + pvGetStringForErrorCode(folder.IsHeld() ? errno : EBADF);
        return pvERROR;
    }
    std::string path = folder.Path();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    m_folder = fd;
    m_name = name.utf8_str().data();
    m_folderPath = path;
    m_shown = folder.Shown();
    m_sqliteName = f_prefix + std::to_string(m_folder) + "/" + m_name;
    std::lock_guard<std::mutex> lock(f_heldLock);
    f_held[m_folder] = {m_name, m_folderPath, m_shown};
    return pvOK;
}

void pvHeldDatabaseFolder::Release()
{
    if (m_folder < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(f_heldLock);
        f_held.erase(m_folder);
    }
    pvSysClose(m_folder);
    m_folder = -1;
    m_sqliteName.clear();
}

wxString pvHeldDatabaseFolder::Path() const
{
    return wxString::FromUTF8((m_folderPath == "/" ? "" : m_folderPath) + "/" + m_name);
}

int pvHeldDatabaseFolder::Stat(struct stat& st) const
{
    return m_folder < 0 ? EBADF : pvSysStatAt(m_folder, m_name, st);
}

int pvHeldDatabaseFolder::Open(int flags, sqlite3*& db, wxString& err) const
{
    db = nullptr;
    if (m_folder < 0 || !f_Register())
    {
        err = sqlite3_errstr(SQLITE_CANTOPEN);
        return SQLITE_CANTOPEN;
    }
    f_refusedWhy.clear();
    const int rc = sqlite3_open_v2(m_sqliteName.c_str(), &db, flags, PV_SQLITE_HELD_VFS);
    if (rc == SQLITE_OK)
        return rc;
    err = wxString::FromUTF8(sqlite3_errstr(rc));
    if (!f_refusedWhy.empty())
        err += ": " + pvEscapeControlCharacters(wxString::FromUTF8(f_refusedWhy.c_str()));
    sqlite3_close(db);
    db = nullptr;
    return rc;
}
