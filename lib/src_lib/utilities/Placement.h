// The placement of delivered copies below the top folder, for a process that writes as root
// into folders other accounts can write: folders opened and made one at a time, links followed
// only when root owns them (their targets walked by the same rule), copies placed through a
// temporary name, and the temporaries this run and others leave.
//
// Operations return pvOK or pvERROR and replace the caller's error text. Traces go to the mask
// "file_functions".
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include "include/Common.h"
#include "include/Progress.h"
#include "platform/FileAt.h"

struct pvSysEntryShown;
struct pvSysFileIdentity;

// A copy is written under "<copy prefix><run token>_<random part><suffix>" in its destination's
// folder; a folder is made under "<folder prefix><run token>_<random part><suffix>" in its
// parent.
constexpr const char PV_COPY_TEMPORARY_PREFIX[] = ".palvane_copy_";
constexpr const char PV_FOLDER_TEMPORARY_PREFIX[] = ".palvane_folder_";
constexpr const char PV_TEMPORARY_SUFFIX[] = ".tmp";

// On a share, which other stations may write too, another run's temporary copy is removed only
// once it has not changed for this long, by the share's own clock.
constexpr int64_t PV_SHARE_TEMPORARY_MIN_AGE_SECONDS = 3600;

// Copies `from` (a path, or a name in a held folder) to `to`, a file below the top folder
// `top` (the operator's setting), as a delivered copy. The top folder is opened as given (and made
// when missing, as pvEnsureDestinationDirectoriesExist does); below it each folder is opened
// through the one before without following a link. A link is followed only when root owns it, and
// its target is walked by the same rule one part at a time (an absolute target from "/", a relative
// one from the link's folder, ".." back to the folder the walk came from, at most 40 links); any
// other link refuses the copy, naming it, and nothing is written, made or removed. In a folder
// every account may write, a folder owned neither by root nor by that folder's owner is another
// account's, which it could change at any time: it refuses the copy the same way, on a link's
// way too and when it took the name of a folder being made. A missing folder is made complete
// (its parent's group and bits without others' write, never set-user-id) before it has its
// name. The free space is read from the open folder; the copy is then made (telling `progress`
// after each piece it writes), flushed and renamed through the folder's descriptor, and the
// folder is synced, so a placed copy survives a power loss. Beside it, what other runs left
// half done (temporary copies, unfinished folders, only those the process owns) is removed
// first; what could not be removed is named in
// `leftovers` (empty when all went). On a share its folders are made by
// pvEnsureDestinationDirectoriesExist, the copy is placed through a temporary name in its
// folder and takes that folder's access, and the temporary copies other runs left there are
// removed through the share's listing once they are PV_SHARE_TEMPORARY_MIN_AGE_SECONDS old. With
// `expected`, the source opened must be the file of that identity, unchanged (the one whose CRC was
// checked): else the copy fails with "... - the file is not the one whose CRC was checked ..." and
// nothing is placed.
int pvCopyFileBelowTopFolder(const pvSysFileAt& from, const wxString& top, const wxString& to,
                             wxString& strErr, const pvProgressHook& progress = pvProgressHook(),
                             wxString* leftovers = nullptr,
                             const pvSysFileIdentity* expected = nullptr);

// Told each time a placement made the top folder because it was not there (a misspelt setting,
// or one with a blank after the name, would otherwise fill a new folder without a word): the
// notice, which names the folder in quotes, also goes to the log as a warning. The service
// puts it in the event log. Null calls nothing.
using pvTopFolderMadeHook = void (*)(const wxString& notice);
void pvSetTopFolderMadeHook(pvTopFolderMadeHook hook);

// A destination folder of delivered copies, the top folder or a folder below it, reached the
// way pvCopyFileBelowTopFolder reaches a destination's folder, and what is placed into it and
// removed from it there. On a share the same operations go through the share.
class pvPlacementFolder
{
public:
    pvPlacementFolder() = default;
    ~pvPlacementFolder();
    pvPlacementFolder(const pvPlacementFolder&) = delete;
    pvPlacementFolder& operator=(const pvPlacementFolder&) = delete;

    // Opens `folder` (the top folder `top` itself or a path below it, as the caller writes
    // it) by pvCopyFileBelowTopFolder's walk, making what is missing, with its refusals and
    // texts. On a share its folders are made by pvEnsureDestinationDirectoriesExist.
    int Open(const wxString& top, const wxString& folder, wxString& strErr);
    // Places a copy of `from` into the open folder as `name` (one entry, no separator), as
    // pvCopyFileBelowTopFolder does once it stands in the folder.
    int Place(const pvSysFileAt& from, const wxString& name, wxString& strErr,
              const pvProgressHook& progress = pvProgressHook(),
              const pvSysFileIdentity* expected = nullptr);
    // Removes the file `name` of the open folder: only a regular file the process owns, through
    // the folder's descriptor (a link or another account's file stays). On failure errno
    // holds the reason.
    int Remove(const wxString& name, wxString& strErr);

    // The path of `name` in the folder, as texts give it.
    wxString PathOf(const wxString& name) const;
    // What other runs left half done here and could not be removed; empty when all went.
    const wxString& Leftovers() const { return m_leftovers; }

private:
    void Close();

    bool m_share = false;
    int m_fd = -1;
    // The folder as the caller wrote it, and as the walk reached it.
    wxString m_path;
    wxString m_walked;
    wxString m_leftovers;
};

// Makes the folder `name` in the local folder open at `dirfd` as a delivery's folder: it takes
// that folder's access and is complete before it has its name (pvSysMakeSubfolder). Something
// that took the name meanwhile gives EEXIST; a temporary folder another account swapped is left
// as it is and the folder is made again under a new temporary name, a few times at most
// (PV_SYS_ERROR_FOLDER_REPLACED after that, with what stood there the last time in `shown`).
// 0 or the error number.
int pvMakeDeliveryFolderAt(int dirfd, const wxString& name, pvSysEntryShown* shown = nullptr);

// Temporary names made by this run begin with their prefix, this run's token (made at start
// from the random source, see pvSysRunToken) and "_": what another run left is told from this
// run's work by its name alone, whatever the clock says.
wxString pvRunTemporaryPrefix(const wxString& prefix);
// A new temporary name of this run: `prefix`, the run's token, a random part and `suffix`.
wxString pvRunTemporaryName(const wxString& prefix, const wxString& suffix);
// True when `name` has `prefix` but not this run's form of it: a temporary of another run.
bool pvIsTemporaryOfOtherRun(const wxString& name, const wxString& prefix);
// The token of the run that made the temporary `name` (`prefix`, a token and "_"); false when
// the name carries none (an earlier release's).
bool pvRunTokenOfTemporary(const wxString& name, const wxString& prefix, wxString& token);
// Appends the temporaries other runs left in the local folder open at `dirfd`: the regular
// files the process owns whose names begin with `prefix` (not this run's form of it) and end
// with `suffix`. Symbolic links are neither listed nor followed. 0 or the error number.
int pvListTemporariesOfOtherRuns(int dirfd, const wxString& prefix, const wxString& suffix,
                                 wxArrayString& names);
