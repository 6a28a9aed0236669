// The service's shell: one command line in, one shell reply out ("retval" "0" or "1" and
// "pvSTDOUT", plus the settings keys for "get_app_settings"). Local clients send command lines
// over the IPC channel; the web service queues them as pending commands. A command runs on the
// caller's thread to its end; no failure leaves ExecuteCommand, which always returns pvOK.
// The line is split into words by pvSplitShellWords (utilities/Utils.h).
#pragma once

#include <vector>

#include <wx/arrstr.h>
#include <wx/string.h>

#include "controllers/command_executor.h"
#include "data_structures/hash_map.h"
#include "platform/FileAt.h"

// What the shell needs of the service's application: starting a web-call cycle at once.
class pvShellHost
{
public:
    virtual ~pvShellHost() = default;
    // Starts a new cycle with the web-call options; pvOK, or pvERROR with the reason. Called
    // from the main thread (client commands) and from web-call workers (pending commands).
    virtual int DoWebCall(const wxString& options, wxString& err) = 0;
};

// The application sets itself at start and null before it goes; without a host the web-call
// commands fail.
void pvSetShellHost(pvShellHost* host);
pvShellHost* pvGetShellHost();

// The "key=value" words of "set_app_settings" that it takes, as a map; the last word of a key
// holds, and a port that is then no whole number from 1 to 65534 is left out. Each word it
// does not take (no "=", a key it does not know) and the port it leaves out add one line to
// `refused` saying which and why; the value of a key it does not know is not repeated.
pvHashMap pvParseSettingsWords(const wxArrayString& words, wxArrayString& refused);

// The one interpreter behind both callers: the IPC server's shell requests and the pull's
// pending commands.
class pvShellController : public pvCommandExecutor
{
public:
    int ExecuteCommand(const wxString& command_line, pvHashMap& reply) override;

    int hOK(pvHashMap& reply);
    int hOK(pvHashMap& reply, const wxString& text);
    int hERROR(pvHashMap& reply, const wxString& text);

    int ExecuteMarkUndownloaded(pvHashMap& reply, const wxArrayString& dfids);
    int ExecuteWebCall(const wxString& options, pvHashMap& reply);
    int ExecuteGetDfidInfo(pvHashMap& reply, const wxString& dfid);
    int ExecuteListAllItems(pvHashMap& reply);
    int ExecuteListDownloadItems(pvHashMap& reply);
    int ExecuteGetAllDeliveries(pvHashMap& reply);
    int ExecuteGetAppSettings(pvHashMap& reply);
    int ExecuteSetAppSettings(pvHashMap& reply, const wxArrayString& words);
    int ExecuteGetDiagnosticInfo(pvHashMap& reply);
    int ExecuteSelfTest(pvHashMap& reply);

    // Folder listings and uploads (shell_file_commands.cpp).
    int ExecuteSpotFolderListing(pvHashMap& reply);
    int ExecuteCrashReportsListing(pvHashMap& reply);
    int ExecuteUploadLogFile(pvHashMap& reply);
    int ExecuteUploadDbFile(pvHashMap& reply);
    int ExecuteUploadConfigFile(pvHashMap& reply);
    int ExecuteUploadCrashReport(pvHashMap& reply, const wxString& name);
    int ExecuteUploadClientCrashFileFromString(pvHashMap& reply, const wxString& text);

private:
    // The words of the command being run: a reply or a trace that quotes one holding an access
    // code (a name refused, a setting's value, a path made from it) shows that code masked.
    wxArrayString m_words;

    // Sends `copy_path` (a temporary copy in the held temporary folder, deleted here in every
    // case) to the web service.
    int UploadTemporaryCopy(pvHashMap& reply, const pvSysFileAt& copy_path, const wxString& command,
                            const wxString& part, const wxString& failure_prefix);
};

// Connection time-out of an upload, seconds; the transfer's low-speed limit ends a stalled one.
constexpr long PV_UPLOAD_CONNECT_TIMEOUT_SECS = 20;

// One command of the shell: its word and short word, the arguments it reads as the operator
// writes them (empty: none; "..." after a name: any number of them), and what runs it with the
// whole line, the words after the command word and the reply.
struct pvShellCommand
{
    const char* word;
    const char* short_word; // null: none
    const char* arguments;
    void (*run)(pvShellController& shell, const wxString& command_line, const wxArrayString& args,
                pvHashMap& reply);
};

// The shell's commands in the order their words are tested; the README lists the same.
const std::vector<pvShellCommand>& pvShellCommandTable();
