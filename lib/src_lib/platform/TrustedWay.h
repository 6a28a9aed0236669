// What a process running as root may trust on its way to a folder or a file: whose folders,
// links and files it takes as they stand, where it follows a link, and the walk from "/" that
// holds every folder on the way by a descriptor. The temporary folder, the data folders, the
// crash folders, the client's crash bundle and the walk below a delivery's top folder all
// judge by these rules; none keeps a rule of its own.
//
// Trusted are root and the process's own account. A file system that shows an owner of its
// own (an NFS export squashing root, CIFS with uid=, a tmpfs with uid=, a bind mount with a
// forced owner), mounted by root in a folder no other account may write, shows an account of
// this machine like any other: its folders and the process's own regular files of one name
// there serve, but no link is followed and no second name taken on that trust alone, so no
// walk leads from it to anything outside it. Whoever holds that account can still change what
// is kept there.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include <wx/string.h>

// The owner a file system shows of its own, trusted for the folders and the process's own
// files of one name on that file system (`dev`) that show it. A way trusts it where the file
// system's root stands in a folder no other account may write (only root mounts, there only on
// a folder root or this account made), and as long as such an entry, as the file system shows
// it, is writable by neither its group nor every account.
struct pvSysShownOwner
{
    bool known = false;
    dev_t dev = 0;
    uid_t uid = 0;
};

// What stops a walk on a safe way, as it shows: the folder that makes the way unsafe, a link of
// another account or on a file system trusted only for the owner it shows, the folder in which
// a link stands that another account may write, or the first thing on the way that is missing.
// `last`: it is the folder walked to itself.
struct pvSysWayBlock
{
    enum Kind
    {
        none,
        missing,
        folder,
        link,
        folderOfLink
    };
    Kind kind = none;
    std::string path;
    bool last = false;
    uid_t owner = 0;
    mode_t mode = 0;
    // The owner is the one its file system shows of its own: for a folder, the bits it shows
    // are at fault; for a link, that it stands on such a file system at all.
    bool shownByFileSystem = false;
};

// Root and the process's own account.
bool pvSysIsTrustedOwner(uid_t uid);
// The entry `st` shows stands on the file system whose own owner the way trusts (`shown`).
bool pvSysIsOnShownFileSystem(const struct stat& st, const pvSysShownOwner& shown);
// The entry `st` shows the owner its file system shows of its own (`shown`).
bool pvSysIsShownOwner(const struct stat& st, const pvSysShownOwner& shown);
// The entry `st` shows belongs to root, the process's own account, or the owner its file
// system shows of its own (`shown`, from the walk to the folder it is in). Enough for a folder;
// a file must also be the process's own with one name (pvSysOwnFileRefusal), and a link never
// serves on the
// shown owner's trust (pvSysLinkRefusal).
bool pvSysIsTrustedEntry(const struct stat& st, const pvSysShownOwner& shown);
// Why the entry `st` shows is not a regular file of the process's own (its account's, or the
// owner its file system shows of its own, `shown`) with one name, which the process may take
// as its own, read back, change or remove: ELOOP for a link, EINVAL for anything but a regular
// file, EPERM for another owner, EMLINK for a second name; 0 when it is.
int pvSysOwnFileRefusal(const struct stat& st, const pvSysShownOwner& shown = {});
bool pvSysIsOwnFileOfOneName(const struct stat& st, const pvSysShownOwner& shown = {});
// An account other than root and the process's own may write the folder `st` shows (its
// group, every account, or an owner of another account than `shown`), sticky bit or not.
bool pvSysAnotherAccountMayWrite(const struct stat& st, const pvSysShownOwner& shown = {});
// The owner a file system shows of its own, trusted on it, for the folder `st` entered from
// the folder `parent` (trusted as `parentShown`); none where `st` is on the same file system
// as `parent` (then `parentShown` holds), shows a trusted owner, or `parent` is writable by
// another account.
pvSysShownOwner pvSysShownOwnerOf(const struct stat& st, const struct stat& parent,
                                  const pvSysShownOwner& parentShown);

// Why the link `link` in the folder `folder` (trusted as `shown`) is not followed on the way to
// a data or temporary folder or at a data file's name, or none:
enum class pvSysLinkRefusal
{
    none,
    // neither root's nor the process's own
    foreignOwner,
    // on a file system trusted only for the owner it shows: whoever holds that account could
    // point it anywhere
    onShownFileSystem,
    // in a folder another account may write, sticky bit or not: such an account can move a
    // trusted link there from elsewhere, or give it a second name there
    folderOthersMayWrite
};
pvSysLinkRefusal pvSysRefuseLink(const struct stat& link, const struct stat& folder,
                                 const pvSysShownOwner& shown);

// Why the link `link` in the folder `parent` below a delivery's top folder, where folders other
// accounts share (playout, editing) are walked, is not followed, or none: it is followed when it
// is root's or the process's own, and, in a folder another account may write, while it has one
// name.
enum class pvSysDestinationLinkRefusal
{
    none,
    // neither root's nor the process's own
    foreignOwner,
    // root's or the process's own with a second name in a folder another account may write:
    // where hard links are not protected, such an account can give a link that points anywhere
    // such a name
    secondName
};
pvSysDestinationLinkRefusal pvSysRefuseDestinationLink(const struct stat& link,
                                                       const struct stat& parent);
// Below a delivery's top folder, the folder `st` in the folder `parent` that every account may
// write belongs to another account (neither root, nor the process's own, nor the owner of
// `parent`) that could change or swap it at will: it is not entered.
bool pvSysIsAnotherAccountsFolder(const struct stat& st, const struct stat& parent);

// The folder `path` (bytes) opened along a safe way: an O_PATH descriptor, or -1 with the error
// number in `code` and the reason in `why`. Safe is a way on which every folder from "/" is
// trusted (root's, the process's own, or the owner its file system shows of its own) and no
// other account may write it unless it has the sticky bit (where the trust is the shown
// owner's, no write for its group or every account at all), and every symbolic link on it is
// root's or the process's own, stands in a folder no other account may write, sticky bit or
// not, and not on a file system trusted for the owner it shows, its target walked by the same
// rule: no other account can rename, replace or move anything on such a way, so the path stays
// the folder checked. `block` tells what stopped the walk; `resolved` is the path reached,
// every link on it followed; `shown` the owner the folder's file system shows of its own
// where the way trusts it.
int pvSysOpenBySafeWay(const std::string& path, std::string& why, int& code,
                       pvSysWayBlock* block = nullptr, std::string* resolved = nullptr,
                       pvSysShownOwner* shown = nullptr);

// What a way to a file (pvSysOpenFileBySafeWay) reached, or stopped at: the folder the file ends
// in (O_PATH; the caller closes it) with its path free of links and the owner its file system
// shows of its own where the way trusts it, and the file's name there; `named` is that folder as
// the path given, or the last link at the file's name, named it.
struct pvSysWayToFile
{
    int folder = -1;
    std::string name;
    std::string named;
    std::string folderPath;
    pvSysShownOwner shown;
};
// What stopped the way to a file: a folder on a way that is not safe (`why` gives the reason in
// words about the folder `named`, pvSysWayBlock what stopped it), or the file itself (`why` is
// the whole text: a link at its name that is not followed, cannot be read, names a folder or
// passes the number of links the kernel allows, a path that is no absolute file path, or the
// folder check's own refusal).
enum class pvSysFileWayStop
{
    way,
    file
};
// Asked of each folder a file's name is looked up in on its way (`hop` 0 for the folder of the
// path given, then the folder each link at the name leads to), open at `fd` (O_PATH), named
// `named`, reached at `reached` (free of links), `shown` as its way trusts it: 0, or the error
// number with the whole text of the refusal in `why`.
using pvSysFileFolderCheck =
    std::function<int(int fd, const std::string& named, const std::string& reached,
                      const pvSysShownOwner& shown, int hop, std::string& why)>;
// The way to the file `path` (bytes, an absolute path of a file): its folder opened along a safe
// way (pvSysOpenBySafeWay), and a link at its name followed only by the rule of the way
// (pvSysRefuseLink: root's or the process's own, in a folder no other account may write, and
// never on a file system trusted only for the owner it shows), the folder its target names
// walked on in the same walk, until no link stands at the name; the links on the way and at the
// name count together, at most as many as the kernel follows. The folder the file ends in (as
// in `file`), or -1 with the error number in `code`, the reason in `why` and `stop`.
int pvSysOpenFileBySafeWay(const std::string& path, const pvSysFileFolderCheck& check,
                           pvSysWayToFile& file, std::string& why, int& code,
                           pvSysFileWayStop& stop, pvSysWayBlock* block = nullptr);

// 0 when the way to the folder `path` is safe (pvSysOpenBySafeWay). Otherwise the error number
// (ENOENT when something on it is missing) with the reason, in words about the folder ("it is
// missing", "every account may write it and it has no sticky bit, so ...", "the way to it
// passes through ...").
int pvSysCheckSafeWay(const wxString& path, wxString& why);

// The bytes of a path for a text: UTF-8 as it is, else every byte outside ASCII as "\xNN";
// every control character as "\xNN" too (a line break would start a forged line in the log).
wxString pvSysShownPath(const std::string& bytes);
