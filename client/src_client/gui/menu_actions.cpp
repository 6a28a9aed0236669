// The actions behind the main window's menu items: sync, verify, exit, about, the panes, the
// log level, the self test, the diagnostic information and the crash upload, and the close of
// the window. Each action that needs the service queues its shell command on the connection's
// worker and goes on: the window never waits on the channel, and the outcome is shown when it
// comes. A command the service answers at once waits for its reply at most the channel's reply
// time-out; the self test, the diagnostic text and the upload as long as they may take.
#include <memory>

#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/statusbr.h>
#include <wx/weakref.h>

#include "client_utilities/client_thread.h"
#include "client_utilities/crash_bundle.h"
#include "client_utilities/process_remote_command.h"
#include "controller/palvane_app.h"
#include "gui/downloader_client.h"
#include "gui/log_pane.h"
#include "gui/message_box.h"
#include "ipc/ipc_client.h"
#include "utilities/Utils.h"

// How long a request waits before the status bar says so.
#define PV_REQUESTS_WAITING_SHOWN_AFTER_MS 300

// The window whose status bar says that the client waits for the service.
static wxWeakRef<DownloaderClient> f_waitingWindow;

void DownloaderClient::BindMenuActions()
{
    // The upload item is bound by id too: it is removed and made again as crash files come
    // and go.
    const struct
    {
        int id;
        void (DownloaderClient::*handler)(wxCommandEvent&);
    } actions[] = {
        {ID_MENUITEM_SYNC_NOW, &DownloaderClient::OnMenuitemSyncNowClick},
        {ID_MENUITEM_SHOW_LOG, &DownloaderClient::OnMenuitemShowLogClick},
        {ID_MENUITEM_VERIFY_CONFIG, &DownloaderClient::OnMenuitemVerifyConfigClick},
        {ID_MENUITEM_EXIT_PALVANE, &DownloaderClient::OnMenuitemExitPalvaneClick},
        {ID_MENUITEM_ABOUT_PALVANE, &DownloaderClient::OnMenuitemAboutPalvaneClick},
        {ID_MENUITEM_LOG_LEVEL_ERROR, &DownloaderClient::OnMenuitemLogLevelErrorClick},
        {ID_MENUITEM_LOG_LEVEL_WARNING, &DownloaderClient::OnMenuitemLogLevelWarningClick},
        {ID_MENUITEM_LOG_LEVEL_VERBOSE, &DownloaderClient::OnMenuitemLogLevelVerboseClick},
        {ID_MENUITEM_LOG_LEVEL_DEBUG, &DownloaderClient::OnMenuitemLogLevelDebugClick},
        {ID_MENUITEM_LOG_LEVEL_TRACE, &DownloaderClient::OnMenuitemLogLevelTraceClick},
        {ID_MENUITEM_SET_LOG_LEVEL, &DownloaderClient::OnMenuitemSetLogLevel},
        {ID_MENUITEM_RUN_SELF_TEST, &DownloaderClient::OnMenuitemRunSelfTestClick},
        {ID_MENUITEM_GET_DIAGNOSTIC_INFO, &DownloaderClient::OnMenuitemGetDiagnosticInfoClick},
        {ID_MENUITEM_UPLOAD_CRASH_FILES, &DownloaderClient::OnMenuitemUploadCrashFilesClick},
    };
    for (const auto& action : actions)
        Bind(wxEVT_MENU, action.handler, this, action.id);
    Bind(wxEVT_CLOSE_WINDOW, &DownloaderClient::OnClose, this);

    m_timer_requests_waiting.Bind(wxEVT_TIMER, [this](wxTimerEvent&)
                                  { ShowRequestsWaiting(pvRemoteCommandsWaiting(), true); });
    // The first window that lives tells the wait; another takes over once it has gone.
    if (!f_waitingWindow)
    {
        f_waitingWindow = this;
        pvSetRemoteCommandsWaitingListener(
            [](size_t waiting)
            {
                if (f_waitingWindow)
                    f_waitingWindow->ShowRequestsWaiting(waiting, false);
            });
    }
}

void DownloaderClient::ShowRequestsWaiting(size_t waiting, bool due)
{
    // The second field: the first keeps the texts of the actions themselves.
    if (!m_status_bar || m_status_bar->GetFieldsCount() < 2)
        return;
    if (waiting == 0 || gExiting)
    {
        m_timer_requests_waiting.Stop();
        m_status_bar->SetStatusText(wxEmptyString, 1);
        return;
    }
    // An answer that comes at once is not worth a flicker.
    if (!due && m_status_bar->GetStatusText(1).empty())
    {
        if (!m_timer_requests_waiting.IsRunning())
            m_timer_requests_waiting.StartOnce(PV_REQUESTS_WAITING_SHOWN_AFTER_MS);
        return;
    }
    m_status_bar->SetStatusText(
        waiting == 1 ? wxString(PV_WAITING_FOR_SERVICE_TEXT)
                     : wxString::Format(PV_WAITING_FOR_SERVICE_TEXT " (%zu requests)", waiting),
        1);
}

void DownloaderClient::UpdateSupportMenu()
{
    if (!m_menuSupport)
        return;
    const int n = CountCrashFiles();
    wxMenuItem* item = m_menuSupport->FindChildItem(ID_MENUITEM_UPLOAD_CRASH_FILES);
    if (n != 0)
    {
        if (!item)
            item = m_menuSupport->Append(ID_MENUITEM_UPLOAD_CRASH_FILES, _("Upload Crash File(s)"),
                                         wxEmptyString, wxITEM_NORMAL);
        item->Enable(true);
        item->SetItemLabel(n == 1 ? _("Upload Crash File") : _("Upload Crash Files"));
    }
    else if (item)
    {
        m_menuSupport->Delete(item);
    }
}

void DownloaderClient::OnMenuitemSyncNowClick(wxCommandEvent&)
{
    DoRemoteCommand(
        "webcall", this,
        [this](int result, const wxString& text)
        {
            SetStatusText(text, 5);
            // Asked for and not carried out: said where it cannot be missed.
            if (result == PV_REMOTE_NO_ANSWER)
                pvMessageBox("The sync was not started: " + text, "Sync Now", wxOK | wxICON_ERROR,
                             this);
        },
        0);
}

void DownloaderClient::OnMenuitemShowLogClick(wxCommandEvent&)
{
    if (AreResourcesOk())
        SetSplitterConfiguration(m_show_spot_details, !m_show_log);
}

void DownloaderClient::OnMenuitemVerifyConfigClick(wxCommandEvent&)
{
    // The service manager is asked off the window's thread: it may take up to its time limit
    // to answer.
    struct Check
    {
        bool valid = false;
        wxString msg;
    };
    const auto check = std::make_shared<Check>();
    wxWeakRef<DownloaderClient> window(this);
    pvRunOffGuiThread(
        "verify setup", [check] { check->valid = IsSetupValid(check->msg); },
        [check, window]
        {
            if (window)
                window->VerifySetupChecked(check->valid, check->msg);
        });
}

void DownloaderClient::VerifySetupChecked(bool valid, const wxString& msg)
{
    if (!valid)
    {
        pvMessageBox(msg, "Verify Fail", wxOK);
        return;
    }
    DoRemoteCommand("self_test", this,
                    [](int result, const wxString& text)
                    {
                        if (result != 0 || text.Find("FAIL") != wxNOT_FOUND)
                            pvMessageBox(text, "Message", wxOK);
                        else
                            pvMessageBox("Self-test OK", "Verify Success", wxOK);
                    });
}

void DownloaderClient::OnMenuitemExitPalvaneClick(wxCommandEvent&)
{
    wxLogTrace(PV_TRACE_APPLICATION_EXIT, "DownloaderClient::OnMenuitemExitPalvaneClick");
    gExiting = true;
    Close(true);
}

void DownloaderClient::OnMenuitemAboutPalvaneClick(wxCommandEvent&)
{
    AboutDialog* dialog = new AboutDialog(this);
    dialog->ShowModal();
    dialog->Destroy();
}

void DownloaderClient::SetLogLevelFromItem(int id, unsigned long level)
{
    // The item shows the level whoever raised the event.
    if (m_menuSupport)
    {
        wxMenuItem* item = m_menuSupport->FindItem(id);
        if (item && item->IsRadio() && !item->IsChecked())
            item->Check(true);
    }
    if (m_log_text_control)
        m_log_text_control->SetLevel(level);
}

void DownloaderClient::OnMenuitemLogLevelErrorClick(wxCommandEvent&)
{
    SetLogLevelFromItem(ID_MENUITEM_LOG_LEVEL_ERROR, PV_LOG_LEVEL_ERROR);
}

void DownloaderClient::OnMenuitemLogLevelWarningClick(wxCommandEvent&)
{
    SetLogLevelFromItem(ID_MENUITEM_LOG_LEVEL_WARNING, PV_LOG_LEVEL_WARNING);
}

void DownloaderClient::OnMenuitemLogLevelVerboseClick(wxCommandEvent&)
{
    SetLogLevelFromItem(ID_MENUITEM_LOG_LEVEL_VERBOSE, PV_LOG_LEVEL_VERBOSE);
}

void DownloaderClient::OnMenuitemLogLevelDebugClick(wxCommandEvent&)
{
    SetLogLevelFromItem(ID_MENUITEM_LOG_LEVEL_DEBUG, PV_LOG_LEVEL_DEBUG);
}

void DownloaderClient::OnMenuitemLogLevelTraceClick(wxCommandEvent&)
{
    SetLogLevelFromItem(ID_MENUITEM_LOG_LEVEL_TRACE, PV_LOG_LEVEL_TRACE);
}

void DownloaderClient::OnMenuitemSetLogLevel(wxCommandEvent& event)
{
    const int id = event.GetInt();
    // Only the level items: another item of the menu would run its own action.
    wxMenuItem* item = m_menuSupport ? m_menuSupport->FindItem(id) : nullptr;
    if (!item || !item->IsRadio())
    {
        wxLogError("DownloaderClient::OnMenuitemSetLogLevel failed to find item");
        return;
    }
    item->Check(true);
    wxQueueEvent(this, new wxCommandEvent(wxEVT_MENU, id));
}

void DownloaderClient::RunCommandIntoLog(const wxString& command, const wxString& caption,
                                         const wxString& busy, const wxString& done)
{
    SetStatusText(busy, -1);
    DoRemoteCommand(command, this,
                    [this, caption, busy, done](int result, const wxString& reply)
                    {
                        // Whatever the level: the operator asked for it.
                        if (m_log_text_control)
                            m_log_text_control->DoLogText(reply);
                        ShowLog();
                        if (result != PV_REMOTE_NO_ANSWER)
                        {
                            SetStatusText(done, 5);
                            return;
                        }
                        // Asked for and not carried out: said where it cannot be missed.
                        SetStatusText(busy + " failed: " + reply, -1);
                        pvMessageBox(busy + " failed: " + reply, caption, wxOK | wxICON_ERROR,
                                     this);
                    });
}

void DownloaderClient::OnMenuitemRunSelfTestClick(wxCommandEvent&)
{
    RunCommandIntoLog("self_test", _("Run Self-Test"), "Running self-test...",
                      "Running self-test... Done");
}

void DownloaderClient::OnMenuitemGetDiagnosticInfoClick(wxCommandEvent&)
{
    RunCommandIntoLog("get_diagnostic_info", _("Get Diagnostic Info"), "Getting diagnostic info...",
                      "Getting diagnostic info...Done");
}

void DownloaderClient::OnMenuitemUploadCrashFilesClick(wxCommandEvent&)
{
    wxString folder;
    if (!pvGetClientCrashFolder(folder))
    {
        pvMessageBox("Could not get temp folder for crash reports.", "Message", wxOK);
        return;
    }
    std::vector<wxString> paths;
    wxString failed;
    if (pvListClientCrashFiles(paths, failed) != pvOK)
    {
        pvMessageBox("Could not open crash report folder: " + failed, "Message", wxOK);
        return;
    }
    if (paths.empty())
    {
        pvMessageBox("No crash report files found.", "Message", wxOK);
        return;
    }
    // The bundle fits in one request; what does not fit is named in it and in the log.
    wxString leftOut;
    const wxString command = pvClientCrashUploadCommand(pvBuildClientCrashBundle(paths, leftOut));
    if (!leftOut.empty())
        wxLogWarning("%s", leftOut);
    DoRemoteCommand(command, this,
                    [this](int result, const wxString& reply)
                    {
                        wxLogMessage(
                            pvEscapePercentSign(pvClientCrashUploadResult(result != 0, reply)));
                        ShowLog();
                    });
}

void DownloaderClient::OnClose(wxCloseEvent& event)
{
    gExiting = true;
    // The window goes at once, whatever still waits; it stays only for the question whether
    // to save the log.
    if (!wxLog::IsAllowedTraceMask(PV_TRACE_APPLICATION_EXIT))
        Hide();
    pvDropQueuedRemoteCommands();
    if (gIpcClient)
    {
        gIpcClient->ServiceDisconnect();
        // No answer can reach a closing client: a worker waiting for one ends now, not when a
        // stopped service would answer.
        gIpcClient->CloseLinks();
    }
    gThreadManager.Shutdown(5000);
    wxLogTrace(PV_TRACE_APPLICATION_EXIT, "DownloaderClient::OnClose turning off logging");
    // Cleared for good: no target is made on demand (message boxes) while the window goes.
    // wxWidgets clears the trace masks with that; the save prompt still reads them.
    const wxArrayString masks = wxLog::GetTraceMasks();
    wxLog::DontCreateOnDemand();
    for (const wxString& mask : masks)
        wxLog::AddTraceMask(mask);
    wxLog::SetActiveTarget(nullptr);
    if (m_log_text_control)
        m_log_text_control->PromptToSaveLogOnExit();
    event.Skip();
}
