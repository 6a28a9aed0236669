#include "gui/command_window.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <gtk/gtk.h>

#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include "client_utilities/process_remote_command.h"
#include "data_structures/Settings.h"
#include "gui/client_command.h"
#include "gui/message_box.h"

#include "gui/images/logo_horizontal.xpm"

#define PV_NOT_TAKEN "The text was not put into the command line.\n\n"

#define PV_LOGO_PLAIN_RESOURCE "../client/src_client/xrc/Logo_Plain_74tall.xpm"

wxIMPLEMENT_DYNAMIC_CLASS(pvCommandWindow, wxDialog);

// clang-format off
wxBEGIN_EVENT_TABLE(pvCommandWindow, wxDialog)
    EVT_TEXT_ENTER(ID_TEXTCTRL_CMD_WINDOW, pvCommandWindow::OnTextctrlCmdWindowEnter)
    EVT_CLOSE(pvCommandWindow::OnCloseWindow)
wxEND_EVENT_TABLE();
// clang-format on

pvCommandWindow::pvCommandWindow()
{
    Init();
}

pvCommandWindow::pvCommandWindow(wxWindow* parent, wxWindowID id, const wxString& caption,
                                 const wxPoint& pos, const wxSize& size, long style)
{
    Init();
    Create(parent, id, caption, pos, size, style);
}

void pvCommandWindow::Init()
{
    m_textctrl = nullptr;
    m_sent = false;
    m_prompt_owed = false;
    m_last_command_prompt_position = 0;
    m_dropping = false;
    m_writing = false;
    m_moved_insertion = false;
    m_cut_deletion = false;
    m_telling = false;
}

bool pvCommandWindow::Create(wxWindow* parent, wxWindowID id, const wxString& caption,
                             const wxPoint& pos, const wxSize& size, long style)
{
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    if (!wxDialog::Create(parent, id, caption, pos, size, style, "dialog"))
        return false;
    CreateControls();
    if (GetSizer())
        GetSizer()->SetSizeHints(this);
    Centre(wxBOTH);
    return true;
}

void pvCommandWindow::CreateControls()
{
    SetBackgroundColour(*wxWHITE);
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);

    wxStaticBitmap* logo =
        new wxStaticBitmap(this, wxID_STATIC, GetBitmapResource(PV_LOGO_PLAIN_RESOURCE),
                           wxDefaultPosition, wxSize(161, 74), 0, "staticBitmap");
    top->Add(logo, 0, wxALL, 5);

    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    top->Add(row, 1, wxEXPAND | wxALL, 5);
    // Wrapped at any letter: a word longer than a line, wrapped at words where it can be, costs
    // the toolkit time that grows with the square of its length (13 s for the longest command
    // line a request carries, 29 s for 100,000 letters), at every change of its paragraph.
    m_textctrl = new wxTextCtrl(
        this, ID_TEXTCTRL_CMD_WINDOW, wxEmptyString, wxDefaultPosition, wxSize(400, 300),
        wxTE_MULTILINE | wxTE_PROCESS_ENTER | wxTE_CHARWRAP, wxDefaultValidator, "text");
    row->Add(m_textctrl, 1, wxEXPAND | wxALL, 5);

    m_textctrl->Bind(wxEVT_KEY_DOWN, &pvCommandWindow::OnKeyDown, this);
    m_textctrl->Bind(wxEVT_CHAR, &pvCommandWindow::OnChar, this);
    m_textctrl->Bind(wxEVT_TEXT_PASTE, &pvCommandWindow::OnPaste, this);
    GuardTextChanges();

    InsertPrompt();
}

void pvCommandWindow::InsertPrompt()
{
    m_textctrl->SetInsertionPointEnd();
    WriteOutput(PV_COMMAND_PROMPT);
    m_textctrl->SetInsertionPointEnd();
    m_last_command_prompt_position = m_textctrl->GetInsertionPoint();
}

bool pvCommandWindow::IsPrintableChar(int key_code)
{
    return key_code >= 32 && key_code <= 127;
}

wxBitmap pvCommandWindow::GetBitmapResource(const wxString& name)
{
    if (name == PV_LOGO_PLAIN_RESOURCE)
        return wxBitmap(logo_horizontal_xpm);
    return wxNullBitmap;
}

void pvCommandWindow::OnKeyDown(wxKeyEvent& event)
{
    const long p = m_textctrl->GetInsertionPoint();
    const long m = m_last_command_prompt_position;
    const int key = event.GetKeyCode();
    // A key over a selection that reaches into the command line acts on that part of it alone
    // (the guards of the text see to it), wherever the caret of the selection is.
    long from = 0, to = 0;
    m_textctrl->GetSelection(&from, &to);
    if (from < to && to > m)
    {
        event.Skip();
        return;
    }
    // The first key of a line typed ahead: its prompt comes first.
    if (m_prompt_owed && IsPrintableChar(key) && !event.HasAnyModifiers())
    {
        WriteOwedPrompt();
        m_textctrl->SetInsertionPointEnd();
        event.Skip();
        return;
    }
    // The prompt and the output before it cannot be erased.
    if (key == WXK_BACK && p <= m)
        return;
    if (key == WXK_DELETE && p < m)
        return;
    // A chord such as Ctrl+C types nothing and keeps the caret and selection where they are.
    if (IsPrintableChar(key) && !event.HasAnyModifiers())
    {
        if (p == m - 1)
        {
            // Between the "%" and the blank: the character goes behind the prompt.
            m_textctrl->SetInsertionPoint(m);
            m_textctrl->WriteText(" ");
        }
        else if (p < m - 1)
        {
            m_textctrl->SetInsertionPointEnd();
        }
    }
    event.Skip();
}

void pvCommandWindow::OnChar(wxKeyEvent& event)
{
    event.Skip();
}

void pvCommandWindow::GuardTextChanges()
{
    // Only the toolkit's own text buffer tells where a change goes before it is made; a drag
    // moves text by an insertion at the drop and a deletion at its source, which the finished
    // text cannot tell apart from other changes. A change is moved or cut by moving the places
    // it is given, before the toolkit makes it, so that it is made at once and in its order.
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(m_textctrl->GetHandle()));
    if (!view || !GTK_IS_TEXT_VIEW(view))
        return;
    using InsertText = void (*)(GtkTextBuffer*, GtkTextIter*, gchar*, gint, gpointer);
    using DeleteRange = void (*)(GtkTextBuffer*, GtkTextIter*, GtkTextIter*, gpointer);
    using DropReceived = void (*)(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint,
                                  guint, gpointer);
    const InsertText insert =
        [](GtkTextBuffer* buffer, GtkTextIter* at, gchar* text, gint length, gpointer self)
    {
        auto* window = static_cast<pvCommandWindow*>(self);
        if (window->m_writing)
            return;
        const wxString refusal =
            window->Refusal(wxString::FromUTF8(text, length < 0 ? strlen(text) : length), 0);
        if (!refusal.empty())
        {
            g_signal_stop_emission_by_name(buffer, "insert-text");
            window->TellRefusal(refusal);
            return;
        }
        if (window->m_prompt_owed)
        {
            // Text for a line typed ahead goes behind a prompt of its own.
            window->WriteOwedPrompt();
            gtk_text_buffer_get_end_iter(buffer, at);
            window->m_moved_insertion = true;
            return;
        }
        if (!window->m_dropping &&
            gtk_text_iter_get_offset(at) >= window->m_last_command_prompt_position)
            return;
        gtk_text_buffer_get_end_iter(buffer, at);
        window->m_moved_insertion = true;
    };
    const InsertText inserted =
        [](GtkTextBuffer* buffer, GtkTextIter* at, gchar*, gint, gpointer self)
    {
        // The caret follows text moved to the end, and a selection in the output goes.
        auto* window = static_cast<pvCommandWindow*>(self);
        if (!window->m_moved_insertion)
            return;
        window->m_moved_insertion = false;
        gtk_text_buffer_place_cursor(buffer, at);
    };
    const DeleteRange remove =
        [](GtkTextBuffer* buffer, GtkTextIter* start, GtkTextIter* end, gpointer self)
    {
        auto* window = static_cast<pvCommandWindow*>(self);
        if (window->m_writing)
            return;
        const long m = window->m_last_command_prompt_position;
        GtkTextIter* first = gtk_text_iter_compare(start, end) <= 0 ? start : end;
        GtkTextIter* last = first == start ? end : start;
        if (gtk_text_iter_get_offset(first) >= m)
            return;
        if (gtk_text_iter_get_offset(last) <= m)
        {
            g_signal_stop_emission_by_name(buffer, "delete-range");
            return;
        }
        // Of a range that reaches into the command line, only that part goes.
        gtk_text_buffer_get_iter_at_offset(buffer, first, m);
        window->m_cut_deletion = true;
    };
    const DeleteRange removed =
        [](GtkTextBuffer* buffer, GtkTextIter* start, GtkTextIter*, gpointer self)
    {
        // What is typed next replaces nothing more: the part of the selection in the output
        // goes with the deletion.
        auto* window = static_cast<pvCommandWindow*>(self);
        if (!window->m_cut_deletion)
            return;
        window->m_cut_deletion = false;
        gtk_text_buffer_place_cursor(buffer, start);
    };
    const DropReceived dropping =
        [](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer self)
    { static_cast<pvCommandWindow*>(self)->m_dropping = true; };
    const DropReceived dropped =
        [](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer self)
    { static_cast<pvCommandWindow*>(self)->m_dropping = false; };
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    g_signal_connect(buffer, "insert-text", G_CALLBACK(insert), this);
    g_signal_connect_after(buffer, "insert-text", G_CALLBACK(inserted), this);
    g_signal_connect(buffer, "delete-range", G_CALLBACK(remove), this);
    g_signal_connect_after(buffer, "delete-range", G_CALLBACK(removed), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(dropping), this);
    g_signal_connect_after(view, "drag-data-received", G_CALLBACK(dropped), this);
}

void pvCommandWindow::OnPaste(wxClipboardTextEvent&)
{
    // The toolkit's own paste would replace the selection before the text is looked at; the
    // text is asked for without waiting, so that a slow owner of the clipboard holds nothing.
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(m_textctrl->GetHandle()));
    if (!view || !m_textctrl->IsEditable())
        return;
    using TextReceived = void (*)(GtkClipboard*, const gchar*, gpointer);
    const TextReceived received = [](GtkClipboard*, const gchar* text, gpointer data)
    {
        std::unique_ptr<wxWeakRef<pvCommandWindow>> window(
            static_cast<wxWeakRef<pvCommandWindow>*>(data));
        if (*window && text)
            (*window)->PasteText(wxString::FromUTF8(text));
    };
    gtk_clipboard_request_text(gtk_widget_get_clipboard(view, GDK_SELECTION_CLIPBOARD), received,
                               new wxWeakRef<pvCommandWindow>(this));
}

void pvCommandWindow::PasteText(wxString text)
{
    if (!m_textctrl->IsEditable())
        return;
    // A whole line copied with its end: the end alone is no second command.
    while (text.EndsWith("\n") || text.EndsWith("\r"))
        text.RemoveLast();
    // What the paste replaces: the selection's part of the command line.
    const long m = m_last_command_prompt_position;
    long from = 0, to = 0;
    m_textctrl->GetSelection(&from, &to);
    const size_t replaced =
        from < to && to > m ? m_textctrl->GetRange(std::max(from, m), to).utf8_str().length() : 0;
    const wxString refusal = Refusal(text, replaced);
    if (!refusal.empty())
    {
        TellRefusal(refusal);
        return;
    }
    m_textctrl->WriteText(text);
}

wxString pvCommandWindow::Refusal(const wxString& text, size_t replaced) const
{
    if (text.find_first_of("\r\n") != wxString::npos)
        return PV_NOT_TAKEN "It holds a line break, and a command line is one line: paste one "
                            "command at a time.";
    const size_t limit = pvRemoteCommandLineLimit();
    const size_t bytes =
        m_textctrl->GetRange(m_last_command_prompt_position, m_textctrl->GetLastPosition())
            .utf8_str()
            .length() -
        replaced + text.utf8_str().length();
    if (bytes <= limit)
        return wxString();
    return wxString::Format(PV_NOT_TAKEN "With it the line would hold %zu bytes; a command line "
                                         "holds at most %zu\n(a plain letter, digit or sign is "
                                         "one byte).",
                            bytes, limit);
}

void pvCommandWindow::TellRefusal(const wxString& refusal)
{
    // One message at a time; shown once the toolkit's change has been turned away.
    if (m_telling)
        return;
    m_telling = true;
    CallAfter(
        [this, refusal]()
        {
            pvMessageBox(refusal, PV_COMMAND_LINE_CAPTION, wxOK | wxICON_INFORMATION, this);
            m_telling = false;
        });
}

void pvCommandWindow::WriteOutput(const wxString& text)
{
    m_writing = true;
    m_textctrl->WriteText(text);
    m_writing = false;
}

void pvCommandWindow::OnTextctrlCmdWindowEnter(wxCommandEvent&)
{
    // Return on a line typed ahead before anything of it was typed: an empty line of its own.
    if (m_prompt_owed)
        WriteOwedPrompt();
    const long end = m_textctrl->GetLastPosition();
    Line line;
    line.text = m_textctrl->GetRange(m_last_command_prompt_position, end);
    line.answerAt = end;
    // The line is output from now on; the next is typed behind a prompt of its own.
    m_last_command_prompt_position = end;
    m_prompt_owed = true;
    m_lines.push_back(line);
    RunLines();
}

void pvCommandWindow::RunLines()
{
    while (!m_lines.empty() && !m_sent)
    {
        const Line& line = m_lines.front();
        wxString text;
        if (pvClientCommand::ProcessLocalCommand(line.text, text) != CLIENT_COMMAND_NOT_FOUND)
        {
            WriteAnswer(text);
            continue;
        }
        if (line.notRun)
        {
            WriteAnswer(PV_COMMAND_NOT_RUN_TEXT);
            continue;
        }
        // Any line may be one the service takes long over (a self test, an upload): it waits
        // on a worker, and the operator types on meanwhile.
        m_sent = true;
        const int rc = DoRemoteCommand(
            line.text, this,
            [this](int result, const wxString& reply)
            {
                m_sent = false;
                // The service did not answer: the lines typed ahead for it are not sent.
                if (result == PV_REMOTE_NO_ANSWER)
                    for (size_t i = 1; i < m_lines.size(); ++i)
                        m_lines[i].notRun = true;
                WriteAnswer(reply);
                RunLines();
            });
        // Its outcome may have been told already (no worker could be started); the client
        // may be closing.
        if (rc != 0 && m_sent)
            m_sent = false;
        return;
    }
}

void pvCommandWindow::WriteAnswer(const wxString& text)
{
    if (m_lines.empty())
        return;
    const Line line = m_lines.front();
    m_lines.pop_front();
    wxString shown = text.empty() ? wxString("\n") : "\n" + text + "\n";
    // A reply longer than the whole tail: only its end would stay.
    if (shown.length() > static_cast<size_t>(PV_COMMAND_WINDOW_KEPT_CHARS) ||
        shown.Freq('\n') > PV_COMMAND_WINDOW_KEPT_LINES)
    {
        size_t from = shown.length();
        for (int lines = 0; from > 0 && lines < PV_COMMAND_WINDOW_KEPT_LINES; ++lines)
            from = shown.rfind('\n', from - 1);
        if (from == wxString::npos)
            from = 0;
        if (shown.length() - from > static_cast<size_t>(PV_COMMAND_WINDOW_KEPT_CHARS))
        {
            from = shown.find('\n', shown.length() - PV_COMMAND_WINDOW_KEPT_CHARS);
            if (from == wxString::npos)
                from = shown.length() - PV_COMMAND_WINDOW_KEPT_CHARS;
        }
        shown = shown.Mid(from);
    }
    if (line.answerAt >= m_textctrl->GetLastPosition())
    {
        // Nothing typed ahead: the reply goes under the whole line, wherever the caret was
        // left in it, and the next prompt follows.
        m_textctrl->SetInsertionPointEnd();
        WriteOutput(shown);
        m_last_command_prompt_position = m_textctrl->GetLastPosition();
    }
    else
        InsertOutput(line.answerAt, shown);
    if (m_lines.empty() && m_prompt_owed)
    {
        m_prompt_owed = false;
        InsertPrompt();
    }
    KeepTail();
}

void pvCommandWindow::WriteOwedPrompt()
{
    if (!m_prompt_owed)
        return;
    m_prompt_owed = false;
    const long caret = m_textctrl->GetInsertionPoint();
    InsertOutput(m_textctrl->GetLastPosition(), PV_COMMAND_PROMPT);
    m_last_command_prompt_position = m_textctrl->GetLastPosition();
    if (caret >= m_last_command_prompt_position - static_cast<long>(strlen(PV_COMMAND_PROMPT)))
        m_textctrl->SetInsertionPointEnd();
}

void pvCommandWindow::InsertOutput(long position, const wxString& text)
{
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(m_textctrl->GetHandle()));
    if (!view || !GTK_IS_TEXT_VIEW(view))
        return;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    const bool caretAtEnd = m_textctrl->GetInsertionPoint() >= m_textctrl->GetLastPosition();
    const long before = m_textctrl->GetLastPosition();
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_offset(buffer, &at, position);
    const wxCharBuffer utf8 = text.utf8_str();
    // Straight into the buffer: the caret and the selection stay on the text they were on.
    m_writing = true;
    gtk_text_buffer_insert(buffer, &at, utf8.data(), static_cast<gint>(utf8.length()));
    m_writing = false;
    const long added = m_textctrl->GetLastPosition() - before;
    // A line ending where the text goes keeps its place: its reply goes before that text.
    for (Line& line : m_lines)
        if (line.answerAt > position)
            line.answerAt += added;
    if (m_last_command_prompt_position >= position)
        m_last_command_prompt_position += added;
    if (caretAtEnd)
        gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(view), gtk_text_buffer_get_insert(buffer));
}

void pvCommandWindow::KeepTail()
{
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(m_textctrl->GetHandle()));
    if (!view || !GTK_IS_TEXT_VIEW(view))
        return;
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    const int lines = gtk_text_buffer_get_line_count(buffer);
    const long chars = gtk_text_buffer_get_char_count(buffer);
    if (lines <= PV_COMMAND_WINDOW_KEPT_LINES && chars <= PV_COMMAND_WINDOW_KEPT_CHARS)
        return;
    // The oldest whole lines go, up to the first line still waiting or the command line.
    GtkTextIter iter;
    long cut = 0;
    if (lines > PV_COMMAND_WINDOW_KEPT_LINES)
    {
        gtk_text_buffer_get_iter_at_line(buffer, &iter, lines - PV_COMMAND_WINDOW_KEPT_LINES);
        cut = gtk_text_iter_get_offset(&iter);
    }
    if (chars > PV_COMMAND_WINDOW_KEPT_CHARS)
    {
        gtk_text_buffer_get_iter_at_offset(buffer, &iter, chars - PV_COMMAND_WINDOW_KEPT_CHARS);
        if (!gtk_text_iter_starts_line(&iter))
            gtk_text_iter_forward_line(&iter);
        cut = std::max(cut, static_cast<long>(gtk_text_iter_get_offset(&iter)));
    }
    gtk_text_buffer_get_iter_at_offset(
        buffer, &iter, m_lines.empty() ? m_last_command_prompt_position : m_lines.front().answerAt);
    gtk_text_iter_set_line_offset(&iter, 0);
    cut = std::min(cut, static_cast<long>(gtk_text_iter_get_offset(&iter)));
    if (cut <= 0)
        return;
    GtkTextIter start;
    gtk_text_buffer_get_start_iter(buffer, &start);
    gtk_text_buffer_get_iter_at_offset(buffer, &iter, cut);
    m_writing = true;
    gtk_text_buffer_delete(buffer, &start, &iter);
    m_writing = false;
    for (Line& line : m_lines)
        line.answerAt -= cut;
    m_last_command_prompt_position -= cut;
}

void pvCommandWindow::OnCloseWindow(wxCloseEvent&)
{
    // What waits goes with the window: a line not sent yet is taken back.
    pvTakeBackRemoteCommands(this);
    for (size_t i = m_sent ? 1 : 0; i < m_lines.size(); ++i)
        wxLogMessage("%s", "Not run, the command window was closed: " +
                               pvMaskAccessCodeIn(m_lines[i].text));
    m_lines.clear();
    Destroy();
}
