/*
 * Fills a report-style list with one delivery file's property and value pairs and serves a context
 * menu that copies a value or every row, asks for the file again or hides the pane. m_dfid records
 * the file shown; whether it is empty decides which menu items are enabled and how the hide item
 * is labelled. Menu placement and row lookup work in client coordinates, so a menu opened from the
 * keyboard still lands inside the pane. Redownload and hide go to the main window given by
 * SetWnd_DownloaderClient and do nothing without it.
 */
#include "gui/spot_details_list_control.h"

#include <wx/clipbrd.h>
#include <wx/log.h>
#include <wx/menu.h>

#include "data_structures/delivery_file.h"
#include "gui/downloader_client.h"
#include "gui/transfer_data_view.h"

wxIMPLEMENT_DYNAMIC_CLASS(pvSpotDetailsListControl, wxListCtrl);

// clang-format off
wxBEGIN_EVENT_TABLE(pvSpotDetailsListControl, wxListCtrl)
    EVT_CONTEXT_MENU(pvSpotDetailsListControl::OnRightClick)
    EVT_MENU(pvSpotDetailsListControl::ID_MENU_COPY, pvSpotDetailsListControl::OnCopy)
    EVT_MENU(pvSpotDetailsListControl::ID_MENU_COPY_ALL, pvSpotDetailsListControl::OnCopyAll)
    EVT_MENU(pvSpotDetailsListControl::ID_MENU_REDOWNLOAD, pvSpotDetailsListControl::OnRedownload)
    EVT_MENU(pvSpotDetailsListControl::ID_MENU_HIDE_DETAILS, pvSpotDetailsListControl::OnHideDetails)
    EVT_SIZE(pvSpotDetailsListControl::OnSize)
wxEND_EVENT_TABLE();
// clang-format on

void pvCopyToClipboard(const wxString& text)
{
    // A failed Open drops the text; after SetData the clipboard owns the data object.
    if (wxTheClipboard->Open())
    {
        wxTheClipboard->SetData(new wxTextDataObject(text));
        wxTheClipboard->Close();
    }
}

pvSpotDetailsListControl::pvSpotDetailsListControl(wxWindow* parent, wxWindowID id,
                                                   const wxPoint& pos, const wxSize& size,
                                                   long style, const wxValidator& validator)
{
    Create(parent, id, pos, size, style, validator);
}

bool pvSpotDetailsListControl::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                      const wxSize& size, long style, const wxValidator& validator)
{
    wxListCtrl::Create(parent, id, pos, size, style, validator, "listCtrl");
    return true;
}

void pvSpotDetailsListControl::ShowSpotDetails(const pvDeliveryFile& df)
{
    wxLogTrace(PV_TRACE_GUI, "pvSpotDetailsListControl::ShowSpotDetails start");
    m_dfid = df.GetDfidString();
    // ClearAll removes the columns as well, so both are rebuilt for each file.
    ClearAll();
    InsertColumn(0, "Property", wxLIST_FORMAT_LEFT, 150);
    InsertColumn(1, "Value", wxLIST_FORMAT_LEFT, 300);
    wxArrayString properties;
    wxArrayString values;
    df.GetPropertyValuePairs(properties, values);
    for (size_t i = 0; i < properties.size(); ++i)
    {
        // The value goes to the index InsertItem returns, the row the list actually placed.
        const long row = InsertItem(static_cast<long>(i), properties[i]);
        SetItem(row, 1, values[i]);
    }
    SetColumnWidths();
}

void pvSpotDetailsListControl::ClearSpotDetails()
{
    m_dfid.clear();
    ClearAll();
}

void pvSpotDetailsListControl::SetColumnWidths()
{
    SetColumnWidth(0, 150);
    // The value column fills the client width left after the 150-pixel property column and a
    // 5-pixel margin, never under 100: a 400-pixel pane gives 245, a 200-pixel one 100.
    SetColumnWidth(1, std::max(GetClientSize().GetWidth() - 155, 100));
}

void pvSpotDetailsListControl::OnSize(wxSizeEvent& event)
{
    // Skip lets the list do its own sizing as well.
    event.Skip();
    // ClearSpotDetails leaves no columns, so widths are set only while both exist.
    if (GetColumnCount() >= 2)
        SetColumnWidths();
}

wxPoint pvSpotDetailsListControl::ContextMenuPosition(const wxPoint& screenPos) const
{
    if (screenPos != wxDefaultPosition)
        return ScreenToClient(screenPos);
    // Opened from the keyboard: over the focused row when it is in sight, else the pane's
    // top left corner, never at the screen's corner.
    const long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    wxRect rect;
    if (row >= 0 && GetItemRect(row, rect) && GetClientRect().Contains(rect.GetTopLeft()))
        return rect.GetTopLeft() + wxPoint(rect.GetHeight(), rect.GetHeight() / 2);
    return wxPoint(0, 0);
}

long pvSpotDetailsListControl::RowAt(const wxPoint& clientPos) const
{
    if (clientPos == wxDefaultPosition)
        return wxNOT_FOUND;
    // Row rectangles and the position share the control's client coordinates (header
    // included), which HitTest of the generic list does not.
    for (long row = GetTopItem(); row >= 0 && row < GetItemCount(); ++row)
    {
        wxRect rect;
        if (!GetItemRect(row, rect))
            break;
        if (rect.Contains(clientPos))
            return row;
        // Rows run top to bottom, so once a row starts below the point no later row can contain
        // it.
        if (rect.GetTop() > clientPos.y)
            break;
    }
    return wxNOT_FOUND;
}

wxMenu* pvSpotDetailsListControl::BuildContextMenu(const wxPoint& clientPos) const
{
    const long row = RowAt(clientPos);
    // An empty dfid means no file is shown: Copy All and Redownload are disabled and the hide item
    // names the whole window.
    const bool shown = !m_dfid.IsEmpty();
    wxMenu* menu = new wxMenu;
    menu->Append(ID_MENU_COPY, _("Copy"), wxEmptyString);
    menu->Append(ID_MENU_COPY_ALL, _("Copy All"), wxEmptyString);
    menu->Append(ID_MENU_REDOWNLOAD, _("Redownload File"), wxEmptyString);
    menu->AppendSeparator();
    menu->Append(ID_MENU_HIDE_DETAILS, shown ? _("Hide Details") : _("Hide Details Window"),
                 wxEmptyString);
    // Copy needs a row under the click; a menu opened from the keyboard (wxDefaultPosition) finds
    // none.
    menu->Enable(ID_MENU_COPY, row != wxNOT_FOUND);
    menu->Enable(ID_MENU_COPY_ALL, shown);
    menu->Enable(ID_MENU_REDOWNLOAD, shown);
    return menu;
}

void pvSpotDetailsListControl::OnRightClick(wxContextMenuEvent& event)
{
    const wxPoint pos = ContextMenuPosition(event.GetPosition());
    wxMenu* menu = BuildContextMenu(pos);
    PopupMenu(menu, pos);
    // PopupMenu returns only after the menu closes, and BuildContextMenu leaves the menu to the
    // caller.
    delete menu;
}

void pvSpotDetailsListControl::OnCopy(wxCommandEvent&)
{
    // Copy takes the selected row's value column, not the row that was clicked; without a
    // selection nothing is copied.
    const long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (row < 0)
        return;
    pvCopyToClipboard(GetItemText(row, 1));
}

wxString pvSpotDetailsListControl::GetAllText() const
{
    wxString text;
    for (int row = 0; row < GetItemCount(); ++row)
        text += GetItemText(row, 0) + ": " + GetItemText(row, 1) + "\n";
    return text;
}

void pvSpotDetailsListControl::OnCopyAll(wxCommandEvent&)
{
    pvCopyToClipboard(GetAllText());
}

void pvSpotDetailsListControl::OnRedownload(wxCommandEvent&)
{
    // The list's request, so that both ways ask the service and tell the operator alike.
    if (m_downloader_wnd && m_downloader_wnd->GetTransferDataView())
        m_downloader_wnd->GetTransferDataView()->Redownload(m_dfid);
}

void pvSpotDetailsListControl::OnHideDetails(wxCommandEvent&)
{
    // Without a main window set, hiding does nothing.
    if (m_downloader_wnd)
        m_downloader_wnd->HideSpotDetails();
}
