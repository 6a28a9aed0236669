// The command window under an operator's keys and mouse on a desktop: text typed, pasted or
// dragged into earlier output (after a click on it) goes to the end of the command line, the
// earlier output stays as it was, and the line sent is the text behind the last prompt.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "ClientGuiSupport.h"
#include "DesktopSession.h"
#include "WindowAnswer.h"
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

    // Puts `text` on the clipboard, as a copy in another program would.
    static void Copy(const wxString& text)
    {
        ASSERT_TRUE(wxTheClipboard->Open());
        wxTheClipboard->SetData(new wxTextDataObject(text));
        wxTheClipboard->Close();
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
        Copy(insertion.pasted);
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

// A selection from inside the earlier output to the end of the typed command line, made as an
// operator makes it, and typed over.
struct Overtyping
{
    const char* name;
    // How the selection is made: "drag" (from the reply to the end), "shift_click" (a click in
    // the reply, then shift and a click at the end), "shift_click_back" (the same the other way
    // round, which leaves the caret in the reply) or "select_all" (Ctrl+A).
    const char* selecting;
    const char* keysBefore; // a key pressed over the selection before "ping" is typed, or null
};

std::ostream& operator<<(std::ostream& out, const Overtyping& overtyping)
{
    return out << overtyping.name;
}

const Overtyping kOvertypings[] = {
    {"drag", "drag", nullptr},
    {"shift_click", "shift_click", nullptr},
    {"shift_click_back", "shift_click_back", nullptr},
    {"select_all", "select_all", nullptr},
    {"select_all_then_delete", "select_all", "Delete"},
    {"shift_click_then_backspace", "shift_click", "BackSpace"},
};

class CommandWindowOvertypingTest : public CommandWindowTest,
                                    public ::testing::WithParamInterface<Overtyping>
{
};

TEST_P(CommandWindowOvertypingTest, TypingOverASelectionFromTheOutputKeepsEveryLetter)
{
    const Overtyping& overtyping = GetParam();
    wxTextCtrl* text = m_window->GetTextCtrl();
    wxString output;
    ASSERT_TRUE(Ping(output));
    ASSERT_TRUE(DesktopSession::Type("rd 5"));
    ASSERT_TRUE(PumpUntil([&] { return Value() == output + "rd 5"; }, 5000)) << Value();

    const wxPoint inReply = ScreenPoint(output.Find("pong ") + 2);
    const wxPoint atEnd = ScreenPoint(text->GetLastPosition());
    ASSERT_NE(inReply, wxDefaultPosition);
    ASSERT_NE(atEnd, wxDefaultPosition);
    const std::string x1 = std::to_string(inReply.x), y1 = std::to_string(inReply.y);
    const std::string x2 = std::to_string(atEnd.x), y2 = std::to_string(atEnd.y);
    const std::string how = overtyping.selecting;
    if (how == "drag")
        ASSERT_TRUE(
            DesktopSession::Run({"mousemove", x1, y1, "mousedown", "1", "sleep", "0.1", "mousemove",
                                 std::to_string(inReply.x + 8), y1, "sleep", "0.1", "mousemove", x2,
                                 y2, "sleep", "0.2", "mouseup", "1"}));
    else if (how == "shift_click")
        ASSERT_TRUE(
            DesktopSession::Run({"mousemove", x1, y1, "click", "1", "sleep", "0.2", "mousemove", x2,
                                 y2, "keydown", "shift", "click", "1", "keyup", "shift"}));
    else if (how == "shift_click_back")
        ASSERT_TRUE(
            DesktopSession::Run({"mousemove", x2, y2, "click", "1", "sleep", "0.2", "mousemove", x1,
                                 y1, "keydown", "shift", "click", "1", "keyup", "shift"}));
    else
        ASSERT_TRUE(DesktopSession::Keys({"ctrl+a"}));
    ASSERT_TRUE(PumpUntil([&] { return text->HasSelection(); }, 5000));
    long from = 0, to = 0;
    text->GetSelection(&from, &to);
    ASSERT_LT(from, m_window->GetLastCommandPromptPosition());
    ASSERT_EQ(to, text->GetLastPosition());
    Screenshot(std::string("command_window_selected_") + overtyping.name, m_window);

    if (overtyping.keysBefore)
    {
        // The selection's part of the command line goes; the output stays.
        ASSERT_TRUE(DesktopSession::Keys({overtyping.keysBefore}));
        ASSERT_TRUE(PumpUntil([&] { return Value() == output; }, 5000)) << Value();
    }
    ASSERT_TRUE(DesktopSession::Type("ping"));
    PumpUntil([&] { return Value().EndsWith("ping"); }, 5000);
    Pump(300);
    Screenshot(std::string("command_window_overtyped_") + overtyping.name, m_window);
    EXPECT_EQ(Value(), output + "ping");

    // Return sends what the command line shows.
    const wxString typed = Value();
    ASSERT_TRUE(DesktopSession::Keys({"Return"}));
    ASSERT_TRUE(AnswerFollows(typed)) << Value();
    EXPECT_TRUE(Value().Mid(typed.length()).StartsWith("\npong ")) << Value().Mid(typed.length());
}

INSTANTIATE_TEST_SUITE_P(Overtypings, CommandWindowOvertypingTest,
                         ::testing::ValuesIn(kOvertypings),
                         [](const ::testing::TestParamInfo<Overtyping>& info)
                         { return std::string(info.param.name); });

// Text pasted with Ctrl+V behind a typed word: taken whole when one request can carry the
// line, else refused at once with a message, and never a line break that would hide a command.
struct Paste
{
    const char* name;
    wxString copied;
    wxString arrives;    // what the command line holds afterwards: the word alone when refused
    const char* answer;  // how the reply to the line begins, when it is taken
    const char* refusal; // what the message says, when it is refused
};

std::ostream& operator<<(std::ostream& out, const Paste& paste)
{
    return out << paste.name;
}

// A request's item is "shell_command", a blank and the line, at most 64 KiB of UTF-8; the word
// typed before the paste is "x".
const size_t kLineLimit = 64 * 1024 - 14;

const Paste kPastes[] = {
    {"as_long_as_a_request_takes", wxString('x', kLineLimit - 1), wxString('x', kLineLimit),
     "Error- Unknown command: xxxx", nullptr},
    {"one_byte_too_long", wxString('x', kLineLimit), "x", nullptr, "65522"},
    {"hundred_thousand_without_a_blank", wxString('x', 100000), "x", nullptr, "65522"},
    {"two_lines", "\nping\nrd 7", "x", nullptr, "line break"},
    {"a_line_with_its_break", "ping\n", "xping", "Error- Unknown command: xping", nullptr},
};

// The message box the command window shows, or null.
wxMessageDialogBase* ShownMessage()
{
    for (wxWindow* window : wxTopLevelWindows)
    {
        auto* box = dynamic_cast<wxMessageDialogBase*>(window);
        if (box && box->IsShown())
            return box;
    }
    return nullptr;
}

class CommandWindowPasteTest : public CommandWindowTest, public ::testing::WithParamInterface<Paste>
{
};

TEST_P(CommandWindowPasteTest, APasteIsTakenWholeOrRefusedAtOnce)
{
    const Paste& paste = GetParam();
    wxString output;
    ASSERT_TRUE(Ping(output));
    ASSERT_TRUE(DesktopSession::Type("x"));
    ASSERT_TRUE(PumpUntil([&] { return Value() == output + "x"; }, 5000)) << Value();
    WindowAnswer answer(DesktopSession::FindWindow("Palvane Command Window", getpid()));
    std::string why;
    ASSERT_TRUE(answer.Measuring(&why)) << why;

    // A message box runs modally: looked at from a timer, then closed with Return.
    wxString message;
    bool closed = false;
    int attempts = 0;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER,
               [&](wxTimerEvent&)
               {
                   wxMessageDialogBase* shown = ShownMessage();
                   const std::string box =
                       shown ? DesktopSession::FindWindow(PV_COMMAND_LINE_CAPTION, getpid(), 0)
                             : std::string();
                   if (box.empty())
                   {
                       if (++attempts < 50)
                           timer.StartOnce(100);
                       return;
                   }
                   message = shown->GetMessage();
                   DesktopSession::Screenshot(box,
                                              std::string("command_window_refused_") + paste.name);
                   closed = DesktopSession::Activate(box) && DesktopSession::Keys({"Return"});
               });
    if (paste.refusal)
        timer.StartOnce(100);

    Copy(paste.copied);
    ASSERT_TRUE(DesktopSession::Keys({"ctrl+v"}));
    if (paste.refusal)
    {
        ASSERT_TRUE(PumpUntil([&] { return closed || attempts >= 50; }, 20000));
        ASSERT_TRUE(closed) << "no message";
        EXPECT_NE(message.Find(paste.refusal), wxNOT_FOUND) << message;
        ASSERT_TRUE(PumpUntil([] { return ShownMessage() == nullptr; }, 5000));
        EXPECT_EQ(Value(), output + paste.arrives);
    }
    else
    {
        ASSERT_TRUE(PumpUntil(
            [&] { return Value().length() >= output.length() + paste.arrives.length(); }, 5000));
        EXPECT_TRUE(Value() == output + paste.arrives) << Value().Right(80);
        Screenshot(std::string("command_window_pasted_") + paste.name, m_window);
        const wxString typed = Value();
        ASSERT_TRUE(DesktopSession::Keys({"Return"}));
        ASSERT_TRUE(AnswerFollows(typed)) << Value().Right(80);
        const wxString reply = Value().Mid(typed.length());
        EXPECT_TRUE(reply.StartsWith(wxString("\n") + paste.answer)) << reply.Left(80);
        // Nothing of the line was left out on its way.
        EXPECT_TRUE(reply.EndsWith(paste.arrives + "\n" + PV_COMMAND_PROMPT)) << reply.Right(80);
    }
    Pump(500);
    EXPECT_GT(answer.Answers(), 0);
    EXPECT_LT(answer.LongestSilenceMs(), 2000);
}

INSTANTIATE_TEST_SUITE_P(Pastes, CommandWindowPasteTest, ::testing::ValuesIn(kPastes),
                         [](const ::testing::TestParamInfo<Paste>& info)
                         { return std::string(info.param.name); });

} // namespace
