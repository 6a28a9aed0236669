// The client's way to run one of the service's shell commands on its one connection: either
// synchronously on the calling thread (reply map or one text to show), or on a detached
// worker that only logs the reply.
#pragma once

#include <wx/string.h>

#include "client_utilities/client_thread.h"
#include "data_structures/hash_map.h"

class pvProcessRemoteCommand : public pvClientThread
{
public:
    explicit pvProcessRemoteCommand(const wxString& command);
    ~pvProcessRemoteCommand() override;

    // 0 when a reply arrived and was decoded into `reply`, whatever its "retval"; 1 when the
    // exchange failed on the client's side, with "retval" and "pvSTDOUT" set by the client.
    static int ExecuteRemoteCommand(const wxString& command, pvHashMap& reply);
    // 0 with the reply's "pvSTDOUT" when the service answered with success; 1 otherwise, with
    // the text to show.
    static int ExecuteRemoteCommand(const wxString& command, wxString& text);
    static wxString ExecuteRemoteCommand(const wxString& command);

protected:
    ExitCode Entry() override;

private:
    wxString m_command;
};

// 0 when a worker for the command started, 1 when none could be started.
int DoRemoteCommand(const wxString& command);
