// The one way into the service's shell: run a command line and fill the shell reply ("retval"
// "0" or "1", "pvSTDOUT", and what the command adds). The shell interpreter implements it; the
// IPC server passes its clients' request lines on, and the pull the web service's pending
// commands.
#pragma once

#include <wx/string.h>

#include "data_structures/hash_map.h"

class pvCommandExecutor
{
public:
    virtual ~pvCommandExecutor() = default;
    virtual int ExecuteCommand(const wxString& command_line, pvHashMap& reply) = 0;
};
