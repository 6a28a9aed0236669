#include "platform/OwnFolders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/KernelServices.h"
#include "platform/TempFolder.h"

namespace
{
constexpr const char f_appFolderName[] = "PalvaneApp";
// How many folders one preparation may make, and links one file may pass through.
constexpr int f_maxMade = 64;
constexpr int f_maxLinks = 40;

wxString f_Text(const std::string& bytes)
{
    return pvSysShownPath(bytes);
}

// f_Text as UTF-8 bytes, for reasons built as bytes.
std::string f_InText(const std::string& bytes)
{
    return f_Text(bytes).utf8_str().data();
}

std::string f_ErrorWords(int code)
{
    wxString text;
    if (!pvSysErrorMessage(code, text))
        return "error " + std::to_string(code);
    return text.utf8_str().data();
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
    base = value;
    return 0;
}

// The home folder of the process's account: $HOME, else the account's entry.
int f_HomeFolder(std::string& home, wxString& why)
{
    if (const char* value = f_SetValue("HOME"))
        return f_UsableBase("$HOME", value, home, why);
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return f_UsableBase("The home folder of the account", found->pw_dir, home, why);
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
        why = f_InText(path) + " cannot be made: " + f_ErrorWords(code);
    return code;
}

// Applies `access` to the folder open at `fd` (O_PATH) and its entries, each through a
// descriptor of its own.
int f_ApplyAccess(int fd, const std::string& folder, const std::vector<pvSysEntryAccess>& access,
                  wxString& why)
{
    for (const pvSysEntryAccess& entry : access)
    {
        const bool self = entry.name.empty();
        const int entryFd =
            self ? openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                 : openat(fd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        int code = entryFd < 0 ? errno : 0;
        if (entryFd < 0 && code == ENOENT)
            continue;
        if (entryFd >= 0)
        {
            if (fchown(entryFd, static_cast<uid_t>(entry.uid), static_cast<gid_t>(entry.gid)) !=
                    0 ||
                fchmod(entryFd, static_cast<mode_t>(entry.mode)) != 0)
                code = errno;
            close(entryFd);
        }
        if (code != 0)
        {
            why = "Could not set the access of " +
                  f_Text(self ? folder : f_Join(folder, entry.name)) + ": " +
                  wxString::FromUTF8(f_ErrorWords(code).c_str());
            return code;
        }
    }
    return 0;
}
} // namespace

int pvSysGetDataFolderPath(pvSysDataFolder which, wxString& path, wxString& why)
{
    std::string base;
    if (const int code = f_BaseFolder(which, base, why))
        return code;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    path = wxString::FromUTF8(f_Join(base, f_appFolderName).c_str());
    return 0;
}

int pvSysPrepareDataFolder(pvSysDataFolder which, bool make,
                           const std::vector<pvSysEntryAccess>& access, wxString& path,
                           wxString& why)
{
    path.clear();
    if (const int code = pvSysGetDataFolderPath(which, path, why))
        return code;
    const std::string target = path.utf8_str().data();
    for (int made = 0;; ++made)
    {
        std::string reason;
        std::string reached;
        int code = 0;
        pvSysWayBlock block;
        pvSysShownOwner shown;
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
            return code;
        }
        struct stat st;
        if (fstat(fd, &st) != 0)
            code = errno;
        else
            reason = f_SharedDataFolderWhy(reached, st, shown);
        if (code == 0 && !reason.empty())
            code = EACCES;
        if (code == 0)
            code = f_ApplyAccess(fd, reached, access, why);
        else
            why = wxString::FromUTF8(reason.empty() ? f_ErrorWords(code).c_str() : reason.c_str());
        close(fd);
        return code;
    }
}

int pvSysResolveDataFile(const wxString& path, wxString& resolved, wxString& why)
{
    std::string file = path.utf8_str().data();
    if (file.empty() || file[0] != '/' || file.back() == '/')
    {
        why = "it is not the absolute path of a file";
        return EINVAL;
    }
    for (int links = 0;; ++links)
    {
        const std::string folder = f_Parent(file);
        const std::string name = file.substr(file.rfind('/') + 1);
        std::string reason;
        std::string reached;
        int code = 0;
        pvSysWayBlock block;
        pvSysShownOwner shown;
        const int fd = pvSysOpenBySafeWay(folder, reason, code, &block, &reached, &shown);
        if (fd < 0)
        {
            why = wxString::FromUTF8(
                ("the folder " + f_InText(folder) + " is not used: " + reason + f_Advice(block))
                    .c_str());
            return code;
        }
        struct stat st;
        if (fstat(fd, &st) == 0)
            reason = f_SharedDataFolderWhy(reached, st, shown);
        if (!reason.empty())
        {
            close(fd);
            why = wxString::FromUTF8(
                ("the folder " + f_InText(folder) + " is not used: " + reason).c_str());
            return EACCES;
        }
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        {
            close(fd);
            resolved = wxString::FromUTF8(f_Join(reached, name).c_str());
            return 0;
        }
        const std::string link = f_InText(f_Join(folder, name));
        if (!pvSysIsTrustedEntry(st, shown))
        {
            close(fd);
            why = wxString::FromUTF8(("it is a symbolic link of " + f_Owner(st.st_uid) +
                                      ", neither root nor this process's account, so another "
                                      "account could choose where the service writes; remove " +
                                      link + ", or make it root's")
                                         .c_str());
            return EACCES;
        }
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = links < f_maxLinks
                              ? readlinkat(fd, name.c_str(), target.data(), target.size() - 1)
                              : -1;
        code = links < f_maxLinks ? errno : ELOOP;
        close(fd);
        if (n <= 0)
        {
            why = wxString::FromUTF8(
                (link + " cannot be followed: " + f_ErrorWords(n < 0 ? code : ENOENT)).c_str());
            return n < 0 ? code : ENOENT;
        }
        const std::string to(target.data(), static_cast<size_t>(n));
        file = to[0] == '/' ? to : f_Join(reached, to);
        if (file.back() == '/')
        {
            why = wxString::FromUTF8((link + " names a folder").c_str());
            return EISDIR;
        }
    }
}
