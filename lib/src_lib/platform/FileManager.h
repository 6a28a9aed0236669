// Shows a delivered file in its folder in the desktop's file manager.
#pragma once

#include <functional>

#include <wx/string.h>

// Asks the session's file manager to open the folder of `path` with the file selected
// (org.freedesktop.FileManager1.ShowItems on the session bus, through gdbus); when none
// answers, opens the folder with xdg-open. Both run from an argument vector, never a shell,
// on a thread of ours: the call returns at once. pvERROR with the reason in `err` when `path`
// is not absolute. When neither could show it (no file manager answers and none can be
// started), `onFailure` gets the reason, on that thread.
int pvSysShowInFileManager(const wxString& path, wxString& err,
                           std::function<void(const wxString& why)> onFailure = nullptr);

// Opens `target` (a folder, a "mailto:" address) with the program the desktop chose for such
// targets, through xdg-open (looked up in PATH, run from an argument vector, never a shell),
// and returns at once. pvERROR with the reason in `err` when the opener cannot be started. The
// opener ends at once, and not with 0, when it finds no program to start: `onFailure` then gets
// its exit status, on a thread of ours.
int pvSysOpenWithDesktop(const wxString& target, wxString& err,
                         std::function<void(int exitCode)> onFailure);

// "file://" and the absolute `path` with every byte but letters, digits, "-._~" and "/"
// percent-encoded (UTF-8), so that the URI is also safe inside a quoted argument.
wxString pvSysFileUri(const wxString& path);
