#include "gui/transfer_data_view.h"

#include <wx/dc.h>
#include <wx/renderer.h>

#include "gui/downloader_client.h"
#include "model/delivery_model.h"

#include "gui/images/check.xpm"
#include "gui/images/ellipsis.xpm"

namespace
{
const wxString kErrorState = "error_state";
const wxColour kBlack(0, 0, 0);
} // namespace

pvStatusRenderer::pvStatusRenderer()
    : wxDataViewCustomRenderer("string", wxDATAVIEW_CELL_INERT, wxALIGN_RIGHT),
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

wxSize pvStatusRenderer::GetSize() const
{
    // The row height is the toolkit's: nothing is drawn beyond the cell it gives.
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
        DrawImage(dc, area, m_bitmap_undownloaded, 7, 4);
    else if (state == "downloaded")
        DrawImage(dc, area, m_bitmap_downloaded, 7, 1);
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

pvTransferDataView::pvTransferDataView() = default;

pvTransferDataView::pvTransferDataView(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                       const wxSize& size, long style)
{
    Create(parent, id, pos, size, style);
}

pvTransferDataView::~pvTransferDataView()
{
    m_downloader_wnd = nullptr;
}

bool pvTransferDataView::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                const wxSize& size, long style)
{
    wxDataViewCtrl::Create(parent, id, pos, size, style | wxDV_MULTIPLE | wxDV_ROW_LINES);
    CreateControls();
    if (gDeliveryModel)
        AssociateModel(gDeliveryModel);
    return true;
}

void pvTransferDataView::CreateControls()
{
    const int flags =
        wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE | wxDATAVIEW_COL_REORDERABLE;
    AppendColumn(new wxDataViewColumn("Status", new pvStatusRenderer(), pvDeliveryModel::col_status,
                                      FromDIP(100), wxALIGN_RIGHT, flags));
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
    for (const auto& t : texts)
        AppendColumn(new wxDataViewColumn(
            t.title, new wxDataViewTextRenderer("string", wxDATAVIEW_CELL_EDITABLE, wxALIGN_LEFT),
            t.column, FromDIP(100), wxALIGN_LEFT, flags));
}

int pvTransferDataView::GetItemCount() const
{
    return gDeliveryModel ? static_cast<int>(gDeliveryModel->GetCount()) : 0;
}

void pvTransferDataView::SelectFile(int index)
{
    if (!gDeliveryModel || index < 0 || index >= GetItemCount())
        return;
    pvDeliveryFile* file = gDeliveryModel->GetItem(index);
    if (!file)
        return;
    const wxDataViewItem item(file);
    UnselectAll();
    Select(item);
    EnsureVisible(item);
}

pvDeliveryFile* pvTransferDataView::GetSelectedFile() const
{
    wxDataViewItemArray selected;
    if (GetSelections(selected) != 1 || !selected[0].IsOk())
        return nullptr;
    return static_cast<pvDeliveryFile*>(selected[0].GetID());
}
