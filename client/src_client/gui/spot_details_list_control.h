// The file details pane: the properties of one delivery file as a two-column list, property
// and value, with a context menu to copy them, to ask for the file again or to hide the pane.
// It shows the file as it was when it was filled. GUI thread only.
#pragma once

#include <wx/listctrl.h>

class DownloaderClient;
class pvDeliveryFile;

#define PV_TRACE_GUI "gui"

class pvSpotDetailsListControl : public wxListCtrl
{
    wxDECLARE_DYNAMIC_CLASS(pvSpotDetailsListControl);
    wxDECLARE_EVENT_TABLE();

public:
    enum
    {
        ID_MENU_COPY = 6001,
        ID_MENU_COPY_ALL = 6002,
        ID_MENU_REDOWNLOAD = 6003,
        ID_MENU_HIDE_DETAILS = 6004
    };

    pvSpotDetailsListControl() = default;
    pvSpotDetailsListControl(wxWindow* parent, wxWindowID id,
                             const wxPoint& pos = wxDefaultPosition,
                             const wxSize& size = wxDefaultSize, long style = wxLC_REPORT,
                             const wxValidator& validator = wxDefaultValidator);
    bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxLC_REPORT,
                const wxValidator& validator = wxDefaultValidator);

    void SetWnd_DownloaderClient(DownloaderClient* wnd) { m_downloader_wnd = wnd; }
    void ShowSpotDetails(const pvDeliveryFile& df);
    // Shows no file.
    void ClearSpotDetails();
    const wxString& GetDfid() const { return m_dfid; }

    // The context menu as it stands for a click at `clientPos` (wxDefaultPosition: opened
    // from the keyboard); the caller owns it.
    wxMenu* BuildContextMenu(const wxPoint& clientPos) const;
    // Where the context menu opens, in client coordinates, for an event's screen position.
    wxPoint ContextMenuPosition(const wxPoint& screenPos) const;
    // The row under a point in client coordinates, or wxNOT_FOUND.
    long RowAt(const wxPoint& clientPos) const;
    // All rows as "property: value" lines, each with its line break.
    wxString GetAllText() const;

private:
    void SetColumnWidths();
    void OnRightClick(wxContextMenuEvent& event);
    void OnCopy(wxCommandEvent& event);
    void OnCopyAll(wxCommandEvent& event);
    void OnRedownload(wxCommandEvent& event);
    void OnHideDetails(wxCommandEvent& event);
    void OnSize(wxSizeEvent& event);

    DownloaderClient* m_downloader_wnd = nullptr;
    wxString m_dfid;
};

// Puts `text` on the system clipboard; a clipboard that cannot be opened is left as it is.
void pvCopyToClipboard(const wxString& text);
