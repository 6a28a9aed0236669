// The transfer list sorted by a column while a large index fills it: the rows come a slice
// a turn as the window applies them, the list sorts them once for the index, not once per
// row, and shows them in their sorted order, keeping its selection; so does a progress row.
// A list emptied and filled again keeps its own find-as-you-type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/uiaction.h>

#include "ClientGuiSupport.h"
#include "gui/transfer_data_view.h"
#include "model/delivery_model.h"

namespace
{
using namespace pvtest;

// The client's model, counting the list's comparisons.
class CountingModel : public pvDeliveryModel
{
public:
    int CompareRecords(const pvDeliveryFile* record1, const pvDeliveryFile* record2,
                       unsigned int column, bool ascending) const override
    {
        ++compares;
        return pvDeliveryModel::CompareRecords(record1, record2, column, ascending);
    }
    mutable size_t compares = 0;
};

pvAdvisePayload Payload(const std::vector<pvHashMap>& rows, const char* options = "")
{
    pvArrayHashMap maps;
    pvHashMap header;
    header["signal"] = "delivery_model";
    header["options"] = options;
    maps.Add(header);
    for (const pvHashMap& row : rows)
        maps.Add(row);
    pvAdvisePayload payload;
    payload = maps;
    payload.PrepareRows();
    return payload;
}

// Row `i` of the index: statuses of every kind (numbers, words, errors), and names whose
// order is not the dfids'.
pvHashMap IndexRow(int i, int rows)
{
    static const char* percents[] = {"0", "57", "201", "301", "401", "-1", "12", "100", "9"};
    pvHashMap row;
    row["dfid"] = wxString::Format("%d", i);
    row["file_name"] = wxString::Format("spots/spot_%05d.mxf", (i * 7919) % rows);
    row["percent_complete"] = percents[i % 9];
    row["has_error"] = i % 11 == 0 ? "1" : "0";
    return row;
}

wxDataViewItem Item(pvDeliveryModel& model, int dfid)
{
    return model.ItemOf(model.FindByDfid(wxString::Format("%d", dfid)));
}

TEST(SortedTransferList, ALargeIndexIsSortedOnceAndTheSelectionKept)
{
    const int rows = 2000;
    const double oneSort = rows * std::log2(rows);
    const struct
    {
        unsigned int column;
        bool ascending;
    } cases[] = {{pvDeliveryModel::col_status, true}, {pvDeliveryModel::col_filename, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.column);
        auto* model = new CountingModel();
        auto* frame = new wxFrame(nullptr, wxID_ANY, "sorted", wxDefaultPosition, wxSize(900, 700));
        auto* list = new pvTransferDataView(frame, wxID_ANY, wxDefaultPosition, wxSize(800, 600));
        list->AssociateModel(model);
        frame->Show();
        list->GetColumn(c.column)->SetSortOrder(c.ascending);

        // A few rows, told one by one; one of them selected.
        std::vector<pvHashMap> first;
        for (int i = 1; i <= 5; ++i)
            first.push_back(IndexRow(i, rows));
        pvAdvisePayload few = Payload(first);
        model->IncorporateInfo(few, nullptr);
        ASSERT_FALSE(model->IsApplying());
        list->Select(Item(*model, 3));

        // The index: the same five and many more, a slice a turn as the window's idle handler
        // applies it.
        std::vector<pvHashMap> index;
        for (int i = 1; i <= rows; ++i)
            index.push_back(IndexRow(i, rows));
        pvAdvisePayload large = Payload(index);
        model->compares = 0;
        model->IncorporateInfo(large, nullptr);
        while (model->IsApplying() && model->compares <= 8 * oneSort)
        {
            wxTheApp->Yield(true);
            model->ApplyPending();
        }
        // Sorted once per row, the list would compare some n^2 log n pairs.
        EXPECT_LE(model->compares, 8 * oneSort) << "after " << model->GetCount() << " rows";
        ASSERT_FALSE(model->IsApplying()) << "after " << model->GetCount() << " rows";
        ASSERT_EQ(model->GetCount(), static_cast<size_t>(rows));
        EXPECT_EQ(list->GetSortingColumn(), list->GetColumn(c.column));
        EXPECT_EQ(list->GetSortingColumn()->IsSortOrderAscending(), c.ascending);
        EXPECT_EQ(list->GetSelectedFile(), model->FindByDfid("3"));

        // The rows top to bottom: those in sight, then all of them (a selection of every row
        // comes in the list's order).
        std::vector<const pvDeliveryFile*> expected;
        for (size_t i = 0; i < model->GetCount(); ++i)
            expected.push_back(model->GetItem(static_cast<int>(i)));
        std::sort(expected.begin(), expected.end(),
                  [&](const pvDeliveryFile* a, const pvDeliveryFile* b)
                  { return model->CompareRecords(a, b, c.column, c.ascending) < 0; });
        const auto rect = [&](const pvDeliveryFile* record)
        { return list->GetItemRect(model->ItemOf(record)); };
        ASSERT_TRUE(PumpUntil([&] { return !rect(expected.front()).IsEmpty(); }, 5000));
        std::vector<std::pair<int, const pvDeliveryFile*>> inSight;
        for (const pvDeliveryFile* record : expected)
        {
            if (!rect(record).IsEmpty())
                inSight.emplace_back(rect(record).GetTop(), record);
        }
        std::sort(inSight.begin(), inSight.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        ASSERT_GT(inSight.size(), 5u);
        const size_t top = static_cast<size_t>(
            std::find(expected.begin(), expected.end(), inSight[0].second) - expected.begin());
        ASSERT_LE(top + inSight.size(), expected.size());
        for (size_t i = 0; i < inSight.size(); ++i)
            EXPECT_EQ(inSight[i].second, expected[top + i]) << i;

        wxDataViewItemArray all;
        list->SelectAll();
        list->GetSelections(all);
        std::vector<const pvDeliveryFile*> shown;
        for (const wxDataViewItem& item : all)
            shown.push_back(model->GetRecord(item));
        EXPECT_EQ(shown, expected) << "the list's order is not the sorted one";

        // A progress row of the selected file changes its status and nothing else.
        list->UnselectAll();
        list->Select(Item(*model, 3));
        pvHashMap progress;
        progress["dfid"] = "3";
        progress["percent_complete"] = "63";
        pvAdvisePayload one = Payload({progress});
        model->IncorporateInfo(one, nullptr);
        wxTheApp->Yield(true);
        EXPECT_EQ(pvDeliveryModel::GetStatus(model->FindByDfid("3")), "63");
        wxDataViewItemArray selected;
        EXPECT_EQ(list->GetSelections(selected), 1);
        EXPECT_EQ(list->GetSelectedFile(), model->FindByDfid("3"));
        EXPECT_EQ(list->GetSortingColumn(), list->GetColumn(c.column));

        frame->Destroy();
        wxTheApp->Yield(true);
        model->DecRef();
    }
}

// Emptied, the list is read again by the toolkit from the start, which then picks a column of
// its own to search: Ctrl+F would open the toolkit's search, which takes the typed letters,
// unselects every row and walks them all. The letters stay the list's own.
TEST(EmptiedTransferList, TypedLettersStillFindTheFileAfterCtrlF)
{
    auto* model = new pvDeliveryModel();
    auto* frame = new wxFrame(nullptr, wxID_ANY, "emptied", wxDefaultPosition, wxSize(900, 700));
    auto* list = new pvTransferDataView(frame, wxID_ANY, wxDefaultPosition, wxSize(800, 600));
    list->AssociateModel(model);
    frame->Show();
    const auto fill = [&]
    {
        std::vector<pvHashMap> rows;
        for (const char* name : {"alpha.mxf", "bravo.mxf", "charlie.mxf"})
        {
            pvHashMap row;
            row["dfid"] = wxString::Format("%zu", rows.size() + 1);
            row["file_name"] = name;
            row["percent_complete"] = "401";
            rows.push_back(row);
        }
        pvAdvisePayload payload = Payload(rows, "replace");
        model->IncorporateInfo(payload, nullptr);
        model->FinishPending();
    };
    fill();
    pvAdvisePayload nothing = Payload({}, "replace");
    model->IncorporateInfo(nothing, nullptr);
    ASSERT_EQ(model->GetCount(), 0u);
    fill();
    ASSERT_EQ(model->GetCount(), 3u);
    frame->Raise();
    list->SetFocus();
    ASSERT_TRUE(PumpUntil([&] { return list->HasFocus(); }, 3000));
    wxUIActionSimulator sim;
    sim.Char('f', wxMOD_CONTROL);
    Pump(300);
    sim.Char('b');
    EXPECT_TRUE(PumpUntil([&] { return list->GetSelectedFile() == model->FindByDfid("2"); }, 3000));
    Screenshot("list_emptied_then_typed", frame);
    frame->Destroy();
    wxTheApp->Yield(true);
    model->DecRef();
}

} // namespace
