#include "gui/command_window.h"

#include <algorithm>
#include <cstring>

#include <gtk/gtk.h>

#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>

#include "client_utilities/process_remote_command.h"
#include "gui/client_command.h"

#include "gui/images/logo_horizontal.xpm"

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
    m_waiting = false;
    m_last_command_prompt_position = 0;
    m_dropping = false;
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
    m_textctrl = new wxTextCtrl(this, ID_TEXTCTRL_CMD_WINDOW, wxEmptyString, wxDefaultPosition,
                                wxSize(400, 300), wxTE_MULTILINE | wxTE_PROCESS_ENTER,
                                wxDefaultValidator, "text");
    row->Add(m_textctrl, 1, wxEXPAND | wxALL, 5);

    m_textctrl->Bind(wxEVT_KEY_DOWN, &pvCommandWindow::OnKeyDown, this);
    m_textctrl->Bind(wxEVT_CHAR, &pvCommandWindow::OnChar, this);
    GuardTextChanges();

    InsertPrompt();
}

void pvCommandWindow::InsertPrompt()
{
    m_textctrl->AppendText(PV_COMMAND_PROMPT);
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
    // text cannot tell apart from other changes.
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
        if (!window->m_dropping && !window->InsertsBeforeCommandLine(gtk_text_iter_get_offset(at)))
            return;
        g_signal_stop_emission_by_name(buffer, "insert-text");
        // Written once the toolkit has finished its change: its position in the text must
        // stay valid until then.
        window->CallAfter(&pvCommandWindow::AppendToCommandLine,
                          wxString::FromUTF8(text, length < 0 ? strlen(text) : length));
    };
    const DeleteRange remove =
        [](GtkTextBuffer* buffer, GtkTextIter* start, GtkTextIter* end, gpointer self)
    {
        auto* window = static_cast<pvCommandWindow*>(self);
        const long from = std::min(gtk_text_iter_get_offset(start), gtk_text_iter_get_offset(end));
        const long to = std::max(gtk_text_iter_get_offset(start), gtk_text_iter_get_offset(end));
        if (from >= window->m_last_command_prompt_position)
            return;
        g_signal_stop_emission_by_name(buffer, "delete-range");
        // Of a range that reaches into the command line, only that part goes.
        if (to > window->m_last_command_prompt_position)
            window->CallAfter(&pvCommandWindow::RemoveFromCommandLine, to);
    };
    const DropReceived dropping =
        [](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer self)
    { static_cast<pvCommandWindow*>(self)->m_dropping = true; };
    const DropReceived dropped =
        [](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer self)
    { static_cast<pvCommandWindow*>(self)->m_dropping = false; };
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    g_signal_connect(buffer, "insert-text", G_CALLBACK(insert), this);
    g_signal_connect(buffer, "delete-range", G_CALLBACK(remove), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(dropping), this);
    g_signal_connect_after(view, "drag-data-received", G_CALLBACK(dropped), this);
}

bool pvCommandWindow::InsertsBeforeCommandLine(long position) const
{
    return position < m_last_command_prompt_position;
}

void pvCommandWindow::AppendToCommandLine(const wxString& text)
{
    m_textctrl->SetInsertionPointEnd();
    m_textctrl->WriteText(text);
    m_textctrl->SetInsertionPointEnd();
}

void pvCommandWindow::RemoveFromCommandLine(long end)
{
    const long last = m_textctrl->GetLastPosition();
    if (m_last_command_prompt_position < last)
        m_textctrl->Remove(m_last_command_prompt_position, std::min(end, last));
}

void pvCommandWindow::OnTextctrlCmdWindowEnter(wxCommandEvent&)
{
    if (m_waiting)
        return;
    const wxString command_line = m_textctrl->GetValue().Mid(m_last_command_prompt_position);
    wxString text;
    if (pvClientCommand::ProcessLocalCommand(command_line, text) != CLIENT_COMMAND_NOT_FOUND)
    {
        WriteAnswer(text);
        return;
    }
    // Any line may be one the service takes long over (a self test, an upload): it waits on a
    // worker, and the line stays as typed until its reply is written under it.
    m_waiting = true;
    m_textctrl->SetEditable(false);
    DoRemoteCommand(command_line, this,
                    [this](int, const wxString& reply)
                    {
                        m_waiting = false;
                        m_textctrl->SetEditable(true);
                        WriteAnswer(reply);
                    });
}

void pvCommandWindow::WriteAnswer(const wxString& text)
{
    // The reply goes under the whole line, wherever the caret was left in it.
    m_textctrl->SetInsertionPointEnd();
    m_textctrl->WriteText(text.empty() ? wxString("\n") : "\n" + text + "\n");
    InsertPrompt();
}

void pvCommandWindow::OnCloseWindow(wxCloseEvent&)
{
    Destroy();
}
