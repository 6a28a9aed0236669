// The log pane of the main window: a read-only text control that is at the same time the
// client's one log target. Every message that passes the active level is appended as one
// time-stamped line; messages of worker threads are collected by wxWidgets and handed over
// on the GUI thread. Its context menu copies and hides; while the trace mask
// "application_exit" is on, the close of the client offers to save the text.
#pragma once

#include <wx/log.h>
#include <wx/textctrl.h>

class DownloaderClient;

#define ID_LOG_COPY 6001
#define ID_LOG_COPY_ALL 6002
#define ID_LOG_HIDE 6003

#define PV_LOG_LEVEL_ERROR 1
#define PV_LOG_LEVEL_WARNING 2
#define PV_LOG_LEVEL_VERBOSE 5
#define PV_LOG_LEVEL_DEBUG 6
#define PV_LOG_LEVEL_TRACE 7

class pvLogOutputCtrl : public wxTextCtrl, public wxLog
{
    wxDECLARE_DYNAMIC_CLASS(pvLogOutputCtrl);
    wxDECLARE_EVENT_TABLE();

public:
    pvLogOutputCtrl();
    pvLogOutputCtrl(wxWindow* parent, wxWindowID id, const wxString& value = wxEmptyString,
                    const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                    long style = 0, const wxValidator& validator = wxDefaultValidator);
    ~pvLogOutputCtrl() override;

    bool Create(wxWindow* parent, wxWindowID id, const wxString& value = wxEmptyString,
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                long style = 0, const wxValidator& validator = wxDefaultValidator);
    void Init();

    void SetWnd_DownloaderClient(DownloaderClient* wnd) { m_downloader_wnd = wnd; }

    // Sets the global log level and writes the confirmation line for the five known levels.
    void SetLevel(unsigned long level);

    // Appends the decorated text whatever the level.
    void DoLogText(const wxString& msg) override;
    // Appends the decorated text when `level` is at most the active level.
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override;
    // The line as the pane keeps it: local time, a blank, the text and "\n".
    wxString DecorateString(const wxString& text) const;

    // Offers to save the pane's text to a file; only while the trace mask "application_exit"
    // is on.
    void PromptToSaveLogOnExit();

    // The context menu as it would show now.
    wxMenu* CreateContextMenu();

    void OnContextMenu(wxContextMenuEvent& event);
    void OnCopy(wxCommandEvent& event);
    void OnCopyAll(wxCommandEvent& event);
    void OnHideLogWindow(wxCommandEvent& event);

private:
    DownloaderClient* m_downloader_wnd;
};
