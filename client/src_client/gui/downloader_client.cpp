#include "gui/downloader_client.h"

#include <algorithm>
#include <cstdio>

#include <wx/accel.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/fswatcher.h>
#include <wx/hyperlink.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include "client_utilities/crash_bundle.h"
#include "connection/IpcChannel.h"
#include "gui/command_window.h"
#include "gui/log_pane.h"
#include "gui/mail_link.h"
#include "gui/spot_details_list_control.h"
#include "gui/transfer_data_view.h"
#include "include/Version.h"
#include "ipc/ipc_client.h"
#include "model/advise_dispatch.h"
#include "model/delivery_model.h"
#include "model/incorporate_info_event.h"
#include "utilities/Logging.h"
#include "utilities/Utils.h"

#include "gui/images/logo_horizontal.xpm"
#include "gui/images/logo_upright.xpm"

#define PV_LOGO_UPRIGHT_RESOURCE "logo_upright.xpm"

wxIMPLEMENT_CLASS(DownloaderClient, wxFrame);

namespace
{
// The logo beside the panes: a picture, no stop of Tab and Shift+Tab, where the keys an operator
// presses next would do nothing.
class pvLogoStrip : public wxPanel
{
public:
    pvLogoStrip(wxWindow* parent, wxWindowID id, const wxSize& size)
        : wxPanel(parent, id, wxDefaultPosition, size, wxNO_BORDER)
    {
    }
    bool AcceptsFocus() const override { return false; }
    bool AcceptsFocusFromKeyboard() const override { return false; }
};
} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(DownloaderClient, wxFrame)
    EVT_SIZE(DownloaderClient::OnSize)
    EVT_MENU(ID_MENU_TOGGLE_SUPPORT_MENU, DownloaderClient::OnMenuToggleSupportMenu)
    EVT_MENU(ID_MENUITEM_OPEN_CMD_WINDOW, DownloaderClient::OnMenuitemOpenCmdWindowClick)
    EVT_MENU(ID_MENUITEM_SHOW_SPOT_DETAILS, DownloaderClient::OnMenuitemShowSpotDetailsClick)
    EVT_MENU(ID_MENUITEM_CONFIG_WIZARD, DownloaderClient::OnMenuitemConfigWizardClick)
    EVT_MENU(ID_MENUITEM_KERNAL_INFO, DownloaderClient::OnMenuitemKernalInfoClick)
    EVT_TIMER(ID_TIMER_STATUS_DISPLAY_TIME, DownloaderClient::OnTimerStatusDisplay)
    EVT_TIMER(ID_TIMER_STATUS_CONNECT_SERVICE, DownloaderClient::OnTimerConnectService)
    EVT_TIMER(ID_TIMER_DELAY_INIT, DownloaderClient::OnTimerDelayInit)
wxEND_EVENT_TABLE();
// clang-format on

DownloaderClient::DownloaderClient()
{
    Init();
}

DownloaderClient::DownloaderClient(wxWindow* parent, wxWindowID id, const wxString& caption,
                                   const wxPoint& pos, const wxSize& size, long style)
{
    Init();
    Create(parent, id, caption, pos, size, style);
}

DownloaderClient::~DownloaderClient()
{
    if (gIpcClient)
    {
        wxString err;
        if (gIpcClient->IsAdviseInProgress() && gIpcClient->StopFeedAdviseDelivery(err) != pvOK)
            wxLogError("%s", err);
    }
    m_timer_status_display.Stop();
    m_timer_connect_service.Stop();
    m_timer_delay_init.Stop();
    m_timer_sync_label.Stop();
    delete m_crash_folder_watcher;
}

void DownloaderClient::Init()
{
    m_menuAdmin = nullptr;
    m_menuHelp = nullptr;
    m_menuSupport = nullptr;
    m_main_splitter = nullptr;
    m_transfer_data_view = nullptr;
    m_splitter_auxiliary_info = nullptr;
    m_lc_spot_details = nullptr;
    m_log_text_control = nullptr;
    m_status_bar = nullptr;
    m_sync_in_progress = false;
    m_sync_timestamp = wxInvalidDateTime;
    m_timer_status_display.SetOwner(this, ID_TIMER_STATUS_DISPLAY_TIME);
    m_timer_connect_service.SetOwner(this, ID_TIMER_STATUS_CONNECT_SERVICE);
    m_timer_delay_init.SetOwner(this, ID_TIMER_DELAY_INIT);
    m_timer_sync_label.SetOwner(this, ID_TIMER_SYNC_LABEL);
    m_first_run = false;
    m_service_popup_should_be_shown_to_user = true;
    m_show_spot_details = true;
    m_show_log = true;
    m_main_splitter_position = 0;
    m_auxiliary_splitter_position = 0;
    m_laid_out_main_size = wxSize();
    m_placed_main_size = wxSize();
    m_placed_main_sash = 0;
    m_placed_aux_sash = 0;
    m_placed_squeezed = false;
    m_crash_folder_watcher = nullptr;
}

bool DownloaderClient::Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                              const wxPoint& pos, const wxSize& size, long style)
{
    wxFrame::Create(parent, id, caption, pos, size, style, "frame");
    CreateControls();
    Centre(wxBOTH);
    m_main_splitter->SetSashPosition(100);
    m_splitter_auxiliary_info->SetSashPosition(100);
    SetSplitterConfiguration(true, true);
    // The halves are taken once the window is laid out at its size (OnSize): before that the
    // splitters still have the size they were made with.
    return true;
}

void DownloaderClient::CreateControls()
{
    wxMenuBar* menuBar = new wxMenuBar;
    m_menuAdmin = new wxMenu;
    m_menuAdmin->Append(ID_MENUITEM_SYNC_NOW, _("Sync Now"), wxEmptyString, wxITEM_NORMAL);
    m_menuAdmin->Append(ID_MENUITEM_SHOW_SPOT_DETAILS, _("Show File Details"), wxEmptyString,
                        wxITEM_NORMAL);
    m_menuAdmin->Append(ID_MENUITEM_SHOW_LOG, _("Show Log"), wxEmptyString, wxITEM_NORMAL);
    m_menuAdmin->AppendSeparator();
    m_menuAdmin->Append(ID_MENUITEM_CONFIG_WIZARD, _("Application Settings"), wxEmptyString,
                        wxITEM_NORMAL);
    m_menuAdmin->AppendSeparator();
    m_menuAdmin->Append(ID_MENUITEM_VERIFY_CONFIG, _("Verify All Settings"), wxEmptyString,
                        wxITEM_NORMAL);
    m_menuAdmin->AppendSeparator();
    m_menuAdmin->Append(ID_MENUITEM_EXIT_PALVANE, _("Exit"), wxEmptyString, wxITEM_NORMAL);
    menuBar->Append(m_menuAdmin, _("Admin"));
    m_menuHelp = new wxMenu;
    m_menuHelp->Append(ID_MENUITEM_ABOUT_PALVANE, _("About"), wxEmptyString, wxITEM_NORMAL);
    menuBar->Append(m_menuHelp, _("Help"));
    m_menuSupport = new wxMenu;
    m_menuSupport->Append(ID_MENUITEM_KERNAL_INFO, _("Kernal Settings (Advanced)"), wxEmptyString,
                          wxITEM_NORMAL);
    m_menuSupport->Append(ID_MENUITEM_OPEN_CMD_WINDOW, _("Open Command Window"), wxEmptyString,
                          wxITEM_NORMAL);
    wxMenu* logLevel = new wxMenu;
    logLevel->Append(ID_MENUITEM_LOG_LEVEL_ERROR, _("ERROR"), wxEmptyString, wxITEM_RADIO);
    logLevel->Append(ID_MENUITEM_LOG_LEVEL_WARNING, _("WARNING"), wxEmptyString, wxITEM_RADIO);
    logLevel->Append(ID_MENUITEM_LOG_LEVEL_VERBOSE, _("VERBOSE"), wxEmptyString, wxITEM_RADIO);
    logLevel->Check(ID_MENUITEM_LOG_LEVEL_VERBOSE, true);
    logLevel->Append(ID_MENUITEM_LOG_LEVEL_DEBUG, _("DEBUG"), wxEmptyString, wxITEM_RADIO);
    logLevel->Append(ID_MENUITEM_LOG_LEVEL_TRACE, _("TRACE"), wxEmptyString, wxITEM_RADIO);
    m_menuSupport->Append(ID_MENU_LOG_LEVEL, _("Log Level"), logLevel);
    menuBar->Append(m_menuSupport, _("Support"));
    SetMenuBar(menuBar);

    wxBoxSizer* sizer = new wxBoxSizer(wxHORIZONTAL);
    SetSizer(sizer);
    wxPanel* strip = new pvLogoStrip(this, ID_PANEL, wxSize(PV_LOGO_STRIP_WIDTH, -1));
    strip->SetBackgroundColour(wxColour(255, 255, 255, 255));
    sizer->Add(strip, 0, wxGROW | wxTOP, 4);
    wxBoxSizer* stripSizer = new wxBoxSizer(wxVERTICAL);
    strip->SetSizer(stripSizer);
    stripSizer->Add(5, 5, 1, wxALIGN_CENTER_HORIZONTAL, 0);
    wxStaticBitmap* logo =
        new wxStaticBitmap(strip, wxID_STATIC, GetBitmapResource(PV_LOGO_UPRIGHT_RESOURCE),
                           wxDefaultPosition, wxSize(74, 161), 0);
    stripSizer->Add(logo, 0, wxALIGN_CENTER_HORIZONTAL, 0);
    stripSizer->Add(5, 5, 1, wxALIGN_CENTER_HORIZONTAL, 0);

    m_main_splitter = new wxSplitterWindow(this, ID_SPLITTERWINDOW_MAIN, wxDefaultPosition,
                                           wxSize(100, 100), wxSP_3DBORDER | wxNO_BORDER);
    m_main_splitter->SetMinimumPaneSize(FromDIP(PV_PANE_MINIMUM_SIZE));
    m_transfer_data_view = new pvTransferDataView(m_main_splitter, ID_TRANSFER_DATA_VIEW,
                                                  wxDefaultPosition, wxSize(100, 100), 0);
    m_splitter_auxiliary_info =
        new wxSplitterWindow(m_main_splitter, ID_SPLITTERWINDOW_AUXILIARY_INFO, wxDefaultPosition,
                             wxSize(100, 100), wxSP_3DBORDER | wxSP_3DSASH | wxNO_BORDER);
    m_splitter_auxiliary_info->SetMinimumPaneSize(FromDIP(PV_PANE_MINIMUM_SIZE));
    m_lc_spot_details =
        new pvSpotDetailsListControl(m_splitter_auxiliary_info, ID_LISTCTRL_SPOT_DETAILS,
                                     wxDefaultPosition, wxSize(100, 100), wxLC_REPORT);
    m_log_text_control = new pvLogOutputCtrl(m_splitter_auxiliary_info, ID_TEXTCTRL_LOG,
                                             wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                             wxTE_MULTILINE | wxTE_READONLY | wxNO_BORDER);
    m_splitter_auxiliary_info->SplitVertically(m_lc_spot_details, m_log_text_control, 100);
    m_main_splitter->SplitHorizontally(m_transfer_data_view, m_splitter_auxiliary_info, 100);
    sizer->Add(m_main_splitter, 1, wxGROW | wxTOP | wxLEFT, 2);

    // A text longer than its field ends in "..." and shows whole in the field's tooltip, so that
    // a long reason (a refused account, a failed request) is never cut without a sign.
    m_status_bar = new wxStatusBar(this, ID_STATUSBAR,
                                   wxSTB_SIZEGRIP | wxSTB_SHOW_TIPS | wxSTB_ELLIPSIZE_END |
                                       wxNO_BORDER,
                                   "statusBar");
    m_status_bar->SetFieldsCount(2);
    SetStatusBar(m_status_bar);
    // Menu help would go into the first field behind the timed texts' back.
    SetStatusBarPane(-1);

    // Only the frame's own destruction matters here, not that of a child window.
    Bind(wxEVT_DESTROY, &DownloaderClient::OnDestroy, this);
    Bind(EVT_INCORPORATE_INFO, &DownloaderClient::OnIncorporateInfo, this);
    Bind(wxEVT_IDLE, &DownloaderClient::OnIdleApplyAdvises, this);

    // The log pane is the client's log target from here on.
    if (!ReplaceLogTarget(m_log_text_control))
        wxLogDebug("no old log");

    ShowSupportMenu(false);
    m_menuSupport->Append(ID_MENUITEM_RUN_SELF_TEST, _("Run Self-Test"), wxEmptyString,
                          wxITEM_NORMAL);
    m_menuSupport->Append(ID_MENUITEM_GET_DIAGNOSTIC_INFO, _("Get Diagnostic Info"), wxEmptyString,
                          wxITEM_NORMAL);
    m_menuSupport->Append(ID_MENUITEM_UPLOAD_CRASH_FILES, _("Upload Crash File(s)"), wxEmptyString,
                          wxITEM_NORMAL);

    Bind(wxEVT_MENU_OPEN, &DownloaderClient::OnMenuOpen, this);
    Bind(wxEVT_TIMER, &DownloaderClient::OnTimerSyncLabel, this, ID_TIMER_SYNC_LABEL);
    Bind(wxEVT_FSWATCHER, &DownloaderClient::OnCrashFolderChanged, this);
    BindMenuActions();

    wxAcceleratorEntry entries[1];
    entries[0].Set(wxACCEL_ALT, (int)'S', ID_MENU_TOGGLE_SUPPORT_MENU);
    wxAcceleratorTable accel(1, entries);
    SetAcceleratorTable(accel);

    m_transfer_data_view->SetWnd_DownloaderClient(this);
    m_log_text_control->SetWnd_DownloaderClient(this);
    m_lc_spot_details->SetWnd_DownloaderClient(this);
}

void DownloaderClient::OnDestroy(wxWindowDestroyEvent& event)
{
    event.Skip();
    if (event.GetEventObject() != this)
        return;
    // Messages of the client's last moments go to standard output.
    ReplaceLogTarget(new wxLogStderr(stdout));
    // No reconnect and no advise into a window that is going away.
    gExiting = true;
    if (gIpcClient)
        gIpcClient->SetAdviseTarget(nullptr);
    // The Support menu is the window's while it is off the menu bar.
    if (m_menuSupport && GetMenuBar() && GetMenuBar()->FindMenu(_("Support")) == wxNOT_FOUND)
    {
        delete m_menuSupport;
    }
    m_menuSupport = nullptr;
}

bool DownloaderClient::ReplaceLogTarget(wxLog* target)
{
    wxLog* old = wxLog::SetActiveTarget(target);
    if (old && !dynamic_cast<wxWindow*>(old))
        delete old;
    return old != nullptr;
}

void DownloaderClient::OnIncorporateInfo(pvIncorporateInfoEvent& event)
{
    if (!gDeliveryModel)
        return;
    if (!event.GetData().IsEmpty())
    {
        // A list that cannot be received is told once, and stays in the status bar until one
        // comes; the list shown meanwhile is the last one received.
        const pvHashMap& header = event.GetData()[0];
        if (header.get(PV_INDEX_KEY) == PV_INDEX_FAILED)
        {
            const wxString text = "The delivery list could not be received: " +
                                  pvBoundedText(header.get(PV_INDEX_ERROR_KEY));
            if (text != m_list_failure)
            {
                m_list_failure = text;
                wxLogWarning("%s", text);
                SetStatusText("  " + text, -1);
            }
            return;
        }
        if (!m_list_failure.empty() && pvDeliveryModel::IsWholeList(header))
        {
            if (m_status_bar && m_status_bar->GetStatusText(0) == "  " + m_list_failure)
                SetStatusText(wxEmptyString, -1);
            m_list_failure.clear();
        }
    }
    const bool wasInProgress = m_sync_in_progress;
    const wxDateTime wasStamp = m_sync_timestamp;
    pvDispatchAdvise(event.GetData(), *gDeliveryModel, m_sync_in_progress, m_sync_timestamp);
    if (m_sync_in_progress != wasInProgress || !(m_sync_timestamp.IsValid() == wasStamp.IsValid() &&
                                                 (!wasStamp.IsValid() || m_sync_timestamp == wasStamp)))
        UpdateSyncMenuItem();
}

void DownloaderClient::OnIdleApplyAdvises(wxIdleEvent& event)
{
    event.Skip();
    // A large advise is applied a slice a turn: drawing and input come in between.
    if (gDeliveryModel && gDeliveryModel->ApplyPending())
        event.RequestMore();
}

void DownloaderClient::SetStatusText(const wxString& msg, int display_time)
{
    if (gExiting)
        return;
    if (m_timer_status_display.IsRunning())
        m_timer_status_display.Stop();
    // Straight into the bar: the frame's own SetStatusText is this very function.
    if (m_status_bar)
        m_status_bar->SetStatusText(msg, 0);
    if (display_time >= 0)
        m_timer_status_display.StartOnce(display_time * 1000);
}

void DownloaderClient::OnTimerStatusDisplay(wxTimerEvent&)
{
    if (!gExiting)
        SetStatusText(wxEmptyString, -1);
}

void DownloaderClient::ShowSpotDetails(pvDeliveryFile& df, bool bEnsureSpotDetailsWindowShowing)
{
    if (bEnsureSpotDetailsWindowShowing && !m_show_spot_details)
        SetSplitterConfiguration(true, m_show_log);
    if (m_lc_spot_details)
        m_lc_spot_details->ShowSpotDetails(df);
}

void DownloaderClient::OnMenuitemShowSpotDetailsClick(wxCommandEvent&)
{
    if (m_show_spot_details)
    {
        HideSpotDetails();
        return;
    }
    if (CountTransferDataItems() == 0)
        return;
    pvDeliveryFile* file = GetSelectedTransferDataFile();
    if (!file)
    {
        SelectFirstTransferDataItem();
        file = GetSelectedTransferDataFile();
    }
    if (file)
        ShowSpotDetails(*file, true);
}

void DownloaderClient::HideSpotDetails()
{
    if (m_show_spot_details)
        SetSplitterConfiguration(false, m_show_log);
}

void DownloaderClient::ShowLog()
{
    if (!m_show_log)
        SetSplitterConfiguration(m_show_spot_details, true);
}

void DownloaderClient::HideLog()
{
    if (m_show_log)
        SetSplitterConfiguration(m_show_spot_details, false);
}

bool DownloaderClient::AreResourcesOk()
{
    if (!m_menuAdmin)
    {
        wxLogError("Menu resource missing.");
        return false;
    }
    if (!m_log_text_control)
    {
        wxLogError("Log resource window missing.");
        return false;
    }
    if (!m_lc_spot_details)
    {
        wxLogError("Spot Details window resource missing.");
        return false;
    }
    if (!m_menuAdmin->FindItem(ID_MENUITEM_SHOW_SPOT_DETAILS))
    {
        wxLogError("Spot Details menu resource missing.");
        return false;
    }
    if (!m_menuAdmin->FindItem(ID_MENUITEM_SHOW_LOG))
    {
        wxLogError("Show Log menu resource missing.");
        return false;
    }
    return true;
}

bool DownloaderClient::IsLaidOut() const
{
    return m_laid_out_main_size.GetWidth() > 0 && m_laid_out_main_size.GetHeight() > 0;
}

void DownloaderClient::RememberSashPositions()
{
    // A sash standing elsewhere than the window placed it, at the size it placed it for, was
    // moved by the operator: that position at that size is what is remembered from then on.
    // Positions the window computed for other sizes are never taken for the operator's, so
    // that no resize, however small, shifts the split.
    if (!IsLaidOut() || !m_main_splitter->IsSplit() || m_placed_squeezed ||
        m_main_splitter->GetSize() != m_placed_main_size)
        return;
    const int mainSash = m_main_splitter->GetSashPosition();
    const int auxSash = m_splitter_auxiliary_info->IsSplit()
                            ? m_splitter_auxiliary_info->GetSashPosition()
                            : m_placed_aux_sash;
    if (mainSash == m_placed_main_sash && auxSash == m_placed_aux_sash)
        return;
    m_main_splitter_position = mainSash;
    m_auxiliary_splitter_position = auxSash;
    m_laid_out_main_size = m_placed_main_size;
    m_placed_main_sash = mainSash;
    m_placed_aux_sash = auxSash;
}

void DownloaderClient::PlaceSashes()
{
    // The remembered positions, scaled from the size they belong to to the present one. The
    // lower panes span the main splitter's width, shown or not.
    const wxSize main = m_main_splitter->GetSize();
    if (!IsLaidOut() || main.GetWidth() <= 0 || main.GetHeight() <= 0)
        return;
    const auto scaled = [](int position, int length, int reference)
    { return static_cast<int>(static_cast<long long>(position) * length / reference); };
    const auto holds = [](const wxSplitterWindow* splitter, int sash, int length)
    {
        const int least = splitter->GetMinimumPaneSize();
        return sash >= least && length - sash - splitter->GetSashSize() >= least;
    };
    int mainSash =
        scaled(m_main_splitter_position, main.GetHeight(), m_laid_out_main_size.GetHeight());
    int auxSash =
        scaled(m_auxiliary_splitter_position, main.GetWidth(), m_laid_out_main_size.GetWidth());
    // Too small a window for the panes' proportion: the sashes go where they can, and nothing
    // of it is remembered.
    m_placed_squeezed = !holds(m_main_splitter, mainSash, main.GetHeight()) ||
                        !holds(m_splitter_auxiliary_info, auxSash, main.GetWidth());
    mainSash = std::max(mainSash, m_main_splitter->GetMinimumPaneSize());
    auxSash = std::max(auxSash, m_splitter_auxiliary_info->GetMinimumPaneSize());
    if (m_main_splitter->IsSplit())
        m_main_splitter->SetSashPosition(mainSash);
    if (m_main_splitter->IsSplit() && m_splitter_auxiliary_info->IsSplit())
        m_splitter_auxiliary_info->SetSashPosition(auxSash);
    m_placed_main_size = main;
    m_placed_main_sash = m_main_splitter->IsSplit() ? m_main_splitter->GetSashPosition() : mainSash;
    m_placed_aux_sash = m_splitter_auxiliary_info->IsSplit()
                            ? m_splitter_auxiliary_info->GetSashPosition()
                            : auxSash;
}

void DownloaderClient::SetMinimumWindowSize()
{
    // A smaller window gives its menu bar, list or panes less room than GTK needs to lay them
    // out, and GTK complains of every such layout (or draws a menu against no window at all).
    wxMenuBar* bar = GetMenuBar();
    int barWidth = 0;
    if (bar)
    {
        // The menus on the bar now: the Support menu comes and goes.
        bar->InvalidateBestSize();
        barWidth = bar->GetBestSize().GetWidth();
    }
    const int pane = FromDIP(PV_PANE_MINIMUM_SIZE);
    // Two panes and the sash between them, within the sizer's border.
    const int split = 2 * pane + m_splitter_auxiliary_info->GetSashSize() + 4;
    // What the frame has beyond its client area: the menu bar and the status bar.
    const int bars = GetSize().GetHeight() - GetClientSize().GetHeight();
    const wxSize least(std::max(barWidth, PV_LOGO_STRIP_WIDTH + split), bars + split);
    if (least != GetMinSize())
        SetMinSize(least);
}

void DownloaderClient::SetSplitterConfiguration(bool show_spot_details, bool show_log)
{
    if (!AreResourcesOk())
        return;
    Freeze();
    RememberSashPositions();
    if (!m_main_splitter->IsSplit())
        m_main_splitter->SplitHorizontally(m_transfer_data_view, m_splitter_auxiliary_info);
    if (show_spot_details || show_log)
    {
        m_splitter_auxiliary_info->Show();
        m_splitter_auxiliary_info->SplitVertically(m_lc_spot_details, m_log_text_control);
    }
    else
    {
        m_main_splitter->Unsplit(m_splitter_auxiliary_info);
    }
    if (show_spot_details && !show_log)
        m_splitter_auxiliary_info->Unsplit(m_log_text_control);
    else if (show_log && !show_spot_details)
        m_splitter_auxiliary_info->Unsplit(m_lc_spot_details);
    PlaceSashes();
    SetSplitterMenuItems(show_spot_details, show_log);
    Thaw();
}

void DownloaderClient::SetSplitterMenuItems(bool spot_details_showing, bool log_showing)
{
    if (!AreResourcesOk())
        return;
    m_menuAdmin->SetLabel(ID_MENUITEM_SHOW_SPOT_DETAILS,
                          spot_details_showing ? _("Hide File Details") : _("Show File Details"));
    m_menuAdmin->SetLabel(ID_MENUITEM_SHOW_LOG, log_showing ? _("Hide Log") : _("Show Log"));
    m_show_spot_details = spot_details_showing;
    m_show_log = log_showing;
}

void DownloaderClient::OnSize(wxSizeEvent& event)
{
    if (!m_main_splitter || !m_splitter_auxiliary_info)
        return;
    event.Skip();
    const wxSize client = GetClientSize();
    if (client.GetWidth() <= 0 || client.GetHeight() <= 0)
        return;
    // A sash the operator moved is taken at the size it was moved at; then the window is laid
    // out at its new size and the remembered positions are scaled to it.
    RememberSashPositions();
    SetMinimumWindowSize();
    Layout();
    const wxSize main = m_main_splitter->GetSize();
    if (main.GetWidth() <= 0 || main.GetHeight() <= 0)
        return;
    if (!IsLaidOut())
    {
        // The first size of its own: the panes open at halves.
        m_main_splitter_position = main.GetHeight() / 2;
        m_auxiliary_splitter_position = main.GetWidth() / 2;
        m_laid_out_main_size = main;
    }
    PlaceSashes();
}

void DownloaderClient::ShowSupportMenu(bool bShow)
{
    wxMenuBar* bar = GetMenuBar();
    if (!bar || !m_menuSupport)
        return;
    const int pos = bar->FindMenu(_("Support"));
    if (bShow && pos == wxNOT_FOUND)
    {
        // The menu is made up before it can open: a menu changed while it opens keeps the
        // size it had (a gap below, or items cut off).
        UpdateSupportMenu();
        WatchCrashFolder();
        bar->Insert(bar->GetMenuCount() - 1, m_menuSupport, _("Support"));
    }
    else if (!bShow && pos != wxNOT_FOUND)
        bar->Remove(pos);
    if (IsLaidOut())
        SetMinimumWindowSize();
}

void DownloaderClient::WatchCrashFolder()
{
    // The watch needs a running event loop; the menu is first shown from one.
    wxString folder;
    if (m_crash_folder_watcher || !wxEventLoopBase::GetActive() || !pvGetClientCrashFolder(folder))
        return;
    m_crash_folder_watcher = new wxFileSystemWatcher();
    m_crash_folder_watcher->SetOwner(this);
    if (!m_crash_folder_watcher->Add(wxFileName::DirName(folder),
                                     wxFSW_EVENT_CREATE | wxFSW_EVENT_DELETE | wxFSW_EVENT_RENAME))
        wxLogDebug("%s", "Crash folder not watched: " + folder);
}

void DownloaderClient::OnCrashFolderChanged(wxFileSystemWatcherEvent& event)
{
    // Only the crash files matter in a folder that every program writes into; a lost event
    // (the watch's queue ran over) could have been one of them.
    const int change = event.GetChangeType();
    if ((change & (wxFSW_EVENT_WARNING | wxFSW_EVENT_ERROR)) ||
        wxMatchWild(PV_CLIENT_CRASH_FILE_PATTERN, event.GetPath().GetFullName()) ||
        wxMatchWild(PV_CLIENT_CRASH_FILE_PATTERN, event.GetNewPath().GetFullName()))
        UpdateSupportMenu();
}

void DownloaderClient::OnMenuToggleSupportMenu(wxCommandEvent& event)
{
    event.Skip();
    wxMenuBar* bar = GetMenuBar();
    if (bar)
        ShowSupportMenu(bar->FindMenu(_("Support")) == wxNOT_FOUND);
}

void DownloaderClient::OnMenuitemOpenCmdWindowClick(wxCommandEvent&)
{
    // A new modeless window each time; it goes with this window.
    pvCommandWindow* window = new pvCommandWindow(
        this, ID_COMMAND_WINDOW, _("Palvane Command Window"), wxDefaultPosition, wxSize(400, 300),
        wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX | wxRAISED_BORDER |
            wxTAB_TRAVERSAL);
    window->Show(true);
}

void DownloaderClient::OnMenuOpen(wxMenuEvent& event)
{
    wxMenu* menu = event.GetMenu();
    if (menu && menu == m_menuAdmin)
    {
        m_menuAdmin->Enable(ID_MENUITEM_SHOW_SPOT_DETAILS, CountTransferDataItems() > 0);
        UpdateSyncMenuItem();
    }
    event.Skip();
}

void DownloaderClient::OnTimerSyncLabel(wxTimerEvent&)
{
    UpdateSyncMenuItem();
}

void DownloaderClient::UpdateSyncMenuItem()
{
    if (!m_menuAdmin || !m_menuAdmin->FindItem(ID_MENUITEM_SYNC_NOW))
        return;
    const wxString label =
        m_sync_in_progress ? _("Sync In Progress") + GetElapsedSyncTime() : _("Sync Now");
    // The menu is measured when it is about to show, with the label it then has, before it
    // says it opens: a label that first grew then would be cut at the old width. So the label
    // is kept current while the menu is closed (each second of a sync) and only refreshed at
    // the opening, to a text as wide.
    if (label != m_menuAdmin->GetLabel(ID_MENUITEM_SYNC_NOW))
        m_menuAdmin->SetLabel(ID_MENUITEM_SYNC_NOW, label);
    m_menuAdmin->Enable(ID_MENUITEM_SYNC_NOW, !m_sync_in_progress);
    if (m_sync_in_progress && !m_timer_sync_label.IsRunning())
        m_timer_sync_label.Start(1000);
    else if (!m_sync_in_progress && m_timer_sync_label.IsRunning())
        m_timer_sync_label.Stop();
}

int DownloaderClient::CountTransferDataItems() const
{
    return m_transfer_data_view ? m_transfer_data_view->GetItemCount() : 0;
}

void DownloaderClient::SelectFirstTransferDataItem()
{
    if (CountTransferDataItems() > 0)
        m_transfer_data_view->SelectFile(0);
}

pvDeliveryFile* DownloaderClient::GetSelectedTransferDataFile() const
{
    return m_transfer_data_view ? m_transfer_data_view->GetSelectedFile() : nullptr;
}

wxString DownloaderClient::GetElapsedSyncTime() const
{
    long s = -1;
    if (m_sync_timestamp.IsValid())
        s = (wxDateTime::Now() - m_sync_timestamp).GetSeconds().ToLong();
    if (s < 0)
        return " (Never)";
    if (s < 300)
        return wxString::Format(" (%ld:%02ld ago)", s / 60, s % 60);
    if (s < 3600)
        return wxString::Format(" (%ld min ago)", s / 60);
    return " (Disconnected)";
}

wxBitmap DownloaderClient::GetBitmapResource(const wxString& name)
{
    if (name == PV_LOGO_UPRIGHT_RESOURCE)
        return wxBitmap(logo_upright_xpm);
    return wxNullBitmap;
}

AboutDialog::AboutDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, _("About Palvane Delivery"), wxDefaultPosition, wxSize(600, 250),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialog")
{
    SetBackgroundColour(*wxWHITE);
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(sizer);
    sizer->Add(new wxStaticBitmap(this, wxID_STATIC, wxBitmap(logo_horizontal_xpm),
                                  wxDefaultPosition, wxSize(161, 74)),
               0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxTOP, 10);
    sizer->Add(new wxStaticText(this, wxID_STATIC,
                                _("Palvane Delivery Application: Version ") + pvGetVersionText()),
               0, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxTOP, 10);
    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(row, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 10);
    row->Add(new wxStaticText(this, wxID_STATIC, _("For help or more information, email us at ")),
             0, wxALIGN_CENTER_VERTICAL, 0);
    wxHyperlinkCtrl* mail =
        new wxHyperlinkCtrl(this, wxID_ANY, PALVANE_SUPPORT_EMAIL, "mailto:" PALVANE_SUPPORT_EMAIL,
                            wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE);
    row->Add(mail, 0, wxALIGN_CENTER_VERTICAL, 0);
    // Opened here rather than by the toolkit, which never hears whether a mail program came.
    mail->Bind(wxEVT_HYPERLINK,
               [this](wxHyperlinkEvent& event) { pvOpenMailLink(event.GetURL(), GetTitle()); });
    sizer->Fit(this);
    SetSize(600, 250);
    CentreOnParent();
    // Without a button the toolkit finds nothing for Escape to press: it closes the box, as
    // in every dialog of the desktop.
    Bind(wxEVT_CHAR_HOOK,
         [this](wxKeyEvent& event)
         {
             if (event.GetKeyCode() == WXK_ESCAPE && !event.HasAnyModifiers())
                 Close();
             else
                 event.Skip();
         });
}
