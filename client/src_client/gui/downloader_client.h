// The client's one main window: a white logo strip at the left, the transfer list at the top
// right and, below it, the details pane and the log pane side by side; the menus, the status
// bar with texts that clear themselves, and the connection to the service (start, retry,
// reconnect). Everything here runs on the GUI thread; a connection attempt waits for the
// service on a thread of the IPC client's and hands its outcome back here.
#pragma once

#include <wx/datetime.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/fswatcher.h>
#include <wx/timer.h>

class wxListCtrl;
class wxLog;
class wxMenu;
class wxSplitterWindow;
class wxStatusBar;
class wxTextCtrl;
class pvTransferDataView;
class pvLogOutputCtrl;
class pvSpotDetailsListControl;
class pvDeliveryFile;
class pvIncorporateInfoEvent;
struct pvConnectAttempt;

#define ID_DOWNLOADERCLIENT 10000
#define ID_STATUSBAR 10001
#define ID_TEXTCTRL_LOG 10002
#define ID_PANEL 10011
#define ID_SPLITTERWINDOW_MAIN 10101
#define ID_SPLITTERWINDOW_AUXILIARY_INFO 10010
#define ID_TRANSFER_DATA_VIEW 10013
#define ID_LISTCTRL_SPOT_DETAILS 10015

#define ID_MENUITEM_SYNC_NOW 10014
#define ID_MENUITEM_SHOW_SPOT_DETAILS 10016
#define ID_MENUITEM_SHOW_LOG 10006
#define ID_MENUITEM_CONFIG_WIZARD 10003
#define ID_MENUITEM_VERIFY_CONFIG 10005
#define ID_MENUITEM_EXIT_PALVANE 10007
#define ID_MENUITEM_ABOUT_PALVANE 10009
#define ID_MENUITEM_KERNAL_INFO 10004
#define ID_MENUITEM_OPEN_CMD_WINDOW 10012
#define ID_MENU_LOG_LEVEL 10017
#define ID_MENUITEM_LOG_LEVEL_ERROR 10018
#define ID_MENUITEM_LOG_LEVEL_WARNING 10019
#define ID_MENUITEM_LOG_LEVEL_VERBOSE 10020
#define ID_MENUITEM_LOG_LEVEL_DEBUG 10021
#define ID_MENUITEM_LOG_LEVEL_TRACE 10022
#define ID_MENU_TOGGLE_SUPPORT_MENU 20005
#define ID_MENUITEM_SET_LOG_LEVEL 20006
#define ID_MENUITEM_GET_DIAGNOSTIC_INFO 20007
#define ID_MENUITEM_RUN_SELF_TEST 20008
#define ID_MENUITEM_UPLOAD_CRASH_FILES 20009

#define ID_TIMER_STATUS_DISPLAY_TIME 1001
#define ID_TIMER_STATUS_CONNECT_SERVICE 1002
#define ID_TIMER_DELAY_INIT 1003
#define ID_TIMER_SYNC_LABEL 1004

// The status bar's second field while requests wait for the service.
#define PV_WAITING_FOR_SERVICE_TEXT "Waiting for the service..."

// Connection states.
#define IPC_CONNECTION_STATUS_CONNECTED 0
#define IPC_CONNECTION_STATUS_CONNECTING 1
#define IPC_CONNECTION_STATUS_RETRYING 2
#define IPC_CONNECTION_STATUS_FAILURE 4

// Width of the logo strip.
#define PV_LOGO_STRIP_WIDTH 80
// The least height or width of the list and of each lower pane (device-independent pixels):
// room for a column header, a row and the scrollbars, which GTK cannot lay out in less.
#define PV_PANE_MINIMUM_SIZE 100

class DownloaderClient : public wxFrame
{
    wxDECLARE_CLASS(DownloaderClient);
    wxDECLARE_EVENT_TABLE();

public:
    DownloaderClient();
    DownloaderClient(wxWindow* parent, wxWindowID id, const wxString& caption,
                     const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                     long style = wxDEFAULT_FRAME_STYLE);
    ~DownloaderClient() override;

    void Init();
    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = wxDEFAULT_FRAME_STYLE);
    void CreateControls();

    // The one way to put a text into the status bar: it replaces the previous one and is
    // cleared after `display_time` seconds; -1 keeps it until the next text.
    void SetStatusText(const wxString& msg, int display_time) override;

    // Connection to the service.
    void TriggerFirstRunActions() { m_first_run = true; }
    bool TriggerDelayInit();
    void InitializeServiceConnection(bool bMessageBoxIfFailure);
    void SetIPCConnectionStatus(int status);

    void ShowSpotDetails(pvDeliveryFile& df, bool bEnsureSpotDetailsWindowShowing);
    void HideSpotDetails();
    void ShowLog();
    void HideLog();
    void SetSplitterConfiguration(bool show_spot_details, bool show_log);
    void SetSplitterMenuItems(bool spot_details_showing, bool log_showing);
    bool AreResourcesOk();
    void ShowSupportMenu(bool bShow);

    int CountTransferDataItems() const;
    void SelectFirstTransferDataItem();
    pvDeliveryFile* GetSelectedTransferDataFile() const;
    wxString GetElapsedSyncTime() const;
    static wxBitmap GetBitmapResource(const wxString& name);

    pvTransferDataView* GetTransferDataView() const { return m_transfer_data_view; }
    pvSpotDetailsListControl* GetSpotDetails() const { return m_lc_spot_details; }
    bool IsSpotDetailsShowing() const { return m_show_spot_details; }
    wxMenu* GetSupportMenu() const { return m_menuSupport; }
    bool IsFirstRunPending() const { return m_first_run; }

    pvLogOutputCtrl* m_log_text_control;
    bool m_sync_in_progress;
    wxDateTime m_sync_timestamp;
    // Why the last delivery list could not be received, as the status bar tells it; empty
    // once a list has come.
    wxString m_list_failure;

private:
    void OnDestroy(wxWindowDestroyEvent& event);
    // The outcome of the attempt that InitializeServiceConnection started.
    void ServiceConnectionAttempted(const pvConnectAttempt& attempt, bool bMessageBoxIfFailure);
    void OnSize(wxSizeEvent& event);
    void OnMenuToggleSupportMenu(wxCommandEvent& event);
    void OnMenuitemOpenCmdWindowClick(wxCommandEvent& event);
    void OnMenuitemShowSpotDetailsClick(wxCommandEvent& event);
    void OnMenuitemConfigWizardClick(wxCommandEvent& event);
    void OnMenuitemKernalInfoClick(wxCommandEvent& event);
    void OnMenuOpen(wxMenuEvent& event);
    // The Admin menu's sync item as the sync state reads now. Kept current while the menu is
    // closed (every second during a sync), since a shown menu keeps the width it opened with.
    void UpdateSyncMenuItem();
    void OnTimerSyncLabel(wxTimerEvent& event);
    void OnTimerStatusDisplay(wxTimerEvent& event);
    void OnTimerConnectService(wxTimerEvent& event);
    void OnTimerDelayInit(wxTimerEvent& event);
    void OnIncorporateInfo(pvIncorporateInfoEvent& event);
    // What is left of the advises applied a slice at a time.
    void OnIdleApplyAdvises(wxIdleEvent& event);
    void RunFirstRunSettings();
    // True once the window has been laid out at a size of its own.
    bool IsLaidOut() const;
    // Takes a position the operator gave a sash as the one to remember.
    void RememberSashPositions();
    // Sets the sashes to the remembered positions, scaled to the present size.
    void PlaceSashes();
    // The least size the window can be given: the menu bar with its menus, the list and both
    // lower panes at their least size, and the status bar.
    void SetMinimumWindowSize();
    // Keeps the Support menu's upload item up to date as crash files come and go.
    void WatchCrashFolder();
    void OnCrashFolderChanged(wxFileSystemWatcherEvent& event);
    // Makes `target` the active log target and deletes the one it replaces, unless that is a
    // window (deleted with its parent); false when there was none.
    static bool ReplaceLogTarget(wxLog* target);

    // Menu actions and the close of the window.
    void BindMenuActions();
    void UpdateSupportMenu();
    void SetLogLevelFromItem(int id, unsigned long level);
    // `caption`: the item's label, the caption of the box that tells a failure to reach the
    // service.
    void RunCommandIntoLog(const wxString& command, const wxString& caption, const wxString& busy,
                           const wxString& done);
    // The number of the client's requests that wait for the service changed to `waiting`;
    // `due`: they have waited long enough to be told.
    void ShowRequestsWaiting(size_t waiting, bool due);
    void OnMenuitemSyncNowClick(wxCommandEvent& event);
    void OnMenuitemShowLogClick(wxCommandEvent& event);
    void OnMenuitemVerifyConfigClick(wxCommandEvent& event);
    // Goes on with Verify All Settings once the service manager has answered.
    void VerifySetupChecked(bool valid, const wxString& msg);
    void OnMenuitemExitPalvaneClick(wxCommandEvent& event);
    void OnMenuitemAboutPalvaneClick(wxCommandEvent& event);
    void OnMenuitemLogLevelErrorClick(wxCommandEvent& event);
    void OnMenuitemLogLevelWarningClick(wxCommandEvent& event);
    void OnMenuitemLogLevelVerboseClick(wxCommandEvent& event);
    void OnMenuitemLogLevelDebugClick(wxCommandEvent& event);
    void OnMenuitemLogLevelTraceClick(wxCommandEvent& event);
    void OnMenuitemSetLogLevel(wxCommandEvent& event);
    void OnMenuitemRunSelfTestClick(wxCommandEvent& event);
    void OnMenuitemGetDiagnosticInfoClick(wxCommandEvent& event);
    void OnMenuitemUploadCrashFilesClick(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

    wxMenu* m_menuAdmin;
    wxMenu* m_menuHelp;
    wxMenu* m_menuSupport;
    wxSplitterWindow* m_main_splitter;
    pvTransferDataView* m_transfer_data_view;
    wxSplitterWindow* m_splitter_auxiliary_info;
    pvSpotDetailsListControl* m_lc_spot_details;
    wxStatusBar* m_status_bar;
    wxTimer m_timer_status_display;
    wxTimer m_timer_connect_service;
    wxTimer m_timer_delay_init;
    // Shows that the client waits for the service once a request has waited a moment.
    wxTimer m_timer_requests_waiting;
    // Ticks every second during a sync, for the sync item's elapsed time.
    wxTimer m_timer_sync_label;
    bool m_first_run;
    bool m_service_popup_should_be_shown_to_user;
    bool m_show_spot_details;
    bool m_show_log;
    int m_main_splitter_position;
    int m_auxiliary_splitter_position;
    // The main splitter's size that the remembered positions belong to; empty until the
    // window is first laid out.
    wxSize m_laid_out_main_size;
    // Where the window last put the sashes, at which size of the main splitter, and whether
    // the window was then too small for the panes' proportion.
    wxSize m_placed_main_size;
    int m_placed_main_sash;
    int m_placed_aux_sash;
    bool m_placed_squeezed;
    // Watches the crash folder once the Support menu has been shown.
    wxFileSystemWatcher* m_crash_folder_watcher;
};

class AboutDialog : public wxDialog
{
public:
    explicit AboutDialog(wxWindow* parent);
};
