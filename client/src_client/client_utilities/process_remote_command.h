// The client's way to run one of the service's shell commands on its one connection: either
// synchronously on the calling thread (reply map or one text to show), or through the
// connection's queue, whose worker sends the commands one after the other in the order asked
// and hands each outcome back to the GUI thread (or only logs it).
//
// The window never waits on the channel: every request it makes goes through the queue. A
// synchronous call waits for its turn on the connection and for the reply no longer than the
// channel's reply time-out; it serves callers that are not the window.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include <wx/arrstr.h>
#include <wx/event.h>
#include <wx/string.h>

#include "client_utilities/client_thread.h"
#include "connection/IpcChannel.h"
#include "data_structures/hash_map.h"

// What a queued command came to, as its result says.
constexpr int PV_REMOTE_SUCCESS = 0;   // the service answered with success
constexpr int PV_REMOTE_REFUSED = 1;   // the service answered with an error
constexpr int PV_REMOTE_NO_ANSWER = 2; // not sent, no reply, or a reply that cannot be read

// One command's outcome as the queue hands it back.
struct pvRemoteCommandOutcome
{
    // The map form's result: 0 when a reply came and was read.
    int exchange = 1;
    // The service's reply, or the client's own "retval" "1" and "pvSTDOUT" (the failure).
    pvHashMap reply;

    int Result() const;
    // The text form's text: the reply's text, "Error- " before it when the service refused,
    // the client's failure text alone.
    wxString Text() const;
};

// What a queued command hands back on the GUI thread: its result (above) with the text to
// show.
typedef std::function<void(int result, const wxString& text)> pvRemoteCommandDone;
// The same with the whole outcome of each command sent, in order; a command that got no
// answer is the last one sent.
typedef std::function<void(const std::vector<pvRemoteCommandOutcome>& outcomes)>
    pvRemoteCommandsDone;

class pvProcessRemoteCommand : public pvClientThread
{
public:
    explicit pvProcessRemoteCommand(const wxString& command, unsigned long completion = 0);
    // Several commands, run one after the other, each waiting for its reply at most
    // `replyTimeoutMs` (0: the channel's reply time-out).
    pvProcessRemoteCommand(const wxArrayString& commands, unsigned long completion,
                           int replyTimeoutMs = PV_IPC_SHELL_COMMAND_REPLY_TIMEOUT_MS);
    ~pvProcessRemoteCommand() override;

    // 0 when a reply arrived and was decoded into `reply`, whatever its "retval"; 1 when the
    // exchange failed on the client's side, with "retval" and "pvSTDOUT" set by the client.
    // `replyTimeoutMs` bounds the wait for the connection and the reply (0: the channel's
    // reply time-out, after which the text is "No reply from service.").
    static int ExecuteRemoteCommand(const wxString& command, pvHashMap& reply,
                                    int replyTimeoutMs = 0);
    // 0 with the reply's "pvSTDOUT" when the service answered with success; 1 otherwise, with
    // the text to show.
    static int ExecuteRemoteCommand(const wxString& command, wxString& text,
                                    int replyTimeoutMs = 0);
    static wxString ExecuteRemoteCommand(const wxString& command);

    // Whether each reply is logged (verbose, or an error for a failure); by default it is.
    void LogReplies(bool log) { m_logReplies = log; }

protected:
    ExitCode Entry() override;

private:
    wxArrayString m_commands;
    // The queue's number of the command, by which the outcome goes back to the GUI thread.
    unsigned long m_completion;
    int m_replyTimeoutMs;
    bool m_logReplies = true;
};

// The queue. Every function below is called on the GUI thread and returns at once; a command
// waits in the queue until the commands asked before it have their outcome, then the worker
// sends it and waits for its reply at most `replyTimeoutMs` (0: the channel's reply time-out;
// commands the service may take long over keep the default).

// Queues `command`, whose reply is only logged. 0 when queued; 1 when the client is closing or
// the command's worker, due at once, could not be started.
int DoRemoteCommand(const wxString& command);

// Queues `command` and hands its result to `done` on the GUI thread, unless `owner` has been
// destroyed by then (a failure is then logged) or the client is closing. A command whose
// `owner` is destroyed before its turn comes is taken back: it is not sent. Returns as the
// form above; a worker that cannot be started hands its failure to `done`.
int DoRemoteCommand(const wxString& command, wxEvtHandler* owner, pvRemoteCommandDone done,
                    int replyTimeoutMs = PV_IPC_SHELL_COMMAND_REPLY_TIMEOUT_MS);

// The same for several commands, sent one after the other as one turn of the queue: `done` gets
// 0 with the last reply's text when the service answered each with success, else the worst
// result with the text of each that failed, one after the other. A command the service refuses
// does not stop the rest; once one gets no answer at all, the rest are not sent.
int DoRemoteCommands(const wxArrayString& commands, wxEvtHandler* owner, pvRemoteCommandDone done,
                     int replyTimeoutMs = PV_IPC_SHELL_COMMAND_REPLY_TIMEOUT_MS);
// The same with each command's whole outcome.
int DoRemoteCommands(const wxArrayString& commands, wxEvtHandler* owner, pvRemoteCommandsDone done,
                     int replyTimeoutMs = PV_IPC_SHELL_COMMAND_REPLY_TIMEOUT_MS);

// Takes back the turns that `owner` queued and that are not sent yet: they are dropped, each
// named in the log, and nothing of them is told. Their number.
size_t pvTakeBackRemoteCommands(const wxEvtHandler* owner);
// True while a turn that `owner` queued is on its way: sent, its outcome not handed over yet.
bool pvIsRemoteCommandSent(const wxEvtHandler* owner);
// The outcome of the turn of `from` on its way goes to `done` of `to` instead. False when
// `from` has none on its way.
bool pvHandOverRemoteCommand(const wxEvtHandler* from, wxEvtHandler* to,
                             pvRemoteCommandsDone done);

// As the client closes: the turns not sent yet are dropped, each named in the log. Their
// number.
size_t pvDropQueuedRemoteCommands();

// The number of queued turns without their outcome yet, the one being sent included.
size_t pvRemoteCommandsWaiting();
// Called on the GUI thread with that number each time it changes; an empty function: none.
void pvSetRemoteCommandsWaitingListener(std::function<void(size_t waiting)> listener);

// The most bytes of UTF-8 that a command line may have: one request of the channel carries the
// shell command's word, a blank and the line.
size_t pvRemoteCommandLineLimit();

// The command line `word` followed by the blank-separated `words`, as as many command lines as
// it takes for each to fit one request of the channel: each holds `word` and as many of the
// words, in their order, as fit.
wxArrayString pvSplitRemoteCommand(const wxString& word, const wxString& words);
