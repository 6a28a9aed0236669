// One service per data folder: the service holds an exclusive flock on a file of its own in its
// local data folder for its whole life, so that a second start on the same folders ends at once
// instead of delivering the same files beside the first. The lock goes with the folder: a folder
// made anew at its path (the first renamed away under the running service) is this service's
// only once it holds that folder's lock too.
#pragma once

#include <sys/types.h>

#include <string>

#include <wx/string.h>

#include "platform/TrustedWay.h"

// The lock file's name in the local data folder; it holds the process id of its holder.
#define PV_DATA_FOLDER_LOCK_FILE_NAME "palvane.lock"

// Takes the lock of the data folder `folder` (checked and made by the data folders' module):
// the folder is opened along a safe way, and its lock file is opened or made through that
// descriptor, never through a link at its name (made O_CREAT | O_EXCL | O_NOFOLLOW, 0600; one
// that stands there must be a regular file of the process's own with one name, or one that
// shows the owner its file system shows of its own: pvSysOwnFileRefusal). The lock is kept
// until the process ends, and the holder's process id is written into the file.
// 0; EWOULDBLOCK when another process holds the lock, `holder` then its process id (0 when it
// cannot be told); ENOLCK when the folder's file system takes no lock at all or is read-only
// (`why` says so); otherwise the error number with `why`.
int pvSysLockDataFolder(const wxString& folder, pid_t& holder, wxString& why);

// Whether the folder open at `folderFd` (any descriptor of it, O_PATH will do), reached at the
// path `folder`, may be used as the data folder whose lock the process holds: always where no
// lock is held or `folder` is not that folder's path; the folder the lock was taken in; or
// another folder made at that path, once the process has taken its lock (made there, as
// pvSysLockDataFolder makes it, `shown` the owner its file system shows of its own), which then
// moves there. 0; EWOULDBLOCK with `why` when another process holds that folder's lock (the
// folder is then not to be used); another error number with `why` when its lock cannot be had.
// Each change between these is told once through the notice hook. Any thread.
int pvSysCheckHeldDataFolder(const std::string& folder, int folderFd, const pvSysShownOwner& shown,
                             wxString& why);

// Told each change of pvSysCheckHeldDataFolder's answer for a folder made anew (`failed` when
// it is not used), once, on the thread that met it; nothing is logged by this module itself.
// The hook must not take the log's own lock: it may run while a log line is being written.
using pvSysDataFolderNoticeHook = void (*)(const wxString& notice, bool failed);
void pvSysSetDataFolderNoticeHook(pvSysDataFolderNoticeHook hook);
