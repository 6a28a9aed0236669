// Files and folders on local disks and on network shares. UNC paths ("\\server\share\..." or
// "//server/share/...", see platform/SmbClient.h) are recognised first and go to the share
// backend: existence tests, folders, file length and free space work on them as on local paths.
// A local path is used as given ("/" separators). Delivered copies are placed by Placement.h.
//
// Operations return pvOK or pvERROR and replace the caller's error text; predicates return
// bool. Traces go to the mask "file_functions".
#pragma once

#include <wx/arrstr.h>
#include <wx/file.h>
#include <wx/string.h>

#include "include/Common.h"
#include "include/Progress.h"
#include "platform/FileAt.h"
#include "platform/FolderAt.h"

// Existence and access

// True when a file (not a folder) has the name (a path, or a name in a held folder, where a link
// at the name is not followed). Existence tests never overlap across threads.
bool pvDoesFileExist(const pvSysFileAt& strFileName);
// read needs read access, write needs write access, read_write both; write_append and
// write_excl need nothing and answer true.
bool pvHasFileAccessPermission(const wxString& wsFileName, wxFile::OpenMode openFlags);

// Folders

// Creates one folder; an existing folder is success.
int pvMakeDirectory(const wxString& wsName, wxString& wsErrMsg);
// Creates a folder files are delivered into and every missing parent, top down. The top of the
// walk (the root of a local path, the share root of a UNC path) must exist and is never
// created; a relative path fails. Each local folder it creates takes the group and permission
// bits of the folder it is made in (without others' write, never set-user-id), so the accounts
// that read the top folder read what is delivered below it, and is complete before it has its
// name.
int pvEnsureDestinationDirectoriesExist(const wxString& strDir, wxString& strErr);

// Copies and removal

// Removes the local file only when it is a regular file this process owns (removed by its name
// in its folder: the held folder, or for a path the folder opened as given); a link or anything
// else at the name stays, and so does another account's file. For the files of a folder other
// accounts may share, such as the temporary folder. pvOK, or pvERROR with "Failed to remove
// <path>: " and the reason.
int pvRemoveOwnFile(const pvSysFileAt& file, wxString& err);
// Copies a file into the temporary folder, held since it was chosen, under a name of its own
// and gives that name in the held folder: the file's own name when it is free, else the first
// free "<name without extension>_<n>.<extension>" (n from 0), each claimed by making it
// exclusively (mode 0600, never through a symbolic link) before it is written. Through a
// temporary name, as every copy is; the copy gets mode 0640. The caller deletes the copy.
int pvCopyToTempFile(const wxString& src, pvSysFileAt& out_tmp_copy, wxString& err);

// Lengths

int pvGetFileLength(const pvSysFileAt& file, wxFileOffset& nLength, wxString& strErrMsg);
// The length, or 0 on any failure.
wxFileOffset pvGetFileLength(const wxString& path);

// Disk space

// True when filesize is strictly less than the bytes free for the process at path.
bool pvHasEnoughDiskSpace(const wxString& path, wxFileOffset filesize, wxString& strErr);
// The size of the source against the free bytes of the destination's folder; true when the
// size cannot be read (the copy then reports its own failure).
bool pvHasEnoughDiskSpaceForFile(const pvSysFileAt& sourcefile, const wxString& destinationfile,
                                 wxString& strErr);

// Names and folders of the system

// The process's own temporary folder, ending in "/" (pvSysGetOwnTempFolder): $TMPDIR (else
// /tmp) when the whole way to it is safe and no other account can write it, else a private
// folder of the process's own in it; where $TMPDIR cannot be trusted (a way another account
// could change, a folder that is missing or shows another owner, a name that is not UTF-8, a
// path longer than 259 bytes, a folder that takes no file), the private folder "temp" in the
// data folder. Why $TMPDIR is not used is told once (a warning, and the notice hook) with the
// folder used; where no folder can be used, pvERROR with the reasons for both, told once as an
// error too. A notice is told again only when it changes.
int pvGetWindowsTempFolder(wxString& temp_folder, wxString& err);
wxString pvGetWindowsTempFolder();
// The same folder held since it was chosen (pvHoldOwnTempFolder): what is made, read and removed
// in it through the handle stays in that folder, whatever is put at its path later.
int pvGetWindowsTempFolder(pvSysHeldFolder& temp_folder, wxString& err);
// The process's own temporary folder at `folder` (one of pvGetWindowsTempFolder,
// pvGetDataTempFolder or pvGetOwnTempFolders), held: the folder chosen at that path in this run,
// as it was checked, else that folder on a safe way (pvSysOpenOwnTempFolder). pvERROR with the
// reason when it cannot be had.
int pvHoldOwnTempFolder(const wxString& folder, pvSysHeldFolder& held, wxString& err);
// The data folder's private "temp" (made when missing), ending in "/", whichever temporary
// folder pvGetWindowsTempFolder chose: for a file the chosen folder has no room for. pvERROR
// with the reason when it cannot be had.
int pvGetDataTempFolder(wxString& folder, wxString& err);
// Every folder that is the process's own for its temporary files, whether this start chose it
// or an earlier one did (the private folder of the temporary folder, the data folder's
// "temp"): where downloads and crash reports of earlier starts may lie. None is made; each
// ends in "/".
wxArrayString pvGetOwnTempFolders();
// Every folder the process's crash handler may have written reports in: the one chosen now
// first, then the other own folders of pvGetOwnTempFolders. Empty when there is none.
wxArrayString pvGetCrashReportFolders();
// Told each notice about the temporary folder that pvGetWindowsTempFolder logs (`failed` when
// no folder could be used), once; the service puts it in the event log. Null calls nothing.
using pvTempFolderNoticeHook = void (*)(const wxString& notice, bool failed);
void pvSetTempFolderNoticeHook(pvTempFolderNoticeHook hook);
// The longest name of one folder entry the file systems take, in bytes of UTF-8.
constexpr size_t PV_MAX_FILE_NAME_BYTES = 255;
// `prefix` followed by as much of the start of `name` as keeps the whole within
// PV_MAX_FILE_NAME_BYTES, cut between characters: a temporary name made from a file's name
// can always be created, whatever the length of that name.
wxString pvFileNameWithin(const wxString& prefix, const wxString& name);
// "<path without extension>.<local time %Y%m%d%H%M%S>.<extension>".
wxString pvAddTimestampToFilename(const wxString& pathname);
