#include "platform/OwnFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Accounts.h"
#include "platform/DataFolderLock.h"
#include "platform/SystemError.h"
#include "platform/TrustedWay.h"

namespace
{
constexpr const char f_appFolderName[] = "PalvaneApp";
// How many folders one preparation may make.
constexpr int f_maxMade = 64;

wxString f_Text(const std::string& bytes)
{
    return pvSysShownPath(bytes);
}

// f_Text as UTF-8 bytes, for reasons built as bytes.
std::string f_InText(const std::string& bytes)
{
    return f_Text(bytes).utf8_str().data();
}

// A variable's value when it is set and not empty.
const char* f_SetValue(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// 0 when `value`, named `label` in texts, can serve as the folder above a data folder: UTF-8
// and absolute. Otherwise EINVAL with `why`.
int f_UsableBase(const std::string& label, const std::string& value, std::string& base,
                 wxString& why)
{
    if (wxString::FromUTF8(value.c_str(), value.size()).empty())
    {
        why = label + " (" + f_Text(value) +
              ") is not UTF-8: set it to the path of a folder written in UTF-8";
        return EINVAL;
    }
    if (value[0] != '/')
    {
        why = label + " (" + f_Text(value) +
              ") is not an absolute path: set it to a path that begins with /";
        return EINVAL;
    }
    // Every log line naming a file there would carry it: a line break would forge lines.
    if (std::any_of(value.begin(), value.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    {
        why = label + " (" + f_Text(value) +
              ") holds a control character: set it to the path of a folder without one";
        return EINVAL;
    }
    base = value;
    return 0;
}

// The home folder of the process's account: $HOME, else the account's entry.
int f_HomeFolder(std::string& home, wxString& why)
{
    if (const char* value = f_SetValue("HOME"))
        return f_UsableBase("$HOME", value, home, why);
    pvSysAccount account;
    if (pvSysGetAccount(static_cast<unsigned>(geteuid()), account) && !account.home.empty())
        return f_UsableBase("The home folder of the account", account.home, home, why);
    why = "$LOCALAPPDATA is not set and no home folder is known for this account: set "
          "$LOCALAPPDATA or $HOME";
    return EINVAL;
}

// The folder the data folder `which` is made in, from its variable or its default.
int f_BaseFolder(pvSysDataFolder which, std::string& base, wxString& why)
{
    if (which == pvSysDataFolder::settings)
    {
        if (const char* value = f_SetValue("ALLUSERSPROFILE"))
            return f_UsableBase("$ALLUSERSPROFILE", value, base, why);
        base = "/etc";
        return 0;
    }
    if (const char* value = f_SetValue("LOCALAPPDATA"))
        return f_UsableBase("$LOCALAPPDATA", value, base, why);
    if (geteuid() == 0)
    {
        base = "/var/lib";
        return 0;
    }
    // A relative $XDG_DATA_HOME is to be ignored, as the base directory rules say.
    if (const char* xdg = f_SetValue("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return f_UsableBase("$XDG_DATA_HOME", xdg, base, why);
    std::string home;
    if (const int code = f_HomeFolder(home, why))
        return code;
    base = (home == "/" ? "" : home) + "/.local/share";
    return 0;
}

std::string f_Mode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string f_Owner(uid_t uid)
{
    return pvSysGetAccountName(static_cast<unsigned>(uid)).utf8_str().data();
}

// What to change about what stopped the walk, with its owner and mode; empty when nothing
// unsafe stopped it (a folder that is missing or cannot be opened).
std::string f_Advice(const pvSysWayBlock& block)
{
    const std::string shows = "; " + f_InText(block.path) + " belongs to " + f_Owner(block.owner) +
                              " with mode " + f_Mode(block.mode);
    switch (block.kind)
    {
    case pvSysWayBlock::folder:
        // Its file system shows that owner and these bits of its own: only its mount changes them.
        if (block.shownByFileSystem)
            return shows + ": mount it so that it shows no write for its group or every account "
                           "(for instance with dir_mode=0755)";
        if (!pvSysIsTrustedOwner(block.owner))
            return shows + ": make it root's and writable by no other account";
        // The data folder itself takes files of the service's alone: no sticky bit serves.
        return shows + (block.last ? ": make it writable by no other account"
                                   : ": make it writable by no other account, or set the "
                                     "sticky bit");
    case pvSysWayBlock::link:
        // No owner makes a link on such a file system serve.
        if (block.shownByFileSystem)
            return ": remove the symbolic link " + f_InText(block.path) +
                   ", and put the folder it names in its place or name that folder instead";
        return "; the symbolic link " + f_InText(block.path) + " belongs to " +
               f_Owner(block.owner) + ": remove it, or make it root's";
    case pvSysWayBlock::folderOfLink:
        return shows + ": make it writable by no other account, or put the folder the link "
                       "names in the link's place";
    default:
        return std::string();
    }
}

// Why the folder `st` shows is no data folder although its way is safe: another account may
// write it (the sticky bit keeps only its renames out); empty when none may. `shown`: the owner
// its file system shows of its own, as the way found it.
std::string f_SharedDataFolderWhy(const std::string& path, const struct stat& st,
                                  const pvSysShownOwner& shown)
{
    if (!pvSysAnotherAccountMayWrite(st, shown))
        return std::string();
    return "another account may write it, so it could put its own files among the service's; " +
           f_InText(path) + " belongs to " + f_Owner(st.st_uid) + " with mode " +
           f_Mode(st.st_mode) + ": make it writable by no other account";
}

std::string f_Parent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string f_Join(const std::string& folder, const std::string& name)
{
    return (folder == "/" ? std::string() : folder) + "/" + name;
}

// Makes the missing folder `path` (a path on a way found safe) through a descriptor of the
// folder above it, opened along a safe way again. 0, or the error number with `why`.
int f_MakeMissing(const std::string& path, std::string& why)
{
    int code = 0;
    pvSysWayBlock block;
    const int parent = pvSysOpenBySafeWay(f_Parent(path), why, code, &block);
    if (parent < 0)
    {
        why += f_Advice(block);
        return code;
    }
    const std::string name = path.substr(path.rfind('/') + 1);
    code = mkdirat(parent, name.c_str(), 0755) == 0 || errno == EEXIST ? 0 : errno;
    close(parent);
    if (code != 0)
        why = f_InText(path) + " cannot be made: " + pvSysErrorWords(code).utf8_string();
    return code;
}

// Why root gives the entry `st` shows at `path` (`self`: the data folder itself) no owner and
// no mode: it is not root's or the process's own (nor shows the owner its file system shows of
// its own, `shown`), or not a regular file of one name (another name would take the owner and
// mode too); empty when it may.
std::string f_AccessRefusal(const std::string& path, const struct stat& st, bool self,
                            const pvSysShownOwner& shown)
{
    const std::string entry =
        f_InText(path) + " belongs to " + f_Owner(st.st_uid) + " with mode " + f_Mode(st.st_mode);
    const int refusal =
        self ? (pvSysIsTrustedEntry(st, shown) ? 0 : EPERM) : pvSysOwnFileRefusal(st, shown);
    switch (refusal)
    {
    case 0:
        return std::string();
    case EPERM:
        return entry + ", neither root nor the service's account: nothing of it is changed; "
                       "make it root's, or remove it";
    case EMLINK:
        return entry + " and has " + std::to_string(st.st_nlink) +
               " names, so its other names would take its owner and mode too: nothing of it is "
               "changed; make it a file of its own (copy it, then remove the original)";
    default:
        return entry + " and is not a regular file: nothing of it is changed; remove it";
    }
}

// The entry `name` of the folder open at `fd` opened for its access to be given, checked on
// that very descriptor (f_AccessRefusal): the descriptor, -1 with ENOENT when nothing has the
// name, else -1 with the error number and `why`.
int f_OpenForAccess(int fd, const std::string& folder, const std::string& name,
                    const pvSysShownOwner& shown, int& code, std::string& why)
{
    const bool self = name.empty();
    const std::string path = self ? folder : f_Join(folder, name);
    const int entryFd =
        self ? openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
             : openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (entryFd < 0)
    {
        code = errno;
        if (code == ELOOP && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            why = "the symbolic link " + f_InText(path) + " of " + f_Owner(st.st_uid) +
                  " stands at the name of a file the service gives its access: nothing of it is "
                  "changed; remove it, and put the file it names in its place";
        else if (code != ENOENT)
            why = "Could not set the access of " + f_InText(path) + ": " +
                  pvSysErrorWords(code).utf8_string();
        return -1;
    }
    if (fstat(entryFd, &st) != 0)
    {
        code = errno;
        why = "Could not set the access of " + f_InText(path) + ": " +
              pvSysErrorWords(code).utf8_string();
    }
    else if (!(why = f_AccessRefusal(path, st, self, shown)).empty())
        code = EACCES;
    if (code != 0)
    {
        close(entryFd);
        return -1;
    }
    return entryFd;
}

// Applies `access` to the folder open at `fd` (O_PATH), `shown` as its way trusts it, and its
// entries: each checked, then changed, through a descriptor of its own. Every entry is checked
// before any is changed.
int f_ApplyAccess(int fd, const std::string& folder, const pvSysShownOwner& shown,
                  const std::vector<pvSysEntryAccess>& access, wxString& why)
{
    std::vector<int> fds;
    const auto closeAll = [&fds]
    {
        for (const int entryFd : fds)
            if (entryFd >= 0)
                close(entryFd);
    };
    for (const pvSysEntryAccess& entry : access)
    {
        int code = 0;
        std::string reason;
        const int entryFd = f_OpenForAccess(fd, folder, entry.name, shown, code, reason);
        if (entryFd < 0 && code != ENOENT)
        {
            closeAll();
            why = wxString::FromUTF8(reason.c_str());
            return code;
        }
        fds.push_back(entryFd);
    }
    int code = 0;
    for (size_t i = 0; i < access.size() && code == 0; ++i)
    {
        const pvSysEntryAccess& entry = access[i];
        if (fds[i] < 0)
            continue;
        if (fchown(fds[i], static_cast<uid_t>(entry.uid), static_cast<gid_t>(entry.gid)) != 0 ||
            fchmod(fds[i], static_cast<mode_t>(entry.mode)) != 0)
        {
            code = errno;
            why = "Could not set the access of " +
                  f_Text(entry.name.empty() ? folder : f_Join(folder, entry.name)) + ": " +
                  pvSysErrorWords(code);
        }
    }
    closeAll();
    return code;
}
} // namespace

int pvSysGetDataFolderBase(pvSysDataFolder which, wxString& base, wxString& why)
{
    std::string folder;
    if (const int code = f_BaseFolder(which, folder, why))
        return code;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    base = wxString::FromUTF8(folder.c_str());
    return 0;
}

int pvSysGetDataFolderPath(pvSysDataFolder which, wxString& path, wxString& why)
{
    wxString base;
    if (const int code = pvSysGetDataFolderBase(which, base, why))
        return code;
    path = wxString::FromUTF8(f_Join(base.utf8_string(), f_appFolderName).c_str());
    return 0;
}

int pvSysOpenDataFolder(pvSysDataFolder which, bool make,
                        const std::vector<pvSysEntryAccess>& access, wxString& path,
                        pvSysShownOwner& shown, int& code, wxString& why)
{
    path.clear();
    shown = pvSysShownOwner();
    if ((code = pvSysGetDataFolderPath(which, path, why)) != 0)
        return -1;
    const std::string target = path.utf8_str().data();
    for (int made = 0;; ++made)
    {
        std::string reason;
        std::string reached;
        pvSysWayBlock block;
        const int fd = pvSysOpenBySafeWay(target, reason, code, &block, &reached, &shown);
        if (fd < 0)
        {
            // One missing folder at a time, each on a way checked just before.
            if (code == ENOENT && make && block.kind == pvSysWayBlock::missing && made < f_maxMade)
            {
                code = f_MakeMissing(block.path, reason);
                if (code == 0)
                    continue;
            }
            else
                reason += f_Advice(block);
            why = wxString::FromUTF8(reason.c_str());
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) != 0)
            code = errno;
        else
            reason = f_SharedDataFolderWhy(reached, st, shown);
        if (code == 0 && !reason.empty())
            code = EACCES;
        if (code == 0)
            code = f_ApplyAccess(fd, reached, shown, access, why);
        else
            why = reason.empty() ? pvSysErrorWords(code) : wxString::FromUTF8(reason.c_str());
        if (code == 0)
            return fd;
        close(fd);
        return -1;
    }
}

int pvSysResolveDataFile(const wxString& path, wxString& resolved, wxString& why)
{
    pvSysHeldDataFile held;
    const int code = pvSysHoldDataFile(path, held, why);
    if (code != 0)
        return code;
    close(held.folder);
    resolved = wxString::FromUTF8(f_Join(held.folderPath, held.name).c_str());
    return 0;
}

int pvSysHoldDataFile(const wxString& path, pvSysHeldDataFile& held, wxString& why)
{
    held = pvSysHeldDataFile();
    // Each folder the file's name is looked up in (through each link at it) is writable by no
    // other account, and the data folder at its configured path is the one whose lock the
    // service holds (or has taken since): one made anew there by another start is that start's.
    const auto check = [](int fd, const std::string& named, const std::string& reached,
                          const pvSysShownOwner& shown, int hop, std::string& refused)
    {
        struct stat st;
        if (fstat(fd, &st) != 0)
            refused = "it cannot be opened: " + pvSysErrorWords(errno).utf8_string();
        else
            refused = f_SharedDataFolderWhy(reached, st, shown);
        if (!refused.empty())
        {
            refused = "the folder " + f_InText(named) + " is not used: " + refused;
            return EACCES;
        }
        wxString notHeld;
        const int locked = hop == 0 ? pvSysCheckHeldDataFolder(named, fd, shown, notHeld) : 0;
        refused = notHeld.utf8_string();
        return locked;
    };
    pvSysWayToFile file;
    std::string reason;
    int code = 0;
    pvSysFileWayStop stop = pvSysFileWayStop::file;
    pvSysWayBlock block;
    const int fd =
        pvSysOpenFileBySafeWay(path.utf8_string(), check, file, reason, code, stop, &block);
    if (fd < 0)
    {
        why = wxString::FromUTF8((stop == pvSysFileWayStop::way
                                      ? "the folder " + f_InText(file.named) +
                                            " is not used: " + reason + f_Advice(block)
                                      : reason)
                                     .c_str());
        return code;
    }
    // What is kept there is taken on the trust of the owner that file system shows only while it
    // has the one name.
    struct stat folderSt;
    struct stat st;
    if (fstat(fd, &folderSt) == 0 &&
        fstatat(fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_nlink > 1 && pvSysIsOnShownFileSystem(folderSt, file.shown))
    {
        const std::string account = f_Owner(file.shown.uid);
        why = wxString::FromUTF8(
            ("it has " + std::to_string(st.st_nlink) +
             " names on a file system that shows the owner " + account +
             " of its own; no second name is taken there, since whoever holds " + account +
             " on this machine could give it one: make " + f_InText(f_Join(file.named, file.name)) +
             " a file of its own (copy it, then remove the original)")
                .c_str());
        close(fd);
        return EMLINK;
    }
    held.folder = fd;
    held.name = file.name;
    held.folderPath = file.folderPath;
    held.shown = file.shown;
    return 0;
}
