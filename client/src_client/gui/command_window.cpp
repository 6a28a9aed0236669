#include "gui/command_window.h"

#include <algorithm>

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
    EVT_TEXT(ID_TEXTCTRL_CMD_WINDOW, pvCommandWindow::OnTextUpdated)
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
    m_last_text.clear();
    m_mend_pending = false;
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

    InsertPrompt();
}

void pvCommandWindow::InsertPrompt()
{
    m_textctrl->AppendText(PV_COMMAND_PROMPT);
    m_textctrl->SetInsertionPointEnd();
    m_last_command_prompt_position = m_textctrl->GetInsertionPoint();
    m_last_text = m_textctrl->GetValue();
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

void pvCommandWindow::OnTextUpdated(wxCommandEvent& event)
{
    event.Skip();
    if (!m_textctrl)
        return;
    const wxString value = m_textctrl->GetValue();
    const size_t m = static_cast<size_t>(m_last_command_prompt_position);
    if (value.length() >= m && value.compare(0, m, m_last_text, 0, m) == 0)
    {
        m_last_text = value;
        return;
    }
    // The earlier output or the prompt changed (a character the keys did not move, a paste, a
    // drop, a cut). Mended once the toolkit has finished its change: text that is replaced
    // while it is being changed loses characters.
    if (m_mend_pending)
        return;
    m_mend_pending = true;
    CallAfter(&pvCommandWindow::MendEarlierOutput);
}

void pvCommandWindow::MendEarlierOutput()
{
    m_mend_pending = false;
    // The output and the prompt as they were, the command line behind them as it was, and what
    // went into them at the end of the command line.
    const wxString value = m_textctrl->GetValue();
    const size_t shorter = std::min(value.length(), m_last_text.length());
    size_t prefix = 0;
    while (prefix < shorter && value[prefix] == m_last_text[prefix])
        ++prefix;
    size_t suffix = 0;
    while (suffix < shorter - prefix &&
           value[value.length() - 1 - suffix] == m_last_text[m_last_text.length() - 1 - suffix])
        ++suffix;
    m_last_text += value.substr(prefix, value.length() - prefix - suffix);
    m_textctrl->ChangeValue(m_last_text);
    m_textctrl->SetInsertionPointEnd();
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
