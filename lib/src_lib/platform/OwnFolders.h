// The data folders the programs keep for themselves: the settings folder (configuration and
// machine key) under $ALLUSERSPROFILE, and the folder of the log and the database under
// $LOCALAPPDATA. Each is chosen, checked on its way from "/" by the rule of what root may
// trust (pvSysOpenBySafeWay, TrustedWay.h), made where missing through the descriptor of the
// folder above, checked again, and only then given its access, through its own descriptor.
// Nothing else makes these folders or changes their owner or mode.
#pragma once

#include <string>
#include <vector>

#include <wx/string.h>

#include "platform/TrustedWay.h"

enum class pvSysDataFolder
{
    settings, // $ALLUSERSPROFILE/PalvaneApp, /etc/PalvaneApp by default
    local     // $LOCALAPPDATA/PalvaneApp, /var/lib/PalvaneApp for root by default
};

// The folder the data folder `which` is kept in, without a trailing "/": $ALLUSERSPROFILE, else
// /etc; $LOCALAPPDATA, else /var/lib for root and for any other account $XDG_DATA_HOME when it
// is an absolute path (a relative one is ignored, as the base directory rules say), else
// ~/.local/share. What %ALLUSERSPROFILE% and %LOCALAPPDATA% stand for in the settings too. 0, or
// EINVAL with `why` when the variable cannot be used (not UTF-8, not an absolute path, a
// control character, or no home folder for the default of an account other than root). Nothing
// is looked at on disk.
int pvSysGetDataFolderBase(pvSysDataFolder which, wxString& base, wxString& why);

// The folder's path, its base (pvSysGetDataFolderBase) and "PalvaneApp", without a trailing
// "/": 0, or EINVAL with `why` as for the base.
int pvSysGetDataFolderPath(pvSysDataFolder which, wxString& path, wxString& why);

// Owner, group and mode to give an entry of a data folder ("" for the folder itself) once the
// folder checks out; -1 keeps an owner or group. A missing entry is left missing.
struct pvSysEntryAccess
{
    std::string name;
    int uid;
    int gid;
    unsigned mode;
};

// The data folder `which` ready for use, kept open: its way is safe, it is a folder no other
// account may write (not even with the sticky bit: files are kept in it directly), and with
// `make` what is missing of it was made (0755 less the umask). `access` is then applied
// through descriptors, and only to entries checked on those descriptors first: root's or the
// process's own (or the owner their file system shows of its own), and files of one name;
// anything else (another account's entry, a link, a file with a second name, which would take
// the owner and mode too) changes nothing and fails, naming the entry, its owner and mode and
// what to change. Nothing is made or changed before the way is found safe.
// Its descriptor (O_PATH) with the owner its file system shows of its own where the way trusts
// it (`shown`: what is kept there is the process's own when pvSysIsOwnFileOfOneName says so),
// or -1 with the error number in `code` and `why` telling what is wrong, which folder makes the
// way unsafe (its owner and mode) and what to change; `path` names the folder whenever it is
// known. The caller closes the descriptor.
int pvSysOpenDataFolder(pvSysDataFolder which, bool make,
                        const std::vector<pvSysEntryAccess>& access, wxString& path,
                        pvSysShownOwner& shown, int& code, wxString& why);

// The path to open for the file `path` of a data folder (the log, the database): a link at
// its name is followed only by the rule of the way (pvSysRefuseLink: root's or the process's
// own, in a folder no other account may write, and never on a file system trusted only for the
// owner it shows), and the folder the file ends in must be on a safe way and writable by no
// other account. On a file system trusted for the owner it shows, a file with a second name at
// the name is refused too. 0 with `resolved` free of links (whatever stands at the name: a
// file, nothing yet, something else), or the error number with `why`.
int pvSysResolveDataFile(const wxString& path, wxString& resolved, wxString& why);

// A data file's folder, held since its way was judged.
struct pvSysHeldDataFile
{
    int folder = -1;        // the folder the file ends in (O_PATH); the caller closes it
    std::string name;       // the file's own name in it
    std::string folderPath; // the folder's path, free of links
    pvSysShownOwner shown;  // the owner its file system shows of its own, as the way trusts it
};
// pvSysResolveDataFile, keeping the folder the file ends in open: whatever is renamed on the
// way afterwards, what is made, opened, renamed or removed through `held.folder` stays in the
// folder that was judged. 0, or the error number with `why` (nothing held then).
int pvSysHoldDataFile(const wxString& path, pvSysHeldDataFile& held, wxString& why);
