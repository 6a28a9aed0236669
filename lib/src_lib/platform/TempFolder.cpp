#include "platform/TempFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DataFolderLock.h"
#include "platform/FileNames.h"
#include "platform/OwnFiles.h"
#include "platform/RandomSource.h"
#include "platform/SystemError.h"
#include "platform/TrustedWay.h"

namespace
{
// The process's own temporary folder as pvSysGetOwnTempFolderA hands it out, with a descriptor
// of the folder checked (O_PATH), held open until a later choice finds another folder at the
// name: the crash handler writes through it, never by the name. Written under f_ownTempLock
// into the record not published, then published: a signal handler reads the published one
// without a lock or an allocation.
struct f_OwnTempRecord
{
    char folder[PATH_MAX];
    int fd = -1;
};
f_OwnTempRecord f_ownTempRecords[2];
std::atomic<const f_OwnTempRecord*> f_ownTempPublished{nullptr};
// Set when the last choice found no folder at all, cleared by the next that finds one.
std::atomic<bool> f_ownTempFailed{false};

// Paths are UTF-8 bytes.
wxString f_FromBytes(const char* text)
{
    return wxString::FromUTF8(text);
}

// A path for a text: its letters where it is UTF-8, every other byte and every control
// character as "\xNN".
wxString f_Shown(const std::string& bytes)
{
    return pvSysShownPath(bytes);
}

// f_Shown as UTF-8 bytes, for reasons built as bytes.
std::string f_InText(const std::string& path)
{
    return f_Shown(path).utf8_string();
}
} // namespace

namespace
{
// Serialises pvSysGetOwnTempFolder and guards what it remembers.
std::mutex f_ownTempLock;
// The folders this run chose, by path (ending in "/"), each held since it was checked: the last
// choice for a path holds it. pvSysOpenOwnTempFolder hands them out.
std::mutex f_chosenLock;
std::map<std::string, pvSysHeldFolder> f_chosenFolders;
// The private folder of an earlier start taken, by temporary folder, where "palvane-<euid>"
// is held by something else.
std::map<std::string, std::string> f_earlierTempFolders;

// The private folder in the fallback folder (the data folder).
constexpr const char f_fallbackTempName[] = "temp";

// True when the folder open at `fd` belongs to this process and no other account may enter or
// write it; on a file system that shows an owner and bits of its own (`shown`), when it shows
// that owner and no write for its group or others, which is all such a file system tells.
bool f_IsPrivateFolder(int fd, const pvSysShownOwner& shown)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (st.st_uid == geteuid())
        return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
    return pvSysIsShownOwner(st, shown) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the entry `name` of `dirfd` is (or, with `make`, becomes) a private folder of the
// process's own: 0 with `held` false when it is, 0 with `held` true when anything else has the
// name (it is left as it is), or the error number. A folder made here that does not check out
// (a file system that shows another owner or mode) is removed again.
int f_UseOwnFolderAt(int dirfd, const char* name, bool make, bool& held,
                     const pvSysShownOwner& shown)
{
    held = false;
    bool made = false;
    if (make)
    {
        made = mkdirat(dirfd, name, 0700) == 0;
        if (!made && errno != EEXIST)
            return errno;
    }
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        // A link, a file, or a folder the process may not even enter.
        held = errno == ELOOP || errno == ENOTDIR || errno == EACCES || (errno == ENOENT && !make);
        return held ? 0 : errno;
    }
    struct stat st;
    // The mode the umask took from a folder just made; only once it is known to be that folder.
    if (made && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_uid == geteuid() || pvSysIsShownOwner(st, shown)))
        fchmod(fd, 0700);
    held = !f_IsPrivateFolder(fd, shown);
    close(fd);
    // Nothing else can have replaced it: the way to `dirfd` is safe.
    if (held && made)
        unlinkat(dirfd, name, AT_REMOVEDIR);
    return 0;
}

// The private folder "<own>-<10 base-32 characters>" of an earlier start in `dirfd` (the one
// last changed), or empty.
std::string f_EarlierOwnFolder(int dirfd, const std::string& own, const pvSysShownOwner& shown)
{
    const int listing = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return std::string();
    DIR* dir = fdopendir(listing);
    if (!dir)
    {
        close(listing);
        return std::string();
    }
    const std::string prefix = own + "-";
    std::string found;
    int64_t newest = INT64_MIN;
    while (const dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        bool held = true;
        struct stat st;
        if (f_UseOwnFolderAt(dirfd, name.c_str(), false, held, shown) != 0 || held ||
            fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const int64_t changed =
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (changed > newest || (changed == newest && name < found))
        {
            newest = changed;
            found = name;
        }
    }
    closedir(dir);
    return found;
}

// True when the folder open at `fd` is the process's own (or shows the owner its file system
// shows of its own, `shown`) and neither its group nor others may write it: the temporary
// folder itself then serves.
bool f_IsOwnUnsharedFolder(int fd, const pvSysShownOwner& shown)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == geteuid() || pvSysIsShownOwner(st, shown)) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// True when a file can be made in the folder open at `fd` (any descriptor of it): a file of no
// name where the file system has them, else a named one removed at once. The folder's mode
// alone does not tell: root may write any mode, yet /proc and read-only mounts take nothing.
bool f_CanMakeFilesIn(int fd)
{
    int probe = openat(fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe >= 0)
    {
        close(probe);
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return false;
    unsigned char bytes[8];
    if (!pvSysRandomBytes(bytes, sizeof(bytes)))
        return false;
    std::string name = ".palvane-probe-";
    for (const unsigned char b : bytes)
        name += "0123456789abcdef"[b & 15];
    probe = openat(fd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (probe < 0)
        return false;
    close(probe);
    unlinkat(fd, name.c_str(), 0);
    return true;
}

// Why no file could be made in the folder open at `fd`, the error number `code` told: a full
// file system says whether its inodes or its blocks ran out, as an admin looks for either.
std::string f_WhyNoFileIn(int fd, int code)
{
    const std::string words = pvSysErrorWords(code).utf8_string();
    if (code != ENOSPC && code != EDQUOT)
        return "is not a folder the service can write: " + words;
    struct statvfs fs;
    if (fstatvfs(fd, &fs) == 0 && fs.f_files > 0 && fs.f_favail == 0)
        return "has no free inode for a new file: " + words;
    return "has no room for a new file: " + words;
}

// 0 when the folder open at `fd`, `chosen` in texts, can serve: its path with a file name fits
// the longest path the callers take, and files can be made in it. Otherwise the error number
// with `fault` naming `root` (the folder the choice was made in) and why.
int f_CheckUsable(int fd, const std::string& root, const std::string& chosen,
                  pvSysTempFolderFault& fault)
{
    const size_t longest = PV_SYS_MAX_PATH - 1;
    if (chosen.size() > longest)
    {
        const std::string why =
            chosen == root ? "its path is longer than " + std::to_string(longest) + " bytes"
                           : "the path of the service's folder in it, " + f_InText(chosen) +
                                 ", is longer than " + std::to_string(longest) + " bytes";
        fault = {f_Shown(root), f_FromBytes(why.c_str())};
        return ENAMETOOLONG;
    }
    if (!f_CanMakeFilesIn(fd))
    {
        const int code = errno ? errno : EACCES;
        const std::string why =
            (chosen == root ? std::string("it ")
                            : "the service's folder in it, " + f_InText(chosen) + ", ") +
            f_WhyNoFileIn(fd, code);
        fault = {f_Shown(root), f_FromBytes(why.c_str())};
        return code;
    }
    return 0;
}

// f_CheckUsable for the folder `name` of the folder open at `dirfd`.
int f_CheckUsableAt(int dirfd, const std::string& name, const std::string& root,
                    const std::string& chosen, pvSysTempFolderFault& fault)
{
    const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        const int code = errno;
        const std::string why = "the service's folder in it, " + f_InText(chosen) +
                                ", cannot be opened: " + pvSysErrorWords(code).utf8_string();
        fault = {f_Shown(root), f_FromBytes(why.c_str())};
        return code;
    }
    const int code = f_CheckUsable(fd, root, chosen, fault);
    close(fd);
    return code;
}

// The private folder `name` of the process's own in the folder open at `dirfd` (`root`, ending
// in "/", in texts), made when missing, into `chosen`: 0, EEXIST when anything else holds the
// name (it is left as it is), or the error number, with `fault` naming the folder and why.
int f_UsePrivateFolderIn(int dirfd, const pvSysShownOwner& shown, const std::string& root,
                         const std::string& name, std::string& chosen, pvSysTempFolderFault& fault)
{
    bool held = false;
    const int code = f_UseOwnFolderAt(dirfd, name.c_str(), true, held, shown);
    if (code == 0 && !held)
    {
        chosen = root + name + "/";
        return 0;
    }
    fault.path = f_Shown(root + name);
    if (code != 0)
    {
        fault.why =
            f_FromBytes(("it cannot be made: " + pvSysErrorWords(code).utf8_string()).c_str());
        return code;
    }
    fault.why = "it is not a private folder of this account (another account's, a link or a "
                "file), which is left as it is";
    return EEXIST;
}

// The process's folder in the temporary folder `root` (ending in "/") into `chosen`: `root`
// itself, its "palvane-<euid>", or where that is held, a private folder of an earlier start
// (0 with `fault` telling of the held name). Otherwise the error number with `fault`.
int f_ChooseInTempFolder(const std::string& root, std::string& chosen, pvSysTempFolderFault& fault)
{
    std::string why;
    int code = 0;
    pvSysShownOwner shown;
    const int basefd = pvSysOpenBySafeWay(root, why, code, nullptr, nullptr, &shown);
    if (basefd < 0)
    {
        fault = {f_Shown(root), f_FromBytes(why.c_str())};
        return code;
    }
    if (f_IsOwnUnsharedFolder(basefd, shown))
    {
        code = f_CheckUsable(basefd, root, root, fault);
        close(basefd);
        if (code == 0)
            chosen = root;
        return code;
    }
    const std::string own = "palvane-" + std::to_string(geteuid());
    code = f_UsePrivateFolderIn(basefd, shown, root, own, chosen, fault);
    if (code != EEXIST)
    {
        if (code == 0)
            code = f_CheckUsableAt(basefd, own, root, chosen, fault);
        close(basefd);
        return code;
    }
    std::string earlier;
    bool held = false;
    if (const auto remembered = f_earlierTempFolders.find(root);
        remembered != f_earlierTempFolders.end())
    {
        if (f_UseOwnFolderAt(basefd, remembered->second.c_str(), false, held, shown) == 0 && !held)
            earlier = remembered->second;
        else
            f_earlierTempFolders.erase(remembered);
    }
    if (earlier.empty())
        earlier = f_EarlierOwnFolder(basefd, own, shown);
    if (earlier.empty())
    {
        close(basefd);
        return EEXIST;
    }
    const pvSysTempFolderFault heldName = fault;
    code = f_CheckUsableAt(basefd, earlier, root, root + earlier + "/", fault);
    close(basefd);
    if (code != 0)
        return code;
    fault = heldName;
    f_earlierTempFolders[root] = earlier;
    chosen = root + earlier + "/";
    return 0;
}

// The private folder "temp" of the process's own in the folder `root` (ending in "/"), made
// when missing, into `chosen`; otherwise the error number with `fault`.
int f_ChooseFallbackFolder(const std::string& root, std::string& chosen,
                           pvSysTempFolderFault& fault)
{
    std::string why;
    int code = 0;
    pvSysShownOwner shown;
    const int fd = pvSysOpenBySafeWay(root, why, code, nullptr, nullptr, &shown);
    if (fd < 0)
    {
        fault = {f_Shown(root), f_FromBytes(why.c_str())};
        return code;
    }
    // Another service's data folder, made anew where the service's own was.
    wxString notHeld;
    code = pvSysCheckHeldDataFolder(root, fd, shown, notHeld);
    if (code != 0)
    {
        close(fd);
        fault = {f_Shown(root), notHeld};
        return code;
    }
    code = f_UsePrivateFolderIn(fd, shown, root, f_fallbackTempName, chosen, fault);
    if (code == 0)
        code = f_CheckUsableAt(fd, f_fallbackTempName, root, chosen, fault);
    close(fd);
    return code;
}

// True when the descriptor `fd` and the name `folder` are the same folder now: neither removed
// nor moved away and another put at the name. Usable in a signal handler.
bool f_IsAtItsName(int fd, const char* folder)
{
    struct stat held;
    struct stat named;
    return fstat(fd, &held) == 0 && held.st_nlink > 0 && lstat(folder, &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Makes `folder`, just chosen, what pvSysGetOwnTempFolderA hands out, with a descriptor of it
// opened along its safe way; empty, or a folder that is no longer the one chosen: nothing.
void f_PublishOwnTempFolder(const std::string& folder)
{
    const f_OwnTempRecord* current = f_ownTempPublished.load(std::memory_order_acquire);
    if (current && folder == current->folder && f_IsAtItsName(current->fd, current->folder))
        return;
    int fd = -1;
    pvSysShownOwner shown;
    if (!folder.empty() && folder.size() < PATH_MAX)
    {
        std::string why;
        int code = 0;
        fd = pvSysOpenBySafeWay(folder, why, code, nullptr, nullptr, &shown);
        // What stands at the name now, checked on the descriptor itself.
        if (fd >= 0 && !f_IsOwnUnsharedFolder(fd, shown))
        {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0)
    {
        f_ownTempPublished.store(nullptr, std::memory_order_release);
        return;
    }
    // What is made in it is read, copied and removed in this very folder from now on, through
    // its descriptor: the account a mount shows owns the folders there and could rename this
    // one and put a link in its place.
    if (const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0); kept >= 0)
    {
        std::lock_guard<std::mutex> lock(f_chosenLock);
        f_chosenFolders[folder] = pvSysHeldFolder(kept, folder, shown);
    }
    f_OwnTempRecord& next =
        current == &f_ownTempRecords[0] ? f_ownTempRecords[1] : f_ownTempRecords[0];
    // Published two choices ago: a report that began before the last choice has long ended.
    if (next.fd >= 0)
        close(next.fd);
    std::memcpy(next.folder, folder.c_str(), folder.size() + 1);
    next.fd = fd;
    f_ownTempPublished.store(&next, std::memory_order_release);
}

std::string f_WithSlash(const std::string& path)
{
    std::string bytes = path;
    if (!bytes.empty() && bytes.back() != '/')
        bytes += '/';
    return bytes;
}

} // namespace

size_t pvSysGetOwnTempFolderA(char* buffer, size_t room)
{
    const f_OwnTempRecord* own = f_ownTempPublished.load(std::memory_order_acquire);
    if (!own)
        return 0;
    const size_t total = std::strlen(own->folder);
    if (total + 1 > room)
        return total + 1;
    for (size_t i = 0; i <= total; ++i)
        buffer[i] = own->folder[i];
    return total;
}

int pvSysGetOwnTempFolderForReport(int& fd, const char*& folder)
{
    const f_OwnTempRecord* own = f_ownTempPublished.load(std::memory_order_acquire);
    if (!own)
        return ENOENT;
    fd = own->fd;
    folder = own->folder;
    return f_IsAtItsName(own->fd, own->folder) ? 0 : ESTALE;
}

const char* pvSysNoOwnTempFolderWhy()
{
    return f_ownTempFailed.load(std::memory_order_acquire)
               ? "no temporary folder of the process's own can be had (the log says why)"
               : "the process has not chosen its temporary folder yet";
}

std::string pvSysTempPathBytes()
{
    const char* folder = std::getenv("TMPDIR");
    return f_WithSlash(folder && *folder ? std::string(folder) : std::string("/tmp"));
}

size_t pvSysGetTempPath(wxString& out, size_t room)
{
    const wxString path = f_FromBytes(pvSysTempPathBytes().c_str());
    if (path.empty())
        return 0;
    if (path.length() + 1 > room)
        return path.length() + 1;
    out = path;
    return path.length();
}

int pvSysGetOwnTempFolder(const std::string& base, const wxString& fallback, wxString& folder,
                          pvSysTempFolderFault& baseFault, pvSysTempFolderFault& fallbackFault)
{
    baseFault = pvSysTempFolderFault();
    fallbackFault = pvSysTempFolderFault();
    folder.clear();
    const std::string root = f_WithSlash(base);
    std::lock_guard<std::mutex> lock(f_ownTempLock);
    std::string chosen;
    int code = ENOENT;
    if (root.empty())
        baseFault = {"", "no temporary folder is named"};
    else if (wxString::FromUTF8(root.c_str(), root.size()).empty())
        baseFault = {f_Shown(root), "its name is not UTF-8"};
    else if (std::any_of(root.begin(), root.end(),
                         [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        // Every log line naming a download there would carry it: a line break would forge lines.
        baseFault = {f_Shown(root), "its name holds a control character"};
    else if (root.size() > PV_SYS_MAX_PATH - 1)
        baseFault = {f_Shown(root),
                     wxString::Format("its path is longer than %zu bytes", PV_SYS_MAX_PATH - 1)};
    else
        code = f_ChooseInTempFolder(root, chosen, baseFault);
    if (code != 0)
    {
        const std::string data = f_WithSlash(std::string(fallback.utf8_str().data()));
        if (data.empty())
            fallbackFault = {"", "no data folder is named"};
        else
            code = f_ChooseFallbackFolder(data, chosen, fallbackFault);
    }
    if (code != 0)
    {
        f_PublishOwnTempFolder(std::string());
        f_ownTempFailed.store(true, std::memory_order_release);
        return code;
    }
    fallbackFault = pvSysTempFolderFault();
    folder = f_FromBytes(chosen.c_str());
    f_PublishOwnTempFolder(chosen);
    f_ownTempFailed.store(false, std::memory_order_release);
    return 0;
}

int pvSysGetDataTempFolder(const wxString& dataFolder, wxString& folder,
                           pvSysTempFolderFault& fault)
{
    fault = pvSysTempFolderFault();
    folder.clear();
    const std::string data = f_WithSlash(std::string(dataFolder.utf8_str().data()));
    if (data.empty())
    {
        fault = {"", "no data folder is named"};
        return ENOENT;
    }
    std::lock_guard<std::mutex> lock(f_ownTempLock);
    std::string chosen;
    const int code = f_ChooseFallbackFolder(data, chosen, fault);
    if (code == 0)
        folder = f_FromBytes(chosen.c_str());
    return code;
}

int pvSysListOwnTempFolders(const std::string& base, const wxString& fallback,
                            std::vector<wxString>& folders)
{
    folders.clear();
    std::lock_guard<std::mutex> lock(f_ownTempLock);
    const auto add = [&folders](const std::string& root, const std::string& name)
    {
        std::string why;
        int code = 0;
        pvSysShownOwner shown;
        const int fd = pvSysOpenBySafeWay(root, why, code, nullptr, nullptr, &shown);
        if (fd < 0)
            return;
        bool held = true;
        if (name.empty())
        {
            // The temporary folder itself serves where it is the process's own.
            if (f_IsOwnUnsharedFolder(fd, shown))
                folders.push_back(f_FromBytes(root.c_str()));
            close(fd);
            return;
        }
        if (f_UseOwnFolderAt(fd, name.c_str(), false, held, shown) == 0 && !held)
            folders.push_back(f_FromBytes((root + name + "/").c_str()));
        close(fd);
    };
    const std::string root = f_WithSlash(base);
    if (!root.empty())
    {
        add(root, std::string());
        const std::string own = "palvane-" + std::to_string(geteuid());
        add(root, own);
        if (const auto earlier = f_earlierTempFolders.find(root);
            earlier != f_earlierTempFolders.end())
            add(root, earlier->second);
    }
    const std::string data = f_WithSlash(std::string(fallback.utf8_str().data()));
    if (!data.empty())
        add(data, f_fallbackTempName);
    return 0;
}

int pvSysOpenOwnTempFolder(const wxString& folder, pvSysHeldFolder& held)
{
    held = pvSysHeldFolder();
    const std::string path = f_WithSlash(std::string(folder.utf8_str().data()));
    if (path.empty())
        return ENOENT;
    {
        std::lock_guard<std::mutex> lock(f_chosenLock);
        const auto chosen = f_chosenFolders.find(path);
        if (chosen != f_chosenFolders.end())
        {
            held = chosen->second;
            return 0;
        }
    }
    std::string why;
    int code = 0;
    pvSysShownOwner shown;
    const int fd = pvSysOpenBySafeWay(path, why, code, nullptr, nullptr, &shown);
    if (fd < 0)
        return code != 0 ? code : EACCES;
    held = pvSysHeldFolder(fd, path, shown);
    return 0;
}

namespace
{
// True when the entry `name` of the folder open at `fd` is a regular file of one name that
// shows the owner its file system shows of its own: what the process writes there shows it.
bool f_ShowsOwnerOfItsFileSystem(int fd, const std::string& name, const pvSysShownOwner& shown,
                                 struct stat& st)
{
    return shown.known && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           pvSysIsShownOwner(st, shown) && pvSysIsOwnFileOfOneName(st, shown);
}

// `shownOwn` (the folder's descriptor, the file's name and what it shows) for `file` where it
// shows the owner its file system shows of its own, `otherwise` (the folder's descriptor and the
// file's name) for any other. A file given by its path is looked for in the process's own
// temporary folder at that path (pvSysOpenOwnTempFolder), never through the path itself: the
// error number where that folder cannot be had.
template <typename ShownOwn, typename Otherwise>
int f_OnOwnTempFile(const pvSysFileAt& file, ShownOwn shownOwn, Otherwise otherwise)
{
    pvSysHeldFolder folder = file.Folder();
    std::string name = file.Name();
    if (!file.IsInHeldFolder())
    {
        const size_t slash = name.rfind('/');
        if (slash == std::string::npos || slash + 1 == name.size())
            return EINVAL;
        if (pvSysOpenOwnTempFolder(wxString::FromUTF8(name.substr(0, slash + 1).c_str()), folder) !=
            0)
            return EACCES;
        name = name.substr(slash + 1);
    }
    else if (!file.IsValid())
        return EINVAL;
    struct stat st;
    return f_ShowsOwnerOfItsFileSystem(folder.Fd(), name, folder.Shown(), st)
               ? shownOwn(folder.Fd(), name, st)
               : otherwise(folder.Fd(), name);
}
} // namespace

int pvSysRemoveOwnTempFile(const pvSysFileAt& file)
{
    return f_OnOwnTempFile(
        file,
        [](int fd, const std::string& name, const struct stat&)
        { return unlinkat(fd, name.c_str(), 0) == 0 ? 0 : errno; },
        [](int fd, const std::string& name)
        { return pvSysRemoveEntryAt(fd, wxString::FromUTF8(name), false); });
}

int pvSysStatOwnTempFile(const pvSysFileAt& file, int64_t& size, bool& othersMayWrite)
{
    const auto tell = [&](const struct stat& st)
    {
        size = static_cast<int64_t>(st.st_size);
        othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        return 0;
    };
    return f_OnOwnTempFile(
        file, [&](int, const std::string&, const struct stat& st) { return tell(st); },
        [&](int fd, const std::string& name)
        {
            struct stat st;
            if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return errno;
            const int refusal = pvSysOwnFileRefusal(st);
            return refusal != 0 ? refusal : tell(st);
        });
}

int pvSysReadOwnTempFile(const pvSysFileAt& file, size_t limit, std::string& data)
{
    // Read from the descriptor of the folder checked, only the very file checked.
    const auto read = [&](int fd, const std::string& name, const struct stat& st)
    { return pvSysReadCheckedFileAt(fd, wxString::FromUTF8(name), st, limit, data); };
    return f_OnOwnTempFile(file, read,
                           [&](int fd, const std::string& name)
                           {
                               struct stat st;
                               if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                                   return errno;
                               const int refusal = pvSysOwnFileRefusal(st);
                               return refusal != 0 ? refusal : read(fd, name, st);
                           });
}

int pvSysListOwnTempFiles(const pvSysHeldFolder& folder, const wxString& prefix,
                          wxArrayString& files)
{
    if (!folder.IsHeld())
        return EBADF;
    wxArrayString folders;
    const int code = pvSysListNamedEntriesAt(folder.Fd(), prefix, "", files, folders);
    const pvSysShownOwner& shown = folder.Shown();
    if (code != 0 || !shown.known)
        return code;
    // On a file system that shows an owner of its own, its files of one name that show it.
    const int listed = pvSysOpenFolderAt(folder.Fd());
    DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
    if (listed >= 0 && !dir)
        close(listed);
    const std::string head(prefix.utf8_str().data());
    struct stat st;
    while (const dirent* entry = dir ? readdir(dir) : nullptr)
    {
        const std::string name(entry->d_name);
        const wxString text = wxString::FromUTF8(name);
        if (!text.empty() && name.compare(0, head.size(), head) == 0 &&
            files.Index(text) == wxNOT_FOUND &&
            f_ShowsOwnerOfItsFileSystem(folder.Fd(), name, shown, st))
            files.Add(text);
    }
    if (dir)
        closedir(dir);
    return code;
}
