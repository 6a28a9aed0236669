// A console-like window in which the operator types command lines after a "% " prompt: the
// client's own commands are handled here, every other line goes to the service and its reply
// is printed under it. Several may be open at once; each lives until it is closed or its
// parent goes. Runs on the GUI thread; a remote line waits for its reply on a worker. Lines
// typed while an earlier one waits are kept, each behind a prompt of its own, and run one
// after another in their order; each reply is written under its own line. The text keeps a
// bounded tail, as a terminal's scrollback does.
#pragma once

#include <cstddef>
#include <deque>

#include <wx/dialog.h>
#include <wx/string.h>

class wxClipboardTextEvent;
class wxTextCtrl;

#define ID_COMMAND_WINDOW 10000
#define ID_TEXTCTRL_CMD_WINDOW 10001

#define PV_COMMAND_PROMPT "\n% "
// The title of the message that turns text away from the command line.
#define PV_COMMAND_LINE_CAPTION "Command Line"
// What a line typed ahead gets instead of a reply when the line before it got no answer from
// the service (the connection ended, or the wait for the reply ran out).
#define PV_COMMAND_NOT_RUN_TEXT "Not run: no answer came from the service for the line before it."
// The text kept: the last lines, and no more characters than these (a whole line at most is
// dropped beyond them).
constexpr int PV_COMMAND_WINDOW_KEPT_LINES = 5000;
constexpr long PV_COMMAND_WINDOW_KEPT_CHARS = 1000000;

class pvCommandWindow : public wxDialog
{
    wxDECLARE_DYNAMIC_CLASS(pvCommandWindow);
    wxDECLARE_EVENT_TABLE();

public:
    pvCommandWindow();
    pvCommandWindow(wxWindow* parent, wxWindowID id, const wxString& caption,
                    const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 300),
                    long style = wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX |
                                 wxRAISED_BORDER | wxTAB_TRAVERSAL);

    bool Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 300),
                long style = wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX |
                             wxRAISED_BORDER | wxTAB_TRAVERSAL);
    void Init();
    void CreateControls();

    // Appends the prompt; the command line then begins at the end of the text.
    void InsertPrompt();
    static bool IsPrintableChar(int key_code);
    static wxBitmap GetBitmapResource(const wxString& name);

    wxTextCtrl* GetTextCtrl() const { return m_textctrl; }
    // Where the command line begins: behind the last prompt, or at the end of the text while
    // the last line entered has no prompt after it yet.
    long GetLastCommandPromptPosition() const { return m_last_command_prompt_position; }
    // The lines entered that have no reply yet, the one being run included.
    size_t LinesWaiting() const { return m_lines.size(); }

private:
    // A line entered and not answered yet.
    struct Line
    {
        wxString text;
        // Where its reply goes: the end of the line.
        long answerAt = 0;
        // The line before it got no answer: it is not sent.
        bool notRun = false;
    };
    void OnKeyDown(wxKeyEvent& event);
    void OnChar(wxKeyEvent& event);
    // The toolkit's changes of the text, before they are made: the output and the prompt
    // before the command line are never changed; text put into them (typed, pasted or
    // dropped) and every drop go to the end of the command line instead, and a deletion that
    // reaches into them takes only its part of the command line. Text that would make the
    // command line longer than one request carries, or give it a line break, is turned away.
    void GuardTextChanges();
    // Ctrl+V and the menu's Paste: the clipboard's text, once it has come, goes in whole or
    // not at all.
    void OnPaste(wxClipboardTextEvent& event);
    void PasteText(wxString text);
    // Why `text` cannot go into the command line in place of `replaced` bytes of it; empty
    // when it can.
    wxString Refusal(const wxString& text, size_t replaced) const;
    void TellRefusal(const wxString& refusal);
    // Writes the window's own text (answers, prompts) at the caret, past the guards.
    void WriteOutput(const wxString& text);
    void OnTextctrlCmdWindowEnter(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    // Runs the lines waiting, in order, until one waits for the service or none is left.
    void RunLines();
    // Writes the text to show under the first line waiting, which then has its reply; the
    // next prompt follows when it was the last.
    void WriteAnswer(const wxString& text);
    // The prompt a line entered while an earlier one waits is owed, written once the operator
    // types on (or when the last reply comes).
    void WriteOwedPrompt();
    // Puts the window's own `text` at `position`, before the caret, past the guards; the
    // places kept here that follow move with it.
    void InsertOutput(long position, const wxString& text);
    // Drops the oldest text beyond the kept tail, never a line waiting nor the command line.
    void KeepTail();

    wxTextCtrl* m_textctrl;
    // The lines entered without their reply yet, in order; the first one runs.
    std::deque<Line> m_lines;
    // The first line waits for the service's reply.
    bool m_sent;
    // The last line entered has no prompt after it yet.
    bool m_prompt_owed;
    long m_last_command_prompt_position;
    // A drop is being put into the text.
    bool m_dropping;
    // The window writes text of its own.
    bool m_writing;
    // An insertion was moved to the end, or a deletion cut to the command line: the caret
    // goes where it was made.
    bool m_moved_insertion;
    bool m_cut_deletion;
    // A refusal is being told.
    bool m_telling;
};
