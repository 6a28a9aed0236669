// The main window on a desktop: the About box closed with Escape, a message box wide enough
// for its title, the split between the list and the lower panes kept through a shrink to a
// few pixels and back, the Status column held at a width its cell fits in, and the shipped
// program started, resized and dragged about, to any size and with its log pane shown,
// without a complaint of GTK that its own code causes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include <wx/dataview.h>
#include <wx/splitter.h>
#include <wx/timer.h>

#include "ClientGuiSupport.h"
#include "ClientProgram.h"
#include "DesktopSession.h"
#include "gui/downloader_client.h"
#include "gui/spot_details_list_control.h"
#include "gui/transfer_data_view.h"
#include "support/ChildProcess.h"

namespace
{
using namespace pvtest;

class MainWindowDesktopTest : public DesktopTest
{
};

std::string OwnWindow()
{
    return DesktopSession::FindWindow("Palvane Downloader Client", getpid());
}

wxSplitterWindow* Splitter(int id)
{
    return wxDynamicCast(Window()->FindWindow(id), wxSplitterWindow);
}

TEST_F(MainWindowDesktopTest, EscapeClosesTheAboutBox)
{
    bool shown = false;
    bool closedByEscape = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER,
               [&](wxTimerEvent&)
               {
                   AboutDialog* about = nullptr;
                   for (wxWindow* w : wxTopLevelWindows)
                   {
                       AboutDialog* dialog = dynamic_cast<AboutDialog*>(w);
                       if (dialog && dialog->IsModal())
                           about = dialog;
                   }
                   if (!about)
                   {
                       timer.StartOnce(100);
                       return;
                   }
                   shown = true;
                   const std::string window =
                       DesktopSession::FindWindow("About Palvane Delivery", getpid());
                   Screenshot("about_box_desktop", about);
                   if (DesktopSession::Activate(window) && DesktopSession::Keys({"Escape"}))
                       closedByEscape = PumpUntil([&] { return !about->IsModal(); }, 5000);
                   // Ended here when Escape did not, so that the test goes on.
                   if (about->IsModal())
                       about->EndModal(wxID_CANCEL);
               });
    timer.StartOnce(300);
    wxCommandEvent event(wxEVT_MENU, ID_MENUITEM_ABOUT_PALVANE);
    event.SetEventObject(Window());
    Window()->GetEventHandler()->ProcessEvent(event);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(closedByEscape);
}

// The widget that has the keyboard's focus in the main window, whichever toolkit widget it is
// (a column's title button has no window of its own).
GtkWidget* FocusedWidget()
{
    return gtk_window_get_focus(GTK_WINDOW(Window()->GetHandle()));
}

// Whether `widget` is the widget of `window` or lies within it.
bool Within(GtkWidget* widget, const wxWindow* window)
{
    GtkWidget* own = window ? window->GetHandle() : nullptr;
    return widget && own && (widget == own || gtk_widget_is_ancestor(widget, own));
}

// Tab and Shift+Tab from the transfer list walk the operator's panes only (the list, its column
// titles, the lower panes when shown): the logo strip beside them is a picture, never a stop
// where the keys pressed next would do nothing.
TEST_F(MainWindowDesktopTest, TabFromTheListNeverStopsOnTheLogoStrip)
{
    const wxWindow* strip = Window()->FindWindow(ID_PANEL);
    ASSERT_TRUE(strip);
    const std::vector<const wxWindow*> panes = {Window()->GetTransferDataView(),
                                                Window()->GetSpotDetails(),
                                                Window()->FindWindow(ID_TEXTCTRL_LOG)};
    ASSERT_TRUE(DesktopSession::Activate(OwnWindow()));
    for (const char* key : {"Tab", "shift+Tab"})
    {
        SCOPED_TRACE(key);
        Window()->GetTransferDataView()->SetFocus();
        ASSERT_TRUE(PumpUntil(
            [] { return Within(FocusedWidget(), Window()->GetTransferDataView()); }, 5000));
        for (int i = 0; i < 6; ++i)
        {
            GtkWidget* before = FocusedWidget();
            ASSERT_TRUE(DesktopSession::Keys({key}));
            // The focus moves, or stays where no other stop is: a moment for the toolkit.
            PumpUntil([&] { return FocusedWidget() != before; }, 1000);
            GtkWidget* stop = FocusedWidget();
            ASSERT_TRUE(stop) << i;
            EXPECT_FALSE(Within(stop, strip)) << i << ": " << G_OBJECT_TYPE_NAME(stop);
            EXPECT_TRUE(std::any_of(panes.begin(), panes.end(),
                                    [&](const wxWindow* pane)
                                    { return pane->IsShown() && Within(stop, pane); }))
                << i << ": " << G_OBJECT_TYPE_NAME(stop);
        }
    }
}

// "Verify All Settings" answered by a self test that passed: its box shows its title whole.
TEST_F(MainWindowDesktopTest, TheVerifySuccessBoxIsWideEnoughForItsTitle)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    const std::string title = "Verify Success";
    int boxWidth = 0;
    bool closed = false;
    wxTimer timer;
    int attempts = 0;
    timer.Bind(wxEVT_TIMER,
               [&](wxTimerEvent&)
               {
                   // The box runs modally: looked at from this timer, then closed with Return.
                   const std::string box = DesktopSession::FindWindow(title, getpid(), 0);
                   if (box.empty())
                   {
                       if (++attempts < 300)
                           timer.StartOnce(100);
                       return;
                   }
                   int x = 0, y = 0, height = 0;
                   DesktopSession::Geometry(box, x, y, boxWidth, height);
                   // With the window manager's frame and its title bar, to look at.
                   ChildProcess import(
                       {"/usr/bin/import", "-window", "root", "-crop",
                        std::to_string(boxWidth + 40) + "x" + std::to_string(height + 60) + "+" +
                            std::to_string(std::max(0, x - 20)) + "+" +
                            std::to_string(std::max(0, y - 40)),
                        std::string(PV_SCREENSHOT_FOLDER) + "/client_verify_success_box.png"});
                   import.Wait(20000);
                   closed = DesktopSession::Activate(box) && DesktopSession::Keys({"Return"});
               });
    timer.StartOnce(300);
    wxCommandEvent event(wxEVT_MENU, ID_MENUITEM_VERIFY_CONFIG);
    event.SetEventObject(Window());
    Window()->GetEventHandler()->ProcessEvent(event);
    ASSERT_TRUE(PumpUntil([&] { return closed || attempts >= 300; }, 60000));
    ASSERT_TRUE(closed) << "no box titled " << title;
    // The title in the bold font of title bars, and room for the window manager's icon and
    // buttons beside it.
    const wxFont bold = Window()->GetFont().Bold();
    int titleWidth = 0;
    Window()->GetTextExtent(title, &titleWidth, nullptr, nullptr, nullptr, &bold);
    EXPECT_GE(boxWidth, titleWidth + 100) << "title " << titleWidth << " pixels";
}

TEST_F(MainWindowDesktopTest, TheSplitSurvivesAShrinkToAFewPixelsAndBack)
{
    Window()->SetSplitterConfiguration(true, true);
    const std::string window = OwnWindow();
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(DesktopSession::Geometry(window, x, y, width, height));
    wxSplitterWindow* main = Splitter(ID_SPLITTERWINDOW_MAIN);
    wxSplitterWindow* lower = Splitter(ID_SPLITTERWINDOW_AUXILIARY_INFO);
    ASSERT_TRUE(main && lower);
    Pump(300);
    const int mainSash = main->GetSashPosition();
    const int lowerSash = lower->GetSashPosition();
    Screenshot("split_before_shrink");
    for (int round = 1; round <= 3; ++round)
    {
        SCOPED_TRACE(round);
        // Small, with a few pixels of list and panes left; then as small as it goes.
        for (const wxSize& small : {wxSize(160, 110), wxSize(12, 12)})
        {
            ASSERT_TRUE(DesktopSession::Resize(window, small.GetWidth(), small.GetHeight()));
            ASSERT_TRUE(PumpUntil([&] { return Window()->GetSize().GetWidth() < width / 3; }, 5000))
                << Window()->GetSize().GetWidth();
            Pump(300);
        }
        Pump(300);
        ASSERT_TRUE(DesktopSession::Resize(window, width, height));
        ASSERT_TRUE(
            PumpUntil([&] { return Window()->GetClientSize().GetWidth() > 0.9 * width; }, 5000));
        Pump(300);
        // Within a pixel or two of truncated arithmetic.
        EXPECT_NEAR(main->GetSashPosition(), mainSash, 2);
        EXPECT_NEAR(lower->GetSashPosition(), lowerSash, 2);
    }
    Screenshot("split_after_shrink");
    Window()->SetSplitterConfiguration(false, false);
}

TEST_F(MainWindowDesktopTest, TheStatusColumnKeepsRoomForItsCell)
{
    pvTransferDataView* list = Window()->GetTransferDataView();
    wxDataViewColumn* status = list->GetColumn(0);
    ASSERT_TRUE(DesktopSession::Activate(OwnWindow()));
    // The border between the Status and File titles, dragged far to the left.
    const wxPoint border = list->ClientToScreen(wxPoint(status->GetWidth(), 8));
    ASSERT_TRUE(DesktopSession::Run(
        {"mousemove", std::to_string(border.x), std::to_string(border.y), "mousedown", "1"}));
    for (int dx : {20, 60, 120})
        ASSERT_TRUE(DesktopSession::Run(
            {"mousemove", std::to_string(border.x - dx), std::to_string(border.y)}));
    ASSERT_TRUE(DesktopSession::Run({"mouseup", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return status->GetWidth() < list->FromDIP(100); }, 5000))
        << status->GetWidth();
    EXPECT_GE(status->GetWidth(), pvStatusRenderer::GetMinimumWidth(list));
    Screenshot("status_column_narrowest");
    status->SetWidth(list->FromDIP(100));
}

// The shipped program, with its log pane shown when `showLog`, resized to each of `sizes` (0 by
// 0: the size it opened at) with a menu opened at each: GTK complains of nothing, from its
// first showing on.
void ResizeWithoutComplaints(const std::string& name, bool showLog,
                             const std::vector<std::pair<int, int>>& sizes)
{
    ClientProgram client;
    const std::string window = client.MainWindow();
    ASSERT_FALSE(window.empty()) << client.Output();
    ASSERT_TRUE(client.WaitUntilListed()) << client.Output();
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(DesktopSession::Geometry(window, x, y, width, height));
    if (showLog)
    {
        // Admin > Show Log from the keys; "Show File Details" before it is off while the
        // list (the service's, as this program's own window has it) has no row.
        std::vector<std::string> keys = {"F10", "Down", "Down", "Return"};
        if (Window()->CountTransferDataItems() > 0)
            keys.insert(keys.begin() + 1, "Down");
        ASSERT_TRUE(DesktopSession::Activate(window));
        ASSERT_TRUE(DesktopSession::Keys(keys));
        Pump(500);
        DesktopSession::Screenshot(window, name + "_log_shown");
    }
    for (std::pair<int, int> size : sizes)
    {
        if (size.first == 0)
            size = {width, height};
        const std::string named = std::to_string(size.first) + "x" + std::to_string(size.second);
        SCOPED_TRACE(named);
        ASSERT_TRUE(DesktopSession::Resize(window, size.first, size.second));
        Pump(500);
        ASSERT_TRUE(client.AnswersKeys()) << client.Output();
        DesktopSession::Screenshot(window, name + "_" + named);
    }
    for (const std::string& line : client.GtkComplaints())
        ADD_FAILURE() << line;
}

TEST_F(MainWindowDesktopTest, TheProgramStartsAndResizesWithoutComplaintsOfItsOwn)
{
    ResizeWithoutComplaints("program", false, {{600, 400}, {1200, 680}, {400, 300}, {0, 0}});
}

// Sizes an operator can drag the window to with its log pane shown: small, narrow, huge and
// back, and a strip no taller than a title bar.
TEST_F(MainWindowDesktopTest, WithTheLogShownNoSizeMakesTheToolkitComplain)
{
    ResizeWithoutComplaints("program_log", true,
                            {{300, 200}, {0, 0}, {50, 600}, {4000, 3000}, {0, 0}, {170, 25}});
}

} // namespace
