// The client's crash bundle: the text built from the crash-report files ("CrD*.tmp") that the
// client's crash handler leaves in its own temporary folders, sent to the service with
// "upload_client_crash_file", and the reading of the service's answer.
#pragma once

#include <vector>

#include <wx/string.h>

#define PV_CLIENT_CRASH_FILE_PATTERN "CrD*.tmp"
// Lines of one file that go into the bundle.
#define PV_CRASH_BUNDLE_MAX_LINES 1000

// The crash-report folder with its trailing "/"; false when it cannot be had.
bool pvGetClientCrashFolder(wxString& folder);

// The full paths of the crash-report files of `folder`, in the order of the folder listing:
// regular files with one name (links are not followed) owned by the user who runs the client.
// pvERROR when the folder cannot be opened.
int pvListClientCrashFiles(const wxString& folder, std::vector<wxString>& paths);
// The crash-report files of every folder the crash handler may have written them in
// (pvGetCrashReportFolders): the one chosen now, then the client's other own folder, where a
// start that could not use $TMPDIR put them. pvERROR with the folder in `failed` when the one
// chosen now cannot be opened; another that cannot is passed over.
int pvListClientCrashFiles(std::vector<wxString>& paths, wxString& failed);

// The number of crash-report files the bundle would hold; 0 when the folder chosen now cannot
// be had or opened.
int CountCrashFiles();

// One file's part of the bundle: its header with the path and times, its first 1000 lines
// (and a mark when there were more), then "\n\n".
wxString pvCrashBundleEntry(const wxString& path);

// The bytes the escaped bundle may take so that its command line fits in one request of the
// local channel.
size_t pvClientCrashBundleRoom();
// The bundle of `paths`, unescaped, that takes at most `room` bytes once escaped: whole files,
// the newest first, as many as fit; then, with the room left, the beginning of the newest file
// that did not fit, marked as cut. What is left out is named at the bundle's end and in
// `leftOut` (empty when everything went in).
wxString pvBuildClientCrashBundle(const std::vector<wxString>& paths, wxString& leftOut,
                                  size_t room = pvClientCrashBundleRoom());
// The command line that carries `bundle`: backslashes doubled, a backslash before each double
// quote, the whole in double quotes behind "upload_client_crash_file".
wxString pvClientCrashUploadCommand(const wxString& bundle);

// The text to log for the answer to an upload: `failed` is true when the command did not
// succeed, and `reply` is then the failure's text.
wxString pvClientCrashUploadResult(bool failed, const wxString& reply);
