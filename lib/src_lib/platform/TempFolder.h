// The temporary folder and the process's own folder in it: a folder only this account can
// change, reached on a way no other account can change either, with the data folder's private
// "temp" where the temporary folder cannot serve. The crash handler writes only into the folder
// chosen here. What a way may trust is TrustedWay's rule.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wx/arrstr.h>
#include <wx/string.h>

#include "platform/FileAt.h"
#include "platform/FileNames.h"
#include "platform/FolderAt.h"
#include "platform/TrustedWay.h"

// The temporary folder as bytes ($TMPDIR when set and not empty, else /tmp), ending in "/".
std::string pvSysTempPathBytes();

// The same as text. Returns its length; when it does not fit in `room` characters with the
// terminator, returns the room it needs (terminator included) and leaves `out` alone. Returns 0
// when it is not UTF-8.
size_t pvSysGetTempPath(wxString& out, size_t room);

// The folder pvSysGetOwnTempFolder chose last, usable in a signal handler (no allocation):
// writes it with its terminator into `buffer` and returns its length, or returns the room needed
// when it does not fit. 0 when none is chosen: not yet, or the last choice found none.
size_t pvSysGetOwnTempFolderA(char* buffer, size_t room);

// The same for a crash report written in a signal handler: a descriptor (O_PATH) of the folder,
// held open since it was checked, to make the report in with openat, and its path ending in
// "/" for the text that names the report. 0; ENOENT when none is chosen; ESTALE when the
// folder was removed, or another stands at its name, since it was checked (both still given).
int pvSysGetOwnTempFolderForReport(int& fd, const char*& folder);

// Why pvSysGetOwnTempFolderA has no folder, in words for a line of the crash report (a constant
// text, usable in a signal handler).
const char* pvSysNoOwnTempFolderWhy();

// A folder pvSysGetOwnTempFolder did not use, and why (words as pvSysCheckSafeWay gives them,
// or "its name is not UTF-8", "its path is longer than 259 bytes", "it is not a folder the
// service can write").
struct pvSysTempFolderFault
{
    wxString path;
    wxString why;
};

// The process's own temporary folder for the temporary folder `base` (bytes), into `folder`
// (ending in "/"), for a process that writes there as root while other accounts may write there
// too. Only a folder on a safe way (pvSysCheckSafeWay), whose path fits in 259 bytes and in
// which files can be made, is used:
// - `base` itself when the process's effective user owns it (or it shows the owner its file
//   system shows of its own) and neither its group nor others may write it;
// - otherwise its folder "palvane-<euid>", made 0700 when missing (whatever the umask) and
//   checked, on a descriptor opened without following a link, to be a folder the process owns
//   that no other account may enter or write;
// - when anything else holds that name (another account's folder, a link, a file, a folder of
//   ours that others may enter), it is left exactly as it is and the private
//   "palvane-<euid>-<10 base-32 characters>" an earlier start made there is used again (the
//   one changed last), with `baseFault` naming the held path;
// - otherwise (a name that is not UTF-8, a way that is not safe, a missing folder, a path too
//   long, a folder that takes no file, a held name without an earlier folder) the private
//   folder "temp" in `fallback` (the data folder, on a safe way), made 0700 when missing, with
//   `baseFault` telling why `base` was not used.
// A folder made here that does not check out (a file system that shows another owner or mode)
// is removed again; no other folder is made. The folder chosen is what pvSysGetOwnTempFolderA
// hands out from then on. Calls are serialised. Returns 0, or the error number with both faults
// told (and pvSysGetOwnTempFolderA hands out nothing).
int pvSysGetOwnTempFolder(const std::string& base, const wxString& fallback, wxString& folder,
                          pvSysTempFolderFault& baseFault, pvSysTempFolderFault& fallbackFault);

// The private folder "temp" of the data folder `dataFolder` (made 0700 when missing, on a safe
// way, as pvSysGetOwnTempFolder makes it), into `folder` (ending in "/"), whichever folder
// pvSysGetOwnTempFolder chose: where a file goes that the chosen folder has no room for. 0, or
// the error number with `fault`.
int pvSysGetDataTempFolder(const wxString& dataFolder, wxString& folder,
                           pvSysTempFolderFault& fault);

// Every folder that is the process's own for the temporary folder `base` and the data folder
// `fallback`, on a safe way, whether chosen now or by an earlier start: `base` itself where it
// would serve, its "palvane-<euid>" and the earlier folder taken in its place, and the data
// folder's "temp". None is made. Each ends in "/".
int pvSysListOwnTempFolders(const std::string& base, const wxString& fallback,
                            std::vector<wxString>& folders);

// The process's own temporary folder at `folder` (a path as pvSysGetOwnTempFolder,
// pvSysGetDataTempFolder or pvSysListOwnTempFolders gave it): the folder this run chose at that
// path, held since it was checked, whatever stands at the path now; else the folder opened on a
// safe way (pvSysOpenBySafeWay). 0, or the error number (nothing held then).
int pvSysOpenOwnTempFolder(const wxString& folder, pvSysHeldFolder& held);

// Removing, looking at and reading back a file the process made in its own temporary folder:
// the file's name in that folder held (a path given is taken to pvSysOpenOwnTempFolder), only a
// regular file of the process's own with one name (pvSysOwnFileRefusal); where the folder's file
// system shows an owner of its own (pvSysShownOwner), a regular file of one name that shows that
// owner is the process's own too. The look tells the file's size and whether its group or others
// may write it; a refusal is ELOOP, EINVAL, EPERM or EMLINK as pvSysOwnFileRefusal gives it.
int pvSysRemoveOwnTempFile(const pvSysFileAt& file);
int pvSysStatOwnTempFile(const pvSysFileAt& file, int64_t& size, bool& othersMayWrite);
int pvSysReadOwnTempFile(const pvSysFileAt& file, size_t limit, std::string& data);
// The regular files named `prefix`* in the held folder `folder` that are the process's own by
// the same rule (pvSysListNamedEntriesAt, and there the files of one name that show the owner
// the folder's file system shows of its own).
int pvSysListOwnTempFiles(const pvSysHeldFolder& folder, const wxString& prefix,
                          wxArrayString& files);
