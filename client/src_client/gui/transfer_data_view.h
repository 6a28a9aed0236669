// The transfer list: one row per delivery of the client's model, a drawn status column and
// five text columns, sortable by each.
#pragma once

#include <memory>
#include <vector>

#include <wx/arrstr.h>
#include <wx/bitmap.h>
#include <wx/dataview.h>

#include "model/delivery_model.h"

class wxMenu;

// The lines of a failed redownload's text that its message box shows.
constexpr size_t PV_REDOWNLOAD_LINES_SHOWN = 12;
// A pause longer than this between typed letters begins a new search.
constexpr long PV_TYPE_AHEAD_PAUSE_MS = 1000;

class DownloaderClient;
class pvDeliveryFile;
struct pvRemoteCommandOutcome;

// Draws the status cell: a progress gauge, a check mark, three dots or an error mark.
class pvStatusRenderer : public wxDataViewCustomRenderer
{
public:
    pvStatusRenderer();
    ~pvStatusRenderer() override;

    bool SetValue(const wxVariant& value) override;
    bool GetValue(wxVariant& value) const override;
    bool Render(wxRect cell, wxDC* dc, int state) override;
    wxSize GetSize() const override;
    // The narrowest the status column may be made, in `window`'s pixels.
    static int GetMinimumWidth(const wxWindow* window);

private:
    void DrawImage(wxDC* dc, const wxRect& area, const wxBitmap& image, int x, int y);
    void DrawGauge(wxDC* dc, const wxRect& area, int value, const wxColour& colour);
    void DrawGaugeWithText(wxDC* dc, const wxRect& area, const wxString& text,
                           const wxColour& colour);
    void DrawErrorMark(wxDC* dc, const wxRect& cell, bool withLabel);

    wxString m_value;
    wxBitmap m_bitmap_downloaded;
    wxBitmap m_bitmap_undownloaded;
};

// Sorted by a column, the list is left unsorted while the model applies a payload that adds
// many rows, and sorted once after it.
class pvTransferDataView : public wxDataViewCtrl, private pvManyRowsListener
{
    wxDECLARE_DYNAMIC_CLASS(pvTransferDataView);
    wxDECLARE_EVENT_TABLE();

public:
    pvTransferDataView();
    pvTransferDataView(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                       const wxSize& size = wxDefaultSize, long style = 0);
    ~pvTransferDataView() override;

    bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0);
    bool AssociateModel(wxDataViewModel* model) override;
    void CreateControls();

    void SetWnd_DownloaderClient(DownloaderClient* wnd) { m_downloader_wnd = wnd; }
    int GetItemCount() const;
    void SelectFile(int index);
    pvDeliveryFile* GetSelectedFile() const;
    bool DoesFinalFullPathExistForSelection() const;
    // Asks the service to download the files again; the operator is told how it went (the
    // status bar, and a message box when it failed) once the service has answered.
    int Redownload(const wxString& dfids);

    // Ids of the context menu's items.
    enum
    {
        ID_MENU_SHOW_SPOT_DETAILS = 7001,
        ID_MENU_COPY_SPOT_DETAILS,
        ID_MENU_OPEN_FINAL_FILE_LOCATION,
        ID_MENU_REDOWNLOAD,
        ID_MENU_SHOW_LOG,
        ID_MENU_NO_SELECTION
    };
    // The context menu for a click on `clicked` (invalid: empty space), its items connected to
    // this list; the caller owns it.
    wxMenu* BuildContextMenu(const wxDataViewItem& clicked);
    // The blank-separated dfids of the selected rows, top row first.
    wxString GetSelectedDfids() const;

private:
    void BeforeManyAdded() override;
    void AfterManyAdded() override;
    void BeforeRowsRemoved(const wxDataViewItemArray& leaving) override;
    void AfterRowsRemoved() override;
    bool ShownOrder(unsigned int& column, bool& ascending) const override;
    void RowsReordered(const std::vector<int>& from) override;
    // The delivery model it shows, if any.
    pvDeliveryModel* Deliveries() const;
    // Stops hearing from the delivery model it shows, if any.
    void LeaveModel();

    void OnSelectionChanged(wxDataViewEvent& event);
    // Fills the details pane from the selection; `changed` is the row whose selection changed,
    // if any.
    void ShowSelectionDetails(const wxDataViewItem& changed);
    // Find-as-you-type: the letters typed, each within PV_TYPE_AHEAD_PAUSE_MS of the last,
    // find the first row shown whose file name begins with them.
    void OnChar(wxKeyEvent& event);
    // Selects the first row found for the letters typed, if any.
    void FindTyped();
    // Selects that row alone and scrolls it into view.
    void SelectOnly(const wxDataViewItem& item);
    void OnItemActivated(wxDataViewEvent& event);
    void OnRightClick(wxDataViewEvent& event);
    // The context menu from the keyboard (the Menu key, Shift+F10): for the selected rows, at
    // the row the keyboard is on when it is one of them.
    void OnKeyDown(wxKeyEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);
    void ShowContextMenuFromKeyboard();
    void OnShowSpotDetails(wxCommandEvent& event);
    void OnCopySpotDetails(wxCommandEvent& event);
    void OnOpenFinalFileLocation(wxCommandEvent& event);
    void OnRedownload(wxCommandEvent& event);
    void OnShowLog(wxCommandEvent& event);
    // Tells the operator how a redownload went.
    void TellRedownload(const wxArrayString& commands,
                        const std::vector<pvRemoteCommandOutcome>& outcomes);

    DownloaderClient* m_downloader_wnd = nullptr;
    // The letters typed so far, and when the last came (the key's own time).
    wxString m_typed;
    long m_typed_at = 0;
    // The sorting column set aside while many rows are added, and its order.
    wxDataViewColumn* m_set_aside_sort = nullptr;
    bool m_set_aside_ascending = true;
    // While rows leave the list, the toolkit's selection events held back, and how many rows
    // were selected before.
    std::unique_ptr<wxDataViewCtrl::SelectionEventsSuppressor> m_removal_quiet;
    int m_selected_before_removal = 0;
};
