// The transfer list under the keyboard and the mouse, as an operator reaches it on a desktop:
// focus walked in with Tab, a click on its empty part followed by arrow keys, find-as-you-type,
// Enter and Escape, from any start; and a redownload of every row of a long list chosen from
// its context menu. The shipped program takes each path as a process of its own (an
// abort there ends that process, not the tests); the same paths on this program's window show
// what they select and what the details pane then shows.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/dataview.h>
#include <wx/menu.h>
#include <wx/time.h>

#include "ClientGuiSupport.h"
#include "ClientProgram.h"
#include "DesktopSession.h"
#include "client_utilities/process_remote_command.h"
#include "data_structures/Settings.h"
#include "gui/downloader_client.h"
#include "gui/message_box.h"
#include "gui/spot_details_list_control.h"
#include "gui/transfer_data_view.h"
#include "ipc/ipc_client.h"
#include "model/delivery_model.h"
#include "support/ThrottledRelay.h"

namespace
{
using namespace pvtest;

// Two delivered files and one that failed its CRC check: the status words differ ("downloaded",
// "error_state undownloaded"); find-as-you-type goes by the file names alone.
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
    return U(gDeliveryModel->GetRecord(rows[0])->GetDfidString());
}

// The dfid of the row shown at `index` from the top.
std::string ShownRow(int index)
{
    std::vector<std::pair<int, std::string>> rows;
    for (const Spot& spot : kSpots)
    {
        const std::string dfid = std::to_string(spot.dfid);
        rows.emplace_back(
            List()->GetItemRect(gDeliveryModel->ItemOf(Record(dfid.c_str()))).GetTop(), dfid);
    }
    std::sort(rows.begin(), rows.end());
    return rows.at(index < 0 ? rows.size() + index : index).second;
}

// The three files delivered (again), as every test here begins.
void DeliverTheSpots()
{
    std::vector<FixtureDelivery> list;
    for (const Spot& spot : kSpots)
        list.push_back(Listed(spot.dfid, spot.file, "", spot.wrongCrc));
    std::string err;
    ASSERT_TRUE(DeliverAndWait(list, err)) << err;
}

class ListKeysTest : public DesktopTest
{
protected:
    static void SetUpTestSuite() { DeliverTheSpots(); }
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
    const wxRect row = List()->GetItemRect(gDeliveryModel->ItemOf(Record(dfid)));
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

// In a path's keys: the next entry is text to type; a pause.
const char* const kType = "<type>";
const char* const kPause = "<pause>";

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

// Find-as-you-type goes by the start of the file names, in any case: "BRav" finds "bravo.mxf";
// a letter that finds nothing leaves the rows selected as they were, however many letters found
// something before it; the status words ("downloaded") find nothing. A letter after a pause
// begins a new search.
const KeyPath kPaths[] = {
    {"tab_tab", nullptr, false, {"Tab", "Tab"}, ""},
    {"click_down", nullptr, true, {"Down"}, "top"},
    {"click_end", nullptr, true, {"End"}, "last"},
    {"click_no_match", nullptr, true, {"q"}, ""},
    {"click_name", nullptr, true, {"B", "R", "a", "v"}, "1702"},
    {"click_name_enter", nullptr, true, {"c", "h", "Return"}, "1703"},
    {"click_name_escape", nullptr, true, {"c", "Escape"}, "1703"},
    {"row_then_no_match", "1702", false, {"q"}, "1702"},
    {"row_then_match", "1701", false, {"c", "Return"}, "1703"},
    {"row_then_match_then_no_match", "1701", false, {"b", "q", "x"}, "1702"},
    {"row_then_status_word", "1703", false, {"d", "o", "w", "n"}, "1703"},
    {"row_then_typed_name", "1701", false, {kType, "Charlie.MXF", kPause, kType, "z"}, "1703"},
};

// Presses the path's keys: key names, or the text after kType typed as the keyboard types it
// (capitals with Shift), or a pause after kPause.
bool Press(const std::vector<std::string>& keys)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < keys.size(); ++i)
    {
        if (keys[i] != kType && keys[i] != kPause)
        {
            names.push_back(keys[i]);
            continue;
        }
        if (!names.empty() && !DesktopSession::Keys(names))
            return false;
        names.clear();
        if (keys[i] == kPause)
            Pump(PV_TYPE_AHEAD_PAUSE_MS + 500);
        else if (i + 1 >= keys.size() || !DesktopSession::Type(keys[++i]))
            return false;
    }
    return names.empty() || DesktopSession::Keys(names);
}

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
    ASSERT_TRUE(Press(path.keys));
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
    ASSERT_TRUE(Press(path.keys));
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

// A click on the "File" column's header sorts the rows by their names, a second click the other
// way round: the rows move, the selected row moves with them and stays the one selected (the
// details pane too), and the keyboard's cursor with it.
TEST_F(ListKeysTest, AClickOnAHeaderSortsTheRowsAndTheSelectionMovesWithThem)
{
    List()->UnselectAll();
    ASSERT_TRUE(DesktopSession::Activate(OwnWindow()));
    const wxPoint row = ClickPoint("1702");
    ASSERT_TRUE(DesktopSession::Click(row.x, row.y));
    ASSERT_TRUE(PumpUntil([] { return Selected() == "1702"; }, 5000));
    // The header stands above the top row.
    const wxRect top = List()->GetItemRect(gDeliveryModel->ItemAt(0));
    const wxPoint header = List()->ClientToScreen(
        wxPoint(List()->GetColumn(0)->GetWidth() + 30, top.GetTop() - top.GetHeight() / 2 - 2));
    for (const std::string shownRows : {"1701 1702 1703", "1703 1702 1701"})
    {
        SCOPED_TRACE(shownRows);
        ASSERT_TRUE(DesktopSession::Click(header.x, header.y));
        const auto shown = [] { return ShownRow(0) + " " + ShownRow(1) + " " + ShownRow(2); };
        EXPECT_TRUE(PumpUntil([&] { return shown() == shownRows; }, 5000)) << shown();
        EXPECT_EQ(Selected(), "1702");
        EXPECT_EQ(U(Details()->GetDfid()), "1702");
        EXPECT_EQ(gDeliveryModel->GetRecord(List()->GetCurrentItem()), Record("1702"));
        Screenshot(std::string("list_sorted_") + (shownRows[3] == '1' ? "up" : "down"));
    }
    // Back to the order they came in, and unsorted, as the other tests here have the rows.
    ASSERT_TRUE(DesktopSession::Click(header.x, header.y));
    EXPECT_TRUE(PumpUntil([] { return ShownRow(0) == "1701"; }, 5000));
    List()->GetColumn(1)->UnsetAsSortKey();
}

// The list's menu opens from the keyboard as it does from the mouse: the Menu key and Shift+F10
// open it for the selected rows, at the row the keyboard is on.
TEST_F(ListKeysTest, TheMenuKeyOpensTheListsMenuForTheSelectedRows)
{
    ASSERT_TRUE(DesktopSession::Activate(OwnWindow()));
    std::vector<std::string> shown;
    const auto opened = [&](wxMenuEvent& event)
    {
        if (const wxMenu* menu = event.GetMenu(); menu && event.IsPopup())
        {
            shown.clear();
            for (const wxMenuItem* item : menu->GetMenuItems())
                if (!item->IsSeparator())
                    shown.push_back(U(item->GetItemLabelText()) +
                                    (item->IsEnabled() ? "" : " (disabled)"));
        }
        event.Skip();
    };
    Window()->Bind(wxEVT_MENU_OPEN, opened);
    const std::vector<std::string> one = {"Show File Details", "Copy File Details",
                                          "Open File Location", "Redownload File"};
    const std::vector<std::string> two = {"Show File Details (disabled)",
                                          "Copy File Details (disabled)",
                                          "Open File Location (disabled)", "Redownload File"};
    for (const char* key : {"Menu", "shift+F10"})
    {
        const wxPoint at = ClickPoint("1702");
        ASSERT_TRUE(DesktopSession::Click(at.x, at.y));
        ASSERT_TRUE(PumpUntil([] { return Selected() == "1702"; }, 5000)) << Selected();
        shown.clear();
        ASSERT_TRUE(DesktopSession::KeysThenKeys({key}, {"Escape"}));
        EXPECT_EQ(shown, one) << key;

        // Two rows selected: the menu for both.
        const wxPoint other = ClickPoint("1701");
        ASSERT_TRUE(
            DesktopSession::Run({"mousemove", std::to_string(other.x), std::to_string(other.y),
                                 "keydown", "ctrl", "click", "1", "keyup", "ctrl"}));
        ASSERT_TRUE(PumpUntil([] { return Selected() == "several"; }, 5000)) << Selected();
        shown.clear();
        ASSERT_TRUE(DesktopSession::KeysThenKeys({key}, {"Escape"}));
        EXPECT_EQ(shown, two) << key;
    }
    Window()->Unbind(wxEVT_MENU_OPEN, opened);
    Screenshot("list_menu_from_keyboard");
}

// The service lists this many delivered rows beside the three, from dfid kFirstOfMany on: their
// dfids make a redownload of every row longer than one request of the channel takes.
constexpr int kManyRows = 20000;
constexpr long kFirstOfMany = 100001;

class ListRedownloadTest : public DesktopTest
{
protected:
    static void SetUpTestSuite()
    {
        DeliverTheSpots();
        ASSERT_TRUE(
            ClientGuiEnvironment::Service().Change(DeliveredRowsSql(kFirstOfMany, kManyRows)));
        ASSERT_TRUE(PumpUntil([] { return Listed() == 3 + kManyRows; }, 60000)) << Listed();
    }

    // The rows go again (marked deleted, so that the client drops them, then removed), and the
    // three are delivered again.
    static void TearDownTestSuite()
    {
        // Each selected row the list drops would tell the details pane again.
        List()->UnselectAll();
        const std::string many = " WHERE dfid >= " + std::to_string(kFirstOfMany);
        ASSERT_TRUE(
            ClientGuiEnvironment::Service().Change("UPDATE delivery SET is_deleted = 1" + many));
        ASSERT_TRUE(PumpUntil([] { return Listed() == 3; }, 60000)) << Listed();
        ASSERT_TRUE(ClientGuiEnvironment::Service().Change("DELETE FROM delivery" + many));
        DeliverTheSpots();
    }

    // The rows the client lists, once it has applied what it was sent.
    static size_t Listed()
    {
        return gDeliveryModel && !gDeliveryModel->IsApplying() ? gDeliveryModel->GetCount() : 0;
    }

    // Chooses "Redownload File", the context menu's last item, by a right click on `dfid`'s row
    // and the Up and Return keys.
    static void ChooseRedownload(const char* dfid)
    {
        const wxPoint at = ClickPoint(dfid);
        ASSERT_TRUE(DesktopSession::RightClickThenKeys(at.x, at.y, {"Up", "Return"}));
    }
};

// Ctrl+A selects every row; "Redownload File" marks every one of them at the service, in
// requests the channel takes, and the list shows each undownloaded; no box is shown.
TEST_F(ListRedownloadTest, ARedownloadOfEveryRowMarksEveryRow)
{
    ShownBoxes boxes;
    ASSERT_TRUE(DesktopSession::Activate(OwnWindow()));
    const wxPoint at = ClickPoint("1701");
    ASSERT_TRUE(DesktopSession::Click(at.x, at.y));
    ASSERT_TRUE(DesktopSession::Keys({"ctrl+a"}));
    ASSERT_TRUE(PumpUntil([] { return List()->GetSelectedItemsCount() == 3 + kManyRows; }, 10000))
        << List()->GetSelectedItemsCount();
    ChooseRedownload("1701");
    EXPECT_TRUE(PumpUntil([] { return StatusText() == "  Redownload requested"; }, 120000))
        << U(StatusText());
    EXPECT_EQ(ClientGuiEnvironment::Service().Query(
                  "SELECT count(*) FROM delivery WHERE percent_complete = -1 AND "
                  "download_begin_time = ''"),
              std::vector<std::string>{std::to_string(3 + kManyRows)});
    EXPECT_TRUE(PumpUntil(
        []
        {
            for (size_t i = 0; i < gDeliveryModel->GetCount(); ++i)
            {
                if (!pvDeliveryModel::GetStatus(gDeliveryModel->GetItem(static_cast<int>(i)))
                         .EndsWith("undownloaded"))
                    return false;
            }
            return true;
        },
        30000));
    EXPECT_EQ(boxes.texts, std::vector<std::string>());
    Screenshot("list_redownload_every_row");
}

// The connection goes while a redownload of every row is under way, after the service has
// marked the rows of its first request: the operator hears that the connection was lost and
// how many files were marked, as many as the service holds marked.
TEST_F(ListRedownloadTest, ARedownloadCutByALostConnectionSaysHowFarItCame)
{
    ServiceProcess& service = ClientGuiEnvironment::Service();
    const std::string marked =
        "SELECT count(*) FROM delivery WHERE percent_complete = -1 AND download_begin_time = ''";
    ASSERT_TRUE(service.Change("UPDATE delivery SET percent_complete = 401, download_begin_time "
                               "= '2026-12-14T10:00:00Z'"));
    ASSERT_EQ(service.Query(marked), std::vector<std::string>{"0"});

    // The client reaches the service through a slow link, each request taking seconds, and
    // without the list's feed on it.
    ThrottledRelay link;
    std::string err;
    ASSERT_TRUE(link.Start(static_cast<uint16_t>(gAppSettings.GetIpcPortNumber()), 32 * 1024, err))
        << err;
    const int port = gAppSettings.GetIpcPortNumber();
    struct PortBack
    {
        int port;
        ~PortBack()
        {
            gAppSettings.SetIpcPortNumber(port);
            gIpcClient->ServiceDisconnect();
        }
    } back{port};
    gAppSettings.SetIpcPortNumber(link.Port());
    gIpcClient->ServiceDisconnect();
    ASSERT_TRUE(PumpUntil([] { return gIpcClient->IsAdviseInProgress(); }, 30000));
    wxString stopped;
    ASSERT_EQ(gIpcClient->StopFeedAdviseDelivery(stopped), pvOK) << stopped;

    ShownBoxes boxes;
    ASSERT_TRUE(DesktopSession::Activate(OwnWindow()));
    const wxPoint at = ClickPoint("1701");
    ASSERT_TRUE(DesktopSession::Click(at.x, at.y));
    ASSERT_TRUE(DesktopSession::Keys({"ctrl+a"}));
    ASSERT_TRUE(PumpUntil([] { return List()->GetSelectedItemsCount() == 3 + kManyRows; }, 10000));
    ChooseRedownload("1701");
    // The first request's rows are marked; its reply is back long before the next request is
    // through the link, which goes then.
    wxLongLong asked = 0;
    ASSERT_TRUE(PumpUntil(
        [&]
        {
            if (wxGetLocalTimeMillis() - asked < 100)
                return false;
            asked = wxGetLocalTimeMillis();
            return service.Query(marked) != std::vector<std::string>{"0"};
        },
        60000));
    Pump(300);
    link.Stop();
    ASSERT_TRUE(PumpUntil([&] { return !boxes.texts.empty(); }, 30000));
    const std::vector<std::string> count = service.Query(marked);
    ASSERT_EQ(count.size(), 1u);
    EXPECT_GT(std::stoi(count[0]), 0);
    EXPECT_LT(std::stoi(count[0]), 3 + kManyRows);
    const std::string told = "The connection to the service was lost. " + count[0] + " of " +
                             std::to_string(3 + kManyRows) + " files were marked for redownload.";
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_NE(boxes.texts[0].find(told), std::string::npos) << boxes.texts[0];
    Screenshot("list_redownload_cut");
}

struct Refusal
{
    const char* name;
    // What the status bar says after the redownload.
    const char* status;
    // A text of the message box.
    const char* told;
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal)
{
    return out << refusal.name;
}

// The service refuses (its database is held by another program, so nothing can be marked), or
// is not there to answer: the status bar and a message box say so, never "Redownload
// requested".
const Refusal kRefusals[] = {
    {"service_refuses",
     "  Redownload failed: Error- Error while marking item(s) for redownload: 1702: "
     "pvDatabase::ExecuteSql failed: database is locked",
     "1702: pvDatabase::ExecuteSql failed: database is locked"},
    {"service_gone", "  Redownload failed: No IPC connection to service.",
     "No IPC connection to service."},
};

class ListRedownloadRefusedTest : public ListRedownloadTest,
                                  public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(ListRedownloadRefusedTest, ARefusedRedownloadIsToldAloud)
{
    const Refusal& refusal = GetParam();
    ServiceProcess& service = ClientGuiEnvironment::Service();
    ASSERT_TRUE(DesktopSession::Activate(OwnWindow()));
    const wxPoint at = ClickPoint("1702");
    ASSERT_TRUE(DesktopSession::Click(at.x, at.y));
    ASSERT_TRUE(PumpUntil([] { return Selected() == "1702"; }, 5000));
    // Another program holding the database's write lock: closed, and so let go, at the end.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(nullptr, sqlite3_close_v2);
    if (std::string(refusal.name) == "service_refuses")
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(service.DatabaseFile().c_str(), &db), SQLITE_OK);
        holder.reset(db);
        ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    else
    {
        service.Stop();
        ASSERT_TRUE(PumpUntil([] { return !gIpcClient->IsConnected(); }, 10000));
    }
    {
        ShownBoxes boxes;
        ChooseRedownload("1702");
        EXPECT_TRUE(PumpUntil([&] { return !boxes.texts.empty(); }, 30000));
        EXPECT_EQ(U(StatusText()).rfind(refusal.status, 0), 0u) << U(StatusText());
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_NE(boxes.texts[0].find(refusal.told), std::string::npos) << boxes.texts[0];
        Screenshot(std::string("list_redownload_") + refusal.name);
    }
    holder.reset();
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    ASSERT_TRUE(PumpUntil([] { return Listed() == 3 + kManyRows; }, 60000)) << Listed();
}

INSTANTIATE_TEST_SUITE_P(Refusals, ListRedownloadRefusedTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info)
                         { return std::string(info.param.name); });

} // namespace
