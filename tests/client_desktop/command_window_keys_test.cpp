// The command window under an operator's keys on a desktop: text typed or pasted while the
// caret is in earlier output (after a click on it) goes to the end of the command line, the
// earlier output stays as it was, and the line sent is the text behind the last prompt.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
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

pvCommandWindow* OpenCommandWindow()
{
    std::set<wxWindow*> before(Window()->GetChildren().begin(), Window()->GetChildren().end());
    wxCommandEvent open(wxEVT_MENU, ID_MENUITEM_OPEN_CMD_WINDOW);
    open.SetEventObject(Window());
    Window()->GetEventHandler()->ProcessEvent(open);
    for (wxWindow* child : Window()->GetChildren())
    {
        auto* window = wxDynamicCast(child, pvCommandWindow);
        if (window && !before.count(child))
            return window;
    }
    return nullptr;
}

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

class CommandWindowInsertionTest : public DesktopTest,
                                   public ::testing::WithParamInterface<Insertion>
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

    pvCommandWindow* m_window = nullptr;
};

TEST_P(CommandWindowInsertionTest, WhatGoesIntoEarlierOutputGoesToTheCommandLine)
{
    const Insertion& insertion = GetParam();
    wxTextCtrl* text = m_window->GetTextCtrl();
    const std::string window = DesktopSession::FindWindow("Palvane Command Window", getpid());
    ASSERT_TRUE(DesktopSession::Activate(window));
    ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == text; }, 5000));

    const wxString before = Value();
    ASSERT_TRUE(DesktopSession::Type("ping"));
    ASSERT_TRUE(DesktopSession::Keys({"Return"}));
    ASSERT_TRUE(AnswerFollows(before)) << Value();
    const wxString output = Value();
    const int pong = output.Find("pong ");
    ASSERT_NE(pong, wxNOT_FOUND) << output;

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

} // namespace
