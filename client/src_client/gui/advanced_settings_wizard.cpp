/*
 * A one-page wizard edits two of the service's settings: the web protocol and the IPC port. Its
 * fields stay disabled until pvReadServiceSettings delivers the service's values, or the reason
 * there are none. Those values fill the fields and become the baseline. Every radio change, and
 * each port edit once examined, reruns CheckForChanges. It enables the forward (Apply) button only
 * while the typed port is valid and the protocol or port differs from the baseline. Port edits are
 * examined through CallAfter, once per burst of events. Pressing forward never leaves the page; it
 * hands the changed values to pvApplyChangedSettings, which reports to the status line and may
 * fold in values changed elsewhere.
 */
#include "gui/advanced_settings_wizard.h"

#include <algorithm>

#include <gtk/gtk.h>

#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "data_structures/Settings.h"
#include "gui/downloader_client.h"
#include "gui/wizard_support.h"
#include "utilities/Utils.h"

#include "gui/images/wizardhammer.xpm"

// TypedPort accepts a port only within this range, and the spin control is given the same bounds.
#define PV_PORT_MIN 1
#define PV_PORT_MAX 65534
#define PV_PORT_REFUSED_TEXT "The IPC port must be a whole number from 1 to 65534."

wxIMPLEMENT_DYNAMIC_CLASS(pvWizardKernal, wxWizard);

// clang-format off
wxBEGIN_EVENT_TABLE(pvWizardKernal, wxWizard)
    EVT_WIZARD_PAGE_CHANGING(ID_WIZARDKERNAL, pvWizardKernal::OnPageChanging)
wxEND_EVENT_TABLE();
// clang-format on

pvWizardKernal::pvWizardKernal()
{
    Init();
}

pvWizardKernal::pvWizardKernal(wxWindow* parent, wxWindowID id, const wxPoint& pos)
{
    Init();
    Create(parent, id, pos);
}

pvWizardKernal::~pvWizardKernal()
{
    // Both are keyed by this wizard; the settings read started in CreateControls has a callback
    // that captures this.
    CloseTimer::ReleaseFor(this);
    pvForgetSettingsRead(this);
}

void pvWizardKernal::Init()
{
    m_configpage_kernal_settings = nullptr;
    // These defaults hold only until CreateControls records the controls' own values.
    m_initial_port = IPC_SERVICE_PORT_DEFAULT;
    m_last_valid_port = IPC_SERVICE_PORT_DEFAULT;
    m_port_text_invalid = false;
    m_port_value_changed = false;
    // True while an ExaminePort call is queued, so that a burst of port events queues just one.
    m_port_examination_pending = false;
    // Becomes true only when the service's settings were actually read; it is passed on to
    // pvApplyChangedSettings.
    m_settings_read = false;
}

bool pvWizardKernal::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos)
{
    // wxWS_EX_BLOCK_EVENTS keeps the wizard's command events from travelling on to the parent
    // window.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    wxWizard::Create(parent, id, _("WizardKernal"), GetBitmapResource(PV_WIZARD_HAMMER_RESOURCE),
                     pos, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    CreateControls();
    return true;
}

void pvWizardKernal::CreateControls()
{
    m_configpage_kernal_settings = new pvWizardPageKernal(this);
    GetPageAreaSizer()->Add(m_configpage_kernal_settings);

    pvWizardPageKernal* page = m_configpage_kernal_settings;
    // The controls' defaults (https and the default port) become the first baseline, so Apply
    // starts disabled; SettingsRead records the baseline again.
    RecordInitialValues();
    EnableApply(false);
    page->m_use_https->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { CheckForChanges(); });
    page->m_use_http->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { CheckForChanges(); });
    // The port field is judged by its text once the toolkit has handled each change.
    page->m_tcp_port->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { ExaminePortLater(); });
    // Only this event sets m_port_value_changed, which lets ExaminePort tell a value the toolkit
    // committed from plain typing.
    page->m_tcp_port->Bind(wxEVT_SPINCTRL,
                           [this](wxSpinEvent&)
                           {
                               m_port_value_changed = true;
                               ExaminePortLater();
                           });

    pvShowApplyButton(this);

    // The fields wait for the service's settings, the window does not: they take input once
    // the settings (or the reason there are none) have come.
    EnableFields(false);
    SetStatusBarLabel(_("Reading the settings from the service..."));
    // The window shows at once; SettingsRead fills and enables the fields whenever the reply
    // comes.
    pvReadServiceSettings(this, [this](bool read, const pvHashMap& settings, const wxString& why)
                          { SettingsRead(read, settings, why); });
}

void pvWizardKernal::RecordInitialValues()
{
    pvWizardPageKernal* page = m_configpage_kernal_settings;
    if (page->m_use_https->GetValue())
        m_initial_protocol = "https";
    else if (page->m_use_http->GetValue())
        m_initial_protocol = "http";
    else
        m_initial_protocol.clear();
    // The spin control's numeric value, not its text, so it may differ from what is typed.
    m_initial_port = page->m_tcp_port->GetValue();
    m_last_valid_port = m_initial_port;
}

void pvWizardKernal::SettingsRead(bool read, const pvHashMap& settings, const wxString& why)
{
    m_settings_read = read;
    m_read_values = settings;
    // Only the keys present in the reply are set; a missing key leaves its field as it was.
    GuiFromHash(settings);
    // What the fields now show becomes the baseline, so Apply stays disabled until the operator
    // changes something.
    RecordInitialValues();
    EnableApply(false);
    EnableFields(true);
    SetStatusBarLabel(why);
    // Before the wizard is shown, ShowPage does the focusing instead.
    if (IsShown())
        FocusFirstField();
}

void pvWizardKernal::EnableFields(bool enable)
{
    pvWizardPageKernal* page = m_configpage_kernal_settings;
    page->m_use_https->Enable(enable);
    page->m_use_http->Enable(enable);
    page->m_tcp_port->Enable(enable);
}

void pvWizardKernal::FocusFirstField()
{
    pvWizardPageKernal* kernal = m_configpage_kernal_settings;
    if (!kernal)
        return;
    // The protocol already chosen; with none, the port field.
    wxWindow* first = kernal->m_tcp_port;
    if (kernal->m_use_https->GetValue())
        first = kernal->m_use_https;
    else if (kernal->m_use_http->GetValue())
        first = kernal->m_use_http;
    pvFocusWhenShown(this, first);
}

bool pvWizardKernal::Run()
{
    return pvRunOnePageWizard(this);
}

bool pvWizardKernal::ShowPage(wxWizardPage* page, bool goingForward)
{
    const bool shown = wxWizard::ShowPage(page, goingForward);
    pvShowApplyButton(this);
    FocusFirstField();
    return shown;
}

// Fails without touching `port` unless the text is digits only, converts and lies in 1..65534:
// "8080" passes, while "", "+80", "1.5", "0" and "65535" fail.
bool pvWizardKernal::TypedPort(int& port) const
{
    if (!m_configpage_kernal_settings)
        return false;
    // Digits alone: no sign, point, exponent, letter or blank.
    const wxString text = m_configpage_kernal_settings->m_tcp_port->GetTextValue();
    int32_t value = 0;
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](wxUniChar c) { return c >= '0' && c <= '9'; }) ||
        !pvStringToInt32(text, value) || value < PV_PORT_MIN || value > PV_PORT_MAX)
        return false;
    port = value;
    return true;
}

void pvWizardKernal::ExaminePortLater()
{
    // A later event, arriving before the queued call runs, is covered by that same call.
    if (m_port_examination_pending)
        return;
    m_port_examination_pending = true;
    // CallAfter runs ExaminePort once the current event is handled, so the text it reads is what
    // the toolkit has already dealt with.
    CallAfter(&pvWizardKernal::ExaminePort);
}

void pvWizardKernal::ExaminePort()
{
    // Cleared first, so that a change made while this call runs queues another examination.
    m_port_examination_pending = false;
    if (!m_configpage_kernal_settings)
        return;
    int port = 0;
    const bool valid = TypedPort(port);
    // A text that is no port is replaced by the toolkit, when the field loses the focus or
    // takes Enter, with a port the operator never typed (the nearest end of the range): the
    // field goes back to the last port it took instead.
    if (valid && m_port_value_changed)
    {
        // For example, with 9000 as the last valid port, the operator types "abc" and leaves the
        // field; the toolkit commits 1, and the field goes back to 9000. A valid typed text is
        // remembered only when its value is committed.
        if (m_port_text_invalid)
            m_configpage_kernal_settings->m_tcp_port->SetValue(m_last_valid_port);
        else
            m_last_valid_port = port;
    }
    m_port_value_changed = false;
    const bool wasInvalid = m_port_text_invalid;
    m_port_text_invalid = !valid;
    // The refusal text is cleared only on the turn back to a valid port, so other status texts are
    // not wiped on each keystroke.
    if (!valid)
        SetStatusBarLabel(PV_PORT_REFUSED_TEXT);
    else if (wasInvalid)
        SetStatusBarLabel(wxEmptyString);
    CheckForChanges();
}

void pvWizardKernal::CheckForChanges()
{
    if (!m_configpage_kernal_settings)
        return;
    int port = 0;
    // An invalid port disables Apply whatever the protocol says.
    if (!TypedPort(port))
    {
        EnableApply(false);
        return;
    }
    const pvHashMap now = HashFromGui();
    // For example, with a baseline of https and 9000, choosing http enables Apply, and choosing
    // https again disables it.
    EnableApply(now.get("web_protocol") != m_initial_protocol || port != m_initial_port);
}

void pvWizardKernal::EnableApply(bool enable)
{
    pvEnableWizardForward(this, enable);
}

pvHashMap pvWizardKernal::HashFromGui() const
{
    pvHashMap values;
    if (!m_configpage_kernal_settings)
        return values;
    // Anything but http, including the hidden no-protocol button, is written as "https".
    values["web_protocol"] =
        m_configpage_kernal_settings->m_use_http->GetValue() ? "http" : "https";
    int port = 0;
    if (TypedPort(port))
        values["ipc_port_number"] = wxString::Format("%d", port);
    return values;
}

void pvWizardKernal::GuiFromHash(const pvHashMap& settings)
{
    pvWizardPageKernal* page = m_configpage_kernal_settings;
    if (!page)
        return;
    if (settings.is_valid_key("web_protocol"))
    {
        const wxString protocol = settings.get("web_protocol");
        if (protocol == "https")
            page->m_use_https->SetValue(true);
        else if (protocol == "http")
            page->m_use_http->SetValue(true);
        else
            page->SelectNoProtocol();
    }
    if (settings.is_valid_key("ipc_port_number"))
        page->m_tcp_port->SetValue(wxAtoi(settings.get("ipc_port_number")));
}

void pvWizardKernal::SetStatusBarLabel(const wxString& text)
{
    if (m_configpage_kernal_settings && m_configpage_kernal_settings->m_status_bar)
        pvSetWizardStatus(this, m_configpage_kernal_settings->m_status_bar, text);
}

void pvWizardKernal::OnPageChanging(wxWizardEvent& event)
{
    // A backward change passes untouched; only forward means Apply.
    if (!event.GetDirection())
        return;
    // The wizard stays open whatever the service says.
    event.Veto();
    // A forward press while Apply is disabled does nothing.
    if (!pvWizardForwardEnabled(this))
        return;
    int port = 0;
    // Checked again here, since the text may have changed after the last examination.
    if (!TypedPort(port))
    {
        SetStatusBarLabel(PV_PORT_REFUSED_TEXT);
        return;
    }
    // The baseline the operator saw, against which pvApplyChangedSettings tells which values the
    // operator changed.
    pvHashMap shown;
    shown["web_protocol"] = m_initial_protocol;
    shown["ipc_port_number"] = wxString::Format("%d", m_initial_port);
    // The callbacks it is given set the status line, recheck Apply, and take in values the service
    // reports as changed elsewhere.
    pvApplyChangedSettings(
        this, HashFromGui(), shown, m_read_values, m_settings_read,
        {"web_protocol", "ipc_port_number"},
        [this](const wxString& text) { SetStatusBarLabel(text); }, [this] { CheckForChanges(); },
        [this](const pvHashMap& now, const wxArrayString& keys)
        {
            // The values changed elsewhere are shown and taken as read; the operator's own
            // change stays in its field.
            const pvHashMap taken = pvTakeSettingsChangedElsewhere(now, keys, m_read_values);
            GuiFromHash(taken);
            pvWizardPageKernal* page = m_configpage_kernal_settings;
            // The baseline follows what the fields now show, so those values no longer count as
            // the operator's change.
            if (taken.is_valid_key("web_protocol"))
                m_initial_protocol = page->m_use_https->GetValue()  ? "https"
                                     : page->m_use_http->GetValue() ? "http"
                                                                    : "";
            if (taken.is_valid_key("ipc_port_number"))
            {
                m_initial_port = page->m_tcp_port->GetValue();
                m_last_valid_port = m_initial_port;
            }
        });
}

wxBitmap pvWizardKernal::GetBitmapResource(const wxString& name)
{
    if (name == PV_WIZARD_HAMMER_RESOURCE)
        return wxBitmap(wizardhammer_xpm);
    return wxNullBitmap;
}

wxIMPLEMENT_DYNAMIC_CLASS(pvWizardPageKernal, wxWizardPageSimple);

pvWizardPageKernal::pvWizardPageKernal()
{
    Init();
}

pvWizardPageKernal::pvWizardPageKernal(wxWizard* parent)
{
    Init();
    Create(parent);
}

void pvWizardPageKernal::Init()
{
    m_staticboxProtocol = nullptr;
    m_use_https = nullptr;
    m_use_http = nullptr;
    m_use_none = nullptr;
    m_tcp_port = nullptr;
    m_status_bar = nullptr;
}

bool pvWizardPageKernal::Create(wxWizard* parent)
{
    // No previous or next page: the wizard has this page alone.
    wxWizardPageSimple::Create(parent, nullptr, nullptr, wxNullBitmap);
    CreateControls();
    if (GetSizer())
        GetSizer()->Fit(this);
    return true;
}

void pvWizardPageKernal::CreateControls()
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);

    m_staticboxProtocol = new wxStaticBox(this, wxID_ANY, _("WAN Protocol"));
    wxStaticBoxSizer* protocol = new wxStaticBoxSizer(m_staticboxProtocol, wxVERTICAL);
    top->Add(protocol, 0, wxGROW | wxALL, 5);
    m_use_https = new wxRadioButton(m_staticboxProtocol, ID_RADIOBUTTON, _("https (preferred)"),
                                    wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    m_use_https->SetValue(true);
    protocol->Add(m_use_https, 0, wxALIGN_LEFT | wxALL, 5);
    m_use_http = new wxRadioButton(m_staticboxProtocol, ID_RADIOBUTTON1, _("http"));
    m_use_http->SetValue(false);
    protocol->Add(m_use_http, 0, wxALIGN_LEFT | wxALL, 5);
    // A hidden third button in the same group lets SelectNoProtocol clear both visible choices,
    // since a radio group cannot be left with none selected.
    m_use_none = new wxRadioButton(m_staticboxProtocol, wxID_ANY, wxEmptyString);
    m_use_none->Hide();

    const wxString tip = _("Local communication between the Palvane App\nand the Windows service "
                           "occurs on a channel derived\nfrom this value.");
    wxStaticBox* portBox = new wxStaticBox(this, wxID_ANY, _("IPC Port Number"));
    wxStaticBoxSizer* port = new wxStaticBoxSizer(portBox, wxVERTICAL);
    top->Add(port, 0, wxGROW | wxALL, 5);
    wxBoxSizer* portRow = new wxBoxSizer(wxHORIZONTAL);
    port->Add(portRow, 0, wxALIGN_LEFT | wxALL, 0);
    // Its best size: GTK's spin buttons do not fit into a narrow box.
    m_tcp_port =
        new wxSpinCtrl(portBox, ID_SPINCTRL, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                       wxSP_ARROW_KEYS, PV_PORT_MIN, PV_PORT_MAX, IPC_SERVICE_PORT_DEFAULT);
    // The field keeps every character typed, so that a text that is no port is refused
    // whole: the toolkit's digits-only field drops the others and keeps what is left ("1.5"
    // would read 15).
    gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(m_tcp_port->GetHandle()), FALSE);
    portRow->Add(m_tcp_port, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    wxStaticText* portLabel =
        new wxStaticText(portBox, wxID_STATIC,
                         _("Port Number for IPC communication\nwith Palvane Windows Service."));
    portLabel->SetToolTip(tip);
    portRow->Add(portLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    wxStaticText* restartLabel = new wxStaticText(
        portBox, wxID_STATIC,
        _("Restart the both the Palvane application and the Palvane\nWindows Service after "
          "changing this port."));
    restartLabel->SetToolTip(tip);
    port->Add(restartLabel, 0, wxALIGN_LEFT | wxALL, 5);

    m_status_bar = new wxStaticText(this, wxID_STATUS_BAR_KERNAL, wxEmptyString);
    // Proportion 1 gives the status text any spare height of the page.
    top->Add(m_status_bar, 1, wxGROW | wxALL, 5);
}

void pvWizardPageKernal::SelectNoProtocol()
{
    m_use_none->SetValue(true);
}

// The main window's way in: the menu item "Kernal Settings (Advanced)".
void DownloaderClient::OnMenuitemKernalInfoClick(wxCommandEvent&)
{
    // The wizard lives on the stack for as long as Run takes.
    pvWizardKernal wizard(this, ID_WIZARDKERNAL, wxDefaultPosition);
    wizard.Run();
}
