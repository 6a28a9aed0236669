// The main window on a desktop: the About box closed with Escape, the split between the list
// and the lower panes kept through a shrink to a few pixels and back, the Status column held
// at a width its cell fits in, and the shipped program started, resized and dragged about
// without a complaint of GTK that its own code causes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <wx/dataview.h>
#include <wx/splitter.h>
#include <wx/timer.h>

#include "ClientGuiSupport.h"
#include "ClientProgram.h"
#include "DesktopSession.h"
#include "gui/downloader_client.h"
#include "gui/transfer_data_view.h"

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

// The one complaint GTK makes of every wx frame with a menu bar on a desktop with a window
// manager, ours or not: the first showing lays the frame out 2 pixels wide, narrower than the
// menu bar's titles.
bool IsTheToolkitsFirstShowing(const std::string& line)
{
    return line.find("gtk_distribute_natural_allocation: assertion 'extra_space >= 0'") !=
           std::string::npos;
}

TEST_F(MainWindowDesktopTest, TheProgramStartsAndResizesWithoutComplaintsOfItsOwn)
{
    ClientProgram client;
    const std::string window = client.MainWindow();
    ASSERT_FALSE(window.empty()) << client.Output();
    ASSERT_TRUE(client.WaitUntilListed()) << client.Output();
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(DesktopSession::Geometry(window, x, y, width, height));
    for (const auto& size : std::vector<std::pair<int, int>>{
             {600, 400}, {width + 200, height + 100}, {400, 300}, {width, height}})
    {
        ASSERT_TRUE(DesktopSession::Resize(window, size.first, size.second));
        ASSERT_TRUE(client.AnswersKeys()) << client.Output();
    }
    DesktopSession::Screenshot(window, "program_after_resizes");
    for (const std::string& line : client.GtkComplaints())
        EXPECT_TRUE(IsTheToolkitsFirstShowing(line)) << line;
}

} // namespace
