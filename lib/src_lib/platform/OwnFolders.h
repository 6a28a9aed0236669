// The data folders the programs keep for themselves: the settings folder (configuration and
// machine key) under $ALLUSERSPROFILE, and the folder of the log and the database under
// $LOCALAPPDATA. Each is chosen, checked on its way from "/" by the rule of the temporary
// folder (pvSysOpenBySafeWay), made where missing through the descriptor of the folder above,
// checked again, and only then given its access, through its own descriptor. Nothing else
// makes these folders or changes their owner or mode.
#pragma once

#include <string>
#include <vector>

#include <wx/string.h>

enum class pvSysDataFolder
{
    settings, // $ALLUSERSPROFILE/PalvaneApp, /etc/PalvaneApp by default
    local     // $LOCALAPPDATA/PalvaneApp, /var/lib/PalvaneApp for root by default
};

// The folder's path, without a trailing "/", from its variable as written: 0, or EINVAL with
// `why` when the variable cannot be used (not UTF-8, not an absolute path, or no home folder
// for the default of an account other than root). Nothing is looked at on disk.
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

// The data folder `which` ready for use, into `path`: its way is safe, it is a folder no other
// account may write (not even with the sticky bit: files are kept in it directly), and with
// `make` what is missing of it was made (0755 less the umask). `access` is then applied
// through descriptors; an entry at one of its names that is a link is not changed and fails.
// 0, or the error number with `why` telling what is wrong, which folder makes the way unsafe
// (its owner and mode) and what to change; `path` names the folder whenever it is known.
// Nothing is made or changed before the way is found safe.
int pvSysPrepareDataFolder(pvSysDataFolder which, bool make,
                           const std::vector<pvSysEntryAccess>& access, wxString& path,
                           wxString& why);

// The path to open for the file `path` of a data folder (the log, the database): a link at
// its name is followed only where it is root's or the process's own and stands in a folder no
// other account may write, and the folder the file ends in must be on a safe way and writable
// by no other account. 0 with `resolved` free of links (whatever stands at the name: a file,
// nothing yet, something else), or the error number with `why`.
int pvSysResolveDataFile(const wxString& path, wxString& resolved, wxString& why);
