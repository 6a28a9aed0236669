#include "client_utilities/process_remote_command.h"

#include <cstring>
#include <map>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/weakref.h>

#include "connection/IpcTransport.h"
#include "ipc/ipc_client.h"

pvProcessRemoteCommand::pvProcessRemoteCommand(const wxString& command, unsigned long completion)
    : pvProcessRemoteCommand(wxArrayString(1, &command), completion)
{
}

pvProcessRemoteCommand::pvProcessRemoteCommand(const wxArrayString& commands,
                                               unsigned long completion)
    : pvClientThread("pvProcessRemoteCommand: " + (commands.empty() ? wxString() : commands[0])),
      m_commands(commands), m_completion(completion)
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
    // The channel would refuse the request without a word of why.
    const size_t bytes = command.utf8_str().length();
    if (bytes > pvRemoteCommandLineLimit())
        return f_ClientFailure(
            reply, wxString::Format("The command is %zu bytes long; the connection to the service "
                                    "takes at most %zu.",
                                    bytes, pvRemoteCommandLineLimit()));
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
    int result = 0;
    wxString text;
    wxString failures;
    for (const wxString& command : m_commands)
    {
        wxLogVerbose("pvProcessRemoteCommand::Entry for command %s", command);
        pvHashMap reply;
        // Off the GUI thread, a command may take the service as long as it needs.
        const int exchange =
            ExecuteRemoteCommand(command, reply, PV_IPC_SHELL_COMMAND_REPLY_TIMEOUT_MS);
        const bool refused = exchange == 0 && reply.get("retval") == "1";
        text = (refused ? "Error- " : "") + reply.get("pvSTDOUT");
        if (exchange != 0 || refused)
        {
            result = 1;
            failures += (failures.empty() ? "" : "\n") + text;
        }
        if (m_completion == 0)
        {
            if (exchange != 0 || refused)
                wxLogError("%s", command + ": " + text);
            else
                wxLogVerbose("%s", command + ": " + text);
        }
        // No answer: the service is gone or does not answer, and would not answer the rest.
        if (exchange != 0)
            break;
    }
    if (m_completion != 0)
    {
        const unsigned long completion = m_completion;
        const wxString own = (result == 0 ? text : failures).Clone(); // nothing shared
        if (!gExiting && wxTheApp)
            wxTheApp->CallAfter([completion, result, own]()
                                { f_Complete(completion, result, own); });
    }
    return 0;
}

// Starts a worker for `commands`; false with the failure logged and in `err`.
static bool f_StartWorker(const wxArrayString& commands, unsigned long completion, wxString& err)
{
    pvProcessRemoteCommand* worker = new pvProcessRemoteCommand(commands, completion);
    if (worker->Run() != wxTHREAD_NO_ERROR)
    {
        err = "pvControllerDispatch::ProcessRemoteCommand failed to start command: " +
              (commands.empty() ? wxString() : commands[0]);
        wxLogError("%s", err);
        delete worker;
        return false;
    }
    return true;
}

int DoRemoteCommand(const wxString& command)
{
    wxString err;
    return f_StartWorker(wxArrayString(1, &command), 0, err) ? 0 : 1;
}

int DoRemoteCommand(const wxString& command, wxEvtHandler* owner, pvRemoteCommandDone done)
{
    return DoRemoteCommands(wxArrayString(1, &command), owner, std::move(done));
}

int DoRemoteCommands(const wxArrayString& commands, wxEvtHandler* owner, pvRemoteCommandDone done)
{
    const unsigned long completion = ++f_lastCompletion;
    f_waiting[completion] = f_Waiting{owner, std::move(done)};
    wxString err;
    if (f_StartWorker(commands, completion, err))
        return 0;
    f_Complete(completion, 1, err);
    return 1;
}

size_t pvRemoteCommandLineLimit()
{
    // The channel takes items up to PV_IPC_MAX_TEXT bytes of UTF-8.
    return PV_IPC_MAX_TEXT - strlen(PV_IPC_SHELL_COMMAND " ");
}

wxArrayString pvSplitRemoteCommand(const wxString& word, const wxString& words)
{
    wxArrayString lines;
    wxString line = word;
    size_t bytes = word.utf8_str().length();
    bool empty = true;
    for (const wxString& next : wxSplit(words, ' ', '\0'))
    {
        if (next.empty())
            continue;
        const size_t more = 1 + next.utf8_str().length();
        if (!empty && bytes + more > pvRemoteCommandLineLimit())
        {
            lines.Add(line);
            line = word;
            bytes = word.utf8_str().length();
        }
        line += " " + next;
        bytes += more;
        empty = false;
    }
    lines.Add(line);
    return lines;
}
