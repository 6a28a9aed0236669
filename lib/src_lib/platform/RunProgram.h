// Runs another program the way the service and the client need it (the service manager's
// tools, the group tool, the desktop's opener): from an argument vector, never through a shell.
#pragma once

#include <functional>
#include <vector>

#include <wx/string.h>

// What a program run by pvSysRunProgram left behind.
struct pvSysProgramResult
{
    int exitCode = -1; // its exit status; 128 + the signal number when a signal ended it
    wxString output;   // its standard output (at most 1 MiB), as UTF-8
    wxString errors;   // its standard error (at most 1 MiB), as UTF-8
};

// Runs `argv[0]` (a full path) with the arguments `argv[1..]`, standard input from /dev/null,
// no signal blocked or ignored, and waits at most `timeoutMs` for its end. pvOK when the
// program ran to its end, whatever its exit status; pvERROR with the reason in `err` when it
// could not be started or did not end in time (it is then killed and reaped).
int pvSysRunProgram(const std::vector<wxString>& argv, int timeoutMs, pvSysProgramResult& result,
                    wxString& err);

// Starts `argv[0]` (a full path, or a name looked up in PATH) with the arguments `argv[1..]`
// and its standard streams on /dev/null, and returns without waiting for it (a desktop
// program may run for as long as the operator keeps it open). pvOK once it runs; pvERROR with
// the reason in `err` when it could not be started. `onEnd`, when given, gets its exit status
// (as pvSysProgramResult::exitCode) when it ends, on a thread of its own.
int pvSysStartProgram(const std::vector<wxString>& argv, wxString& err,
                      std::function<void(int exitCode)> onEnd = nullptr);

// The first line of a program's message text, trimmed: what callers put into their own texts.
wxString pvSysFirstLine(const wxString& text);
