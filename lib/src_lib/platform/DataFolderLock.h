// One service per data folder: the service holds an exclusive flock on a file of its own in its
// local data folder for its whole life, so that a second start on the same folders ends at once
// instead of delivering the same files beside the first.
#pragma once

#include <sys/types.h>

#include <wx/string.h>

// The lock file's name in the local data folder; it holds the process id of its holder.
#define PV_DATA_FOLDER_LOCK_FILE_NAME "palvane.lock"

// Takes the lock of the data folder `folder` (checked and made by the data folders' module):
// the folder is opened along a safe way, and its lock file is opened or made through that
// descriptor, never through a link at its name (made O_CREAT | O_EXCL | O_NOFOLLOW, 0600; one
// that stands there must be a regular file of one name, the process's own). The lock is kept
// until the process ends, and the holder's process id is written into the file.
// 0; EWOULDBLOCK when another process holds the lock, `holder` then its process id (0 when it
// cannot be told); ENOLCK when the folder's file system takes no lock at all or is read-only
// (`why` says so); otherwise the error number with `why`.
int pvSysLockDataFolder(const wxString& folder, pid_t& holder, wxString& why);
