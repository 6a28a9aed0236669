#include "client_utilities/process_remote_command.h"

#include <wx/log.h>

#include "ipc/ipc_client.h"

pvProcessRemoteCommand::pvProcessRemoteCommand(const wxString& command)
    : pvClientThread("pvProcessRemoteCommand: " + command), m_command(command)
{
}

pvProcessRemoteCommand::~pvProcessRemoteCommand() = default;

namespace
{
// A failure on the client's side, in the form of the service's replies.
int f_ClientFailure(pvHashMap& reply, const wxString& text)
{
    reply["retval"] = "1";
    reply["pvSTDOUT"] = text;
    return 1;
}
} // namespace

int pvProcessRemoteCommand::ExecuteRemoteCommand(const wxString& command, pvHashMap& reply)
{
    if (!gIpcClient)
        return f_ClientFailure(reply, "No IPC connection to service.");
    wxCharBuffer data;
    size_t size = 0;
    wxString err;
    const int rc = gIpcClient->RequestReply(PV_IPC_SHELL_COMMAND " " + command, data, size, err);
    if (rc == pvNOT_FOUND)
        return f_ClientFailure(reply, "No IPC connection to service.");
    if (rc != pvOK)
        return f_ClientFailure(reply, wxString::Format("Request returned NULL, size=%zu", size));
    size_t used = size;
    if (reply.deserialize(data.data(), used, err) != pvOK)
        return f_ClientFailure(reply, "deserialize error: " + err);
    return 0;
}

int pvProcessRemoteCommand::ExecuteRemoteCommand(const wxString& command, wxString& text)
{
    pvHashMap reply;
    if (ExecuteRemoteCommand(command, reply) != 0)
    {
        text = reply.get("pvSTDOUT");
        return 1;
    }
    if (reply.get("retval") == "1")
    {
        text = "Error- " + reply.get("pvSTDOUT");
        return 1;
    }
    text = reply.get("pvSTDOUT");
    return 0;
}

wxString pvProcessRemoteCommand::ExecuteRemoteCommand(const wxString& command)
{
    wxString text;
    ExecuteRemoteCommand(command, text);
    return text;
}

wxThread::ExitCode pvProcessRemoteCommand::Entry()
{
    wxLogVerbose("pvProcessRemoteCommand::Entry for command %s", m_command);
    wxString text;
    if (ExecuteRemoteCommand(m_command, text) != 0)
        wxLogError("%s", m_command + ": " + text);
    else
        wxLogVerbose("%s", m_command + ": " + text);
    return 0;
}

int DoRemoteCommand(const wxString& command)
{
    pvProcessRemoteCommand* worker = new pvProcessRemoteCommand(command);
    if (worker->Run() != wxTHREAD_NO_ERROR)
    {
        wxLogError("%s", "pvControllerDispatch::ProcessRemoteCommand failed to start command: " +
                             command);
        delete worker;
        return 1;
    }
    return 0;
}
