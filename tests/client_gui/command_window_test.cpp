// The command window as the operator uses it: opened from the Support menu's item, command
// lines typed with the keyboard, local ones answered by the client and the others by the real
// `service`.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include <wx/log.h>
#include <wx/regex.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "ClientGuiSupport.h"
#include "client_utilities/process_remote_command.h"
#include "gui/client_command.h"
#include "gui/command_window.h"
#include "gui/downloader_client.h"

namespace
{
using namespace pvtest;

std::set<pvCommandWindow*> CommandWindows()
{
    std::set<pvCommandWindow*> found;
    for (wxWindow* child : Window()->GetChildren())
        if (auto* window = wxDynamicCast(child, pvCommandWindow))
            if (!window->IsBeingDeleted())
                found.insert(window);
    return found;
}

// Opens a command window by the menu item, as the operator does; it is closed when the test
// ends.
struct OpenedWindow
{
    OpenedWindow()
    {
        const std::set<pvCommandWindow*> before = CommandWindows();
        wxCommandEvent open(wxEVT_MENU, ID_MENUITEM_OPEN_CMD_WINDOW);
        open.SetEventObject(Window());
        Window()->GetEventHandler()->ProcessEvent(open);
        for (pvCommandWindow* candidate : CommandWindows())
            if (!before.count(candidate))
                window = candidate;
    }
    ~OpenedWindow()
    {
        if (window && CommandWindows().count(window))
            window->Close();
        Pump(100);
    }
    wxTextCtrl* Text() const { return window->GetTextCtrl(); }
    wxString Value() const { return Text()->GetValue(); }
    void Focus() const
    {
        window->Raise();
        Text()->SetFocus();
        Pump(300);
    }
    // Types `line` and Enter, then waits until the next prompt is written.
    wxString Run(const wxString& line) const
    {
        const wxString before = Value();
        wxUIActionSimulator sim;
        if (!line.empty())
            sim.Text(line.utf8_str());
        sim.Char(WXK_RETURN);
        PumpUntil(
            [&]
            {
                return Value().length() > before.length() + line.length() &&
                       Value().EndsWith(PV_COMMAND_PROMPT);
            },
            20000);
        return Value().Mid(before.length());
    }

    pvCommandWindow* window = nullptr;
};

TEST(CommandWindowTest, EachChoiceOfTheItemOpensAnotherWindowWithThePrompt)
{
    OpenedWindow first;
    OpenedWindow second;
    ASSERT_NE(first.window, nullptr);
    ASSERT_NE(second.window, nullptr);
    EXPECT_NE(first.window, second.window);
    for (pvCommandWindow* window : {first.window, second.window})
    {
        EXPECT_EQ(window->GetParent(), Window());
        EXPECT_EQ(window->GetId(), ID_COMMAND_WINDOW);
        EXPECT_EQ(window->GetTitle(), "Palvane Command Window");
        EXPECT_TRUE(window->IsShown());
        EXPECT_FALSE(window->IsModal());
        EXPECT_EQ(window->GetTextCtrl()->GetId(), ID_TEXTCTRL_CMD_WINDOW);
        EXPECT_EQ(window->GetTextCtrl()->GetValue(), "\n% ");
        EXPECT_EQ(window->GetLastCommandPromptPosition(), 3);
        EXPECT_TRUE(window->FindWindow(wxID_STATIC) != nullptr);
    }
    // Closing one destroys it and leaves the other.
    first.window->Close();
    ASSERT_TRUE(PumpUntil([&] { return !CommandWindows().count(first.window); }, 3000));
    EXPECT_TRUE(CommandWindows().count(second.window));
}

TEST(CommandWindowTest, TypedLinesGoToTheClientOrTheService)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    OpenedWindow cmd;
    ASSERT_NE(cmd.window, nullptr);
    cmd.Focus();

    // The service's answer under the line, then a new prompt.
    const wxString ping = cmd.Run("ping");
    EXPECT_TRUE(wxRegEx("^ping\npong [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\n\n% $").Matches(ping))
        << ping;

    // "time" is the client's own; "Time" is no command of either.
    const wxString time = cmd.Run("time");
    EXPECT_TRUE(
        wxRegEx("^time\nClient time: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\n\n% $")
            .Matches(time))
        << time;
    EXPECT_EQ(cmd.Run("Time"), "Time\nError- Unknown command: Time\n\n% ");

    // An empty line goes to the service too, which answers with nothing: a new line and a
    // new prompt.
    EXPECT_EQ(cmd.Run(""), "\n\n% ");
    EXPECT_EQ(cmd.window->GetLastCommandPromptPosition(), cmd.Text()->GetLastPosition());
    Screenshot("command_window", cmd.window);
}

// A line waits for the service's reply off the window: a hung service leaves it drawing and
// answering, the line stays as typed without a prompt (the window takes more lines meanwhile),
// and the reply comes under it later.
TEST(CommandWindowTest, ALineWaitsForItsReplyWhileTheWindowGoesOn)
{
    std::string err;
    ASSERT_TRUE(ClientGuiEnvironment::EnsureConnected(err)) << err;
    OpenedWindow cmd;
    ASSERT_NE(cmd.window, nullptr);
    cmd.Focus();
    const wxString before = cmd.Value();
    {
        HungService hung(ClientGuiEnvironment::Service());
        wxUIActionSimulator sim;
        sim.Text("ping");
        sim.Char(WXK_RETURN);
        EXPECT_TRUE(HandlesEvents());
        EXPECT_EQ(cmd.Value(), before + "ping");
        EXPECT_TRUE(cmd.Text()->IsEditable());
    }
    ASSERT_TRUE(PumpUntil([&] { return cmd.Value().EndsWith(PV_COMMAND_PROMPT); }, 30000))
        << cmd.Value();
    EXPECT_TRUE(wxRegEx("^ping\npong [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\n\n% $")
                    .Matches(cmd.Value().Mid(before.length())))
        << cmd.Value();
    EXPECT_TRUE(cmd.Text()->IsEditable());
}

TEST(CommandWindowTest, ThePromptAndTheOutputBeforeItStay)
{
    OpenedWindow cmd;
    ASSERT_NE(cmd.window, nullptr);
    cmd.Focus();
    wxUIActionSimulator sim;
    const long m = cmd.window->GetLastCommandPromptPosition();

    // Backspace right behind the prompt, Delete before it: nothing changes.
    sim.Char(WXK_BACK);
    cmd.Text()->SetInsertionPoint(1);
    sim.Char(WXK_DELETE);
    Pump(200);
    EXPECT_EQ(cmd.Value(), "\n% ");

    // Between "%" and the blank: the character goes behind the prompt and an extra blank.
    cmd.Text()->SetInsertionPoint(m - 1);
    sim.Char('x');
    Pump(200);
    EXPECT_EQ(cmd.Value(), "\n%  x");
    // In earlier output: at the end.
    cmd.Text()->SetInsertionPoint(0);
    sim.Char('y');
    Pump(200);
    EXPECT_EQ(cmd.Value(), "\n%  xy");
    // A chord types nothing: the selection in the output stays for copying.
    cmd.Text()->SetSelection(1, 3);
    sim.Char('c', wxMOD_CONTROL);
    Pump(200);
    long from = 0, to = 0;
    cmd.Text()->GetSelection(&from, &to);
    EXPECT_EQ(from, 1);
    EXPECT_EQ(to, 3);
    EXPECT_EQ(cmd.Value(), "\n%  xy");
    // Backspace within the command line works as usual.
    cmd.Text()->SetInsertionPointEnd();
    sim.Char(WXK_BACK);
    sim.Char(WXK_BACK);
    sim.Char(WXK_BACK);
    sim.Char(WXK_BACK);
    Pump(200);
    EXPECT_EQ(cmd.Value(), "\n% ");
    EXPECT_EQ(cmd.window->GetLastCommandPromptPosition(), m);
}

TEST(CommandWindowTest, EarlierOutputCannotBeCut)
{
    OpenedWindow cmd;
    ASSERT_NE(cmd.window, nullptr);
    cmd.Focus();
    cmd.Run("time");
    wxUIActionSimulator sim;
    sim.Text("time");
    Pump(200);
    const wxString value = cmd.Value();
    const long m = cmd.window->GetLastCommandPromptPosition();
    // Part of the earlier output is cut away: it comes back, and the line still begins
    // behind the last prompt.
    cmd.Text()->Remove(0, 8);
    ASSERT_TRUE(PumpUntil([&] { return cmd.Value() == value; }, 5000)) << cmd.Value();
    EXPECT_EQ(cmd.window->GetLastCommandPromptPosition(), m);
    cmd.Text()->SetInsertionPointEnd();
    sim.Char(WXK_RETURN);
    ASSERT_TRUE(PumpUntil(
        [&] {
            return cmd.Value().EndsWith(PV_COMMAND_PROMPT) && cmd.Value().length() > value.length();
        },
        5000));
    EXPECT_TRUE(cmd.Value().Mid(value.length()).StartsWith("\nClient time: ")) << cmd.Value();
}

TEST(CommandWindowTest, LocalCommands)
{
    const wxArrayString savedMasks = wxLog::GetTraceMasks();
    wxLog::ClearTraceMasks();
    wxString text;

    EXPECT_EQ(pvClientCommand::ProcessLocalCommand(" \t time\r\n", text), CLIENT_COMMAND_EXECUTED);
    EXPECT_TRUE(wxRegEx("^Client time: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$")
                    .Matches(text))
        << text;

    struct Case
    {
        const char* line;
        int result;
        const char* text;
        const char* masks; // the client's masks afterwards, as listed
    } cases[] = {
        {"list_client_trace_masks", CLIENT_COMMAND_EXECUTED, "", ""},
        {"add_client_trace_mask thread", CLIENT_COMMAND_EXECUTED, "", "thread "},
        {"add_client_trace_mask  gui ignored", CLIENT_COMMAND_EXECUTED, "", "thread gui "},
        {"list_client_trace_masks", CLIENT_COMMAND_EXECUTED, "thread gui ", "thread gui "},
        {"add_client_trace_mask application_exit", CLIENT_COMMAND_EXECUTED, "",
         "thread gui application_exit "},
        {"remove_client_trace_mask application_exit thread", CLIENT_COMMAND_EXECUTED, "", "gui "},
        {"clear_client_trace_masks", CLIENT_COMMAND_EXECUTED, "", ""},
        {"log_level", CLIENT_COMMAND_EXECUTED,
         "No log level included. Command is\nlog_level <error | warning | verbose | debug | "
         "trace>",
         ""},
        {"log_level loud", CLIENT_COMMAND_EXECUTED,
         "loud is not a valid log level. Command is\nlog_level <error | warning | verbose | "
         "debug | trace>",
         ""},
        {"Time", CLIENT_COMMAND_NOT_FOUND, "", ""},
        {"", CLIENT_COMMAND_NOT_FOUND, "", ""},
        {" \t\r\n", CLIENT_COMMAND_NOT_FOUND, "", ""},
        {"ping", CLIENT_COMMAND_NOT_FOUND, "", ""},
    };
    for (const Case& c : cases)
    {
        text.clear();
        EXPECT_EQ(pvClientCommand::ProcessLocalCommand(c.line, text), c.result) << c.line;
        EXPECT_EQ(text, c.text) << c.line;
        wxString listed;
        for (const wxString& mask : wxLog::GetTraceMasks())
            listed += mask + " ";
        EXPECT_EQ(listed, c.masks) << c.line;
    }

    wxLog::ClearTraceMasks();
    for (const wxString& mask : savedMasks)
        wxLog::AddTraceMask(mask);
}

TEST(CommandWindowTest, LogLevelQueuesTheSetLevelEventForTheItem)
{
    // The test takes the event itself, so the client's level stays as it was.
    std::vector<int> items;
    const auto take = [&](wxCommandEvent& event)
    {
        EXPECT_EQ(event.GetEventObject(), Window());
        items.push_back(event.GetInt());
    };
    Window()->Bind(wxEVT_MENU, take, ID_MENUITEM_SET_LOG_LEVEL);
    const struct
    {
        const char* word;
        int item;
    } cases[] = {
        {"error", ID_MENUITEM_LOG_LEVEL_ERROR},     {"Warning", ID_MENUITEM_LOG_LEVEL_WARNING},
        {"VERBOSE", ID_MENUITEM_LOG_LEVEL_VERBOSE}, {"Debug", ID_MENUITEM_LOG_LEVEL_DEBUG},
        {"DEBUG", ID_MENUITEM_LOG_LEVEL_DEBUG},     {"trace", ID_MENUITEM_LOG_LEVEL_TRACE}};
    for (const auto& c : cases)
    {
        items.clear();
        wxString text;
        EXPECT_EQ(pvClientCommand::ProcessLocalCommand(wxString("log_level ") + c.word, text),
                  CLIENT_COMMAND_EXECUTED);
        EXPECT_EQ(text, "");
        // Queued, not handled on the spot.
        EXPECT_TRUE(items.empty());
        EXPECT_TRUE(PumpUntil([&] { return !items.empty(); }, 3000)) << c.word;
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0], c.item) << c.word;
    }
    Window()->Unbind(wxEVT_MENU, take, ID_MENUITEM_SET_LOG_LEVEL);
}

} // namespace
