#include "platform/DeliveryFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/FolderAt.h"
#include "platform/TrustedWay.h"

int pvSysSetFileMode(int fd, unsigned mode)
{
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0)
        return errno;
    return 0;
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
    const wxCharBuffer bytes = name.utf8_str();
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
            const pvSysDestinationLinkRefusal refusal = pvSysRefuseDestinationLink(st, parent);
            const bool follow = refusal == pvSysDestinationLinkRefusal::none;
            entry.secondName = refusal == pvSysDestinationLinkRefusal::secondName;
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
                    entry.target = wxString::FromUTF8(
                        std::string(target.data(), static_cast<size_t>(n)).c_str());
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
    const wxCharBuffer temporary = temporaryName.utf8_str();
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
        code = pvSysRenameAtNoReplace(dirfd, std::string(temporary.data()), name.utf8_string());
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
