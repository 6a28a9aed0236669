/*
 * Sets up and tears down the client's application object. The constructor makes the global IPC
 * client and registers this app as its host, so that a dropped connection comes back through
 * RestartServiceFeed. OnInit builds the delivery model and the main window and points the IPC
 * client's advisories at the window. It then reads the settings, which decide between first-run
 * actions, a refused settings file or another failure. Last, it logs the crash folder and start
 * banner and starts the delayed first connection. OnExit sets gExiting and detaches the window
 * before the model goes; the destructor then deletes the IPC client and waits briefly for worker
 * threads.
 */
#include "controller/palvane_app.h"

#include <wx/imagxpm.h>
#include <wx/log.h>
#include <wx/platinfo.h>
#include <wx/thread.h>
#include <wx/utils.h>

#include "client_utilities/client_thread.h"
#include "client_utilities/crash_bundle.h"
#include "data_structures/Settings.h"
#include "gui/downloader_client.h"
#include "gui/message_box.h"
#include "gui/toolkit_window.h"
#include "include/Version.h"
#include "model/delivery_model.h"
#include "platform/Accounts.h"
#include "platform/SocketPeer.h"
#include "utilities/File.h"
#include "utilities/HttpSimple.h"
#include "utilities/Logging.h"
#include "utilities/Utils.h"

#include "gui/images/palvane_icon_16.xpm"
#include "gui/images/palvane_icon_24.xpm"
#include "gui/images/palvane_icon_32.xpm"
#include "gui/images/palvane_icon_64.xpm"

wxIMPLEMENT_CLASS(PalvaneApp, wxApp);
wxIMPLEMENT_APP_NO_MAIN(PalvaneApp);

// clang-format off
wxBEGIN_EVENT_TABLE(PalvaneApp, wxApp)
wxEND_EVENT_TABLE();
// clang-format on

PalvaneApp::PalvaneApp()
{
    // Init runs here rather than in OnInit, so the IPC client exists with this app as its host
    // before any window or timer can use it.
    Init();
}

PalvaneApp::~PalvaneApp()
{
    // The client is deleted only here, after OnExit has cleared its advise target; nulling the
    // global lets callers that test gIpcClient, such as InitializeServiceConnection, see that it
    // is gone.
    delete gIpcClient;
    gIpcClient = nullptr;
    // Workers whose requests the closed connection failed end now, before the toolkit goes;
    // their last lines go to whatever log target is left.
    gThreadManager.WaitForThreads(1000);
    wxLog::FlushActive();
}

void PalvaneApp::Init()
{
    // Stays false until OnExit; timer handlers, connection callbacks and RestartServiceFeed check
    // it and do nothing once it is true.
    gExiting = false;
    m_downloader_client = nullptr;
    gIpcClient = new pvIpcClient();
    gIpcClient->SetHost(this);
}

bool PalvaneApp::OnInit()
{
    SetVendorName("PalvaneDelivery");
    wxImage::AddHandler(new wxXPMHandler);
    SetAppName("Palvane Delivery Downloader");
    wxDisableAsserts();

    // The model is made before the main window and destroyed in OnExit, before wxWidgets shuts
    // down.
    pvCreateDeliveryModel();
    m_downloader_client =
        new DownloaderClient(nullptr, ID_DOWNLOADERCLIENT, _("Palvane Downloader Client"),
                             wxDefaultPosition, wxSize(600, 400),
                             wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxMINIMIZE_BOX |
                                 wxMAXIMIZE_BOX | wxCLOSE_BOX | wxRAISED_BORDER);
    // The size is given in device-independent pixels and converted for the window's display,
    // replacing the 600x400 given at creation.
    m_downloader_client->SetSize(m_downloader_client->FromDIP(wxSize(1000, 600)));
    wxIconBundle icons;
    icons.AddIcon(wxIcon(palvane_icon_64_xpm));
    icons.AddIcon(wxIcon(palvane_icon_32_xpm));
    icons.AddIcon(wxIcon(palvane_icon_24_xpm));
    icons.AddIcon(wxIcon(palvane_icon_16_xpm));
    m_downloader_client->SetIcons(icons);
    m_downloader_client->HideSpotDetails();
    m_downloader_client->HideLog();
    // From here the IPC client's advisories go to the window; OnExit sets the target back to null
    // before the window and model go.
    gIpcClient->SetAdviseTarget(m_downloader_client);
    pvShowWindowAtOnce(m_downloader_client);

    wxString err;
    bool settingsDenied = false;
    const int rc = gAppSettings.Initialize(err);
    // A first run is either settings read with an empty access id, or no settings file at all
    // (pvNOT_FOUND); any other failure counts as an error.
    if ((rc == pvOK && gAppSettings.GetAccessId().IsEmpty()) || rc == pvNOT_FOUND)
    {
        m_downloader_client->TriggerFirstRunActions();
    }
    else if (rc != pvOK && gAppSettings.IsConfigFileDenied())
    {
        // Not a first run: without the settings the service's port is not known, and the
        // service serves only the accounts that may read them, so no connection is tried.
        settingsDenied = true;
        const wxString why =
            wxString::Format("The settings file %s cannot be read by the account %s.",
                             gAppSettings.GetConfigFileName(), pvSysGetUserName());
        const wxString remedy = wxString::Format(
            "The account must be root or a member of the group %s; after it is added to the "
            "group, log in again and start the client anew.",
            PALVANE_GROUP_NAME);
        wxLogError("%s", pvEscapeControlCharacters(err));
        wxLogError("%s", pvEscapeControlCharacters(why + " " + remedy));
        m_downloader_client->SetStatusText(why + " " + remedy, -1);
        pvMessageBox("Error while reading config file:\n" + why + "\n\n" + remedy, _("Message"),
                     wxOK | wxCENTRE);
    }
    else if (rc != pvOK)
    {
        pvMessageBox("Error while reading config file:\n" + err +
                         "\n\nYou may need to check settings or contact Palvane.",
                     _("Message"), wxOK | wxCENTRE);
    }

    // Crash reports go only to a folder of the client's own, chosen here; why $TMPDIR is not
    // used is logged with the rest.
    pvGetWindowsTempFolder();
    wxString folder;
    if (!pvGetClientCrashFolder(folder))
        wxLogError("Could not get temp path for crash reporting.");
    else
        wxLogMessage("%s", "PALDIAG files (beginning with CrD) will be written to folder: " +
                               pvEscapeControlCharacters(folder));

    // The banner's first line is "Started" followed by 83 dashes.
    wxString banner = "Started " + wxString('-', 83) + "\n";
    banner += "Palvane App: Version " + pvGetVersionText() + "\n";
    banner +=
        wxGetOsDescription() + wxString::Format(" running on %d CPUs\n", wxThread::GetCPUCount());
    banner += "Invoked as: ";
    // Each argument is followed by one blank, so the line ends with a trailing blank.
    for (int i = 0; i < argc; ++i)
        banner += argv[i] + " ";
    banner += "\n";
    banner += "libcurl = " + puGetLibcurlVersion();
    wxLogInfo("%s\n", banner);

    const wxString masks = pvGetTraceMasks();
    if (!masks.IsEmpty())
        wxLogMessage("%s", "Trace masks: " + masks);

    // TriggerDelayInit starts a one-shot 150 ms timer whose handler makes the first connection
    // attempt, with a message box if it fails; it returns false only when the timer could not
    // start.
    if (!settingsDenied && !m_downloader_client->TriggerDelayInit())
    {
        pvMessageBox("Could not start service timer. This may happen when the machine\n"
                     "resources are low.\n\nTry freeing up machine resources and restart, or "
                     "contact Palvane for assistance.",
                     _("Message"), wxOK | wxCENTRE);
    }
    // OnInit succeeds even when the settings failed, so the window stays up to show why.
    return true;
}

int PalvaneApp::OnExit()
{
    // Set first so that no reconnect or connection callback starts while the app is being taken
    // down.
    gExiting = true;
    if (gIpcClient)
        gIpcClient->SetAdviseTarget(nullptr);
    pvDestroyDeliveryModel();
    return wxApp::OnExit();
}

void PalvaneApp::RestartServiceFeed()
{
    // Does nothing once closing has begun or before the main window exists.
    if (!gExiting && m_downloader_client)
        m_downloader_client->InitializeServiceConnection(false);
}
