// The main window's connection to the service: the first attempt shortly after start, a
// retry every 900 ms while the service cannot be reached, the states shown in the status bar,
// and the check whether the service is installed and running. Each attempt waits for the
// service on the IPC client's attempt thread; its outcome is handled here on the GUI thread.
#include <wx/log.h>
#include <wx/weakref.h>

#include "controller/palvane_app.h"
#include "data_structures/Settings.h"
#include "gui/downloader_client.h"
#include "gui/message_box.h"
#include "gui/settings_wizard.h"
#include "ipc/ipc_client.h"
#include "platform/ServiceManager.h"

#define PV_DELAY_INIT_MS 150
#define PV_RECONNECT_MS 900
// A first attempt that fails after longer than this is worth telling the operator.
#define PV_FIRST_CONNECT_PATIENCE_MS 10000

namespace
{
// The service's last reason for refusing this client, once logged; retries that meet the same
// refusal add no line.
wxString f_refusalLogged;
} // namespace

bool DownloaderClient::TriggerDelayInit()
{
    return m_timer_delay_init.StartOnce(PV_DELAY_INIT_MS);
}

void DownloaderClient::OnTimerDelayInit(wxTimerEvent&)
{
    InitializeServiceConnection(true);
}

void DownloaderClient::OnTimerConnectService(wxTimerEvent&)
{
    if (!gExiting)
        InitializeServiceConnection(false);
}

void DownloaderClient::InitializeServiceConnection(bool bMessageBoxIfFailure)
{
    if (gExiting || !gIpcClient)
        return;
    if (m_timer_connect_service.IsRunning())
        m_timer_connect_service.Stop();
    if (gIpcClient->IsConnectAttemptRunning())
    {
        // One attempt at a time: this one is made once the one under way is over, unless that
        // one connects.
        m_timer_connect_service.StartOnce(PV_RECONNECT_MS);
        return;
    }
    // The service ended the last connection and said why: the operator reads that until
    // the next attempt is answered.
    const wxString ended = gIpcClient->TakeDisconnectReason();
    if (!ended.empty())
    {
        f_refusalLogged = ended;
        const wxString text = "The Palvane service ended the connection: " + ended;
        wxLogError("%s", text + ".");
        SetStatusText(text, -1);
    }
    // While the service refuses this account its reason stays in the status bar.
    if (f_refusalLogged.empty())
        SetIPCConnectionStatus(IPC_CONNECTION_STATUS_CONNECTING);
    wxLogTrace(PV_TRACE_SERVICE_CONNECTION,
               "DownloaderClient::InitializeServiceConnection connecting");

    // The attempt waits for the service off the GUI thread, so that one that hangs does not
    // hold the window; its outcome comes back here unless the window has gone meanwhile.
    wxWeakRef<DownloaderClient> self(this);
    const bool started = gIpcClient->StartConnectAttempt(
        [self, bMessageBoxIfFailure](const pvConnectAttempt& attempt)
        {
            if (self && !gExiting)
                self->ServiceConnectionAttempted(attempt, bMessageBoxIfFailure);
        });
    if (!started)
        ServiceConnectionAttempted(pvConnectAttempt(), bMessageBoxIfFailure);
}

void DownloaderClient::ServiceConnectionAttempted(const pvConnectAttempt& attempt,
                                                  bool bMessageBoxIfFailure)
{
    if (attempt.connectRc != pvOK && !attempt.refusal.empty())
    {
        // The service is there and said why it will not serve this account: shown until that
        // changes (the service or the account's groups), tried again meanwhile.
        m_timer_connect_service.StartOnce(PV_RECONNECT_MS);
        const wxString text = "The Palvane service refused the connection: " + attempt.refusal;
        if (attempt.refusal != f_refusalLogged)
        {
            f_refusalLogged = attempt.refusal;
            // The way in is said where the account was the reason, not for a full service.
            if (attempt.refusal.Contains("group palvane"))
                wxLogError("%s", text + ". The account must be root or a member of the group "
                                        "palvane; after it is added to the group, log in again.");
            else
                wxLogError("%s", text + ".");
        }
        SetStatusText(text, -1);
        return;
    }
    f_refusalLogged.clear();
    if (attempt.connectRc != pvOK)
    {
        m_timer_connect_service.StartOnce(PV_RECONNECT_MS);
        if (bMessageBoxIfFailure && attempt.connectMs > PV_FIRST_CONNECT_PATIENCE_MS)
        {
            wxLogTrace(PV_TRACE_SERVICE_CONNECTION,
                       "DownloaderClient::InitializeServiceConnection failure");
            wxLogError("Failed to make IPC connection: timeout");
            SetIPCConnectionStatus(IPC_CONNECTION_STATUS_FAILURE);
        }
        else
        {
            wxLogTrace(PV_TRACE_SERVICE_CONNECTION,
                       "DownloaderClient::InitializeServiceConnection retrying");
            SetIPCConnectionStatus(IPC_CONNECTION_STATUS_RETRYING);
        }
        return;
    }

    wxLogTrace(PV_TRACE_SERVICE_CONNECTION,
               "DownloaderClient::InitializeServiceConnection connected");
    if (attempt.adviseRc != pvOK)
        wxLogError("%s", attempt.adviseErr);
    wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "DownloaderClient::InitializeServiceConnection end");
    // An attempt asked for while this one ran is not needed while the connection stands.
    if (gIpcClient->IsConnected())
        m_timer_connect_service.Stop();
    SetIPCConnectionStatus(IPC_CONNECTION_STATUS_CONNECTED);
}

void DownloaderClient::SetIPCConnectionStatus(int status)
{
    switch (status)
    {
    case IPC_CONNECTION_STATUS_CONNECTED:
        wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "Service connect success.");
        SetStatusText("Connecting to windows service...connected.", 8);
        if (m_first_run)
            RunFirstRunSettings();
        break;
    case IPC_CONNECTION_STATUS_CONNECTING:
        wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "Service connecting.");
        SetStatusText("Connecting to windows service...", 15);
        break;
    case IPC_CONNECTION_STATUS_RETRYING:
        wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "Retrying service connection.");
        SetStatusText("Connecting to windows service...  (retrying)", 8);
        break;
    case IPC_CONNECTION_STATUS_FAILURE:
        wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "Service connection failed.");
        if (m_service_popup_should_be_shown_to_user)
        {
            // Cleared first: the box runs the event loop, and a retry meanwhile that fails
            // the same way must not stack a second box.
            m_service_popup_should_be_shown_to_user = false;
            pvMessageBox("Connection to Windows Service failed.\n\nPlease make sure the Palvane "
                         "Downloader Service is running on this machine.",
                         _("Message"), wxOK | wxCENTRE);
        }
        break;
    default:
        break;
    }
}

void DownloaderClient::RunFirstRunSettings()
{
    // Cleared before the wizard runs: a reconnect while it is open must not open another.
    m_first_run = false;
    pvWizardConfig wizard(this, ID_PVCONFIGWIZARD, wxDefaultPosition);
    wizard.Run();
}

bool IsServiceRunning(wxString& msg)
{
    if (!pvSysIsServiceManagerRunning())
    {
        // No service manager on this machine (a container, the service run in the
        // foreground): a connection to the service is the one sign that it runs, and whether
        // it is installed cannot be asked.
        if (gIpcClient && gIpcClient->IsConnected())
        {
            wxLogMessage("No service manager (systemd) on this machine: whether the Palvane "
                         "service is installed was not checked; it runs, the client is "
                         "connected to it.");
            return true;
        }
        msg = "No service manager (systemd) on this machine to ask whether the Palvane service "
              "is installed and running, and the client has no connection to the service.";
        return false;
    }
    unsigned long state = 0;
    wxString err;
    const int rc = pvSysQueryServiceState(PALVANE_SERVICE_NAME, state, err);
    if (rc == pvNOT_FOUND)
    {
        msg = wxString("Palvane not found in Windows service list: ") +
              PALVANE_SERVICE_DISPLAY_NAME + " You may need to reinstall Palvane.";
        return false;
    }
    if (rc != pvOK)
    {
        msg = "Failed to query service status: " + err;
        return false;
    }
    if (state == PV_SERVICE_RUNNING)
    {
        wxLogDebug("Verified Palvane Service is running");
        return true;
    }
    msg = "Palvane service installed but not running.";
    return false;
}

bool IsSetupValid(wxString& msg)
{
    return IsServiceRunning(msg);
}
