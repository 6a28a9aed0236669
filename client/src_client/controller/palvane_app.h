// The client's application object: builds the main window, reads the settings, logs the
// start banner and starts the connection to the service.
#pragma once

#include <wx/app.h>

#include "ipc/ipc_client.h"
#include "utilities/exception.h"

class DownloaderClient;

class PalvaneApp : public wxApp, public pvIpcClientHost
{
    wxDECLARE_CLASS(PalvaneApp);
    wxDECLARE_EVENT_TABLE();

public:
    PalvaneApp();
    ~PalvaneApp() override;

    void Init();
    bool OnInit() override;
    // The model goes before wxWidgets does.
    int OnExit() override;
    // The connection dropped: connect again at once (GUI thread).
    void RestartServiceFeed() override;

    DownloaderClient* m_downloader_client;

private:
    pvExceptionHandler m_exception_handler;
};

wxDECLARE_APP(PalvaneApp);

// True when the service is installed and running; false with the reason in `msg`.
bool IsServiceRunning(wxString& msg);
bool IsSetupValid(wxString& msg);
