#include "client_utilities/process_remote_command.h"

#include <map>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/weakref.h>

#include "ipc/ipc_client.h"

pvProcessRemoteCommand::pvProcessRemoteCommand(const wxString& command, unsigned long completion)
    : pvClientThread("pvProcessRemoteCommand: " + command), m_command(command),
      m_completion(completion)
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

// The results that workers owe to the GUI thread, by a number of their own; touched only on the
// GUI thread. An owner destroyed meanwhile gets nothing.
struct f_Waiting
{
    wxWeakRef<wxEvtHandler> owner;
    pvRemoteCommandDone done;
};
std::map<unsigned long, f_Waiting> f_waiting;
unsigned long f_lastCompletion = 0;

void f_Complete(unsigned long completion, int result, const wxString& text)
{
    const auto found = f_waiting.find(completion);
    if (found == f_waiting.end())
        return;
    const f_Waiting waiting = found->second;
    f_waiting.erase(found);
    if (waiting.owner && !gExiting)
        waiting.done(result, text);
}
} // namespace

int pvProcessRemoteCommand::ExecuteRemoteCommand(const wxString& command, pvHashMap& reply,
                                                 int replyTimeoutMs)
{
    if (!gIpcClient)
        return f_ClientFailure(reply, "No IPC connection to service.");
    wxCharBuffer data;
    size_t size = 0;
    wxString err;
    const int rc = gIpcClient->RequestReply(PV_IPC_SHELL_COMMAND " " + command, data, size, err,
                                            replyTimeoutMs);
    if (rc == pvNOT_FOUND)
        return f_ClientFailure(reply, "No IPC connection to service.");
    if (rc == pvABORT)
        return f_ClientFailure(reply, err);
    if (rc != pvOK)
        return f_ClientFailure(reply, wxString::Format("Request returned NULL, size=%zu", size));
    size_t used = size;
    if (reply.deserialize(data.data(), used, err) != pvOK)
        return f_ClientFailure(reply, "deserialize error: " + err);
    return 0;
}

int pvProcessRemoteCommand::ExecuteRemoteCommand(const wxString& command, wxString& text,
                                                 int replyTimeoutMs)
{
    pvHashMap reply;
    if (ExecuteRemoteCommand(command, reply, replyTimeoutMs) != 0)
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
    // Off the GUI thread, a command may take the service as long as it needs.
    const int result = ExecuteRemoteCommand(m_command, text, PV_IPC_SHELL_COMMAND_REPLY_TIMEOUT_MS);
    if (m_completion != 0)
    {
        const unsigned long completion = m_completion;
        const wxString own = text.Clone(); // no text shared with this thread
        if (!gExiting && wxTheApp)
            wxTheApp->CallAfter([completion, result, own]()
                                { f_Complete(completion, result, own); });
    }
    else if (result != 0)
        wxLogError("%s", m_command + ": " + text);
    else
        wxLogVerbose("%s", m_command + ": " + text);
    return 0;
}

// Starts a worker for `command`; false with the failure logged and in `err`.
static bool f_StartWorker(const wxString& command, unsigned long completion, wxString& err)
{
    pvProcessRemoteCommand* worker = new pvProcessRemoteCommand(command, completion);
    if (worker->Run() != wxTHREAD_NO_ERROR)
    {
        err = "pvControllerDispatch::ProcessRemoteCommand failed to start command: " + command;
        wxLogError("%s", err);
        delete worker;
        return false;
    }
    return true;
}

int DoRemoteCommand(const wxString& command)
{
    wxString err;
    return f_StartWorker(command, 0, err) ? 0 : 1;
}

int DoRemoteCommand(const wxString& command, wxEvtHandler* owner, pvRemoteCommandDone done)
{
    const unsigned long completion = ++f_lastCompletion;
    f_waiting[completion] = f_Waiting{owner, std::move(done)};
    wxString err;
    if (f_StartWorker(command, completion, err))
        return 0;
    f_Complete(completion, 1, err);
    return 1;
}
