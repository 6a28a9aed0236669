// Pieces of the file helpers (File.cpp) that the placement of delivered copies (Placement.cpp)
// builds on. Not for other callers: they use File.h and Placement.h.
#pragma once

#include <functional>

#include <wx/string.h>

#include "include/Progress.h"
#include "platform/DeliveryFolders.h"
#include "platform/FileAt.h"
#include "platform/FileIdentity.h"

// The folder part of a path without its trailing separator: "/a" for "/a/b", "/" for "/a";
// a UNC path in its backslash form.
wxString pvPathFolder(const wxString& path);
// `folder` and `name` with the path's own separator between them.
wxString pvPathJoin(const wxString& folder, const wxString& name);
// "(code) message" of an error number, in the form of pvGetLastWindowsError.
wxString pvErrorNumberText(int code);
// "Failed to make directory <path> : ..." for the error number of a folder not made, and for
// PV_SYS_ERROR_FOLDER_REPLACED what stood in place of the folder being made.
wxString pvMakeDirectoryErrorText(const wxString& path, int code,
                                  const pvSysEntryShown& shown = pvSysEntryShown());

// Told the name of a copy's temporary file as soon as it exists in the destination's folder,
// before anything is written into it.
using pvTemporaryCreatedHook = std::function<void(const wxString& temporaryName)>;

// pvHasEnoughDiskSpaceForFile for a copy into the local folder open at `dirfd` (`folder` in
// texts): its free space is read from the descriptor, never from the path again.
bool pvHasEnoughDiskSpaceAt(const pvSysFileAt& sourcefile, int dirfd, const wxString& folder,
                            wxString& strErr);
// Copies `from` as `name` into the local folder open at `dirfd` (the caller keeps it open;
// `folder` names it in texts) through a temporary file there that takes the folder's access,
// and syncs the folder. With `expected`, the file opened must have that identity, else
// PV_SYS_ERROR_SOURCE_CHANGED and nothing is made. 0 or the error number.
int pvCopyIntoFolderAt(const pvSysFileAt& from, int dirfd, const wxString& folder,
                       const wxString& name, const pvProgressHook& progress,
                       const pvSysFileIdentity* expected = nullptr);
// The copy of a delivered file to `to` on a share, into its folder already made, through a
// temporary name there that `created` is told of once it exists; the copy takes its folder's
// access. `expected` as for pvCopyIntoFolderAt. pvOK or pvERROR with `strErr`.
int pvCopyIntoDeliveryFolder(const pvSysFileAt& from, const wxString& to, wxString& strErr,
                             const pvProgressHook& progress, const pvTemporaryCreatedHook& created,
                             const pvSysFileIdentity* expected = nullptr);
