// The command window under an operator's keys and mouse on a desktop: text typed, pasted or
// dragged into earlier output (after a click on it) goes to the end of the command line, the
// earlier output stays as it was, and the line sent is the text behind the last prompt.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/textctrl.h>

#include "ClientGuiSupport.h"
#include "DesktopSession.h"
#include "gui/command_window.h"
#include "gui/downloader_client.h"

namespace
{
using namespace pvtest;

struct Insertion
{
    const char* name;
    const char* typed;   // typed with the keyboard, or
    const char* pasted;  // put on the clipboard and pasted twice with Ctrl+V
    const char* arrives; // what the command line holds afterwards
};

std::ostream& operator<<(std::ostream& out, const Insertion& insertion)
{
    return out << insertion.name;
}

const Insertion kInsertions[] = {
    {"accented_letters", "\xc3\xa9\xc3\xa9\xc3\xa9", nullptr, "\xc3\xa9\xc3\xa9\xc3\xa9"},
    {"plain_letters", "abc", nullptr, "abc"},
    {"digits_and_signs", "1+%", nullptr, "1+%"},
    {"pasted_twice", nullptr, "ping", "pingping"},
};

class CommandWindowTest : public DesktopTest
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
    }
    void TearDown() override
    {
        if (m_window)
            m_window->Close();
        Pump(200);
    }

    wxString Value() const { return m_window->GetTextCtrl()->GetValue(); }

    // Waits until a reply and the next prompt follow `before`.
    bool AnswerFollows(const wxString& before)
    {
        return PumpUntil(
            [&] {
                return Value().length() > before.length() + 3 &&
                       Value().EndsWith(PV_COMMAND_PROMPT);
            },
            20000);
    }

    // The window brought to the front, "ping" typed and sent: the text with its reply and
    // the next prompt.
    ::testing::AssertionResult Ping(wxString& output)
    {
        wxTextCtrl* text = m_window->GetTextCtrl();
        const std::string window = DesktopSession::FindWindow("Palvane Command Window", getpid());
        if (!DesktopSession::Activate(window) ||
            !PumpUntil([&] { return wxWindow::FindFocus() == text; }, 5000))
            return ::testing::AssertionFailure() << "the window did not take the focus";
        const wxString before = Value();
        if (!DesktopSession::Type("ping") || !DesktopSession::Keys({"Return"}) ||
            !AnswerFollows(before))
            return ::testing::AssertionFailure() << "no reply: " << Value();
        output = Value();
        if (output.Find("pong ") == wxNOT_FOUND)
            return ::testing::AssertionFailure() << "no pong: " << output;
        return ::testing::AssertionSuccess();
    }

    // The screen point of the middle of the character at `position`.
    wxPoint ScreenPoint(long position)
    {
        wxTextCtrl* text = m_window->GetTextCtrl();
        const wxPoint at = text->PositionToCoords(position);
        if (at == wxDefaultPosition)
            return at;
        return text->ClientToScreen(
            at + wxPoint(text->GetTextExtent("m").GetWidth() / 2, text->GetCharHeight() / 2));
    }

    pvCommandWindow* m_window = nullptr;
};

class CommandWindowInsertionTest : public CommandWindowTest,
                                   public ::testing::WithParamInterface<Insertion>
{
};

TEST_P(CommandWindowInsertionTest, WhatGoesIntoEarlierOutputGoesToTheCommandLine)
{
    const Insertion& insertion = GetParam();
    wxTextCtrl* text = m_window->GetTextCtrl();
    wxString output;
    ASSERT_TRUE(Ping(output));
    const int pong = output.Find("pong ");

    // A click into the reply puts the caret there.
    const wxPoint at = text->PositionToCoords(pong + 2);
    ASSERT_NE(at, wxDefaultPosition);
    const wxPoint screen = text->ClientToScreen(at + wxPoint(2, text->GetCharHeight() / 2));
    ASSERT_TRUE(DesktopSession::Click(screen.x, screen.y));
    ASSERT_TRUE(PumpUntil(
        [&] { return text->GetInsertionPoint() < m_window->GetLastCommandPromptPosition(); },
        5000));

    if (insertion.typed)
    {
        ASSERT_TRUE(DesktopSession::Type(insertion.typed));
    }
    if (insertion.pasted)
    {
        ASSERT_TRUE(wxTheClipboard->Open());
        wxTheClipboard->SetData(new wxTextDataObject(insertion.pasted));
        wxTheClipboard->Close();
        ASSERT_TRUE(DesktopSession::Keys({"ctrl+v", "ctrl+v"}));
    }
    const wxString arrives = wxString::FromUTF8(insertion.arrives);
    ASSERT_TRUE(PumpUntil([&] { return Value().EndsWith(arrives); }, 5000)) << Value();
    EXPECT_EQ(Value(), output + arrives);
    Screenshot(std::string("command_window_") + insertion.name, m_window);

    // The caret to the end, a command word, Enter: the line sent is what follows the prompt.
    ASSERT_TRUE(DesktopSession::Keys({"ctrl+End"}));
    ASSERT_TRUE(DesktopSession::Type("time"));
    ASSERT_TRUE(PumpUntil([&] { return Value().EndsWith("time"); }, 5000)) << Value();
    ASSERT_TRUE(DesktopSession::Keys({"Return"}));
    ASSERT_TRUE(AnswerFollows(output + arrives + "time")) << Value();
    EXPECT_EQ(Value(), output + arrives + "time\nError- Unknown command: " + arrives + "time\n" +
                           PV_COMMAND_PROMPT);
}

INSTANTIATE_TEST_SUITE_P(Insertions, CommandWindowInsertionTest, ::testing::ValuesIn(kInsertions),
                         [](const ::testing::TestParamInfo<Insertion>& info)
                         { return std::string(info.param.name); });

// Text of the earlier output, selected and dragged with the mouse to another place of it.
struct Drag
{
    const char* name;
    const char* selected; // the text selected: its first occurrence in "% ping\npong ..."
    const char* dropOnto; // the drop: on the first occurrence of this text after the selection
    const char* answer;   // how the reply to the dropped text begins
};

std::ostream& operator<<(std::ostream& out, const Drag& drag)
{
    return out << drag.name;
}

const Drag kDrags[] = {
    // The word sent, dropped a little right and down into its reply.
    {"word", "ping", "ong ", "pong "},
    // The prompt's "%", dropped a little right into the line behind it.
    {"prompt_percent", "%", "ng\n", "Error- Unknown command: %"},
};

class CommandWindowDragTest : public CommandWindowTest, public ::testing::WithParamInterface<Drag>
{
};

TEST_P(CommandWindowDragTest, ADragOfEarlierOutputLeavesItAndDropsAtTheEnd)
{
    const Drag& drag = GetParam();
    wxTextCtrl* text = m_window->GetTextCtrl();
    wxString output;
    ASSERT_TRUE(Ping(output));

    // The operator's selection (a double click would make it), then a real drag of it.
    const wxString selected = drag.selected;
    const long from = output.Find(selected);
    ASSERT_NE(from, wxNOT_FOUND);
    const long onto =
        from + selected.length() + output.Mid(from + selected.length()).Find(drag.dropOnto);
    ASSERT_GT(onto, from);
    text->SetSelection(from, from + selected.length());
    const wxPoint source = ScreenPoint(from + (selected.length() - 1) / 2);
    const wxPoint target = ScreenPoint(onto);
    ASSERT_NE(source, wxDefaultPosition);
    ASSERT_NE(target, wxDefaultPosition);
    std::vector<std::string> moves = {"mousemove", std::to_string(source.x),
                                      std::to_string(source.y), "mousedown", "1"};
    // In steps, past the toolkit's drag threshold first, as a hand moves.
    for (int step = 1; step <= 8; ++step)
    {
        const wxPoint at =
            source + (target - source) * step / 8 + wxPoint(step <= 2 ? 6 * step : 0, 0);
        moves.insert(moves.end(),
                     {"sleep", "0.1", "mousemove", std::to_string(at.x), std::to_string(at.y)});
    }
    moves.insert(moves.end(), {"sleep", "0.3", "mouseup", "1"});
    ASSERT_TRUE(DesktopSession::Run(moves));

    const wxString dropped = selected;
    ASSERT_TRUE(PumpUntil([&] { return Value() != output; }, 5000)) << "nothing was dropped";
    Pump(300);
    Screenshot(std::string("command_window_drag_") + drag.name, m_window);
    EXPECT_EQ(Value(), output + dropped);

    // Return sends exactly what follows the last prompt.
    const wxString dropped_line = Value();
    ASSERT_TRUE(DesktopSession::Keys({"ctrl+End", "Return"}));
    ASSERT_TRUE(AnswerFollows(dropped_line)) << Value();
    const wxString sent = Value().Mid(output.length());
    EXPECT_TRUE(sent.StartsWith(dropped + "\n" + drag.answer)) << sent;
    EXPECT_TRUE(Value().StartsWith(output)) << Value();
}

INSTANTIATE_TEST_SUITE_P(Drags, CommandWindowDragTest, ::testing::ValuesIn(kDrags),
                         [](const ::testing::TestParamInfo<Drag>& info)
                         { return std::string(info.param.name); });

} // namespace
