// The transfer list under the keyboard, as an operator reaches it on a desktop: focus walked in
// with Tab, a click on its empty part followed by arrow keys, find-as-you-type, Enter and
// Escape, from any start. The shipped program takes each path as a process of its own (an
// abort there ends that process, not the tests); the same paths on this program's window show
// what they select and what the details pane then shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <wx/dataview.h>
#include <wx/menu.h>

#include "ClientGuiSupport.h"
#include "ClientProgram.h"
#include "DesktopSession.h"
#include "client_utilities/process_remote_command.h"
#include "gui/downloader_client.h"
#include "gui/spot_details_list_control.h"
#include "gui/transfer_data_view.h"
#include "model/delivery_model.h"

namespace
{
using namespace pvtest;

// Two delivered files and one that failed its CRC check: the status words differ ("downloaded",
// "error_state undownloaded"), and find-as-you-type goes by them.
struct Spot
{
    long dfid;
    const char* file;
    bool wrongCrc;
};
const Spot kSpots[] = {
    {1701, "alpha.mxf", false},
    {1702, "bravo.mxf", false},
    {1703, "charlie.mxf", true},
};

pvTransferDataView* List()
{
    return Window()->GetTransferDataView();
}

pvSpotDetailsListControl* Details()
{
    return Window()->GetSpotDetails();
}

// The dfid of the one selected row, "" with none, "several" with more.
std::string Selected()
{
    wxDataViewItemArray rows;
    const int count = List()->GetSelections(rows);
    if (count == 0)
        return "";
    if (count > 1)
        return "several";
    return U(static_cast<const pvDeliveryFile*>(rows[0].GetID())->GetDfidString());
}

// The dfid of the row shown at `index` from the top.
std::string ShownRow(int index)
{
    std::vector<std::pair<int, std::string>> rows;
    for (const Spot& spot : kSpots)
    {
        const std::string dfid = std::to_string(spot.dfid);
        rows.emplace_back(List()->GetItemRect(wxDataViewItem(Record(dfid.c_str()))).GetTop(), dfid);
    }
    std::sort(rows.begin(), rows.end());
    return rows.at(index < 0 ? rows.size() + index : index).second;
}

class ListKeysTest : public DesktopTest
{
protected:
    static void SetUpTestSuite()
    {
        std::vector<FixtureDelivery> list;
        for (const Spot& spot : kSpots)
            list.push_back(Listed(spot.dfid, spot.file, "", spot.wrongCrc));
        std::string err;
        ASSERT_TRUE(DeliverAndWait(list, err)) << err;
    }
};

// Where an operator clicks, on the screen: a row's "File" cell, or (null) the list's empty part
// below its rows.
wxPoint ClickPoint(const char* dfid)
{
    if (!dfid)
    {
        const wxSize size = List()->GetClientSize();
        return List()->ClientToScreen(wxPoint(size.GetWidth() / 2, size.GetHeight() - 20));
    }
    const wxRect row = List()->GetItemRect(wxDataViewItem(Record(dfid)));
    return List()->ClientToScreen(
        wxPoint(List()->GetColumn(0)->GetWidth() + 30, row.GetTop() + row.GetHeight() / 2));
}

bool SupportMenuShown()
{
    return Window()->GetMenuBar()->FindMenu("Support") != wxNOT_FOUND;
}

// This program's main window on the desktop.
std::string OwnWindow()
{
    return DesktopSession::FindWindow("Palvane Downloader Client", getpid());
}

struct KeyPath
{
    const char* name;
    const char* rowClicked; // a row clicked before the keys, or none
    bool emptyPartClicked;  // a click on the list's empty part before the keys
    std::vector<std::string> keys;
    // The row selected afterwards: a dfid, "top" or "last" as shown, "" for none.
    const char* selected;
};

std::ostream& operator<<(std::ostream& out, const KeyPath& path)
{
    return out << path.name;
}

// Find-as-you-type goes by the status words: "e" finds the failed row ("error_state ..."), "q"
// finds nothing and leaves the list as it was.
const KeyPath kPaths[] = {
    {"tab_tab", nullptr, false, {"Tab", "Tab"}, ""},
    {"click_down", nullptr, true, {"Down"}, "top"},
    {"click_end", nullptr, true, {"End"}, "last"},
    {"click_letter", nullptr, true, {"e"}, "1703"},
    {"click_letter_enter", nullptr, true, {"e", "Return"}, "1703"},
    {"click_letter_escape", nullptr, true, {"e", "Escape"}, "1703"},
    {"click_no_match", nullptr, true, {"q", "Return"}, ""},
    {"row_then_no_match", "1702", false, {"q"}, "1702"},
    {"row_then_match", "1701", false, {"e", "Return"}, "1703"},
};

class ListKeyPathTest : public ListKeysTest, public ::testing::WithParamInterface<KeyPath>
{
};

// The shipped program, started afresh for each path: no row has been clicked since its start.
// Its window has the size and layout of this program's, so the points are taken here.
TEST_P(ListKeyPathTest, NoKeyPathEndsTheProgram)
{
    const KeyPath& path = GetParam();
    int ownX = 0, ownY = 0, width = 0, height = 0;
    ASSERT_TRUE(DesktopSession::Geometry(OwnWindow(), ownX, ownY, width, height));
    ClientProgram client;
    const std::string window = client.MainWindow();
    ASSERT_FALSE(window.empty()) << client.Output();
    ASSERT_TRUE(client.WaitUntilListed()) << client.Output();
    ASSERT_TRUE(DesktopSession::Activate(window));
    int x = 0, y = 0;
    ASSERT_TRUE(DesktopSession::Geometry(window, x, y, width, height));
    for (const char* clicked : {path.emptyPartClicked ? "" : nullptr, path.rowClicked})
    {
        if (!clicked)
            continue;
        const wxPoint at = ClickPoint(*clicked ? clicked : nullptr);
        ASSERT_TRUE(DesktopSession::Click(x + at.x - ownX, y + at.y - ownY));
    }
    ASSERT_TRUE(DesktopSession::Keys(path.keys));
    ASSERT_TRUE(client.AnswersKeys()) << client.Output();
    DesktopSession::Screenshot(window, std::string("keys_") + path.name);
}

// The same paths on this program's window: what they select, and the details pane showing
// that row or nothing, never one no longer selected.
TEST_P(ListKeyPathTest, SelectsWhatThePathFindsAndTheDetailsFollow)
{
    const KeyPath& path = GetParam();
    List()->UnselectAll();
    Details()->ClearSpotDetails();
    ASSERT_TRUE(DesktopSession::Activate(OwnWindow()));
    if (path.emptyPartClicked)
    {
        const wxPoint at = ClickPoint(nullptr);
        ASSERT_TRUE(DesktopSession::Click(at.x, at.y));
    }
    if (path.rowClicked)
    {
        const wxPoint at = ClickPoint(path.rowClicked);
        ASSERT_TRUE(DesktopSession::Click(at.x, at.y));
        ASSERT_TRUE(PumpUntil([&] { return Selected() == path.rowClicked; }, 5000));
    }
    ASSERT_TRUE(DesktopSession::Keys(path.keys));
    // Handled once later keys are: Escape ends a search still open (and does nothing else),
    // then Alt+S shows the Support menu and hides it again.
    ASSERT_TRUE(DesktopSession::Keys({"Escape"}));
    const bool before = SupportMenuShown();
    for (const bool shown : {!before, before})
    {
        ASSERT_TRUE(DesktopSession::Keys({"alt+s"}));
        ASSERT_TRUE(PumpUntil([&] { return SupportMenuShown() == shown; }, 5000));
    }
    std::string expected = path.selected;
    if (expected == "top")
        expected = ShownRow(0);
    else if (expected == "last")
        expected = ShownRow(-1);
    EXPECT_EQ(Selected(), expected);
    EXPECT_EQ(U(Details()->GetDfid()), Selected());
    Screenshot(std::string("list_keys_") + path.name);
}

INSTANTIATE_TEST_SUITE_P(Paths, ListKeyPathTest, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<KeyPath>& info)
                         { return std::string(info.param.name); });

} // namespace
