// The folders below a delivery's top folder, which other accounts share: each opened through the
// one before without following a link, made complete before it has its name, and what is placed
// there given the access of its folder, as a file made in a folder inherits its access elsewhere.
#pragma once

#include <cerrno>

#include <wx/string.h>

// A folder just made was no longer the one made when it was opened (another account renamed
// something into its place): it was left as found.
constexpr int PV_SYS_ERROR_FOLDER_REPLACED = ESTALE;

// What pvSysOpenSubfolder found at a name it did not open.
struct pvSysSubfolderEntry
{
    bool isLink = false;
    // A link the caller may follow (pvSysRefuseDestinationLink gives none): root's or the
    // process's own account's, and, in a folder another account may write, with that one name.
    bool trusted = false;
    // A link that rule refuses for its second name (root's or the process's own, standing in a
    // folder an account other than root and the process's own may write: every account, its
    // group, or its owner): where hard links are not protected, such an account can give a link
    // that points anywhere such a name, so it is not trusted.
    bool secondName = false;
    // Every account may write the folder the link stands in (others' write bit).
    bool everyAccountMayWrite = false;
    // The target as this very link holds it (read only when the link is trusted).
    wxString target;
    // A folder of another account in a folder every account may write
    // (pvSysIsAnotherAccountsFolder): one owned neither by root, nor by the process's own
    // account, nor by the owner of the folder it stands in. It could be changed under the caller
    // at any time, so it is not entered.
    bool anotherAccounts = false;
};
// Opens the entry `name` of the open folder `dirfd` as a folder (openat with O_NOFOLLOW |
// O_DIRECTORY) into `fd`; ".." opens the folder's parent. A symbolic link is never followed:
// ELOOP with `entry` telling whether it is trusted and, when it is, its target. When others'
// write bit of `dirfd` is set, a folder owned neither by root, nor by the process's own
// account, nor by the owner of `dirfd` is not opened either (as the kernel refuses such files
// in world-writable sticky folders): EACCES with `entry.anotherAccounts`; a folder only a group
// may write trusts its members. ENOENT when nothing has the name, ENOTDIR when something other
// than a folder or a link has it.
int pvSysOpenSubfolder(int dirfd, const wxString& name, int& fd, pvSysSubfolderEntry& entry);

// What stood at the name of a folder being made when it was not the folder just made: its
// owner and its permission bits as the file system shows them.
struct pvSysEntryShown
{
    bool known = false;
    unsigned owner = 0;
    unsigned mode = 0;
    bool isFolder = false;
};
// Makes the folder `name` in the open folder `dirfd`, complete before it has its name: made
// as `temporaryName`, opened without following a link and, when others may write `dirfd`,
// checked to be the folder just made (the process's own, empty, without access for others);
// where others may not write `dirfd` only trusted accounts could have put anything there, so
// an empty folder is taken as made whatever owner and bits the file system shows. Then given
// the access of `dirfd` (see pvSysTakeFolderAccessAt: its group and bits without others'
// write, without the set-user-id bit, set-group-id and sticky kept), synced, renamed to `name`
// only while nothing has that name, and then synced into `dirfd`. A kill at any step leaves at
// most the temporary folder. EEXIST when something took `name` meanwhile (the temporary folder
// is removed); PV_SYS_ERROR_FOLDER_REPLACED when something else stood at `temporaryName` when
// it was opened, which is then left exactly as it is and described in `shown`. A file system
// without owners leaves the group and bits as the umask made them.
int pvSysMakeSubfolder(int dirfd, const wxString& name, const wxString& temporaryName,
                       pvSysEntryShown* shown = nullptr);
// Tests only: called by pvSysMakeSubfolder between making the temporary folder and opening it,
// with `dirfd` and the temporary name. Null (the default) calls nothing.
using pvSysFolderMadeHook = void (*)(int dirfd, const char* temporaryName);
void pvSysSetFolderMadeHook(pvSysFolderMadeHook hook);

// Sets the permission bits of an open file (whatever the umask). Returns 0 or the error number.
int pvSysSetFileMode(int fd, unsigned mode);

// Gives an open file the access of the folder open at `dirfd`: the folder's group and its permission bits without
// the execute, set-id and sticky bits and without others' write, as a file created in a folder
// inherits the folder's access on other systems (a folder every account may write gives no
// account the right to change a delivered file). Where the folder's group cannot be given (an
// account that is not in it), the file keeps the process's group, which gets the folder's
// access for others: never more than the folder gives, and never private. Returns 0 or the
// error number.
int pvSysTakeFolderAccessAt(int fd, int dirfd);
