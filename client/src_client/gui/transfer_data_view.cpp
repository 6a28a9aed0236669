#include "gui/transfer_data_view.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include <wx/app.h>
#include <wx/dc.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/renderer.h>

#include "client_utilities/process_remote_command.h"
#include "gui/downloader_client.h"
#include "gui/message_box.h"
#include "gui/spot_details_list_control.h"
#include "gui/toolkit_list.h"
#include "model/delivery_model.h"
#include "platform/FileManager.h"
#include "utilities/Utils.h"

#include "gui/images/check.xpm"
#include "gui/images/ellipsis.xpm"

namespace
{
const wxString kErrorState = "error_state";
const wxColour kBlack(0, 0, 0);
} // namespace

// The status images are square; the check mark is drawn this far from the cell's right edge.
#define PV_STATUS_IMAGE_SIZE 16
#define PV_STATUS_IMAGE_OFFSET 7
// Room beside a column's title in its header button: the frame, and the sort arrow.
#define PV_TITLE_ROOM 32

// The cell is drawn across the whole column, its images placed at the right by Render itself:
// to the toolkit the content begins at the cell's left edge. GTK places a right-aligned cell by
// the width the renderer asks for, and with no preferred width that is past the cell's right
// edge, which it answers with an abort once the keyboard's cursor is on the cell.
pvStatusRenderer::pvStatusRenderer()
    : wxDataViewCustomRenderer("string", wxDATAVIEW_CELL_INERT, wxALIGN_LEFT),
      m_bitmap_downloaded(check_xpm), m_bitmap_undownloaded(ellipsis_xpm)
{
}

pvStatusRenderer::~pvStatusRenderer() = default;

bool pvStatusRenderer::SetValue(const wxVariant& value)
{
    m_value = value.GetString();
    return true;
}

bool pvStatusRenderer::GetValue(wxVariant& value) const
{
    value = m_value;
    return true;
}

int pvStatusRenderer::GetMinimumWidth(const wxWindow* window)
{
    // Room for a check mark with its offset on either side.
    return window->FromDIP(PV_STATUS_IMAGE_SIZE + 2 * PV_STATUS_IMAGE_OFFSET);
}

wxSize pvStatusRenderer::GetSize() const
{
    // No preferred width: the cell is drawn across the whole column. The row height is the
    // toolkit's: nothing is drawn beyond the cell it gives.
    return wxSize(-1, 82);
}

void pvStatusRenderer::DrawImage(wxDC* dc, const wxRect& area, const wxBitmap& image, int x, int y)
{
    if (area.GetWidth() >= x + image.GetWidth() && area.GetHeight() >= y + image.GetHeight())
        dc->DrawBitmap(image, area.GetRight() - image.GetWidth() - x, area.GetTop() + y, true);
    else
    {
        dc->SetTextForeground(kBlack);
        dc->DrawText("...", area.GetLeft() + 2, area.GetTop() + 2);
    }
}

void pvStatusRenderer::DrawGauge(wxDC* dc, const wxRect& area, int value, const wxColour& colour)
{
    dc->SetBackground(wxBrush(colour, wxBRUSHSTYLE_SOLID));
    wxRendererNative::GetGeneric().DrawGauge(GetOwner()->GetOwner(), *dc, area, value, 100, 0);
}

void pvStatusRenderer::DrawGaugeWithText(wxDC* dc, const wxRect& area, const wxString& text,
                                         const wxColour& colour)
{
    const wxSize extent = dc->GetTextExtent(text);
    wxRect gauge = area;
    gauge.SetLeft(area.GetLeft() + extent.GetWidth());
    gauge.SetWidth(area.GetWidth() - extent.GetWidth());
    gauge.Deflate(4);
    DrawGauge(dc, gauge, 100, colour);
    dc->SetTextForeground(kBlack);
    dc->DrawText(text, area.GetLeft() + 1, area.GetTop() + 3);
}

void pvStatusRenderer::DrawErrorMark(wxDC* dc, const wxRect& cell, bool withLabel)
{
    wxRect square = cell;
    square.Deflate(4);
    if (square.GetWidth() <= 0 || square.GetHeight() <= 0)
        return;
    square.SetWidth(std::min(square.GetWidth(), square.GetHeight()));
    if (square.GetWidth() < 10)
    {
        dc->SetTextForeground(kBlack);
        dc->DrawText("...", square.GetLeft() + 2, square.GetTop() + 2);
    }
    else
        DrawGauge(dc, square, 100, wxColour(128, 0, 0));
    if (withLabel)
    {
        dc->SetTextForeground(kBlack);
        dc->DrawText("Error", square.GetLeft() + square.GetWidth() + 4, square.GetTop() - 2);
    }
}

bool pvStatusRenderer::Render(wxRect cell, wxDC* dc, int)
{
    if (!dc)
        return false;
    const bool hasErrorState = m_value.StartsWith(kErrorState);
    wxString state = m_value;
    if (hasErrorState)
        state = m_value.Mid(kErrorState.length() + 1).Strip(wxString::both);

    wxRect area = cell;
    if (hasErrorState)
    {
        DrawErrorMark(dc, cell, state.IsEmpty() || state == "undownloaded");
        area.SetLeft(area.GetLeft() + cell.GetHeight() + 4);
        area.SetWidth(cell.GetWidth() - (cell.GetHeight() + 4));
    }
    if (state == "undownloaded" && !hasErrorState)
        DrawImage(dc, area, m_bitmap_undownloaded, PV_STATUS_IMAGE_OFFSET, 4);
    else if (state == "downloaded")
        DrawImage(dc, area, m_bitmap_downloaded, PV_STATUS_IMAGE_OFFSET, 1);
    else if (state == "crc_check")
        DrawGaugeWithText(dc, area, "CRC...", wxColour(59, 143, 59));
    else if (state == "moving_to_final_destination")
        DrawGaugeWithText(dc, area, "Moving...", wxColour(59, 143, 59));
    else
    {
        long percent = 0;
        if (!state.ToLong(&percent, 10))
            return false;
        area.Deflate(4);
        DrawGauge(dc, area, static_cast<int>(percent), wxColour(0, 0, 128));
    }
    return true;
}

wxIMPLEMENT_DYNAMIC_CLASS(pvTransferDataView, wxDataViewCtrl);

// clang-format off
wxBEGIN_EVENT_TABLE(pvTransferDataView, wxDataViewCtrl)
    EVT_DATAVIEW_SELECTION_CHANGED(ID_TRANSFER_DATA_VIEW, pvTransferDataView::OnSelectionChanged)
    EVT_DATAVIEW_ITEM_ACTIVATED(ID_TRANSFER_DATA_VIEW, pvTransferDataView::OnItemActivated)
    EVT_DATAVIEW_ITEM_CONTEXT_MENU(ID_TRANSFER_DATA_VIEW, pvTransferDataView::OnRightClick)
    EVT_CHAR(pvTransferDataView::OnChar)
    EVT_KEY_DOWN(pvTransferDataView::OnKeyDown)
    EVT_CONTEXT_MENU(pvTransferDataView::OnContextMenu)
wxEND_EVENT_TABLE();
// clang-format on

pvTransferDataView::pvTransferDataView() = default;

pvTransferDataView::pvTransferDataView(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                       const wxSize& size, long style)
{
    Create(parent, id, pos, size, style);
}

pvTransferDataView::~pvTransferDataView()
{
    m_downloader_wnd = nullptr;
    LeaveModel();
}

bool pvTransferDataView::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                const wxSize& size, long style)
{
    wxDataViewCtrl::Create(parent, id, pos, size, style | wxDV_MULTIPLE | wxDV_ROW_LINES);
    pvKeepColumnDragsQuiet(this);
    CreateControls();
    if (gDeliveryModel)
        AssociateModel(gDeliveryModel);
    return true;
}

bool pvTransferDataView::AssociateModel(wxDataViewModel* model)
{
    LeaveModel();
    if (!wxDataViewCtrl::AssociateModel(model))
        return false;
    pvTakeTypeAheadFromToolkit(this);
    if (auto* deliveries = dynamic_cast<pvDeliveryModel*>(model))
        deliveries->AddManyRowsListener(this);
    return true;
}

void pvTransferDataView::LeaveModel()
{
    if (auto* deliveries = dynamic_cast<pvDeliveryModel*>(GetModel()))
        deliveries->RemoveManyRowsListener(this);
}

void pvTransferDataView::BeforeManyAdded()
{
    // The toolkit sorts every row again for each row added to a sorted list: while a large
    // payload adds its rows the list is left unsorted, and sorted once after. A column the
    // operator sorted by in the meantime is the one sorted by then.
    wxDataViewColumn* sorting = GetSortingColumn();
    if (!sorting)
        return;
    m_set_aside_sort = sorting;
    m_set_aside_ascending = sorting->IsSortOrderAscending();
    sorting->UnsetAsSortKey();
}

void pvTransferDataView::AfterManyAdded()
{
    wxDataViewColumn* column = m_set_aside_sort;
    m_set_aside_sort = nullptr;
    if (!column)
        return;
    // Setting the order alone leaves the rows where they are: they are sorted once here.
    column->SetSortOrder(m_set_aside_ascending);
    if (GetModel())
        GetModel()->Resort();
}

bool pvTransferDataView::ShownOrder(unsigned int& column, bool& ascending) const
{
    const wxDataViewColumn* sorting = GetSortingColumn();
    if (!sorting)
        return false;
    column = sorting->GetModelColumn();
    ascending = sorting->IsSortOrderAscending();
    return true;
}

void pvTransferDataView::RowsReordered(const std::vector<int>& from)
{
    // The toolkit moves its rows, their selection and its cursor with them.
    pvTellRowsReordered(this, from);
}

pvDeliveryModel* pvTransferDataView::Deliveries() const
{
    return dynamic_cast<pvDeliveryModel*>(const_cast<pvTransferDataView*>(this)->GetModel());
}

void pvTransferDataView::BeforeRowsRemoved(const wxDataViewItemArray& leaving)
{
    // The toolkit moves its cursor off a row that leaves by selecting the next row alone: the
    // cursor goes to the nearest row that stays first, the selection left as it is.
    const wxDataViewItem current = GetCurrentItem();
    if (current.IsOk())
    {
        std::unordered_set<const void*> gone;
        for (const wxDataViewItem& item : leaving)
            gone.insert(item.GetID());
        if (gone.count(current.GetID()) != 0)
        {
            const wxDataViewItem staying = pvNearestRowNotIn(this, gone);
            if (staying.IsOk())
                SetCurrentItem(staying);
        }
    }
    // Each selected row that leaves would tell of the selection's change on its own, and the
    // details pane would read the whole selection each time: told once, when all have left.
    m_selected_before_removal = GetSelectedItemsCount();
    m_removal_quiet = std::make_unique<wxDataViewCtrl::SelectionEventsSuppressor>(this);
}

void pvTransferDataView::AfterRowsRemoved()
{
    m_removal_quiet.reset();
    // An emptied list gives the toolkit its model again, and with it a search column.
    if (const pvDeliveryModel* deliveries = Deliveries(); deliveries && deliveries->GetCount() == 0)
        pvTakeTypeAheadFromToolkit(this);
    if (GetSelectedItemsCount() != m_selected_before_removal)
        ShowSelectionDetails(wxDataViewItem());
}

void pvTransferDataView::CreateControls()
{
    const int flags =
        wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE | wxDATAVIEW_COL_REORDERABLE;
    wxDataViewColumn* status =
        new wxDataViewColumn("Status", new pvStatusRenderer(), pvDeliveryModel::col_status,
                             FromDIP(100), wxALIGN_RIGHT, flags);
    // Dragged narrower than its cell's content, the column's title has no room left at all.
    status->SetMinWidth(pvStatusRenderer::GetMinimumWidth(this));
    AppendColumn(status);
    wxDataViewColumn* file =
        new wxDataViewColumn("File",
                             new wxDataViewTextRenderer(wxDataViewTextRenderer::GetDefaultType(),
                                                        wxDATAVIEW_CELL_INERT, wxALIGN_LEFT),
                             pvDeliveryModel::col_filename, FromDIP(300), wxALIGN_LEFT, flags);
    file->SetMinWidth(FromDIP(100));
    AppendColumn(file);
    const struct
    {
        const char* title;
        unsigned int column;
    } texts[] = {{"Timestamp", pvDeliveryModel::col_upload_time},
                 {"Advertiser", pvDeliveryModel::col_advertiser},
                 {"ISCI", pvDeliveryModel::col_isci},
                 {"Title", pvDeliveryModel::col_title}};
    // A local display time ("2026/12/28 22:58:58 EST") is wider than 100 pixels: its column
    // is made wide enough to show it whole.
    wxString sampleTime;
    if (!pvTimeFormatLocalDisplay(sampleTime, "2000-12-28T22:58:58.000Z"))
        sampleTime = "2000/12/28 22:58:58";
    const int timeWidth =
        std::max(FromDIP(100), GetTextExtent(sampleTime + "WW").GetWidth() + FromDIP(16));
    for (const auto& t : texts)
    {
        auto* column = new wxDataViewColumn(
            t.title, new wxDataViewTextRenderer("string", wxDATAVIEW_CELL_EDITABLE, wxALIGN_LEFT),
            t.column, t.column == pvDeliveryModel::col_upload_time ? timeWidth : FromDIP(100),
            wxALIGN_LEFT, flags);
        // A border dragged further left stops where the title's button still has room for
        // its frame and its title: narrower, GTK cannot lay the button out and says so.
        column->SetMinWidth(GetTextExtent(t.title).GetWidth() + FromDIP(PV_TITLE_ROOM));
        AppendColumn(column);
    }
}

int pvTransferDataView::GetItemCount() const
{
    const pvDeliveryModel* deliveries = Deliveries();
    return deliveries ? static_cast<int>(deliveries->GetCount()) : 0;
}

void pvTransferDataView::SelectFile(int index)
{
    const pvDeliveryModel* deliveries = Deliveries();
    if (!deliveries || index < 0)
        return;
    const wxDataViewItem item = deliveries->ItemAt(static_cast<size_t>(index));
    if (item.IsOk())
        SelectOnly(item);
}

void pvTransferDataView::SelectOnly(const wxDataViewItem& item)
{
    UnselectAll();
    Select(item);
    EnsureVisible(item);
}

pvDeliveryFile* pvTransferDataView::GetSelectedFile() const
{
    // Counted first: the rows of a large selection are not listed to find that there are many.
    if (GetSelectedItemsCount() != 1)
        return nullptr;
    const pvDeliveryModel* deliveries = Deliveries();
    return deliveries ? deliveries->GetRecord(GetSelection()) : nullptr;
}

bool pvTransferDataView::DoesFinalFullPathExistForSelection() const
{
    const pvDeliveryFile* file = GetSelectedFile();
    if (!file || file->GetPercentComplete() != PV_PERCENT_FINAL_DESTINATION)
        return false;
    const wxArrayString paths = file->GetFullPathArray();
    return std::any_of(paths.begin(), paths.end(),
                       [](const wxString& path) { return wxFileName::FileExists(path); });
}

int pvTransferDataView::Redownload(const wxString& dfids)
{
    wxLogInfo("%s", "Redownload requested for DFID " + dfids);
    // However many files: as many requests as the channel takes, one after the other; the
    // operator hears how it went once the service has answered them all.
    const wxArrayString commands = pvSplitRemoteCommand("redownload", dfids);
    DoRemoteCommands(commands, this,
                     [this, commands](const std::vector<pvRemoteCommandOutcome>& outcomes)
                     { TellRedownload(commands, outcomes); });
    return pvOK;
}

void pvTransferDataView::TellRedownload(const wxArrayString& commands,
                                        const std::vector<pvRemoteCommandOutcome>& outcomes)
{
    // Each request names its files after the command word; the service marks a request's
    // files in one step and confirms them with its success.
    const auto files = [](const wxString& command)
    { return wxSplit(command, ' ', '\0').size() - 1; };
    size_t total = 0;
    size_t confirmed = 0;
    wxString text;
    for (size_t i = 0; i < commands.size(); ++i)
    {
        total += files(commands[i]);
        if (i >= outcomes.size())
            continue;
        if (outcomes[i].Result() == PV_REMOTE_SUCCESS)
            confirmed += files(commands[i]);
        else
            text += (text.empty() ? "" : "\n") + outcomes[i].Text();
    }
    if (text.empty())
    {
        if (m_downloader_wnd)
            m_downloader_wnd->SetStatusText("  Redownload requested", 3);
        return;
    }
    // Cut short: how far it came, since the requests not sent leave their files as they were.
    if (outcomes.size() < commands.size() ||
        (!outcomes.empty() && outcomes.back().Result() == PV_REMOTE_NO_ANSWER))
        text += wxString::Format(" %zu of %zu files were marked for redownload.", confirmed, total);
    wxLogError("%s", "Redownload failed: " + text);
    // On one line: the service's first line is a heading, its reason follows on the next.
    wxString line = text;
    line.Replace("\n", " ");
    if (m_downloader_wnd)
        m_downloader_wnd->SetStatusText("  Redownload failed: " + line.Trim(), -1);
    // The service names each file it could not mark: the first few are shown, the rest are in
    // the log.
    const wxArrayString lines = wxSplit(text, '\n', '\0');
    wxString shown;
    for (size_t i = 0; i < lines.size() && i < PV_REDOWNLOAD_LINES_SHOWN; ++i)
        shown += (i ? "\n" : "") + lines[i];
    if (lines.size() > PV_REDOWNLOAD_LINES_SHOWN)
        shown += wxString::Format("\n(%zu more lines in the log)",
                                  lines.size() - PV_REDOWNLOAD_LINES_SHOWN);
    pvMessageBox("The files were not all marked for redownload:\n\n" + shown, "Redownload File",
                 wxOK | wxICON_ERROR, m_downloader_wnd);
}

wxString pvTransferDataView::GetSelectedDfids() const
{
    const pvDeliveryModel* deliveries = Deliveries();
    if (!deliveries)
        return wxString();
    wxDataViewItemArray selected;
    GetSelections(selected);
    // Top to bottom as the list shows them: the rows' own order.
    std::vector<unsigned int> rows;
    rows.reserve(selected.size());
    for (const wxDataViewItem& item : selected)
    {
        if (deliveries->GetRecord(item))
            rows.push_back(deliveries->GetRow(item));
    }
    std::sort(rows.begin(), rows.end());
    wxString dfids;
    for (const unsigned int row : rows)
    {
        if (!dfids.IsEmpty())
            dfids += " ";
        dfids += deliveries->GetItem(static_cast<int>(row))->GetDfidString();
    }
    return dfids;
}

void pvTransferDataView::OnSelectionChanged(wxDataViewEvent& event)
{
    wxLogTrace(PV_TRACE_GUI, "pvTransferDataView::OnSelectionChanged start");
    ShowSelectionDetails(event.GetItem());
}

void pvTransferDataView::ShowSelectionDetails(const wxDataViewItem& changed)
{
    // The details pane never shows a row that is no longer selected: the changed row while it
    // is selected, else the one selected row, else nothing.
    const pvDeliveryModel* deliveries = Deliveries();
    pvDeliveryFile* file = deliveries ? deliveries->GetRecord(changed) : nullptr;
    if (!file || !IsSelected(changed))
        file = GetSelectedFile();
    if (!m_downloader_wnd)
        return;
    if (file)
    {
        wxLogTrace(PV_TRACE_GUI, "pvTransferDataView::OnSelectionChanged pDelivery OK");
        m_downloader_wnd->ShowSpotDetails(*file, false);
    }
    else if (m_downloader_wnd->GetSpotDetails())
        m_downloader_wnd->GetSpotDetails()->ClearSpotDetails();
}

void pvTransferDataView::OnChar(wxKeyEvent& event)
{
    // A typed character (Shift allowed) searches the file names; every other key does what it
    // does and ends the search. A blank begins no search: it is the list's own key.
    const wxChar typed = event.GetUnicodeKey();
    if (event.HasModifiers() || typed == WXK_NONE || typed < WXK_SPACE || typed == WXK_DELETE ||
        (typed == WXK_SPACE && m_typed.empty()))
    {
        m_typed.clear();
        event.Skip();
        return;
    }
    // The keys' own times: a letter handled late is still part of the same search.
    if (std::labs(event.GetTimestamp() - m_typed_at) > PV_TYPE_AHEAD_PAUSE_MS)
        m_typed.clear();
    m_typed_at = event.GetTimestamp();
    m_typed += typed;
    FindTyped();
}

void pvTransferDataView::FindTyped()
{
    const pvDeliveryModel* deliveries = Deliveries();
    if (!deliveries)
        return;
    const int found = deliveries->FindFirstByName(m_typed);
    // Nothing found: the rows stay selected as they were.
    if (found < 0)
        return;
    const wxDataViewItem item = deliveries->ItemAt(static_cast<size_t>(found));
    SelectOnly(item);
    // The keyboard goes on from there (Enter opens it, the arrows move from it).
    SetCurrentItem(item);
    ShowSelectionDetails(item);
}

void pvTransferDataView::OnItemActivated(wxDataViewEvent& event)
{
    const pvDeliveryModel* deliveries = Deliveries();
    pvDeliveryFile* file = deliveries ? deliveries->GetRecord(event.GetItem()) : nullptr;
    if (!file)
        return;
    wxLogTrace(PV_TRACE_GUI, "pvTransferDataView::OnItemActivated pDelivery OK");
    if (m_downloader_wnd)
        m_downloader_wnd->ShowSpotDetails(*file, true);
}

wxMenu* pvTransferDataView::BuildContextMenu(const wxDataViewItem& clicked)
{
    wxMenu* menu = new wxMenu;
    const int count = GetSelectedItemsCount();
    if (count == 0)
    {
        menu->Append(ID_MENU_NO_SELECTION, _("No item(s) selected"), wxEmptyString);
        menu->Enable(ID_MENU_NO_SELECTION, false);
        menu->AppendSeparator();
        menu->Append(ID_MENU_SHOW_LOG, _("Show Log"), wxEmptyString);
    }
    else
    {
        const bool several = count > 1;
        const bool one = clicked.IsOk() && !several;
        menu->Append(ID_MENU_SHOW_SPOT_DETAILS, _("Show File Details"), wxEmptyString);
        menu->Enable(ID_MENU_SHOW_SPOT_DETAILS, one);
        menu->Append(ID_MENU_COPY_SPOT_DETAILS, _("Copy File Details"), wxEmptyString);
        menu->Enable(ID_MENU_COPY_SPOT_DETAILS, one);
        menu->Append(ID_MENU_OPEN_FINAL_FILE_LOCATION, _("Open File Location"), wxEmptyString);
        menu->Enable(ID_MENU_OPEN_FINAL_FILE_LOCATION, DoesFinalFullPathExistForSelection());
        menu->AppendSeparator();
        menu->Append(ID_MENU_REDOWNLOAD, _("Redownload File"), wxEmptyString);
        menu->Enable(ID_MENU_REDOWNLOAD, clicked.IsOk() || several);
    }
    menu->Bind(wxEVT_MENU, &pvTransferDataView::OnShowSpotDetails, this, ID_MENU_SHOW_SPOT_DETAILS);
    menu->Bind(wxEVT_MENU, &pvTransferDataView::OnCopySpotDetails, this, ID_MENU_COPY_SPOT_DETAILS);
    menu->Bind(wxEVT_MENU, &pvTransferDataView::OnOpenFinalFileLocation, this,
               ID_MENU_OPEN_FINAL_FILE_LOCATION);
    menu->Bind(wxEVT_MENU, &pvTransferDataView::OnRedownload, this, ID_MENU_REDOWNLOAD);
    menu->Bind(wxEVT_MENU, &pvTransferDataView::OnShowLog, this, ID_MENU_SHOW_LOG);
    return menu;
}

void pvTransferDataView::OnRightClick(wxDataViewEvent& event)
{
    wxMenu* menu = BuildContextMenu(event.GetItem());
    PopupMenu(menu, event.GetPosition());
    delete menu;
}

void pvTransferDataView::OnKeyDown(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    if (key == WXK_MENU || key == WXK_WINDOWS_MENU ||
        (key == WXK_F10 && event.GetModifiers() == wxMOD_SHIFT))
    {
        ShowContextMenuFromKeyboard();
        return;
    }
    event.Skip();
}

void pvTransferDataView::OnContextMenu(wxContextMenuEvent& event)
{
    // A click has its own event with the row under the pointer; without a position the menu
    // was asked for from the keyboard.
    if (event.GetPosition() == wxDefaultPosition)
        ShowContextMenuFromKeyboard();
    else
        event.Skip();
}

void pvTransferDataView::ShowContextMenuFromKeyboard()
{
    const pvDeliveryModel* deliveries = Deliveries();
    // The row the keyboard is on when it is selected, else the first selected row.
    wxDataViewItem row = GetCurrentItem();
    if (!row.IsOk() || !IsSelected(row) || !deliveries || !deliveries->GetRecord(row))
    {
        row = wxDataViewItem();
        if (GetSelectedItemsCount() == 1)
            row = GetSelection();
        else if (GetSelectedItemsCount() > 1)
        {
            wxDataViewItemArray selected;
            GetSelections(selected);
            unsigned int top = 0;
            for (const wxDataViewItem& item : selected)
            {
                if (deliveries && deliveries->GetRecord(item) &&
                    (!row.IsOk() || deliveries->GetRow(item) < top))
                {
                    row = item;
                    top = deliveries->GetRow(item);
                }
            }
        }
    }
    // Below the row's start when it shows, else at the list's top left.
    wxPoint at(FromDIP(8), FromDIP(8));
    if (row.IsOk())
    {
        const wxRect rect = GetItemRect(row);
        if (!rect.IsEmpty() && GetClientRect().Contains(rect.GetBottomLeft()))
            at = wxPoint(rect.GetLeft() + FromDIP(8), rect.GetBottom());
    }
    wxMenu* menu = BuildContextMenu(row);
    PopupMenu(menu, at);
    delete menu;
}

void pvTransferDataView::OnShowSpotDetails(wxCommandEvent&)
{
    pvDeliveryFile* file = GetSelectedFile();
    if (file && m_downloader_wnd)
        m_downloader_wnd->ShowSpotDetails(*file, true);
}

void pvTransferDataView::OnCopySpotDetails(wxCommandEvent&)
{
    const pvDeliveryFile* file = GetSelectedFile();
    if (file)
        pvCopyToClipboard(file->GetPropertiesValuesText());
}

// Called on the file manager call's own thread; told on the GUI thread in a box, as the log
// pane may be hidden.
static void f_TellFileManagerFailed(const wxString& why)
{
    if (wxTheApp)
        wxTheApp->CallAfter([why]
                            { pvMessageBox(why, _("Open File Location"), wxOK | wxICON_ERROR); });
}

void pvTransferDataView::OnOpenFinalFileLocation(wxCommandEvent&)
{
    const pvDeliveryFile* file = GetSelectedFile();
    if (!file)
        return;
    for (const wxString& path : file->GetFullPathArray())
    {
        if (!wxFileName::FileExists(path))
        {
            wxLogError("Open File Location: File no longer exists: %s", path);
            if (m_downloader_wnd)
                m_downloader_wnd->ShowLog();
            continue;
        }
        // A quote in the path could change what the file manager is asked to show.
        if (path.Contains("\""))
            continue;
        wxString err;
        if (pvSysShowInFileManager(path, err, &f_TellFileManagerFailed) != pvOK)
            wxLogError("%s", "Open File Location: " + err);
    }
}

void pvTransferDataView::OnRedownload(wxCommandEvent&)
{
    const wxString dfids = GetSelectedDfids();
    if (!dfids.IsEmpty())
        Redownload(dfids);
}

void pvTransferDataView::OnShowLog(wxCommandEvent&)
{
    if (m_downloader_wnd)
        m_downloader_wnd->ShowLog();
}
