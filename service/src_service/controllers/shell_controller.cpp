#include "controllers/shell_controller.h"

#include <atomic>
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

pvHashMap pvParseSettingsWords(const wxArrayString& words)
{
    pvHashMap taken;
    for (const wxString& word : words)
    {
        const size_t eq = word.find('=');
        if (eq == wxString::npos)
            continue;
        const wxString key = word.Left(eq);
        if (key == "local_spot_folder" || key == "access_id" || key == "web_protocol" ||
            key == "ipc_port_number")
            taken[key] = word.Mid(eq + 1);
    }
    // The last word of a key holds, and only then is it checked: a bad port given last leaves
    // the port as it was, whatever came before it.
    int port = 0;
    if (taken.is_valid_key("ipc_port_number") &&
        pvGetPortNumberFromString(port, taken.get("ipc_port_number")) != pvOK)
        taken.erase("ipc_port_number");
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
        hOK(reply);
    else
    {
        const wxString& word = words[0];
        wxArrayString args;
        for (size_t i = 1; i < words.size(); ++i)
            args.Add(words[i]);
        const wxString first_arg = args.empty() ? wxString() : args[0];

        if (word == "ping")
            hOK(reply, "pong " + wxDateTime::Now().Format("%Y-%m-%dT%H:%M:%S"));
        else if (word == "add_trace_mask")
        {
            for (const wxString& mask : args)
            {
                wxLogTrace(f_trace, "%s",
                           "pvShellController::ExecuteCommand add trace mask: " +
                               pvMaskedBoundedText(pvMaskAccessIdWord(mask)));
                wxLog::AddTraceMask(mask);
            }
            wxString ignored;
            pvSetLogLevel("TRACE", ignored);
            hOK(reply);
        }
        else if (word == "remove_trace_mask")
        {
            for (const wxString& mask : args)
            {
                wxLogTrace(f_trace, "%s",
                           "pvShellController::ExecuteCommand remove trace mask: " +
                               pvMaskedBoundedText(pvMaskAccessIdWord(mask)));
                wxLog::RemoveTraceMask(mask);
            }
            hOK(reply);
        }
        else if (word == "clear_trace_masks")
        {
            wxLogTrace(f_trace, "pvShellController::ExecuteCommand clear all trace masks");
            wxLog::ClearTraceMasks();
            hOK(reply);
        }
        else if (word == "stop_service")
        {
            wxLogTrace(f_trace, "pvShellController::ExecuteCommand Stop the service");
            hERROR(reply, "Service must be stopped by \"Services\" app (under the Windows start "
                          "menu)");
        }
        else if (word == "redownload" || word == "rd")
            ExecuteMarkUndownloaded(reply, args);
        else if (word == "dfid_info" || word == "di")
        {
            if (args.empty())
                hERROR(reply, "dfid_info missing dfid");
            else
                ExecuteGetDfidInfo(reply, first_arg);
        }
        else if (word == "list_all_items")
            ExecuteListAllItems(reply);
        else if (word == "list_download_items" || word == "ldi")
            ExecuteListDownloadItems(reply);
        else if (word == "sync" || word == "webcall")
            ExecuteWebCall("sync", reply);
        else if (word == "db_rebuild")
            ExecuteWebCall("rebuild_database", reply);
        else if (word == "redownload_all")
            ExecuteWebCall("redownload_all", reply);
        else if (word == "list_trace_masks")
            hOK(reply, pvGetTraceMasks());
        else if (word == "set_log_level")
        {
            if (args.empty())
                hERROR(reply, "set_log_level missing level");
            else
            {
                // A word that holds a setting is no level: its echo in the refusal is masked.
                wxString message;
                if (pvSetLogLevel(pvMaskAccessIdWord(first_arg), message) == 0)
                    hOK(reply, message);
                else
                    hERROR(reply, message);
            }
        }
        else if (word == "get_all_deliveries")
            ExecuteGetAllDeliveries(reply);
        else if (word == "upload_log_file")
            ExecuteUploadLogFile(reply);
        else if (word == "upload_db_file")
            ExecuteUploadDbFile(reply);
        else if (word == "upload_config_file")
            ExecuteUploadConfigFile(reply);
        else if (word == "self_test")
            ExecuteSelfTest(reply);
        else if (word == "get_app_settings")
            ExecuteGetAppSettings(reply);
        else if (word == "set_app_settings")
            ExecuteSetAppSettings(reply, args);
        else if (word == "get_diagnostic_info")
            ExecuteGetDiagnosticInfo(reply);
        else if (word == "spot_folder_listing")
            ExecuteSpotFolderListing(reply);
        else if (word == "crash_reports_listing")
            ExecuteCrashReportsListing(reply);
        else if (word == "upload_crash_report")
        {
            if (args.empty())
                hERROR(reply, "upload_crash_report missing file name");
            else
                ExecuteUploadCrashReport(reply, first_arg);
        }
        else if (word == "upload_client_crash_file")
        {
            // The text is taken as received, quotes and escapes included.
            const size_t at = command_line.find("upload_client_crash_file");
            ExecuteUploadClientCrashFileFromString(
                reply,
                pvTrimWhitespace(command_line.Mid(at + wxStrlen("upload_client_crash_file"))));
        }
        else
            hERROR(reply, "Unknown command: " + pvMaskAccessIdWord(word));
    }
    return pvOK;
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
    wxString errors;
    for (const wxString& dfid : dfids)
    {
        if (db.MarkItemUndownloaded(dfid) != pvOK)
        {
            // The database's text may quote the word as well.
            const wxString shown = pvMaskAccessIdWord(dfid);
            wxString why = db.GetLastErrorMessage();
            if (shown != dfid)
                why.Replace(dfid, shown);
            errors += shown + ": " + why + "\n";
        }
        // Asked for by the operator: tried at once, whatever failed before.
        int32_t number = 0;
        if (pvStringToInt32(dfid, number))
            pvWebCall::ForgetAttempts(number);
    }
    if (errors.empty())
        return hOK(reply);
    return hERROR(reply, "Error while marking item(s) for redownload:\n" + errors);
}

int pvShellController::ExecuteGetDfidInfo(pvHashMap& reply, const wxString& dfid)
{
    wxLogTrace(f_trace, "%s", "Executing GetDfid " + pvMaskedBoundedText(pvMaskAccessIdWord(dfid)));
    pvDeliveryDatabase db;
    pvDeliveryFile df;
    bool found = false;
    if (db.GetItem(dfid, df, found) != pvOK || !found)
        return hERROR(reply,
                      "Failed to retrieve dfid " + pvMaskAccessIdWord(dfid) + " from database.");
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
    const pvHashMap taken = pvParseSettingsWords(words);
    wxString refused;
    if (taken.is_valid_key("local_spot_folder") &&
        pvDeliveryFile::CheckTopFolder(taken.get("local_spot_folder"), refused) != pvOK)
        return hERROR(reply, "Settings not changed: local_spot_folder refused: " + refused);

    std::lock_guard<std::mutex> lock(f_settings_lock);
    pvAppSettings snapshot;
    snapshot.Copy(gAppSettings);
    wxString err;
    if (gAppSettings.FromHashMap(taken, err) != pvOK)
        return hERROR(reply, "Settings not changed: " + err);
    if (gAppSettings.bEq(snapshot))
        return hOK(reply, "No changes to settings.");
    if (gAppSettings.WriteConfigFile(err) != pvOK)
        return hERROR(reply, "Settings updated but failed to save: " + err);
    return hOK(reply, "Settings updated and saved.");
}

int pvShellController::ExecuteGetDiagnosticInfo(pvHashMap& reply)
{
    wxString text = "Palvane Log: " + gAppSettings.GetLogFileName();
    text += "\nAccess Code: " + pvMaskAccessCode(gAppSettings.GetAccessId());
    text += "\nConfiguration filename: " + gAppSettings.GetConfigFileName();
    text += "\nDatabase filename: " + gAppSettings.GetDatabaseFileName();
    text += "\nTemp folder: " + pvGetWindowsTempFolder();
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
