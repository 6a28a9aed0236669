// The transfer list and the file details pane as an operator uses them, against the real
// `service` and the delivery web service fixture: sorting by each column with clicks on the
// titles, selection and activation filling the details pane, the context menus' copy and
// redownload, and "Open File Location" answered by a stand-in file manager on a private
// session bus.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wx/clipbrd.h>
#include <wx/dcmemory.h>
#include <wx/filename.h>
#include <wx/menu.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "ClientGuiSupport.h"
#include "client_utilities/process_remote_command.h"
#include "gui/downloader_client.h"
#include "gui/message_box.h"
#include "gui/spot_details_list_control.h"
#include "gui/transfer_data_view.h"
#include "model/advise_dispatch.h"
#include "model/delivery_model.h"
#include "platform/RunProgram.h"
#include "support/ChildProcess.h"

namespace
{
using namespace pvtest;

// The suite's deliveries: every text column orders them differently, and one fails its CRC.
// "charlie.mxf" goes to two folders, the quoted name to the top folder.
struct Spot
{
    long dfid;
    const char* file;
    const char* isci;
    const char* title;
    const char* advertiser;
    int hoursAgo; // the upload time
    const char* directory;
    bool wrongCrc;
};
const Spot kSpots[] = {
    {1601, "charlie.mxf", "CC03", "Bravo", "Delta", 3, "north:south", false},
    {1602, "alpha.mxf", "AA01", "Delta", "Alpha", 5, "", true},
    {1603, "bravo.mxf", "DD04", "Alpha", "Charlie", 2, "", false},
    {1604, "delta.mxf", "BB02", "Charlie", "Bravo", 4, "", false},
    {1605, "quote\"d.mxf", "EE05", "Echo", "Echo", 1, "", false},
};

std::string Quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// The web service's time text of `hours` ago (inside its look-back days).
std::string HoursAgo(int hours)
{
    const time_t when = time(nullptr) - hours * 3600;
    struct tm utc;
    gmtime_r(&when, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return text;
}

wxDataViewItem Item(const char* dfid)
{
    return gDeliveryModel->ItemOf(Record(dfid));
}

pvTransferDataView* List()
{
    return Window()->GetTransferDataView();
}

pvSpotDetailsListControl* Details()
{
    return Window()->GetSpotDetails();
}

// The suite's dfids as the list shows them, top to bottom (other tests' rows left out).
std::vector<std::string> ShownOrder()
{
    std::vector<std::pair<int, std::string>> rows;
    for (const Spot& spot : kSpots)
    {
        const std::string dfid = std::to_string(spot.dfid);
        const wxRect rect = List()->GetItemRect(Item(dfid.c_str()));
        rows.emplace_back(rect.IsEmpty() ? -1 : rect.GetTop(), dfid);
    }
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> order;
    for (const auto& row : rows)
        order.push_back(row.first < 0 ? "hidden " + row.second : row.second);
    return order;
}

wxString ClipboardText()
{
    wxString text;
    if (wxTheClipboard->Open())
    {
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data))
            text = data.GetText();
        wxTheClipboard->Close();
    }
    return text;
}

// Picks the item `id` of a context menu as a click on it would: the transfer list's items
// are connected to the menu itself, the details pane's reach the pane (`owner`).
void Choose(wxMenu* menu, int id, wxWindow* owner = nullptr)
{
    ASSERT_NE(menu->FindItem(id), nullptr) << id;
    ASSERT_TRUE(menu->IsEnabled(id)) << id;
    if (!owner)
    {
        menu->SendEvent(id);
        return;
    }
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(menu);
    owner->ProcessWindowEvent(event);
}

// The centre of the row's "File" cell on the screen.
wxPoint RowPoint(const char* dfid)
{
    const wxRect rect = List()->GetItemRect(Item(dfid));
    const int x = List()->GetColumn(0)->GetWidth() + 30;
    return List()->ClientToScreen(wxPoint(x, rect.GetTop() + rect.GetHeight() / 2));
}

std::vector<std::string> PercentOf(const std::string& dfids)
{
    return ClientGuiEnvironment::Service().Query(
        "SELECT dfid, percent_complete FROM delivery WHERE dfid IN (" + dfids + ") ORDER BY dfid");
}

class TransferListTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::vector<FixtureDelivery> list;
        for (const Spot& spot : kSpots)
        {
            FixtureDelivery d = Listed(spot.dfid, spot.file, spot.directory, spot.wrongCrc);
            d.members = {{"isci", Quoted(spot.isci)},
                         {"title", Quoted(spot.title)},
                         {"advertiser", Quoted(spot.advertiser)},
                         {"file_upload_time", Quoted(HoursAgo(spot.hoursAgo))}};
            list.push_back(d);
        }
        std::string err;
        ASSERT_TRUE(DeliverAndWait(list, err)) << err;
    }

    static void TearDownTestSuite()
    {
        // The next suite finds the service's table and the client's list empty.
        ClientGuiEnvironment::Web().SetDeliveries({});
        pvProcessRemoteCommand::ExecuteRemoteCommand("db_rebuild");
        PumpUntil([] { return !Record("1601") && !Record("1603"); }, 30000);
        Window()->SetSplitterConfiguration(false, false);
    }

    void SetUp() override
    {
        List()->UnselectAll();
        Window()->SetSplitterConfiguration(false, false);
        // Every row in sight, so that each has a place on the screen.
        Window()->SetSize(wxRect(wxPoint(0, 0), Window()->FromDIP(wxSize(1000, 900))));
        Window()->Raise();
        Pump(200);
    }

    void TearDown() override
    {
        List()->UnselectAll();
        if (wxDataViewColumn* sorting = List()->GetSortingColumn())
            sorting->UnsetAsSortKey();
        Window()->SetSplitterConfiguration(false, false);
        Window()->SetSize(Window()->FromDIP(wxSize(1000, 600)));
        Window()->Centre(wxBOTH);
    }
};

TEST_F(TransferListTest, ClickingEachTitleSortsByItsColumnBothWays)
{
    const struct
    {
        int column;
        std::vector<std::string> ascending;
    } cases[] = {
        {1, {"1602", "1603", "1601", "1604", "1605"}}, // File
        {2, {"1602", "1604", "1601", "1603", "1605"}}, // Timestamp
        {3, {"1602", "1604", "1603", "1601", "1605"}}, // Advertiser
        {4, {"1602", "1604", "1601", "1603", "1605"}}, // ISCI
        {5, {"1603", "1601", "1604", "1602", "1605"}}, // Title
    };
    wxUIActionSimulator sim;
    // The titles stand above the topmost row.
    int headerY = INT_MAX;
    for (const Spot& spot : kSpots)
        headerY = std::min(headerY,
                           List()->GetItemRect(Item(std::to_string(spot.dfid).c_str())).GetTop());
    for (const char* other : {"901", "902", "903"})
        if (Record(other))
            headerY = std::min(headerY, List()->GetItemRect(Item(other)).GetTop());
    ASSERT_GT(headerY, 0);
    for (const auto& c : cases)
    {
        int x = 0;
        for (int i = 0; i < c.column; ++i)
            x += List()->GetColumn(i)->GetWidth();
        x += List()->GetColumn(c.column)->GetWidth() / 2;
        sim.MouseMove(List()->ClientToScreen(wxPoint(x, headerY / 2)));
        sim.MouseClick();
        ASSERT_TRUE(PumpUntil(
            [&] { return List()->GetSortingColumn() == List()->GetColumn(c.column); }, 3000))
            << List()->GetColumn(c.column)->GetTitle();
        Pump(200);
        const bool ascending = List()->GetSortingColumn()->IsSortOrderAscending();
        std::vector<std::string> expected = c.ascending;
        if (!ascending)
            std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(ShownOrder(), expected) << List()->GetColumn(c.column)->GetTitle();
        sim.MouseClick();
        ASSERT_TRUE(PumpUntil(
            [&] { return List()->GetSortingColumn()->IsSortOrderAscending() != ascending; }, 3000));
        Pump(200);
        std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(ShownOrder(), expected) << List()->GetColumn(c.column)->GetTitle();
    }

    // Status: the delivered files by their text before the failed one ("downloaded" before
    // "error_state undownloaded").
    int x = List()->GetColumn(0)->GetWidth() / 2;
    sim.MouseMove(List()->ClientToScreen(wxPoint(x, headerY / 2)));
    sim.MouseClick();
    ASSERT_TRUE(PumpUntil([] { return List()->GetSortingColumn() == List()->GetColumn(0); }, 3000));
    Pump(200);
    const std::vector<std::string> shown = ShownOrder();
    const bool ascending = List()->GetSortingColumn()->IsSortOrderAscending();
    EXPECT_EQ(ascending ? shown.back() : shown.front(), "1602");
}

TEST_F(TransferListTest, SelectionFillsTheDetailsPaneAndActivationOpensIt)
{
    wxUIActionSimulator sim;
    sim.MouseMove(RowPoint("1601"));
    sim.MouseClick();
    ASSERT_TRUE(PumpUntil([] { return Details()->GetDfid() == "1601"; }, 3000));
    // Selecting fills the pane but leaves it hidden.
    EXPECT_FALSE(Window()->IsSpotDetailsShowing());
    EXPECT_EQ(List()->GetSelectedFile(), Record("1601"));

    sim.MouseDblClick();
    ASSERT_TRUE(PumpUntil([] { return Window()->IsSpotDetailsShowing(); }, 3000));
    EXPECT_EQ(Window()->GetMenuBar()->GetLabel(ID_MENUITEM_SHOW_SPOT_DETAILS), "Hide File Details");

    const pvDeliveryFile* record = Record("1601");
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(Details()->GetItemCount(), 9);
    const std::vector<std::pair<wxString, wxString>> rows = {
        {"ISCI", "CC03"},
        {"Title", "Bravo"},
        {"Advertiser", "Delta"},
        {"Palvane ID", "DFID 1601"},
        {"Local Path", record->GetFullPath()},
        {"File Size", "22 bytes"},
    };
    for (const auto& row : rows)
    {
        bool found = false;
        for (int i = 0; i < Details()->GetItemCount(); ++i)
        {
            if (Details()->GetItemText(i, 0) == row.first)
            {
                EXPECT_EQ(Details()->GetItemText(i, 1), row.second) << row.first;
                found = true;
            }
        }
        EXPECT_TRUE(found) << row.first;
    }
    EXPECT_TRUE(record->GetFullPath().StartsWith(ClientGuiEnvironment::Service().Spot()));
    Screenshot("list_selection_details");
    Screenshot("details_pane", Details());

    // The failed file has a tenth row, its error.
    sim.MouseMove(RowPoint("1602"));
    sim.MouseClick();
    ASSERT_TRUE(PumpUntil([] { return Details()->GetDfid() == "1602"; }, 3000));
    ASSERT_EQ(Details()->GetItemCount(), 10);
    EXPECT_EQ(Details()->GetItemText(9, 0), "Error Message");
    EXPECT_EQ(Details()->GetItemText(5, 1), ""); // not delivered: no local path

    // The menu item hides the pane and, with rows but none selected, shows the first row's.
    wxCommandEvent item(wxEVT_MENU, ID_MENUITEM_SHOW_SPOT_DETAILS);
    Window()->ProcessWindowEvent(item);
    EXPECT_FALSE(Window()->IsSpotDetailsShowing());
    List()->UnselectAll();
    Window()->ProcessWindowEvent(item);
    EXPECT_TRUE(Window()->IsSpotDetailsShowing());
    ASSERT_NE(List()->GetSelectedFile(), nullptr);
    EXPECT_EQ(Details()->GetDfid(), List()->GetSelectedFile()->GetDfidString());

    // Enter on a row activates it as a double click does.
    Window()->ProcessWindowEvent(item);
    ASSERT_FALSE(Window()->IsSpotDetailsShowing());
    sim.MouseMove(RowPoint("1604"));
    sim.MouseClick();
    ASSERT_TRUE(PumpUntil([] { return Details()->GetDfid() == "1604"; }, 3000));
    sim.Char(WXK_RETURN);
    EXPECT_TRUE(PumpUntil([] { return Window()->IsSpotDetailsShowing(); }, 3000));
}

TEST_F(TransferListTest, ContextMenusFollowTheSelectionAndCopyTheDetails)
{
    // Nothing selected: only the disabled notice and "Show Log".
    std::unique_ptr<wxMenu> menu(List()->BuildContextMenu(wxDataViewItem()));
    ASSERT_EQ(menu->GetMenuItemCount(), 3u);
    EXPECT_EQ(menu->FindItemByPosition(0)->GetItemLabelText(), "No item(s) selected");
    EXPECT_FALSE(menu->FindItemByPosition(0)->IsEnabled());
    EXPECT_EQ(menu->FindItemByPosition(2)->GetItemLabelText(), "Show Log");

    // One delivered row: everything, and the copy puts the file's details on the clipboard.
    List()->Select(Item("1601"));
    menu.reset(List()->BuildContextMenu(Item("1601")));
    const std::vector<wxString> labels = {"Show File Details", "Copy File Details",
                                          "Open File Location", "", "Redownload File"};
    ASSERT_EQ(menu->GetMenuItemCount(), labels.size());
    for (size_t i = 0; i < labels.size(); ++i)
    {
        EXPECT_EQ(menu->FindItemByPosition(i)->GetItemLabelText(), labels[i]);
        EXPECT_TRUE(menu->FindItemByPosition(i)->IsSeparator() ||
                    menu->FindItemByPosition(i)->IsEnabled())
            << labels[i];
    }
    Choose(menu.get(), pvTransferDataView::ID_MENU_COPY_SPOT_DETAILS);
    EXPECT_EQ(ClipboardText(), Record("1601")->GetPropertiesValuesText());
    EXPECT_TRUE(ClipboardText().StartsWith("ISCI: CC03\nTitle: Bravo\n"));

    // A click on empty space with that row selected: only the file's location stays.
    menu.reset(List()->BuildContextMenu(wxDataViewItem()));
    EXPECT_FALSE(menu->IsEnabled(pvTransferDataView::ID_MENU_SHOW_SPOT_DETAILS));
    EXPECT_FALSE(menu->IsEnabled(pvTransferDataView::ID_MENU_COPY_SPOT_DETAILS));
    EXPECT_TRUE(menu->IsEnabled(pvTransferDataView::ID_MENU_OPEN_FINAL_FILE_LOCATION));
    EXPECT_FALSE(menu->IsEnabled(pvTransferDataView::ID_MENU_REDOWNLOAD));

    // The failed row is not at its destination; two rows make "several".
    List()->UnselectAll();
    List()->Select(Item("1602"));
    menu.reset(List()->BuildContextMenu(Item("1602")));
    EXPECT_FALSE(menu->IsEnabled(pvTransferDataView::ID_MENU_OPEN_FINAL_FILE_LOCATION));
    List()->Select(Item("1603"));
    menu.reset(List()->BuildContextMenu(Item("1603")));
    EXPECT_FALSE(menu->IsEnabled(pvTransferDataView::ID_MENU_SHOW_SPOT_DETAILS));
    EXPECT_FALSE(menu->IsEnabled(pvTransferDataView::ID_MENU_COPY_SPOT_DETAILS));
    EXPECT_FALSE(menu->IsEnabled(pvTransferDataView::ID_MENU_OPEN_FINAL_FILE_LOCATION));
    EXPECT_TRUE(menu->IsEnabled(pvTransferDataView::ID_MENU_REDOWNLOAD));
    List()->UnselectAll();

    // The details pane before any file, then with one.
    pvSpotDetailsListControl empty(Window(), wxID_ANY);
    menu.reset(empty.BuildContextMenu(wxPoint(5, 5)));
    EXPECT_EQ(menu->FindItem(pvSpotDetailsListControl::ID_MENU_HIDE_DETAILS)->GetItemLabelText(),
              "Hide Details Window");
    EXPECT_FALSE(menu->IsEnabled(pvSpotDetailsListControl::ID_MENU_COPY_ALL));
    EXPECT_FALSE(menu->IsEnabled(pvSpotDetailsListControl::ID_MENU_REDOWNLOAD));

    Window()->ShowSpotDetails(*Record("1604"), true);
    Pump(300);
    wxRect row;
    ASSERT_TRUE(Details()->GetItemRect(4, row));
    menu.reset(Details()->BuildContextMenu(row.GetTopLeft() + wxPoint(5, row.GetHeight() / 2)));
    EXPECT_EQ(menu->FindItem(pvSpotDetailsListControl::ID_MENU_HIDE_DETAILS)->GetItemLabelText(),
              "Hide Details");
    EXPECT_TRUE(menu->IsEnabled(pvSpotDetailsListControl::ID_MENU_COPY));
    // Below the last row nothing is there to copy (a pane tall enough for a space there).
    empty.SetSize(400, 400);
    empty.ShowSpotDetails(*Record("1604"));
    wxRect last;
    ASSERT_TRUE(empty.GetItemRect(empty.GetItemCount() - 1, last));
    ASSERT_LT(last.GetBottom() + 4, empty.GetClientSize().GetHeight());
    std::unique_ptr<wxMenu> below(empty.BuildContextMenu(wxPoint(5, last.GetBottom() + 4)));
    EXPECT_FALSE(below->IsEnabled(pvSpotDetailsListControl::ID_MENU_COPY));
    EXPECT_TRUE(below->IsEnabled(pvSpotDetailsListControl::ID_MENU_COPY_ALL));
    Choose(menu.get(), pvSpotDetailsListControl::ID_MENU_COPY_ALL, Details());
    EXPECT_EQ(ClipboardText(), Record("1604")->GetPropertiesValuesText() + "\n");

    // "Copy" takes the selected row's value.
    Details()->SetItemState(4, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    menu.reset(Details()->BuildContextMenu(row.GetTopLeft() + wxPoint(5, row.GetHeight() / 2)));
    Choose(menu.get(), pvSpotDetailsListControl::ID_MENU_COPY, Details());
    EXPECT_EQ(ClipboardText(), "DFID 1604");

    // From the keyboard the menu opens over the pane, not at the screen's corner.
    const wxPoint at = Details()->ContextMenuPosition(wxDefaultPosition);
    EXPECT_TRUE(Details()->GetClientRect().Contains(at)) << at.x << "," << at.y;

    // "Hide Details" hides the pane.
    Choose(menu.get(), pvSpotDetailsListControl::ID_MENU_HIDE_DETAILS, Details());
    EXPECT_FALSE(Window()->IsSpotDetailsShowing());
}

// A real right click: the menu pops up over the row, and its second item copies the details.
TEST_F(TransferListTest, RightClickPopsUpTheMenuOverTheRow)
{
    pvCopyToClipboard("before");
    wxUIActionSimulator sim;
    sim.MouseMove(RowPoint("1603"));
    sim.MouseClick();
    ASSERT_TRUE(PumpUntil([] { return List()->GetSelectedFile() == Record("1603"); }, 3000));
    // The menu runs its own loop until an item is chosen: the keys come from a timer.
    bool chosen = false;
    wxTimer keys;
    keys.Bind(wxEVT_TIMER,
              [&](wxTimerEvent&)
              {
                  wxUIActionSimulator menuKeys;
                  menuKeys.Char(WXK_DOWN);
                  menuKeys.Char(WXK_DOWN);
                  menuKeys.Char(WXK_RETURN);
                  chosen = true;
              });
    keys.StartOnce(700);
    sim.MouseClick(wxMOUSE_BTN_RIGHT);
    ASSERT_TRUE(PumpUntil([&] { return chosen; }, 5000));
    EXPECT_TRUE(PumpUntil(
        [] { return ClipboardText() == Record("1603")->GetPropertiesValuesText(); }, 3000))
        << ClipboardText();
}

TEST_F(TransferListTest, RedownloadMakesTheServiceFetchTheFilesAgain)
{
    DeliveryService& web = ClientGuiEnvironment::Web();
    ASSERT_TRUE(web.ClearRequests());
    // Sorted by file name descending, "delta.mxf" (1604) stands above "bravo.mxf" (1603).
    // (as a click on the column's header sorts it).
    wxDataViewColumn* file = List()->GetColumn(1);
    file->SetSortOrder(false);
    List()->GetModel()->Resort();
    Pump(200);
    List()->Select(Item("1603"));
    List()->Select(Item("1604"));
    EXPECT_EQ(List()->GetSelectedDfids(), "1604 1603");
    std::unique_ptr<wxMenu> menu(List()->BuildContextMenu(Item("1603")));
    Choose(menu.get(), pvTransferDataView::ID_MENU_REDOWNLOAD);
    // Said once the service has answered.
    EXPECT_TRUE(PumpUntil([] { return StatusText() == "  Redownload requested"; }, 10000))
        << U(StatusText());

    // The details pane asks for its file.
    Window()->ShowSpotDetails(*Record("1601"), true);
    menu.reset(Details()->BuildContextMenu(wxPoint(5, 5)));
    Choose(menu.get(), pvSpotDetailsListControl::ID_MENU_REDOWNLOAD, Details());

    ASSERT_TRUE(PumpUntil(
        []
        {
            return PercentOf("1601, 1603, 1604") ==
                   std::vector<std::string>{"1601|-1", "1603|-1", "1604|-1"};
        },
        10000))
        << ::testing::PrintToString(PercentOf("1601, 1603, 1604"));
    // The list hears of it too, before the files come again.
    ASSERT_TRUE(PumpUntil(
        []
        {
            return StatusOf("1601") == "undownloaded" && StatusOf("1603") == "undownloaded" &&
                   StatusOf("1604") == "undownloaded";
        },
        10000));
    EXPECT_EQ(pvProcessRemoteCommand::ExecuteRemoteCommand("webcall"),
              "Call to Palvane servers initiated.");
    ASSERT_TRUE(PumpUntil(
        []
        {
            return StatusOf("1601") == "downloaded" && StatusOf("1603") == "downloaded" &&
                   StatusOf("1604") == "downloaded" &&
                   PercentOf("1601, 1603, 1604") ==
                       std::vector<std::string>{"1601|401", "1603|401", "1604|401"};
        },
        60000));
    std::vector<std::string> fetched;
    for (pvJsonValue entry : web.Requests("file"))
        fetched.push_back(U(entry["file"].AsString()));
    std::sort(fetched.begin(), fetched.end());
    // The failed file is tried again by every cycle; a delivered file only when asked for.
    for (const char* name : {"bravo.mxf", "charlie.mxf", "delta.mxf"})
        EXPECT_EQ(std::count(fetched.begin(), fetched.end(), name), 1) << name;
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "quote\"d.mxf"), 0);
}

// The status cell as the list's own renderer draws it, on a bitmap of a cell's size.
class StatusCell
{
public:
    StatusCell(const wxString& value, const wxSize& size = wxSize(100, 26)) : m_size(size)
    {
        auto* renderer = dynamic_cast<pvStatusRenderer*>(List()->GetColumn(0)->GetRenderer());
        EXPECT_NE(renderer, nullptr);
        wxBitmap bitmap(size.GetWidth(), size.GetHeight(), 24);
        {
            wxMemoryDC dc(bitmap);
            dc.SetBackground(*wxWHITE_BRUSH);
            dc.Clear();
            dc.SetFont(List()->GetFont());
            m_errorWidth = dc.GetTextExtent("Error").GetWidth();
            m_textHeight = dc.GetTextExtent("Error").GetHeight();
            if (renderer)
            {
                renderer->SetValue(wxVariant(value));
                drawn = renderer->Render(wxRect(size), &dc, 0);
            }
        }
        m_image = bitmap.ConvertToImage();
    }

    wxColour At(int x, int y) const
    {
        return wxColour(m_image.GetRed(x, y), m_image.GetGreen(x, y), m_image.GetBlue(x, y));
    }
    // "#RRGGBB" of the pixel.
    std::string Hex(int x, int y) const { return U(At(x, y).GetAsString(wxC2S_HTML_SYNTAX)); }
    static bool Near(const wxColour& a, const wxColour& b)
    {
        return std::abs(a.Red() - b.Red()) <= 8 && std::abs(a.Green() - b.Green()) <= 8 &&
               std::abs(a.Blue() - b.Blue()) <= 8;
    }
    // A gauge's bar of the colour at the point.
    bool Bar(int x, int y, const wxColour& colour) const { return Near(At(x, y), colour); }
    // Some pixel of the rectangle is dark (text), or has the colour.
    bool AnyDark(const wxRect& rect) const
    {
        return Any(rect, [](const wxColour& c)
                   { return c.Red() < 100 && c.Green() < 100 && c.Blue() < 100; });
    }
    bool AnyOf(const wxRect& rect, const wxColour& colour) const
    {
        return Any(rect, [&](const wxColour& c) { return Near(c, colour); });
    }
    bool AllWhite(const wxRect& rect) const
    {
        return !Any(rect, [](const wxColour& c) { return c != *wxWHITE; });
    }
    // Width of "Error", and the height of a line of text.
    int ErrorWidth() const { return m_errorWidth; }
    int TextHeight() const { return m_textHeight; }

    bool drawn = false;

private:
    bool Any(const wxRect& rect, const std::function<bool(const wxColour&)>& test) const
    {
        const wxRect inside = rect.Intersect(wxRect(m_size));
        for (int y = inside.GetTop(); y <= inside.GetBottom(); ++y)
            for (int x = inside.GetLeft(); x <= inside.GetRight(); ++x)
                if (test(At(x, y)))
                    return true;
        return false;
    }

    wxSize m_size;
    wxImage m_image;
    int m_errorWidth = 0;
    int m_textHeight = 0;
};

TEST(StatusRendererTest, DrawsTheGaugeCheckMarkDotsAndErrorMark)
{
    const wxColour check(0x5A, 0x6E, 0x82);
    const wxColour dots(0x8B, 0x0A, 0x1E);
    const wxRect whole(0, 0, 100, 26);
    // The bars: a download's progress, a check or a move, an error.
    const wxColour progress(0, 0, 128);
    const wxColour busy(59, 143, 59);
    const wxColour error(128, 0, 0);
    // The images at the right, 7 pixels from the edge: the check mark 1 pixel from the top,
    // the dots 4; each pixel is one of the image's own.
    const struct
    {
        const char* value;
        wxPoint pixels[2];
        const char* colour;
        wxColour other;
    } images[] = {
        {"downloaded", {{89, 4}, {79, 8}}, "#5A6E82", dots},
        {"undownloaded", {{78, 11}, {88, 13}}, "#8B0A1E", check},
    };
    for (const auto& image : images)
    {
        SCOPED_TRACE(image.value);
        const StatusCell cell(image.value);
        EXPECT_TRUE(cell.drawn);
        for (const wxPoint& at : image.pixels)
            EXPECT_EQ(cell.Hex(at.x, at.y), image.colour) << at.x << "," << at.y;
        EXPECT_TRUE(cell.AllWhite(wxRect(0, 0, 70, 26)));
        EXPECT_FALSE(cell.AnyOf(whole, image.other));
    }
    {
        SCOPED_TRACE("undownloaded in a cell too narrow for the image: \"...\"");
        const StatusCell cell("undownloaded", wxSize(20, 26));
        EXPECT_TRUE(cell.drawn);
        EXPECT_FALSE(cell.AnyOf(whole, dots));
        EXPECT_TRUE(cell.AnyDark(wxRect(2, 2, 18, 20)));
    }
    {
        SCOPED_TRACE("45: a gauge of the cell less 4 pixels, filled to 45 of 100");
        const StatusCell cell("45");
        EXPECT_TRUE(cell.drawn);
        EXPECT_TRUE(cell.Bar(8, 13, progress));
        EXPECT_TRUE(cell.Bar(40, 13, progress));
        EXPECT_FALSE(cell.Bar(50, 13, progress));
        EXPECT_FALSE(cell.Bar(90, 13, progress));
        EXPECT_TRUE(cell.AllWhite(wxRect(0, 0, 100, 3)));
    }
    {
        SCOPED_TRACE("crc_check: the text, then a full gauge");
        const StatusCell cell("crc_check");
        EXPECT_TRUE(cell.drawn);
        EXPECT_TRUE(cell.AnyDark(wxRect(1, 3, 20, 16)));
        EXPECT_FALSE(cell.AnyOf(wxRect(0, 0, 30, 26), busy));
        EXPECT_TRUE(cell.Bar(90, 13, busy));
    }
    {
        SCOPED_TRACE("error_state undownloaded: the error mark and its label, no image");
        const StatusCell cell("error_state undownloaded");
        // The square at the left, 4 pixels in: 18 by 18 in a cell 26 high.
        EXPECT_TRUE(cell.Bar(12, 13, error));
        EXPECT_FALSE(cell.AnyOf(wxRect(22, 0, 78, 26), error));
        // "Error" right of the square.
        EXPECT_TRUE(cell.AnyDark(wxRect(26, 2, cell.ErrorWidth(), cell.TextHeight())));
        EXPECT_FALSE(cell.AnyOf(whole, dots));
    }
    {
        SCOPED_TRACE("error_state 45: the error mark without label, then the gauge");
        const StatusCell cell("error_state 45");
        EXPECT_TRUE(cell.drawn);
        EXPECT_TRUE(cell.Bar(12, 13, error));
        // Between the square and the gauge, where the label would stand: nothing.
        EXPECT_TRUE(cell.AllWhite(wxRect(24, 0, 9, 26)));
        EXPECT_TRUE(cell.Bar(45, 13, progress));
        EXPECT_FALSE(cell.Bar(80, 13, progress));
    }
    {
        SCOPED_TRACE("an error square narrower than 10 pixels: \"...\"");
        const StatusCell cell("error_state downloaded", wxSize(16, 26));
        EXPECT_FALSE(cell.AnyOf(wxRect(0, 0, 16, 26), error));
        EXPECT_TRUE(cell.AnyDark(wxRect(6, 6, 10, 20)));
    }
    {
        SCOPED_TRACE("a status that is no word and no number: nothing");
        const StatusCell cell("bogus");
        EXPECT_FALSE(cell.drawn);
        EXPECT_TRUE(cell.AllWhite(whole));
    }
}

// A private session bus with a stand-in file manager on it: it owns the file manager's name
// and records the URIs of every ShowItems call.
class StandInFileManager
{
public:
    bool Start(std::string& err)
    {
        const std::string config = m_dir.File("bus.conf");
        WriteFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                          "Configuration 1.0//EN\" "
                          "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig><type>session</type><listen>unix:path=" +
                              m_dir.File("bus") +
                              "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                              "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                              "<allow own=\"*\"/></policy>"
                              "</busconfig>\n");
        m_bus.reset(new ChildProcess({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                                      "--nopidfile", "--print-address=1"}));
        std::string address;
        if (!m_bus->Started() || !m_bus->ReadLine(address, 10000) || address.empty())
        {
            err = "dbus-daemon did not start";
            return false;
        }
        m_env.reset(new EnvGuard("DBUS_SESSION_BUS_ADDRESS", address));
        GError* error = nullptr;
        m_connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!m_connection)
        {
            err = error ? error->message : "no connection";
            g_clear_error(&error);
            return false;
        }
        m_node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
            "<arg type='s' name='StartupId' direction='in'/></method>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            &StandInFileManager::OnCall, nullptr, nullptr, {nullptr}};
        m_object = g_dbus_connection_register_object(m_connection, "/org/freedesktop/FileManager1",
                                                     m_node->interfaces[0], &vtable, this, nullptr,
                                                     &error);
        if (m_object == 0)
        {
            err = error ? error->message : "not registered";
            g_clear_error(&error);
            return false;
        }
        m_owner = g_bus_own_name_on_connection(m_connection, "org.freedesktop.FileManager1",
                                               G_BUS_NAME_OWNER_FLAGS_NONE, &OnAcquired, nullptr,
                                               this, nullptr);
        if (!PumpUntil([this] { return m_owned; }, 10000))
        {
            err = "the file manager's name was not acquired";
            return false;
        }
        return true;
    }

    ~StandInFileManager()
    {
        if (m_owner)
            g_bus_unown_name(m_owner);
        if (m_object)
            g_dbus_connection_unregister_object(m_connection, m_object);
        if (m_node)
            g_dbus_node_info_unref(m_node);
        if (m_connection)
        {
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
        m_env.reset();
        if (m_bus)
            m_bus->Stop();
    }

    std::vector<std::string> uris;

private:
    static void OnAcquired(GDBusConnection*, const gchar*, gpointer self)
    {
        static_cast<StandInFileManager*>(self)->m_owned = true;
    }

    static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer self)
    {
        if (g_strcmp0(method, "ShowItems") == 0)
        {
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(parameters, "(as&s)", &iter, &startup);
            const gchar* uri = nullptr;
            while (g_variant_iter_loop(iter, "&s", &uri))
                static_cast<StandInFileManager*>(self)->uris.push_back(uri);
            g_variant_iter_free(iter);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    TempDir m_dir;
    std::unique_ptr<ChildProcess> m_bus;
    std::unique_ptr<EnvGuard> m_env;
    GDBusConnection* m_connection = nullptr;
    GDBusNodeInfo* m_node = nullptr;
    guint m_object = 0;
    guint m_owner = 0;
    bool m_owned = false;
};

TEST_F(TransferListTest, OpenFileLocationAsksTheFileManagerForEachCopyThatExists)
{
    StandInFileManager manager;
    std::string err;
    ASSERT_TRUE(manager.Start(err)) << err;

    // Two copies, one of them gone: the file manager shows the other, the log names the gone.
    ASSERT_TRUE(PumpUntil([] { return StatusOf("1601") == "downloaded"; }, 10000));
    const wxArrayString copies = Record("1601")->GetFullPathArray();
    ASSERT_EQ(copies.size(), 2u);
    const std::string spot = ClientGuiEnvironment::Service().Spot();
    EXPECT_EQ(U(copies[0]), spot + "/north/charlie.mxf");
    EXPECT_EQ(U(copies[1]), spot + "/south/charlie.mxf");
    const std::string kept = U(copies[1]) + ".kept";
    ASSERT_EQ(rename(U(copies[1]).c_str(), kept.c_str()), 0);

    List()->Select(Item("1601"));
    std::unique_ptr<wxMenu> menu(List()->BuildContextMenu(Item("1601")));
    {
        CapturingLog log;
        Choose(menu.get(), pvTransferDataView::ID_MENU_OPEN_FINAL_FILE_LOCATION);
        EXPECT_TRUE(log.Contains("Open File Location: File no longer exists: " + copies[1]));
    }
    EXPECT_TRUE(Window()->GetMenuBar()->GetLabel(ID_MENUITEM_SHOW_LOG) == "Hide Log");
    ASSERT_TRUE(PumpUntil([&] { return !manager.uris.empty(); }, 20000));
    EXPECT_EQ(manager.uris, std::vector<std::string>{"file://" + spot + "/north/charlie.mxf"});
    ASSERT_EQ(rename(kept.c_str(), U(copies[1]).c_str()), 0);

    // A path with a double quote is never passed; the next file's call comes alone.
    manager.uris.clear();
    List()->UnselectAll();
    List()->Select(Item("1605"));
    menu.reset(List()->BuildContextMenu(Item("1605")));
    Choose(menu.get(), pvTransferDataView::ID_MENU_OPEN_FINAL_FILE_LOCATION);
    List()->UnselectAll();
    List()->Select(Item("1603"));
    menu.reset(List()->BuildContextMenu(Item("1603")));
    Choose(menu.get(), pvTransferDataView::ID_MENU_OPEN_FINAL_FILE_LOCATION);
    ASSERT_TRUE(PumpUntil([&] { return !manager.uris.empty(); }, 20000));
    Pump(500);
    EXPECT_EQ(manager.uris, std::vector<std::string>{"file://" + spot + "/bravo.mxf"});
}

// No file manager on the session bus and none that the opener could start: the operator is
// told in a box, not only in the log pane, which may be hidden.
TEST_F(TransferListTest, OpenFileLocationWithNoFileManagerSaysSoInABox)
{
    TempDir empty;
    EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + empty.File("no-bus"));
    EnvGuard data("XDG_DATA_HOME", empty.Path());
    EnvGuard dataDirs("XDG_DATA_DIRS", empty.Path());
    EnvGuard desktop("XDG_CURRENT_DESKTOP", std::nullopt);
    EnvGuard browser("BROWSER", std::nullopt);
    ASSERT_TRUE(PumpUntil([] { return StatusOf("1601") == "downloaded"; }, 10000));
    const wxArrayString copies = Record("1601")->GetFullPathArray();
    ASSERT_FALSE(copies.empty());
    {
        pvSysProgramResult opened;
        wxString err;
        ASSERT_EQ(pvSysRunProgram({"/usr/bin/xdg-open", wxFileName(copies[0]).GetPath()}, 20000,
                                  opened, err),
                  pvOK)
            << err;
        if (opened.exitCode == 0)
            GTEST_SKIP() << "xdg-open finds a program to show a folder with here";
    }

    std::vector<std::pair<wxString, wxString>> boxes;
    pvSetMessageBoxHandlerForTesting(
        [&](const wxString& message, const wxString& caption, long)
        {
            boxes.emplace_back(caption, message);
            return wxOK;
        });
    List()->UnselectAll();
    List()->Select(Item("1601"));
    std::unique_ptr<wxMenu> menu(List()->BuildContextMenu(Item("1601")));
    Choose(menu.get(), pvTransferDataView::ID_MENU_OPEN_FINAL_FILE_LOCATION);
    const bool told = PumpUntil([&] { return boxes.size() >= copies.size(); }, 30000);
    Pump(300);
    pvSetMessageBoxHandlerForTesting(nullptr);
    ASSERT_TRUE(told) << boxes.size() << " boxes";
    ASSERT_EQ(boxes.size(), copies.size());
    for (size_t i = 0; i < boxes.size(); ++i)
    {
        EXPECT_EQ(boxes[i].first, "Open File Location");
        EXPECT_TRUE(boxes[i].second.StartsWith("Could not open the folder ")) << U(boxes[i].second);
        EXPECT_TRUE(boxes[i].second.Contains("no file manager could be started"))
            << U(boxes[i].second);
    }
}

// Rows that leave the list while some are selected: the rows that stay keep their selection,
// wherever the keyboard's cursor was, and the details pane shows the one row still selected, or
// nothing. The rows come and go by advises of the test's own, which the service never lists.
struct Leaving
{
    const char* name;
    std::vector<const char*> selected; // the first has the cursor
    std::vector<const char*> leaving;
    std::vector<std::string> stillSelected;
    const char* details; // the dfid the pane shows after, "" for none
};

std::ostream& operator<<(std::ostream& out, const Leaving& leaving)
{
    return out << leaving.name;
}

const Leaving kLeaving[] = {
    {"cursor_row_leaves", {"9102", "9104"}, {"9102"}, {"9104"}, "9104"},
    {"unselected_rows_leave", {"9103"}, {"9101", "9105"}, {"9103"}, "9103"},
    {"one_of_three_leaves", {"9101", "9103", "9105"}, {"9101", "9102"}, {"9103", "9105"}, ""},
    {"the_selected_row_leaves", {"9102"}, {"9102"}, {}, ""},
};

const char* const kLeavingRows[] = {"9101", "9102", "9103", "9104", "9105"};

// The rows added (or, `deleted`, taken away) by one advise as the main window gets it.
void AdviseRows(const std::vector<const char*>& dfids, bool deleted)
{
    pvArrayHashMap payload;
    pvHashMap header;
    header["signal"] = "delivery_model";
    payload.Add(header);
    for (const char* dfid : dfids)
    {
        pvHashMap row;
        row["dfid"] = dfid;
        row["file_name"] = wxString("leaving_") + dfid + ".mxf";
        row["percent_complete"] = "401";
        row["is_deleted"] = deleted ? "1" : "0";
        payload.Add(row);
    }
    bool sync = false;
    wxDateTime when;
    pvDispatchAdvise(payload, *gDeliveryModel, sync, when);
}

class TransferListLeavingTest : public TransferListTest,
                                public ::testing::WithParamInterface<Leaving>
{
};

TEST_P(TransferListLeavingTest, RowsThatStayKeepTheirSelectionAndTheDetailsFollow)
{
    const Leaving& c = GetParam();
    const std::vector<const char*> all(std::begin(kLeavingRows), std::end(kLeavingRows));
    AdviseRows(all, false);
    Pump(100);
    wxDataViewItemArray chosen;
    for (const char* dfid : c.selected)
        chosen.Add(Item(dfid));
    List()->SetSelections(chosen);
    List()->SetCurrentItem(chosen[0]);
    if (chosen.size() == 1)
        Details()->ShowSpotDetails(*Record(c.selected[0]));
    else
        Details()->ClearSpotDetails();

    AdviseRows(c.leaving, true);
    Pump(200);
    wxDataViewItemArray rows;
    List()->GetSelections(rows);
    std::vector<std::string> selected;
    for (const wxDataViewItem& row : rows)
        selected.push_back(U(gDeliveryModel->GetRecord(row)->GetDfidString()));
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, c.stillSelected);
    EXPECT_EQ(U(Details()->GetDfid()), c.details);
    for (const char* dfid : c.leaving)
        EXPECT_EQ(Record(dfid), nullptr) << dfid;
    Screenshot(std::string("list_leaving_") + c.name);
    AdviseRows(all, true);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferListLeavingTest, ::testing::ValuesIn(kLeaving),
                         [](const ::testing::TestParamInfo<Leaving>& info)
                         { return std::string(info.param.name); });

} // namespace
