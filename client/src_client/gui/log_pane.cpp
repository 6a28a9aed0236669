/*
 * Makes a read-only text control act as the client's log target. Init sets the process-wide wxLog
 * level to VERBOSE and installs the pane's formatter. Each accepted message becomes one line with
 * a local time stamp at the front. DoLogTextAtLevel filters by the active level, while DoLogText
 * and the confirmation lines of SetLevel are written whatever the level. The context menu is built
 * afresh each time it opens. Hiding goes through the main window, which must first be set with
 * SetWnd_DownloaderClient.
 */
#include "gui/log_pane.h"

#include <wx/clipbrd.h>
#include <wx/datetime.h>
#include <wx/file.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>

#include "client_utilities/client_thread.h"
#include "gui/downloader_client.h"
#include "gui/message_box.h"
#include "utilities/Logging.h"

wxIMPLEMENT_DYNAMIC_CLASS(pvLogOutputCtrl, wxTextCtrl);

// clang-format off
wxBEGIN_EVENT_TABLE(pvLogOutputCtrl, wxTextCtrl)
    EVT_CONTEXT_MENU(pvLogOutputCtrl::OnContextMenu)
    EVT_MENU(ID_LOG_COPY, pvLogOutputCtrl::OnCopy)
    EVT_MENU(ID_LOG_COPY_ALL, pvLogOutputCtrl::OnCopyAll)
    EVT_MENU(ID_LOG_HIDE, pvLogOutputCtrl::OnHideLogWindow)
wxEND_EVENT_TABLE();
// clang-format on

pvLogOutputCtrl::pvLogOutputCtrl()
{
    Init();
}

pvLogOutputCtrl::pvLogOutputCtrl(wxWindow* parent, wxWindowID id, const wxString& value,
                                 const wxPoint& pos, const wxSize& size, long style,
                                 const wxValidator& validator)
{
    Init();
    Create(parent, id, value, pos, size, style, validator);
}

pvLogOutputCtrl::~pvLogOutputCtrl()
{
    // A target that is gone must not stay the active one.
    wxLog* active = wxLog::SetActiveTarget(nullptr);
    // SetActiveTarget returns the target it replaces, so another target that was active is put
    // back and only this pane is taken out.
    if (active != static_cast<wxLog*>(this))
        wxLog::SetActiveTarget(active);
}

bool pvLogOutputCtrl::Create(wxWindow* parent, wxWindowID id, const wxString& value,
                             const wxPoint& pos, const wxSize& size, long style,
                             const wxValidator& validator)
{
    return wxTextCtrl::Create(parent, id, value, pos, size, style, validator, "text");
}

void pvLogOutputCtrl::Init()
{
    m_downloader_wnd = nullptr;
    // The level is global, not this pane's own: with VERBOSE (5), DEBUG (6) and TRACE (7) messages
    // are dropped everywhere until it is raised.
    wxLog::SetLogLevel(PV_LOG_LEVEL_VERBOSE);
    wxLog::SetVerbose(true);
    // Each line gets the pane's own time stamp; only errors and warnings a prefix.
    wxLog::DisableTimestamp();
    // SetFormatter hands back the formatter it replaces, which the caller owns, so it is deleted
    // here.
    delete SetFormatter(pvNewLogFormatter());
}

void pvLogOutputCtrl::SetLevel(unsigned long level)
{
    // The level is set before the confirmation line is written. DoLogText ignores the level, so
    // the line shows even at ERROR. Any other value, 3 for example, sets the level with no line.
    wxLog::SetLogLevel(static_cast<wxLogLevel>(level));
    switch (level)
    {
    case PV_LOG_LEVEL_ERROR:
        DoLogText("Log Level is now ERROR");
        break;
    case PV_LOG_LEVEL_WARNING:
        DoLogText("Log Level is now WARNING");
        break;
    case PV_LOG_LEVEL_VERBOSE:
        DoLogText("Log Level is now VERBOSE");
        break;
    case PV_LOG_LEVEL_DEBUG:
        DoLogText("Log Level is now DEBUG");
        break;
    case PV_LOG_LEVEL_TRACE:
        DoLogText("Log Level is now TRACE");
        break;
    default:
        break;
    }
}

wxString pvLogOutputCtrl::DecorateString(const wxString& text) const
{
    // The format gives the date, a blank, the time and a trailing blank, so each message becomes
    // one line ending in "\n".
    return wxDateTime::Now().Format("%Y%m%d %H:%M:%S ") + text + "\n";
}

void pvLogOutputCtrl::DoLogText(const wxString& msg)
{
    AppendText(DecorateString(msg));
}

void pvLogOutputCtrl::DoLogTextAtLevel(wxLogLevel level, const wxString& msg)
{
    // Lower numbers are more severe: at VERBOSE (5), a WARNING (2) is appended and a DEBUG (6)
    // message is dropped.
    if (level <= wxLog::GetLogLevel())
        DoLogText(msg);
}

wxMenu* pvLogOutputCtrl::CreateContextMenu()
{
    wxMenu* menu = new wxMenu;
    long from = 0;
    long to = 0;
    // With no selection, from equals to, and Copy is greyed out.
    GetSelection(&from, &to);
    menu->Append(ID_LOG_COPY, _("Copy"));
    menu->Enable(ID_LOG_COPY, from != to);
    menu->Append(ID_LOG_COPY_ALL, _("Copy All"));
    menu->AppendSeparator();
    menu->Append(ID_LOG_HIDE, _("Hide Log Window"));
    return menu;
}

void pvLogOutputCtrl::OnContextMenu(wxContextMenuEvent&)
{
    wxMenu* menu = CreateContextMenu();
    // PopupMenu returns only once the menu has closed, so the menu can be deleted right after it.
    PopupMenu(menu);
    delete menu;
}

void pvLogOutputCtrl::OnCopy(wxCommandEvent&)
{
    long from = 0;
    long to = 0;
    GetSelection(&from, &to);
    if (from != to)
        Copy();
}

void pvLogOutputCtrl::OnCopyAll(wxCommandEvent&)
{
    SelectAll();
    Copy();
    // After the select-all used for the copy, the caret goes back to the end, where new lines are
    // appended.
    SetInsertionPointEnd();
}

void pvLogOutputCtrl::OnHideLogWindow(wxCommandEvent&)
{
    // Until SetWnd_DownloaderClient has been called, this item does nothing.
    if (m_downloader_wnd)
        m_downloader_wnd->HideLog();
}

void pvLogOutputCtrl::PromptToSaveLogOnExit()
{
    if (!wxLog::IsAllowedTraceMask(PV_TRACE_APPLICATION_EXIT))
        return;
    if (pvMessageBox("Do you want to save the log before exiting?", "Save Log",
                     wxYES_NO | wxICON_QUESTION) != wxYES)
        return;
    wxFileDialog dialog(this, "Save Log File", wxEmptyString, "log.txt",
                        "Text files (*.txt)|*.txt|All files (*.*)|*.*",
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT, wxDefaultPosition, wxDefaultSize,
                        "filedlg");
    wxString path;
    if (pvShowSaveFileDialog(dialog, path) != wxID_OK)
        return;
    wxFile file;
    {
        // The wxLogNull silences wxWidgets' own error messages from a failed Open. If opening for
        // writing fails, Create tries to make the file and overwrite it. A failure is then told
        // only by the box below.
        wxLogNull quiet;
        if (!file.Open(path, wxFile::write))
            file.Create(path, true);
    }
    if (!file.IsOpened())
    {
        pvMessageBox("Failed to save the file.", "Error", wxOK | wxICON_ERROR);
        return;
    }
    // The text is written as UTF-8 bytes, and the length is the buffer's byte count.
    const wxCharBuffer utf8 = GetValue().utf8_str();
    file.Write(utf8.data(), utf8.length());
    file.Close();
}
