// The client's way to run one of the service's shell commands on its one connection: either
// synchronously on the calling thread (reply map or one text to show), or on a detached
// worker that logs the reply or hands it back to the GUI thread.
//
// A synchronous call waits for its turn on the connection and for the reply no longer than
// the channel's reply time-out, so that the GUI thread is never held longer by a service that
// does not answer; commands that take the service long (the self test, the diagnostic text,
// uploads) run on workers, which wait as long as such a command may take.
#pragma once

#include <functional>

#include <wx/arrstr.h>
#include <wx/event.h>
#include <wx/string.h>

#include "client_utilities/client_thread.h"
#include "data_structures/hash_map.h"

// What a command run on a worker hands back on the GUI thread: 0 with the reply's text when
// the service answered with success, 1 with the text to show otherwise.
typedef std::function<void(int result, const wxString& text)> pvRemoteCommandDone;

class pvProcessRemoteCommand : public pvClientThread
{
public:
    explicit pvProcessRemoteCommand(const wxString& command, unsigned long completion = 0);
    // Several commands, run one after the other.
    pvProcessRemoteCommand(const wxArrayString& commands, unsigned long completion);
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

protected:
    ExitCode Entry() override;

private:
    wxArrayString m_commands;
    // The result's way back to the GUI thread; 0: the reply is only logged.
    unsigned long m_completion;
};

// 0 when a worker for the command started, 1 when none could be started.
int DoRemoteCommand(const wxString& command);

// Runs `command` on a worker and hands its result to `done` on the GUI thread, unless `owner`
// has been destroyed by then or the client is closing. Called on the GUI thread. 0 when the
// worker started; 1 when none could be started, after `done` has had that failure.
int DoRemoteCommand(const wxString& command, wxEvtHandler* owner, pvRemoteCommandDone done);

// The same for several commands, sent one after the other on one worker: `done` gets 0 with the
// last reply's text when the service answered each with success, else 1 with the text of each
// that failed, one after the other. A command the service refuses does not stop the rest; once
// one gets no answer at all, the rest are not sent.
int DoRemoteCommands(const wxArrayString& commands, wxEvtHandler* owner, pvRemoteCommandDone done);

// The most bytes of UTF-8 that a command line may have: one request of the channel carries the
// shell command's word, a blank and the line.
size_t pvRemoteCommandLineLimit();

// The command line `word` followed by the blank-separated `words`, as as many command lines as
// it takes for each to fit one request of the channel: each holds `word` and as many of the
// words, in their order, as fit.
wxArrayString pvSplitRemoteCommand(const wxString& word, const wxString& words);
