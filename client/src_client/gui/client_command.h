// The command lines the command window handles in the client itself: the client's time, its
// trace masks and its log level. Runs on the GUI thread.
#pragma once

#include <wx/string.h>

#define CLIENT_COMMAND_EXECUTED 0
#define CLIENT_COMMAND_NOT_FOUND 1

#define PV_TRACE_CLIENT_SHELL_COMMAND "client_shell_command"

class pvClientCommand
{
public:
    // CLIENT_COMMAND_EXECUTED when `command_line` was a local command (failing "log_level"
    // forms included), with the text to show in `text` (empty for most);
    // CLIENT_COMMAND_NOT_FOUND otherwise, an empty line included.
    static int ProcessLocalCommand(const wxString& command_line, wxString& text);
};
