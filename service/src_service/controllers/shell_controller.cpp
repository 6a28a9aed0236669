#include "controllers/shell_controller.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>

#include <wx/datetime.h>
#include <wx/log.h>

#include "controllers/self_test_controller.h"
#include "data_structures/Settings.h"
#include "data_structures/delivery_file.h"
#include "database/delivery_table.h"
#include "service_utilities/webcall.h"
#include "utilities/File.h"
#include "utilities/Logging.h"
#include "utilities/Utils.h"

static const char* const f_trace = "shell_command";

// A DFID that no row of the delivery table has.
static const char* const f_unknown_dfid = "DFID not known: no delivery in the database has it";

static std::atomic<pvShellHost*> f_host{nullptr};

// Snapshot, apply, compare and write of a settings change run as one step.
static std::mutex f_settings_lock;

void pvSetShellHost(pvShellHost* host)
{
    f_host = host;
}

pvShellHost* pvGetShellHost()
{
    return f_host;
}

pvHashMap pvParseSettingsWords(const wxArrayString& words, wxArrayString& refused)
{
    static const char* const keys[] = {"local_spot_folder", "access_id", "web_protocol",
                                       "ipc_port_number"};
    pvHashMap taken;
    for (const wxString& word : words)
    {
        const size_t eq = word.find('=');
        if (eq == wxString::npos)
        {
            refused.Add("\"" + pvBoundedText(word) + "\" is not of the form key=value");
            continue;
        }
        const wxString key = word.Left(eq);
        if (std::find(std::begin(keys), std::end(keys), key) == std::end(keys))
        {
            // Its value is not repeated: a misspelt access_id carries an access code.
            refused.Add("\"" + pvBoundedText(key) +
                        "\" is not a setting that can be changed (those are local_spot_folder, "
                        "access_id, web_protocol and ipc_port_number)");
            continue;
        }
        taken[key] = word.Mid(eq + 1);
    }
    // The last word of a key holds, and only then is it checked. A value is one line of text
    // as the configuration file keeps it: a NUL would cut the file's line and swallow the next
    // entry, an escape sequence would reach every terminal that shows the log.
    for (const char* key : keys)
    {
        if (!taken.is_valid_key(key))
            continue;
        const wxString value = taken.get(key);
        const wxString why = pvWhyNoSettingValue(value);
        if (why.empty())
            continue;
        const wxString shown = wxString(key) == "access_id"
                                   ? wxString("its value")
                                   : "\"" + pvBoundedText(pvEscapeControlCharacters(value)) + "\"";
        refused.Add(wxString(key) + " refused: " + shown + " " + why +
                    "; a setting's value is one line of text without a blank at either end");
        taken.erase(key);
    }
    int port = 0;
    if (taken.is_valid_key("ipc_port_number") &&
        pvGetPortNumberFromString(port, taken.get("ipc_port_number")) != pvOK)
    {
        refused.Add("ipc_port_number \"" + pvBoundedText(taken.get("ipc_port_number")) +
                    "\" refused: it is not a whole number from 1 to 65534");
        taken.erase("ipc_port_number");
    }
    return taken;
}

// ---------------------------------------------------------------------------------------------

int pvShellController::hOK(pvHashMap& reply)
{
    reply["retval"] = "0";
    reply["pvSTDOUT"] = "";
    return pvOK;
}

int pvShellController::hOK(pvHashMap& reply, const wxString& text)
{
    reply["retval"] = "0";
    reply["pvSTDOUT"] = pvMaskAccessIdWordsIn(text, m_words);
    wxLogTrace(f_trace, "%s", "hOK: " + pvMaskedBoundedText(reply["pvSTDOUT"]));
    return pvOK;
}

int pvShellController::hERROR(pvHashMap& reply, const wxString& text)
{
    reply["retval"] = "1";
    reply["pvSTDOUT"] = pvMaskAccessIdWordsIn(text, m_words);
    wxLogTrace(f_trace, "%s", "hERROR: " + pvMaskedBoundedText(reply["pvSTDOUT"]));
    return pvOK;
}

int pvShellController::ExecuteCommand(const wxString& command_line, pvHashMap& reply)
{
    const wxArrayString words = pvSplitShellWords(command_line);
    m_words = words;
    wxLogTrace(f_trace, "%s",
               "pvShellController::ExecuteCommand start, with input: " +
                   pvMaskedBoundedText(command_line));
    if (words.empty())
    {
        hOK(reply);
        return pvOK;
    }
    const wxString& word = words[0];
    wxArrayString args;
    for (size_t i = 1; i < words.size(); ++i)
        args.Add(words[i]);
    for (const pvShellCommand& command : pvShellCommandTable())
    {
        if (word == command.word || (command.short_word && word == command.short_word))
        {
            command.run(*this, command_line, args, reply);
            return pvOK;
        }
    }
    hERROR(reply, "Unknown command: " + pvMaskAccessIdWord(word));
    return pvOK;
}

// The handlers of the table's commands that are no method of their own.
namespace
{

void RunPing(pvShellController& shell, const wxString&, const wxArrayString&, pvHashMap& reply)
{
    shell.hOK(reply, "pong " + wxDateTime::Now().Format("%Y-%m-%dT%H:%M:%S"));
}

// Adds or removes (`change`) each trace mask named, tracing each as `what`.
void ChangeTraceMasks(const wxArrayString& masks, const wxString& what,
                      void (*change)(const wxString&))
{
    for (const wxString& mask : masks)
    {
        wxLogTrace(f_trace, "%s",
                   "pvShellController::ExecuteCommand " + what +
                       " trace mask: " + pvMaskedBoundedText(pvMaskAccessIdWord(mask)));
        change(mask);
    }
}

void RunAddTraceMask(pvShellController& shell, const wxString&, const wxArrayString& args,
                     pvHashMap& reply)
{
    ChangeTraceMasks(args, "add", &wxLog::AddTraceMask);
    wxString ignored;
    pvSetLogLevel("TRACE", ignored);
    shell.hOK(reply);
}

void RunRemoveTraceMask(pvShellController& shell, const wxString&, const wxArrayString& args,
                        pvHashMap& reply)
{
    ChangeTraceMasks(args, "remove", &wxLog::RemoveTraceMask);
    shell.hOK(reply);
}

void RunClearTraceMasks(pvShellController& shell, const wxString&, const wxArrayString&,
                        pvHashMap& reply)
{
    wxLogTrace(f_trace, "pvShellController::ExecuteCommand clear all trace masks");
    wxLog::ClearTraceMasks();
    shell.hOK(reply);
}

void RunStopService(pvShellController& shell, const wxString&, const wxArrayString&,
                    pvHashMap& reply)
{
    wxLogTrace(f_trace, "pvShellController::ExecuteCommand Stop the service");
    // The shell cannot stop the service that runs it: the service manager does, and the
    // operator is told the command that asks it here.
    shell.hERROR(reply, "Service must be stopped by its service manager: systemctl stop " +
                            gAppSettings.GetServiceName());
}

// Runs `method` with the first argument, or refuses with `missing` when there is none.
void RunWithFirstArgument(pvShellController& shell, const wxArrayString& args, pvHashMap& reply,
                          const char* missing,
                          int (pvShellController::*method)(pvHashMap&, const wxString&))
{
    if (args.empty())
        shell.hERROR(reply, missing);
    else
        (shell.*method)(reply, args[0]);
}

void RunDfidInfo(pvShellController& shell, const wxString&, const wxArrayString& args,
                 pvHashMap& reply)
{
    RunWithFirstArgument(shell, args, reply, "dfid_info missing dfid",
                         &pvShellController::ExecuteGetDfidInfo);
}

void RunListTraceMasks(pvShellController& shell, const wxString&, const wxArrayString&,
                       pvHashMap& reply)
{
    shell.hOK(reply, pvGetTraceMasks());
}

void RunSetLogLevel(pvShellController& shell, const wxString&, const wxArrayString& args,
                    pvHashMap& reply)
{
    if (args.empty())
    {
        shell.hERROR(reply, "set_log_level missing level");
        return;
    }
    // A word that holds a setting is no level: its echo in the refusal is masked.
    wxString message;
    if (pvSetLogLevel(pvMaskAccessIdWord(args[0]), message) == 0)
        shell.hOK(reply, message);
    else
        shell.hERROR(reply, message);
}

void RunUploadCrashReport(pvShellController& shell, const wxString&, const wxArrayString& args,
                          pvHashMap& reply)
{
    RunWithFirstArgument(shell, args, reply, "upload_crash_report missing file name",
                         &pvShellController::ExecuteUploadCrashReport);
}

void RunUploadClientCrashFile(pvShellController& shell, const wxString& line, const wxArrayString&,
                              pvHashMap& reply)
{
    // The text is taken as received, quotes and escapes included.
    const size_t at = line.find("upload_client_crash_file");
    shell.ExecuteUploadClientCrashFileFromString(
        reply, pvTrimWhitespace(line.Mid(at + wxStrlen("upload_client_crash_file"))));
}

// A command that takes no argument and is one method of the interpreter.
template <int (pvShellController::*Method)(pvHashMap&)>
void RunMethod(pvShellController& shell, const wxString&, const wxArrayString&, pvHashMap& reply)
{
    (shell.*Method)(reply);
}

} // namespace

const std::vector<pvShellCommand>& pvShellCommandTable()
{
    using S = pvShellController;
    static const std::vector<pvShellCommand> table = {
        {"ping", nullptr, "", RunPing},
        {"add_trace_mask", nullptr, "MASK...", RunAddTraceMask},
        {"remove_trace_mask", nullptr, "MASK...", RunRemoveTraceMask},
        {"clear_trace_masks", nullptr, "", RunClearTraceMasks},
        {"stop_service", nullptr, "", RunStopService},
        {"redownload", "rd", "DFID...",
         [](S& shell, const wxString&, const wxArrayString& args, pvHashMap& reply)
         { shell.ExecuteMarkUndownloaded(reply, args); }},
        {"dfid_info", "di", "DFID", RunDfidInfo},
        {"list_all_items", nullptr, "", RunMethod<&S::ExecuteListAllItems>},
        {"list_download_items", "ldi", "", RunMethod<&S::ExecuteListDownloadItems>},
        {"sync", "webcall", "",
         [](S& shell, const wxString&, const wxArrayString&, pvHashMap& reply)
         { shell.ExecuteWebCall("sync", reply); }},
        {"db_rebuild", nullptr, "",
         [](S& shell, const wxString&, const wxArrayString&, pvHashMap& reply)
         { shell.ExecuteWebCall("rebuild_database", reply); }},
        {"redownload_all", nullptr, "",
         [](S& shell, const wxString&, const wxArrayString&, pvHashMap& reply)
         { shell.ExecuteWebCall("redownload_all", reply); }},
        {"list_trace_masks", nullptr, "", RunListTraceMasks},
        {"set_log_level", nullptr, "LEVEL", RunSetLogLevel},
        {"get_all_deliveries", nullptr, "", RunMethod<&S::ExecuteGetAllDeliveries>},
        {"upload_log_file", nullptr, "", RunMethod<&S::ExecuteUploadLogFile>},
        {"upload_db_file", nullptr, "", RunMethod<&S::ExecuteUploadDbFile>},
        {"upload_config_file", nullptr, "", RunMethod<&S::ExecuteUploadConfigFile>},
        {"self_test", nullptr, "", RunMethod<&S::ExecuteSelfTest>},
        {"get_app_settings", nullptr, "", RunMethod<&S::ExecuteGetAppSettings>},
        {"set_app_settings", nullptr, "KEY=VALUE...",
         [](S& shell, const wxString&, const wxArrayString& args, pvHashMap& reply)
         { shell.ExecuteSetAppSettings(reply, args); }},
        {"get_diagnostic_info", nullptr, "", RunMethod<&S::ExecuteGetDiagnosticInfo>},
        {"spot_folder_listing", nullptr, "", RunMethod<&S::ExecuteSpotFolderListing>},
        {"crash_reports_listing", nullptr, "", RunMethod<&S::ExecuteCrashReportsListing>},
        {"upload_crash_report", nullptr, "FILE", RunUploadCrashReport},
        {"upload_client_crash_file", nullptr, "\"TEXT\"", RunUploadClientCrashFile},
    };
    return table;
}

// ---------------------------------------------------------------------------------------------
// Delivery table

int pvShellController::ExecuteMarkUndownloaded(pvHashMap& reply, const wxArrayString& dfids)
{
    wxArrayString shown;
    for (const wxString& dfid : dfids)
        shown.Add(pvMaskAccessIdWord(dfid));
    wxLogTrace(f_trace, "%s",
               "Executing ExecuteMarkUndownloaded with id(s): " +
                   pvMaskedBoundedText(wxJoin(shown, ' ', '\0')));
    if (dfids.empty())
        return hERROR(reply, "mark_undownloaded missing dfid(s)");
    pvDeliveryDatabase db;
    // One commit for the whole request: a commit (and its sync to the disk) for each of
    // thousands of rows would hold the service's main thread for minutes. Where the write lock
    // cannot be had now, each row is tried on its own and tells its own failure.
    const bool together = dfids.size() > 1 && db.BeginTransaction() == pvOK;
    wxString errors;
    wxString marked;
    for (const wxString& dfid : dfids)
    {
        bool known = false;
        if (db.MarkItemUndownloaded(dfid, known) != pvOK)
        {
            // The database's text may quote the word as well.
            const wxString shown = pvMaskAccessIdWord(dfid);
            wxString why = db.GetLastErrorMessage();
            if (shown != dfid)
                why.Replace(dfid, shown);
            errors += shown + ": " + why + "\n";
        }
        else if (!known)
            errors += pvBoundedText(pvMaskAccessIdWord(dfid)) + ": " + f_unknown_dfid + "\n";
        else
            marked += " " + pvBoundedText(pvMaskAccessIdWord(dfid));
        // Asked for by the operator: tried at once, whatever failed before.
        int32_t number = 0;
        if (pvStringToInt32(dfid, number))
            pvWebCall::ForgetAttempts(number);
    }
    if (together && db.CommitTransaction() != pvOK)
        return hERROR(reply, "Error while marking item(s) for redownload:\n" +
                                 db.GetLastErrorMessage() + "\n");
    if (errors.empty())
        return hOK(reply);
    // The operator asked for all of them: those that were marked are named too, so that a
    // refusal of some is not read as a refusal of the whole request.
    if (!marked.empty())
        errors += "Marked for redownload:" + marked + "\n";
    return hERROR(reply, "Error while marking item(s) for redownload:\n" + errors);
}

int pvShellController::ExecuteGetDfidInfo(pvHashMap& reply, const wxString& dfid)
{
    wxLogTrace(f_trace, "%s", "Executing GetDfid " + pvMaskedBoundedText(pvMaskAccessIdWord(dfid)));
    pvDeliveryDatabase db;
    pvDeliveryFile df;
    bool found = false;
    const wxString failed =
        "Failed to retrieve dfid " + pvMaskAccessIdWord(dfid) + " from database";
    if (db.GetItem(dfid, df, found) != pvOK)
        return hERROR(reply, failed + ": " + db.GetLastErrorMessage());
    if (!found)
        return hERROR(reply, failed + ": " + f_unknown_dfid + ".");
    return hOK(reply, df.Format());
}

int pvShellController::ExecuteListAllItems(pvHashMap& reply)
{
    wxLogTrace(f_trace, "Executing ExecuteListAllItems");
    pvDeliveryDatabase db;
    pvArrayDeliveryFile rows;
    if (db.GetAllDeliveries(rows) != pvOK)
        return hERROR(reply, db.GetLastErrorMessage());
    return hOK(reply, rows.Format());
}

int pvShellController::ExecuteListDownloadItems(pvHashMap& reply)
{
    wxLogTrace(f_trace, "Executing ListDownloadItems");
    pvDeliveryDatabase db;
    pvArrayDeliveryFile rows;
    if (db.GetDownloadItems(rows) != pvOK)
        return hERROR(reply, db.GetLastErrorMessage());
    return hOK(reply, rows.Format());
}

int pvShellController::ExecuteGetAllDeliveries(pvHashMap& reply)
{
    pvDeliveryDatabase db;
    pvArrayHashMap rows;
    if (db.GetAllDeliveries(rows) != pvOK)
        return hERROR(reply, db.GetLastErrorMessage());
    return hOK(reply, rows.format());
}

// ---------------------------------------------------------------------------------------------
// Web calls, settings, diagnostics

int pvShellController::ExecuteWebCall(const wxString& options, pvHashMap& reply)
{
    wxLogTrace(f_trace, "%s",
               "pvShellController::ExecuteWebCall with command " + pvBoundedText(options));
    pvShellHost* host = pvGetShellHost();
    wxString err = "the service cannot start web calls now.";
    if (host && host->DoWebCall(options, err) == pvOK)
        return hOK(reply, "Call to Palvane servers initiated.");
    return hERROR(reply, "Error in call to Palvane servers:" + err);
}

int pvShellController::ExecuteGetAppSettings(pvHashMap& reply)
{
    pvHashMap settings;
    gAppSettings.ToHashMap(settings);
    reply = settings;
    return hOK(reply);
}

int pvShellController::ExecuteSetAppSettings(pvHashMap& reply, const wxArrayString& words)
{
    // Whatever is not taken refuses the whole change, each word named with why: a change half
    // made (the folder taken, a misspelt access code not) would leave settings nobody chose.
    wxArrayString refused;
    const pvHashMap taken = pvParseSettingsWords(words, refused);
    wxString why;
    if (taken.is_valid_key("local_spot_folder") &&
        pvDeliveryFile::CheckTopFolder(taken.get("local_spot_folder"), why) != pvOK)
        refused.Add("local_spot_folder refused: " + why);
    if (!refused.empty())
        return hERROR(reply, "Settings not changed: " + wxJoin(refused, '\n', '\0'));

    // The reader takes only these two; any other would be saved as https and used as it.
    if (taken.is_valid_key("web_protocol"))
    {
        const wxString protocol = taken.get("web_protocol").Lower();
        if (protocol != "http" && protocol != "https")
            return hERROR(reply, "Settings not changed: web_protocol \"" +
                                     pvBoundedText(taken.get("web_protocol")) +
                                     "\" is neither http nor https");
    }

    std::lock_guard<std::mutex> lock(f_settings_lock);
    // The service never waits for the file's lock here: that would hold up every other
    // request and the clients' feed. A save under way elsewhere answers at once, nothing
    // changed, and the same request made again tries again.
    pvSettingsSave save;
    save.wait = false;
    wxArrayString changed;
    wxString err;
    const wxString file = pvEscapeControlCharacters(gAppSettings.GetConfigFileName());
    if (gAppSettings.ApplyAndSave(taken, changed, save, err) != pvOK)
    {
        if (!save.busy && !changed.empty())
            wxLogError("%s", "Settings not changed by set_app_settings: they could not be saved "
                             "in " +
                                 file + ". " + pvMaskedBoundedText(err));
        return hERROR(reply, "Settings not changed: " + err);
    }
    if (changed.empty())
        return hOK(reply, "No changes to settings.");
    wxString said;
    for (const wxString& key : changed)
    {
        if (key == "local_spot_folder")
            said += " local_spot_folder \"" +
                    pvMaskedBoundedText(gAppSettings.GetLocalSpotFolder()) + "\",";
        else if (key == "access_id")
            said += " access_id,";
        else if (key == "ipc_port_number")
            said += " ipc_port_number " + gAppSettings.GetIpcPortNumberString() +
                    " (from the service's next start),";
        else if (key == "web_protocol")
            said += wxString(" web_protocol ") +
                    (gAppSettings.GetWebProtocol() == protocol_http ? "http" : "https") + ",";
    }
    said.RemoveLast();
    wxLogMessage("%s", "Settings changed by set_app_settings and saved in " + file + ":" + said);
    if (save.madeAnew)
        wxLogWarning("%s", "The configuration file " + file +
                               " was missing; it was made again from the settings the service "
                               "holds, the share account included.");
    if (!save.elsewhere.empty())
    {
        wxString kept;
        wxString replaced;
        for (const wxString& key : save.elsewhere)
            (changed.Index(key) == wxNOT_FOUND ? kept : replaced) += ", " + key;
        wxString text = "The configuration file " + file + " was changed since the service read it";
        if (!kept.empty())
            text += " (" + kept.Mid(2) +
                    "): the file keeps those entries as they were written there, and the service "
                    "uses them from its next start (systemctl restart " +
                    gAppSettings.GetServiceName() + ")";
        if (!replaced.empty())
            text += wxString(kept.empty() ? " (" : "; ") + replaced.Mid(2) +
                    (kept.empty() ? "): " : ": ") + "replaced by this change";
        wxLogWarning("%s", text + ".");
    }
    return hOK(reply, "Settings updated and saved.");
}

int pvShellController::ExecuteGetDiagnosticInfo(pvHashMap& reply)
{
    // The service's own paths come from the environment: each stays on its line.
    wxString text = "Palvane Log: " + pvEscapeControlCharacters(gAppSettings.GetLogFileName());
    text += "\nAccess Code: " + pvMaskAccessCode(gAppSettings.GetAccessId());
    text +=
        "\nConfiguration filename: " + pvEscapeControlCharacters(gAppSettings.GetConfigFileName());
    text += "\nDatabase filename: " + pvEscapeControlCharacters(gAppSettings.GetDatabaseFileName());
    text += "\nTemp folder: " + pvEscapeControlCharacters(pvGetWindowsTempFolder());
    text += "\nLocal Spot Folder: " + gAppSettings.GetLocalSpotFolder();
    return hOK(reply, text);
}

int pvShellController::ExecuteSelfTest(pvHashMap& reply)
{
    pvServiceSelfTestController self_test;
    wxString report;
    self_test.RunSelfTest(report);
    return hOK(reply, report);
}
