// A run's mark in a temporary folder that other processes of the same account may share (two
// services whose units have no private /tmp, a trial in the foreground beside the installed
// service): the files a run made there are another run's for as long as that run lives,
// whatever their names say. The mark is a file of the run's own token, locked (flock) for the
// life of the process: the kernel drops the lock when the process ends, however it ends.
#pragma once

#include <wx/string.h>

#include "platform/FolderAt.h"

// The marks' names: the prefix and the run's token (pvSysRunToken).
#define PV_RUN_MARK_PREFIX "palvane_run_"

// Makes this run's mark in the held folder `folder` (a folder of the process's own), once for
// each folder, held until the process ends or pvSysRemoveRunMarks: the file PV_RUN_MARK_PREFIX
// + `token`, made O_CREAT | O_NOFOLLOW, 0600, and locked exclusively. 0 or the error number.
int pvSysMarkRunIn(const pvSysHeldFolder& folder, const wxString& token);

// Removes this run's marks, at the end of the process, each in the folder it was made in: the
// files they marked are then told by their age alone.
void pvSysRemoveRunMarks();

enum class pvSysRunState
{
    running, // its mark is locked: the process lives
    ended,   // its mark is there, unlocked: the process has ended
    unknown  // no mark (a release without marks, or one that ended cleanly)
};

// Whether the run `token`, whose files lie in the held folder `folder`, still runs.
pvSysRunState pvSysGetRunState(const pvSysHeldFolder& folder, const wxString& token);

// Removes the marks of runs in the held folder `folder` that have ended (taking each one's lock
// first, so that a run that has just made its mark keeps it).
void pvSysRemoveEndedRunMarks(const pvSysHeldFolder& folder);
