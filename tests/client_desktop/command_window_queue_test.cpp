// The command window through a day of use: lines typed while the service keeps an earlier one
// waiting are kept and run in their order once it goes on, each with its reply under its own
// prompt, and those the window cannot run once the connection has ended are named as not run;
// large replies again and again leave the window answering and its text a bounded tail.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <wx/textctrl.h>

#include "ClientGuiSupport.h"
#include "DesktopSession.h"
#include "WindowAnswer.h"
#include "client_utilities/process_remote_command.h"
#include "gui/command_window.h"
#include "gui/downloader_client.h"

namespace
{
using namespace pvtest;

class CommandWindowQueueTest : public DesktopTest
{
protected:
    void SetUp() override
    {
        DesktopTest::SetUp();
        if (IsSkipped())
            return;
        std::string err;
        ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
        m_window = OpenCommandWindow();
        ASSERT_NE(m_window, nullptr);
        m_x = DesktopSession::FindWindow("Palvane Command Window", getpid());
        ASSERT_FALSE(m_x.empty());
        ASSERT_TRUE(DesktopSession::Activate(m_x));
        ASSERT_TRUE(
            PumpUntil([&] { return wxWindow::FindFocus() == m_window->GetTextCtrl(); }, 5000));
    }
    void TearDown() override
    {
        if (m_window)
            m_window->Close();
        Pump(200);
    }

    wxString Value() const { return m_window->GetTextCtrl()->GetValue(); }

    // Each line typed with the keyboard and sent with Return, one after the other.
    void TypeLines(const std::vector<std::string>& lines)
    {
        for (const std::string& line : lines)
        {
            if (!line.empty())
            {
                ASSERT_TRUE(DesktopSession::Type(line));
            }
            ASSERT_TRUE(DesktopSession::Keys({"Return"}));
        }
    }

    // Waits until every line entered has its reply and the next prompt is written.
    bool AllAnswered(int timeoutMs)
    {
        return PumpUntil(
            [&] { return m_window->LinesWaiting() == 0 && Value().EndsWith(PV_COMMAND_PROMPT); },
            timeoutMs);
    }

    pvCommandWindow* m_window = nullptr;
    std::string m_x;
};

// `text` from `from` on cut into the transcript's parts: each prompt's line and what follows
// it up to the next prompt.
std::vector<std::pair<wxString, wxString>> Transcript(const wxString& text)
{
    std::vector<std::pair<wxString, wxString>> parts;
    const wxArrayString pieces = wxSplit(text, '%', '\0');
    for (size_t i = 1; i < pieces.size(); ++i)
    {
        // "% line\nreply\n\n" with the prompt's "%" taken off.
        wxString piece = pieces[i];
        if (!piece.StartsWith(" "))
            continue;
        piece = piece.Mid(1);
        const int end = piece.Find('\n');
        if (end == wxNOT_FOUND)
            parts.push_back({piece, wxString()});
        else
            parts.push_back({piece.Left(end), piece.Mid(end + 1)});
    }
    return parts;
}

TEST_F(CommandWindowQueueTest, LinesTypedWhileTheServiceIsStoppedRunInOrderOnceItGoesOn)
{
    ServiceProcess& service = ClientGuiEnvironment::Service();
    const wxString before = Value();
    {
        HungService hung(service);
        // Five lines, the client's own "time" among them, typed while the first waits.
        TypeLines({"ping", "alpha", "time", "beta", "gamma"});
        Pump(1000);
        Screenshot("command_window_typed_ahead", m_window);
        // Every line stays on the screen behind its prompt; the window takes more input.
        EXPECT_EQ(m_window->LinesWaiting(), 5u);
        EXPECT_TRUE(m_window->GetTextCtrl()->IsEditable());
        EXPECT_EQ(Value().Mid(before.length()), wxString("ping\n% alpha\n% time\n% beta\n% gamma"));
        EXPECT_FALSE(hung.ResumedAtTheLatest());
    }
    ASSERT_TRUE(AllAnswered(30000)) << Value();
    Screenshot("command_window_typed_ahead_answered", m_window);
    const auto parts = Transcript(Value().Mid(before.length() - 2));
    ASSERT_EQ(parts.size(), 6u) << Value();
    EXPECT_EQ(parts[0].first, "ping");
    EXPECT_TRUE(parts[0].second.StartsWith("pong ")) << parts[0].second;
    EXPECT_EQ(parts[1].first, "alpha");
    EXPECT_EQ(parts[1].second, "Error- Unknown command: alpha\n\n");
    EXPECT_EQ(parts[2].first, "time");
    EXPECT_TRUE(parts[2].second.StartsWith("Client time: ")) << parts[2].second;
    EXPECT_EQ(parts[3].first, "beta");
    EXPECT_EQ(parts[3].second, "Error- Unknown command: beta\n\n");
    EXPECT_EQ(parts[4].first, "gamma");
    EXPECT_EQ(parts[4].second, "Error- Unknown command: gamma\n\n");
    EXPECT_EQ(parts[5].first, "");
    EXPECT_EQ(m_window->GetLastCommandPromptPosition(), m_window->GetTextCtrl()->GetLastPosition());
}

TEST_F(CommandWindowQueueTest, LinesTheWindowCannotRunOnceTheConnectionEndedAreNamed)
{
    ServiceProcess& service = ClientGuiEnvironment::Service();
    const wxString before = Value();
    // Whatever fails, the service is not left stopped.
    struct Resume
    {
        ServiceProcess& service;
        ~Resume() { service.Resume(); }
    } resume{service};
    ASSERT_TRUE(service.Pause());
    TypeLines({"ping", "alpha", "time", "beta"});
    ASSERT_TRUE(PumpUntil([&] { return m_window->LinesWaiting() == 4; }, 10000)) << Value();
    // The service goes while it is stopped: the connection ends without a reply.
    ASSERT_EQ(kill(service.Pid(), SIGKILL), 0);
    service.Wait(10000);
    ASSERT_TRUE(AllAnswered(30000)) << Value();
    Screenshot("command_window_not_run", m_window);
    const auto parts = Transcript(Value().Mid(before.length() - 2));
    ASSERT_EQ(parts.size(), 5u) << Value();
    EXPECT_EQ(parts[0].first, "ping");
    // No reply: the connection's end is told.
    EXPECT_NE(parts[0].second.Find("connection"), wxNOT_FOUND) << parts[0].second;
    EXPECT_EQ(parts[1].first, "alpha");
    EXPECT_EQ(parts[1].second, PV_COMMAND_NOT_RUN_TEXT "\n\n");
    // The client's own line runs: it needs no service.
    EXPECT_EQ(parts[2].first, "time");
    EXPECT_TRUE(parts[2].second.StartsWith("Client time: ")) << parts[2].second;
    EXPECT_EQ(parts[3].first, "beta");
    EXPECT_EQ(parts[3].second, PV_COMMAND_NOT_RUN_TEXT "\n\n");

    // With the service back, a line runs again.
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    const wxString again = Value();
    TypeLines({"delta"});
    ASSERT_TRUE(AllAnswered(30000)) << Value();
    EXPECT_EQ(Value().Mid(again.length()), "delta\nError- Unknown command: delta\n\n% ");
}

TEST_F(CommandWindowQueueTest, ALineNotSentWhenItsWindowClosesIsTakenBack)
{
    ServiceProcess& service = ClientGuiEnvironment::Service();
    const wxString mask = "delivery_controller";
    wxString masks;
    ASSERT_EQ(pvProcessRemoteCommand::ExecuteRemoteCommand("remove_trace_mask " + mask, masks), 0);
    struct Resume
    {
        ServiceProcess& service;
        ~Resume() { service.Resume(); }
    } resume{service};
    // A self test holds the channel; the window's line waits behind it.
    ASSERT_TRUE(service.Pause());
    Send(ID_MENUITEM_RUN_SELF_TEST);
    ASSERT_TRUE(PumpUntil([] { return pvRemoteCommandsWaiting() == 1; }, 5000));
    TypeLines({"add_trace_mask " + std::string(mask.utf8_str())});
    ASSERT_TRUE(PumpUntil([] { return pvRemoteCommandsWaiting() == 2; }, 5000));
    m_window->Close();
    m_window = nullptr;
    Pump(300);
    service.Resume();
    ASSERT_TRUE(PumpUntil([] { return pvRemoteCommandsWaiting() == 0; }, 60000));
    ASSERT_EQ(pvProcessRemoteCommand::ExecuteRemoteCommand("list_trace_masks", masks), 0) << masks;
    EXPECT_EQ(masks.Find(mask), wxNOT_FOUND) << masks;
}

// The client's resident memory, in kB.
long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

TEST_F(CommandWindowQueueTest, LargeRepliesAgainAndAgainLeaveTheWindowLight)
{
    constexpr int kRows = 5000;
    constexpr long kFirst = 700001;
    ServiceProcess& service = ClientGuiEnvironment::Service();
    ASSERT_TRUE(service.Change(DeliveredRowsSql(kFirst, kRows)));
    // The rows go again afterwards: marked deleted, so that the client's list drops them too
    // (the window is shared with the tests that follow), then removed.
    struct Clean
    {
        ServiceProcess& service;
        ~Clean()
        {
            const std::string ours = " WHERE dfid >= " + std::to_string(kFirst) + " AND dfid < " +
                                     std::to_string(kFirst + kRows);
            EXPECT_TRUE(service.Change("UPDATE delivery SET is_deleted = 1" + ours));
            EXPECT_TRUE(PumpUntil(
                [] { return !Record(std::to_string(kFirst + kRows - 1).c_str()); }, 60000))
                << "the client still lists the rows";
            EXPECT_TRUE(service.Change("DELETE FROM delivery" + ours));
        }
    } clean{service};

    const std::string main = DesktopSession::FindWindow("Palvane Downloader Client", getpid());
    ASSERT_FALSE(main.empty());
    WindowAnswer answer(main);
    std::string why;
    ASSERT_TRUE(answer.Measuring(&why)) << why;
    std::vector<long> resident;
    for (int run = 0; run < 12; ++run)
    {
        // A word of this run's own after the large reply: the kept tail ends the same after
        // every run of the same reply, so only that word tells this run's end.
        const std::string mark = "mark" + std::to_string(run);
        TypeLines({"list_all_items", mark});
        ASSERT_TRUE(PumpUntil(
            [&] {
                return m_window->LinesWaiting() == 0 &&
                       Value().EndsWith(mark + "\n" PV_COMMAND_PROMPT);
            },
            120000))
            << "run " << run << ": " << Value().Right(200);
        Pump(300);
        resident.push_back(ResidentKb());
        EXPECT_LE(m_window->GetTextCtrl()->GetNumberOfLines(), PV_COMMAND_WINDOW_KEPT_LINES + 1)
            << "run " << run;
        EXPECT_LE(m_window->GetTextCtrl()->GetLastPosition(), PV_COMMAND_WINDOW_KEPT_CHARS + 200)
            << "run " << run;
        EXPECT_LT(answer.LongestSilenceMs(), 2000) << "run " << run;
        std::cout << "run " << run << ": longest silence " << answer.LongestSilenceMs()
                  << " ms, resident " << resident.back() << " kB" << std::endl;
    }
    Screenshot("command_window_after_large_replies", m_window);
    EXPECT_GT(answer.Answers(), 0);
    // The tail holds the end of the last large reply, then the last run's word.
    wxString reply;
    ASSERT_EQ(pvProcessRemoteCommand::ExecuteRemoteCommand("list_all_items", reply), 0) << reply;
    const wxString lastLine = reply.Strip(wxString::trailing).AfterLast('\n');
    EXPECT_TRUE(Value().EndsWith(lastLine + "\n" PV_COMMAND_PROMPT
                                            "mark11\nError- Unknown command: "
                                            "mark11\n" PV_COMMAND_PROMPT))
        << Value().Right(200);
    // Flat: the later runs take no more memory than the early ones (each added about 5 MB
    // while the text grew without bound).
    EXPECT_LT(resident[11] - resident[3], 16 * 1024)
        << "after run 4: " << resident[3] << " kB, after run 12: " << resident[11] << " kB";
}

} // namespace
