// Kernel services of the operating system that the core library calls directly: error
// texts, environment expansion, the temporary folder and unique files in it, the exclusive
// open test, folders, drive types, creation times, the program path and the user name.
// Everything else goes through wxWidgets. Failures are reported as errno values; the
// constants below name the ones callers compare with.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include <wx/arrstr.h>
#include <wx/string.h>

#include "include/Progress.h"
#include "platform/TrustedWay.h"

struct stat;

// Error numbers the callers test for.
constexpr int PV_SYS_ERROR_ACCESS_DENIED = EACCES;
// Another holder has the file open exclusively (an flock held elsewhere).
constexpr int PV_SYS_ERROR_SHARING_VIOLATION = EWOULDBLOCK;
// A share refused the operation; libsmbclient reports that as EPERM as well as EACCES.
constexpr int PV_SYS_ERROR_NETWORK_ACCESS_DENIED = EPERM;
constexpr int PV_SYS_ERROR_FILE_EXISTS = EEXIST;
constexpr int PV_SYS_ERROR_ALREADY_EXISTS = EEXIST;
// A folder just made was no longer the one made when it was opened (another account renamed
// something into its place): it was left as found.
constexpr int PV_SYS_ERROR_FOLDER_REPLACED = ESTALE;

// Drive types, in the numbering the callers print.
constexpr unsigned PV_DRIVE_UNKNOWN = 0;
constexpr unsigned PV_DRIVE_NO_ROOT_DIR = 1;
constexpr unsigned PV_DRIVE_REMOVABLE = 2;
constexpr unsigned PV_DRIVE_FIXED = 3;
constexpr unsigned PV_DRIVE_REMOTE = 4;
constexpr unsigned PV_DRIVE_CDROM = 5;
constexpr unsigned PV_DRIVE_RAMDISK = 6;

// Room the callers give the environment expansion and the temporary folder, terminator
// included.
constexpr size_t PV_SYS_MAX_PATH = 260;

// File names are UTF-8 whatever the locale (services run in the C locale); both programs
// call this once at start-up, before any path is converted.
void pvSysUseUtf8FileNames();

// The current errno; read it right after the failing call.
int pvSysLastErrorCode();

// The system's message for an error number on one line, without a closing line break.
// False when the system has no message for the number.
bool pvSysErrorMessage(int code, wxString& message);

// Expands every %NAME% reference of `in`. A name set in the environment is replaced by its
// value; ALLUSERSPROFILE and LOCALAPPDATA fall back to their Linux defaults when unset; any
// other unknown name, and a lone "%", stay as written. Returns the number of characters the
// expansion needs with its terminator; `out` holds the expansion only when that count fits
// in `room`. Returns 0 when the text cannot be expanded.
size_t pvSysExpandEnvironmentStrings(const wxString& in, wxString& out, size_t room);

// The folders that %ALLUSERSPROFILE% and %LOCALAPPDATA% stand for: the variable when set,
// else /etc, and /var/lib for root or the XDG data folder for other users.
wxString pvSysAllUsersProfileFolder();
wxString pvSysLocalAppDataFolder();

// The temporary folder, the process's own folder in it and the safe way: platform/TempFolder.h.

// Looks at `path` through a descriptor opened without following a link (O_PATH: a FIFO or a
// device is never opened): 0 when it is a regular file this process owns with one name, with
// its size and whether its group or others may write it; ENOENT, ELOOP (a symbolic link), EINVAL
// (not a regular file), EPERM (another account's), EMLINK (it has another name too), or the
// error number.
int pvSysStatOwnFile(const wxString& path, int64_t& size, bool& othersMayWrite);

// Creates a new empty file "<folder><prefix><8 hexadecimal digits>.tmp" exclusively
// (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600) with a random number, trying again while the
// name is taken. `folder` ends with "/". Writes the path into `path` (room bytes) and returns
// the open descriptor, or -1 with errno set. Usable in a signal handler (no allocation).
int pvSysCreateUniqueTempFileA(const char* folder, const char* prefix, char* path, size_t room);
// The same in the folder open at `dirfd` (an O_PATH descriptor will do): `name` gets the bare
// name "<prefix><8 hexadecimal digits>.tmp". Usable in a signal handler.
int pvSysCreateUniqueTempFileAt(int dirfd, const char* prefix, char* name, size_t room);

// The same for wxWidgets callers: creates the file, closes it and returns 0 with its path,
// or returns the error number.
int pvSysCreateUniqueTempFile(const wxString& folder, const wxString& prefix, wxString& path);

// Creates `path` exclusively: it must not exist, and a symbolic link at the name is never
// followed. Mode 0600. Returns the open descriptor (read and write), or -1 with errno set.
int pvSysCreateExclusiveFile(const wxString& path);
// open(2) of `path` with `flags` (O_CLOEXEC added): a descriptor, or -1 with errno.
int pvSysOpenFile(const wxString& path, int flags);
// lstat(2) of `path` into `st`: 0 or the error number.
int pvSysLstat(const wxString& path, struct stat& st);
// stat(2) of `path` into `st` (in a held folder, not following a link at its name): 0 or the
// error number.
int pvSysStatFile(const wxString& path, struct stat& st);
// Sets the times of the file `path` (not following a link at its name) to now: 0 or the error
// number.
int pvSysTouchFile(const wxString& path);

// A folder the process checked and keeps by a descriptor from then on (a temporary folder it
// chose): `path` (bytes, "/" at its end or not) is reached through a duplicate of `fd` by
// every call here that takes a path in it (pvSysOpenFolder) or directly in it (the file calls
// above and below, the own-file checks, removal), never by its name again, whatever another
// account that owns the folders on the way (a mount's shown owner) puts at that name later;
// no link at the name of an entry in it is followed. Holding the path again replaces the
// folder held. `shown`: the owner its file system shows of its own, as its way trusted it.
void pvSysHoldFolder(const std::string& path, int fd, const pvSysShownOwner& shown);
// A duplicate of the descriptor (O_PATH) of the folder held at `path`, with `shown` as it was
// held; -1 with ENOENT when none is held there.
int pvSysOpenHeldFolder(const std::string& path, pvSysShownOwner& shown);

// Reads a whole regular file into `data` without following a link at `path`. Returns 0, or
// ENOENT, ELOOP (a symbolic link), EINVAL (not a regular file), EFBIG (more than `limit`
// bytes) or the error number of the failed open or read.
int pvSysReadRegularFile(const wxString& path, size_t limit, std::string& data);

// pvSysReadRegularFile for a file of the process's own with one name, checked on the very
// descriptor it is read from: EPERM when another account owns it, EMLINK when it has another
// name too.
int pvSysReadOwnRegularFile(const wxString& path, size_t limit, std::string& data);

// pvSysReadRegularFile for the entry `name` of the folder `dirfd`, only while it is the very
// file `checked` describes (ESTALE when another took its name).
int pvSysReadCheckedFileAt(int dirfd, const wxString& name, const struct stat& checked,
                           size_t limit, std::string& data);

// Sets the permission bits of an open file (whatever the umask). Returns 0 or the error number.
int pvSysSetFileMode(int fd, unsigned mode);

// Gives an open file the access of a folder: the folder's group and its permission bits without
// the execute, set-id and sticky bits and without others' write, as a file created in a folder
// inherits the folder's access on other systems (a folder every account may write gives no
// account the right to change a delivered file). Where the folder's group cannot be given (an
// account that is not in it), the file keeps the process's group, which gets the folder's
// access for others: never more than the folder gives, and never private. Returns 0 or the
// error number.
int pvSysTakeFolderAccess(int fd, const wxString& folder);
// The same with the folder open at `dirfd`.
int pvSysTakeFolderAccessAt(int fd, int dirfd);
// The same for the file at `path`; a symbolic link there is not followed.
int pvSysTakeFolderAccessByPath(const wxString& path, const wxString& folder);

// The number of the group `name`. False when the system knows no such group.
bool pvSysGetGroupId(const wxString& name, unsigned& gid);

// Writes all `count` bytes to `fd`, going on after interruptions. False with errno set when
// the file takes no more.
bool pvSysWriteAll(int fd, const void* buffer, size_t count);

// Fills `buffer` from the operating system's random source. False when it cannot be read.
bool pvSysRandomBytes(void* buffer, size_t count);

// Opens an existing file and takes an exclusive lock on it without waiting, then lets both
// go. Returns 0 when that worked, PV_SYS_ERROR_SHARING_VIOLATION when another holder has a
// lock on the file, or the error number of the failed open (a missing file, denied access).
int pvSysTryExclusiveOpen(const wxString& path);

// Creates one folder (not its parents). Returns 0, or the error number (EEXIST when
// something already has the name).
int pvSysCreateDirectory(const wxString& path);

// Copies the rest of the open file `from` into the open file `to` inside the kernel, from
// and at both files' current offsets: a reflink clone (FICLONE), which shares the blocks
// where the file system can, when both are at offset 0 and `to` is empty, else
// copy_file_range in pieces, each sent on to the disk as soon as it is copied (a flush after
// the copy then waits for the last piece, not for the whole file). Returns 0 with `finished`
// true when everything was copied; 0 with `finished` false when the kernel refuses to copy
// between these two files (another file system, one without the call), the offsets then
// standing where the kernel stopped, so the caller copies the rest through its own buffer;
// or the error number of a failure. `progress` is told after each piece copied (a clone is
// one step and tells nothing).
int pvSysCopyFileInKernel(int from, int to, bool& finished,
                          const pvProgressHook& progress = pvProgressHook());

// True when `path` names a folder (a symbolic link to one counts).
bool pvSysIsDirectory(const wxString& path);

// Opens the folder for listing and closes it again. Returns 0, or the error number.
int pvSysListFolder(const wxString& path);

// Removes the entry `name` (no separator) of `folder` when it is a regular file this process
// owns; a symbolic link or anything else at the name stays (EINVAL), and so does another
// account's file (EPERM). Returns 0 or the error number.
int pvSysRemoveRegularFile(const wxString& folder, const wxString& name);

// Removes the empty folder `name` (no separator) of `folder` when this process owns it; a link
// or anything else stays (EINVAL), and so do a folder that is not empty and another account's
// folder (EPERM). Returns 0 or the error number.
int pvSysRemoveOwnEmptyFolder(const wxString& folder, const wxString& name);

// The identity of this run of the program: 10 base-32 characters drawn from the random source
// the first time it is asked for (at start-up), the same for the life of the process. Temporary
// names carry it, so that what another run left is told from this run's work by the name alone,
// whatever the clock says.
wxString pvSysRunToken();

// Folders worked on through descriptors, for a process that writes as root into folders other
// accounts can write: once a folder is open, nothing done in it reads its path again, so a
// folder swapped for a link meanwhile redirects nothing. Names are single entries (no "/").
// Each returns 0 or the error number unless it says otherwise.

// Opens the folder at `path` as given (links along it are followed). The descriptor, or -1
// with errno set.
int pvSysOpenFolder(const wxString& path);
// Closes a descriptor these functions gave.
void pvSysClose(int fd);
// What pvSysOpenSubfolder found at a name it did not open.
struct pvSysSubfolderEntry
{
    bool isLink = false;
    // A link the caller may follow (pvSysMayFollowDestinationLink): root's or the process's own
    // account's, and, in a folder another account may write, with that one name.
    bool trusted = false;
    // A link of root's or of the process's own account with a second name, standing in a folder
    // an account other than root and the process's own may write (every account, its group, or
    // its owner): where hard links are not protected, such an account can give a link that
    // points anywhere such a name, so it is not trusted.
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
// Creates `name` in `dirfd` exclusively, never through a link, mode 0600. The descriptor (read
// and write), or -1 with errno set.
int pvSysCreateFileAt(int dirfd, const wxString& name);
// Flushes an open file or folder to the disk (fsync). A folder on a file system that cannot
// sync folders counts as synced.
int pvSysSync(int fd);
// Renames `from` to `to`, both in `dirfd`, replacing what `to` names (a link itself, never
// its target).
int pvSysRenameAt(int dirfd, const wxString& from, const wxString& to);
// Gives the file `from` of `dirfd` the name `to` only when nothing has that name (a link
// neither), then lets `from` go. EEXIST when the name is taken.
int pvSysRenameAtNoReplace(int dirfd, const wxString& from, const wxString& to);
// Removes the entry `name` of `dirfd` (a file, or a link itself).
int pvSysRemoveAt(int dirfd, const wxString& name);
// The entry `name` (bytes, no "/") of the folder `dirfd` (an O_PATH descriptor will do) opened
// with `flags` (open(2); with O_CREAT made with `mode`), never through a link at the name and
// never waiting on what is no file (a FIFO), and kept only while it is a regular file of the
// process's own with one name (pvSysOwnFileRefusal, with `shown` the owner the folder's file
// system shows of its own; with `otherNamesOffMount`, a second name counts only on the file
// system whose owner `shown` trusts, as for a data file): the descriptor, the file checked on
// that very descriptor. Otherwise -1 with errno: EACCES where something else stands at the name
// (`refusal` then says what: ELOOP, EINVAL, EPERM or EMLINK, and `seen` what it shows), or the
// open's own error.
int pvSysOpenOwnFileAt(int dirfd, const std::string& name, int flags, unsigned mode,
                       const pvSysShownOwner& shown, bool otherNamesOffMount, int& refusal,
                       struct stat& seen);
// What the entry `name` (bytes) of `dirfd` shows, a link itself rather than its target: 0 or
// the error number.
int pvSysStatAt(int dirfd, const std::string& name, struct stat& st);
// 0 when the process may read (and with `write`, write) the entry `name` of `dirfd`, which is
// not a link; otherwise the error number (ELOOP for a link).
int pvSysCheckAccessAt(int dirfd, const std::string& name, bool write);
// The folder `dirfd` (an O_PATH descriptor will do) opened for reading, to list or sync it: a
// descriptor, or -1 with errno.
int pvSysOpenFolderAt(int dirfd);
// Gives the entry `name` (bytes) of `dirfd`, whatever it is (a link itself, never its
// target), the name `asideBase`, or "<asideBase>_<n>" where that is taken, never replacing
// anything: 0 with the name it took in `aside`, or the error number.
int pvSysSetAsideAt(int dirfd, const std::string& name, const std::string& asideBase,
                    std::string& aside);
// Appends the names of `dirfd` that begin with `prefix` and end with `suffix` and that this
// process owns: regular files to `files`, folders to `folders`. Symbolic links are neither
// listed nor followed; what another account put there under such a name is not listed (in a
// sticky folder the kernel guards it from every account but root).
int pvSysListNamedEntriesAt(int dirfd, const wxString& prefix, const wxString& suffix,
                            wxArrayString& files, wxArrayString& folders);
// The same for the folder at `path`; a folder that is not there holds nothing.
int pvSysListNamedEntries(const wxString& path, const wxString& prefix, const wxString& suffix,
                          wxArrayString& files, wxArrayString& folders);
// Removes the entry `name` of `dirfd` when it is a regular file, or (with `folder`) an empty
// folder, that this process owns; a link or anything else stays (EINVAL), and so do a folder
// that is not empty and another account's entry (EPERM).
int pvSysRemoveEntryAt(int dirfd, const wxString& name, bool folder);
// The bytes free for unprivileged use in the file system of the open folder `dirfd`
// (fstatvfs: available blocks times the fragment size).
int pvSysGetFreeSpaceAt(int dirfd, uint64_t& freeBytes);

// The drive type of the file system holding `root`: PV_DRIVE_REMOTE for network file
// systems (CIFS, SMB2, NFS, ...), PV_DRIVE_RAMDISK for memory file systems, PV_DRIVE_CDROM
// for optical media, PV_DRIVE_NO_ROOT_DIR when the path does not exist, PV_DRIVE_FIXED
// otherwise.
unsigned pvSysGetDriveType(const wxString& root);

// The creation (birth) time of a file in seconds since the epoch. Returns 0, ENODATA when
// the file system keeps no creation time, or the error number.
int pvSysGetCreationTime(const wxString& path, int64_t& seconds);
// The same for the entry `name` (bytes) of the folder open at `dirfd`, not following a link.
int pvSysGetCreationTimeAt(int dirfd, const std::string& name, int64_t& seconds);

// The full path of the running program (from /proc/self/exe). False when it cannot be read.
bool pvSysGetExecutablePath(wxString& path);

// The name of the account the process runs under; empty when it cannot be read.
wxString pvSysGetUserName();
// The name of the account `uid`, or its number when the system knows no name for it.
wxString pvSysGetAccountName(unsigned uid);

// Sets the heap up for a process that builds and frees large structures of small blocks again
// and again (a decoded delivery index of 10,000 rows is some 700,000 texts and nodes) and gives
// what they held back to the system: freed blocks are merged as they are freed rather than in
// one long pass inside a later allocation, every thread shares the one heap (the rows one
// thread reads, another keeps and frees), and a large block (a whole index in byte form) is a
// mapping of its own, gone when it is freed. The rest of what is freed goes back with
// pvSysReleaseFreeMemory once such a structure has been freed, not piecemeal meanwhile. Call it
// at start-up, before the process starts threads or allocates much.
void pvSysShareOneHeap();

// Gives the heap's free memory back to the system (after a large transient structure, such as
// the delivery index, has been freed), so a long-running process stays small.
void pvSysReleaseFreeMemory();

// Room of `bytes` for a large buffer that is made and given back again and again (a whole
// delivery index read every few seconds): a mapping of its own, backed by large pages where the
// system has them, so that filling it costs a few faults rather than thousands. Null when it
// cannot be had. pvSysFreeLargeBuffer gives it back, with the same size.
void* pvSysAllocLargeBuffer(size_t bytes);
void pvSysFreeLargeBuffer(void* buffer, size_t bytes);
