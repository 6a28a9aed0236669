#include "client_utilities/process_remote_command.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include <wx/app.h>
#include <wx/log.h>
#include <wx/weakref.h>

#include "connection/IpcTransport.h"
#include "data_structures/Settings.h"
#include "ipc/ipc_client.h"

pvProcessRemoteCommand::pvProcessRemoteCommand(const wxString& command, unsigned long completion)
    : pvProcessRemoteCommand(wxArrayString(1, &command), completion)
{
}

pvProcessRemoteCommand::pvProcessRemoteCommand(const wxArrayString& commands,
                                               unsigned long completion, int replyTimeoutMs)
    : pvClientThread("pvProcessRemoteCommand: " + (commands.empty() ? wxString() : commands[0])),
      m_commands(commands), m_completion(completion), m_replyTimeoutMs(replyTimeoutMs)
{
}

pvProcessRemoteCommand::~pvProcessRemoteCommand() = default;

int pvRemoteCommandOutcome::Result() const
{
    if (exchange != 0)
        return PV_REMOTE_NO_ANSWER;
    return reply.get("retval") == "1" ? PV_REMOTE_REFUSED : PV_REMOTE_SUCCESS;
}

wxString pvRemoteCommandOutcome::Text() const
{
    return (Result() == PV_REMOTE_REFUSED ? "Error- " : "") + reply.get("pvSTDOUT");
}

namespace
{
// A failure on the client's side, in the form of the service's replies.
int f_ClientFailure(pvHashMap& reply, const wxString& text)
{
    reply["retval"] = "1";
    reply["pvSTDOUT"] = text;
    return 1;
}

// One turn of the queue: its commands, and where their outcome goes. Touched only on the GUI
// thread.
struct f_Turn
{
    wxArrayString commands;
    int replyTimeoutMs = 0;
    // Only logged when there is neither owner nor `done`.
    bool logOnly = false;
    // Asked for by a window: taken back when that window goes before the turn is sent.
    bool owned = false;
    wxWeakRef<wxEvtHandler> owner;
    pvRemoteCommandsDone done;
};
std::deque<std::pair<unsigned long, f_Turn>> f_queue;
// The turn whose worker runs, 0 when none does.
unsigned long f_running = 0;
f_Turn f_runningTurn;
unsigned long f_lastCompletion = 0;
std::function<void(size_t)> f_waitingListener;
// The turn whose worker ended while the client was closing, without handing its outcome over.
std::atomic<unsigned long> f_abandoned{0};

// A command line as the log may show it: no access code whole.
wxString f_Shown(const wxString& command)
{
    return pvMaskAccessCodeIn(command);
}

wxString f_FirstCommand(const f_Turn& turn)
{
    return turn.commands.empty() ? wxString() : f_Shown(turn.commands[0]);
}

void f_TellWaiting()
{
    if (f_waitingListener)
        f_waitingListener(pvRemoteCommandsWaiting());
}

void f_Deliver(const f_Turn& turn, const std::vector<pvRemoteCommandOutcome>& outcomes)
{
    if (turn.logOnly || gExiting)
        return;
    if (turn.owner && turn.done)
    {
        turn.done(outcomes);
        return;
    }
    // The window that asked is gone: a failure still reaches the log.
    for (size_t i = 0; i < outcomes.size() && i < turn.commands.size(); ++i)
    {
        if (outcomes[i].Result() != PV_REMOTE_SUCCESS)
            wxLogError("%s", f_Shown(turn.commands[i]) + ": " + outcomes[i].Text());
    }
}

void f_StartNext();

// GUI thread: the running turn's worker has handed over its outcome.
void f_Complete(unsigned long completion, const std::vector<pvRemoteCommandOutcome>& outcomes)
{
    if (completion != f_running)
        return;
    const f_Turn turn = f_runningTurn;
    f_running = 0;
    f_runningTurn = f_Turn();
    // The next request goes out before this one is told: a box that tells it holds the
    // window's loop, not the queue. Its wait is over before it is told.
    f_StartNext();
    f_TellWaiting();
    f_Deliver(turn, outcomes);
}

// GUI thread: starts the worker of the next turn unless one runs; a turn whose worker cannot
// be started gets that failure and the next one is tried.
void f_StartNext()
{
    // A close that did not go through: the queue goes on.
    if (f_running != 0 && f_abandoned == f_running)
    {
        f_running = 0;
        f_runningTurn = f_Turn();
    }
    while (f_running == 0 && !f_queue.empty() && !gExiting)
    {
        const unsigned long completion = f_queue.front().first;
        f_Turn turn = f_queue.front().second;
        f_queue.pop_front();
        // Taken back: the window that asked has gone before its turn came.
        if (turn.owned && !turn.owner)
        {
            wxLogMessage("%s", "Not sent, its window was closed: " + f_FirstCommand(turn));
            continue;
        }
        pvProcessRemoteCommand* worker =
            new pvProcessRemoteCommand(turn.commands, completion, turn.replyTimeoutMs);
        worker->LogReplies(turn.logOnly);
        if (worker->Run() == wxTHREAD_NO_ERROR)
        {
            f_running = completion;
            f_runningTurn = turn;
            return;
        }
        const wxString err =
            "pvControllerDispatch::ProcessRemoteCommand failed to start command: " +
            f_FirstCommand(turn);
        wxLogError("%s", err);
        delete worker;
        pvRemoteCommandOutcome failed;
        f_ClientFailure(failed.reply, err);
        f_Deliver(turn, {failed});
    }
}

// GUI thread: queues `turn`; 1 when the client is closing or its worker could not be started
// at once.
int f_Queue(f_Turn turn)
{
    if (gExiting)
        return 1;
    const unsigned long completion = ++f_lastCompletion;
    f_queue.emplace_back(completion, std::move(turn));
    f_StartNext();
    f_TellWaiting();
    const bool started =
        f_running == completion ||
        std::any_of(f_queue.begin(), f_queue.end(),
                    [&](const auto& queued) { return queued.first == completion; });
    return started ? 0 : 1;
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
    pvRemoteCommandOutcome outcome;
    outcome.exchange = ExecuteRemoteCommand(command, outcome.reply, replyTimeoutMs);
    text = outcome.Text();
    return outcome.Result() == PV_REMOTE_SUCCESS ? 0 : 1;
}

wxString pvProcessRemoteCommand::ExecuteRemoteCommand(const wxString& command)
{
    wxString text;
    ExecuteRemoteCommand(command, text);
    return text;
}

wxThread::ExitCode pvProcessRemoteCommand::Entry()
{
    std::vector<pvRemoteCommandOutcome> outcomes;
    for (const wxString& command : m_commands)
    {
        wxLogVerbose("%s", "pvProcessRemoteCommand::Entry for command " + f_Shown(command));
        pvRemoteCommandOutcome outcome;
        outcome.exchange = ExecuteRemoteCommand(command, outcome.reply, m_replyTimeoutMs);
        const int result = outcome.Result();
        if (m_logReplies && result == PV_REMOTE_SUCCESS)
            wxLogVerbose("%s", f_Shown(command) + ": " + outcome.Text());
        else if (m_logReplies)
            wxLogError("%s", f_Shown(command) + ": " + outcome.Text());
        // Nothing of it shared with this thread once handed over.
        pvRemoteCommandOutcome own;
        own.exchange = outcome.exchange;
        for (const auto& value : outcome.reply)
            own.reply[value.first.Clone()] = value.second.Clone();
        outcomes.push_back(own);
        // No answer: the service is gone or does not answer, and would not answer the rest.
        if (result == PV_REMOTE_NO_ANSWER)
            break;
    }
    const unsigned long completion = m_completion;
    // Not while the client closes: the application may be going.
    if (completion != 0 && !gExiting && wxTheApp)
        wxTheApp->CallAfter([completion, outcomes]() { f_Complete(completion, outcomes); });
    else if (completion != 0)
        f_abandoned = completion;
    return 0;
}

int DoRemoteCommand(const wxString& command)
{
    f_Turn turn;
    turn.commands.Add(command);
    turn.replyTimeoutMs = PV_IPC_SHELL_COMMAND_REPLY_TIMEOUT_MS;
    turn.logOnly = true;
    return f_Queue(std::move(turn));
}

int DoRemoteCommand(const wxString& command, wxEvtHandler* owner, pvRemoteCommandDone done,
                    int replyTimeoutMs)
{
    return DoRemoteCommands(wxArrayString(1, &command), owner, std::move(done), replyTimeoutMs);
}

int DoRemoteCommands(const wxArrayString& commands, wxEvtHandler* owner, pvRemoteCommandDone done,
                     int replyTimeoutMs)
{
    return DoRemoteCommands(
        commands, owner,
        [done](const std::vector<pvRemoteCommandOutcome>& outcomes)
        {
            int result = PV_REMOTE_SUCCESS;
            wxString text;
            wxString failures;
            for (const pvRemoteCommandOutcome& outcome : outcomes)
            {
                text = outcome.Text();
                if (outcome.Result() != PV_REMOTE_SUCCESS)
                {
                    result = std::max(result, outcome.Result());
                    failures += (failures.empty() ? "" : "\n") + text;
                }
            }
            if (done)
                done(result, result == PV_REMOTE_SUCCESS ? text : failures);
        },
        replyTimeoutMs);
}

int DoRemoteCommands(const wxArrayString& commands, wxEvtHandler* owner, pvRemoteCommandsDone done,
                     int replyTimeoutMs)
{
    f_Turn turn;
    turn.commands = commands;
    turn.replyTimeoutMs = replyTimeoutMs;
    turn.owned = owner != nullptr;
    turn.owner = owner;
    turn.done = std::move(done);
    return f_Queue(std::move(turn));
}

size_t pvTakeBackRemoteCommands(const wxEvtHandler* owner)
{
    size_t taken = 0;
    for (auto queued = f_queue.begin(); queued != f_queue.end();)
    {
        if (queued->second.owned && queued->second.owner.get() == owner)
        {
            wxLogMessage("%s", "Not sent, taken back: " + f_FirstCommand(queued->second));
            queued = f_queue.erase(queued);
            ++taken;
        }
        else
            ++queued;
    }
    if (taken != 0)
        f_TellWaiting();
    return taken;
}

bool pvIsRemoteCommandSent(const wxEvtHandler* owner)
{
    return f_running != 0 && f_runningTurn.owned && f_runningTurn.owner.get() == owner;
}

bool pvHandOverRemoteCommand(const wxEvtHandler* from, wxEvtHandler* to,
                             pvRemoteCommandsDone done)
{
    if (!pvIsRemoteCommandSent(from))
        return false;
    f_runningTurn.owned = to != nullptr;
    f_runningTurn.owner = to;
    f_runningTurn.done = std::move(done);
    return true;
}

size_t pvDropQueuedRemoteCommands()
{
    const size_t dropped = f_queue.size();
    for (const auto& queued : f_queue)
        wxLogMessage("%s", "Not sent, the client is closing: " + f_FirstCommand(queued.second));
    f_queue.clear();
    f_TellWaiting();
    return dropped;
}

size_t pvRemoteCommandsWaiting()
{
    // A turn abandoned as the client closed waits for nothing.
    return f_queue.size() + (f_running != 0 && f_abandoned != f_running ? 1 : 0);
}

void pvSetRemoteCommandsWaitingListener(std::function<void(size_t waiting)> listener)
{
    f_waitingListener = std::move(listener);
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
