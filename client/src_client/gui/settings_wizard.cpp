/*
 * Builds the one-page settings wizard, fills its access code and folder fields once the service's
 * settings read answers, and sends changed values back when the forward button is pressed. The
 * wizard owns a WizardSetup page whose text field and folder picker hold the values.
 * m_initial_access_id and m_initial_local_spot_folder keep what the fields showed after the read,
 * and CheckForChanges enables the forward button only while the trimmed field values differ from
 * them. OnPageChanging always vetoes the page change, so the wizard stays open, and hands the
 * values, the initial ones and m_read_values to pvApplyChangedSettings, whose callbacks report
 * status, recheck changes and take in values changed elsewhere.
 */
#include "gui/settings_wizard.h"

#include <algorithm>

#include <wx/filepicker.h>
#include <wx/hyperlink.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "gui/downloader_client.h"
#include "gui/mail_link.h"
#include "gui/wizard_support.h"
#include "utilities/Utils.h"

#include "gui/images/wizardcogs.xpm"

// Smallest width in pixels of both field labels; CreateControls widens them to the wider label's
// best size when that is more.
#define PV_SETUP_LABEL_WIDTH 55
// Status text shown, with nothing sent, when Apply would change the access code to a blank one.
#define PV_ACCESS_ID_REFUSED_TEXT "The AccessID cannot be empty."

// Query part appended to the support mail address in the page's hyperlink; its text is already
// URL-encoded.
#define PV_SUPPORT_MAIL_QUERY                                                                      \
    "?subject=Please%20send%20an%20access%20code&body=Let%20us%20know%20your%20station%20or%"      \
    "20broadcast%20ID(s)%3A"

wxIMPLEMENT_DYNAMIC_CLASS(pvWizardConfig, wxWizard);

// clang-format off
wxBEGIN_EVENT_TABLE(pvWizardConfig, wxWizard)
    EVT_WIZARD_PAGE_CHANGING(ID_PVCONFIGWIZARD, pvWizardConfig::OnPageChanging)
wxEND_EVENT_TABLE();
// clang-format on

pvWizardConfig::pvWizardConfig()
{
    // Two-step construction: the other methods test the page pointer, which Init leaves null until
    // Create runs.
    Init();
}

pvWizardConfig::pvWizardConfig(wxWindow* parent, wxWindowID id, const wxPoint& pos)
{
    Init();
    Create(parent, id, pos);
}

pvWizardConfig::~pvWizardConfig()
{
    // Both calls are keyed on this wizard; the settings read's callback captures `this`, so
    // nothing pending for it may outlive the window.
    CloseTimer::ReleaseFor(this);
    pvForgetSettingsRead(this);
}

void pvWizardConfig::Init()
{
    // Null until CreateControls; HashFromGui, SetGuiFromHash, CheckForChanges and
    // SetStatusBarLabel return early while it is.
    m_configpage_account_info = nullptr;
    // Stays false until the service answers the opening read with settings.
    m_settings_read = false;
}

bool pvWizardConfig::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos)
{
    // Keeps the page's command events, such as the fields' text changes, from propagating past the
    // wizard to its parent.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    wxWizard::Create(parent, id, _("Palvane Config"), GetBitmapResource(PV_WIZARD_COGS_RESOURCE),
                     pos, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    CreateControls();
    return true;
}

void pvWizardConfig::CreateControls()
{
    // The page is added to the page area sizer so that the wizard sizes itself to fit it.
    m_configpage_account_info = new WizardSetup(this);
    GetPageAreaSizer()->Add(m_configpage_account_info);

    // Apply starts disabled: nothing can differ yet from values that are still to be read.
    EnableApply(false);
    // SetGuiFromHash uses ChangeValue, which raises no text event, so only the operator's edits
    // reach CheckForChanges here.
    m_configpage_account_info->m_text_access_id->Bind(wxEVT_TEXT, [this](wxCommandEvent&)
                                                      { CheckForChanges(); });
    m_configpage_account_info->m_dir_top_level->Bind(
        wxEVT_DIRPICKER_CHANGED, [this](wxFileDirPickerEvent&) { CheckForChanges(); });
    // Called again in ShowPage, since the toolkit relabels the forward button whenever it shows
    // the page.
    pvShowApplyButton(this);

    // The fields wait for the service's settings, the window does not: they take input once
    // the settings (or the reason there are none) have come.
    EnableFields(false);
    SetStatusBarLabel(_("Reading the settings from the service..."));
    // The answer may come later; SettingsRead then fills and enables the fields, and `why`
    // replaces the reading message as the status text in every outcome.
    pvReadServiceSettings(this, [this](bool read, const pvHashMap& settings, const wxString& why)
                          { SettingsRead(read, settings, why); });
}

void pvWizardConfig::SettingsRead(bool read, const pvHashMap& settings, const wxString& why)
{
    m_settings_read = read;
    m_read_values = settings;
    SetGuiFromHash(settings);
    // The initial values are read back from the fields, trimmed, rather than taken from
    // `settings`: a key missing from `settings` leaves its field as it was, and a read value " x "
    // becomes "x", so an untouched field compares equal.
    m_initial_access_id = pvTrimWhitespace(m_configpage_account_info->m_text_access_id->GetValue());
    m_initial_local_spot_folder =
        pvTrimWhitespace(m_configpage_account_info->m_dir_top_level->GetPath());
    // The fields now match the initial values, so nothing is pending.
    EnableApply(false);
    EnableFields(true);
    SetStatusBarLabel(why);
    // Before the wizard is shown, ShowPage sets the focus instead.
    if (IsShown())
        pvFocusWhenShown(this, m_configpage_account_info->m_text_access_id);
}

void pvWizardConfig::EnableFields(bool enable)
{
    m_configpage_account_info->m_text_access_id->Enable(enable);
    m_configpage_account_info->m_dir_top_level->Enable(enable);
}

bool pvWizardConfig::Run()
{
    return pvRunOnePageWizard(this);
}

bool pvWizardConfig::ShowPage(wxWizardPage* page, bool goingForward)
{
    // The base call comes first because it relabels the forward button; pvShowApplyButton then
    // restores the Apply label.
    const bool shown = wxWizard::ShowPage(page, goingForward);
    pvShowApplyButton(this);
    // Guarded because the page pointer is null until CreateControls.
    if (m_configpage_account_info)
        pvFocusWhenShown(this, m_configpage_account_info->m_text_access_id);
    return shown;
}

void pvWizardConfig::CheckForChanges()
{
    if (!m_configpage_account_info)
        return;
    const pvHashMap now = HashFromGui();
    // Trimmed values are compared, so whitespace-only edits keep Apply disabled: initial "abc" and
    // typed "abc " count as no change.
    EnableApply(now.get("access_id") != m_initial_access_id ||
                now.get("local_spot_folder") != m_initial_local_spot_folder);
}

void pvWizardConfig::EnableApply(bool enable)
{
    pvEnableWizardForward(this, enable);
}

pvHashMap pvWizardConfig::HashFromGui() const
{
    pvHashMap values;
    if (!m_configpage_account_info)
        return values;
    // Values are trimmed, so the map holds what Apply would send.
    values["access_id"] = pvTrimWhitespace(m_configpage_account_info->m_text_access_id->GetValue());
    values["local_spot_folder"] =
        pvTrimWhitespace(m_configpage_account_info->m_dir_top_level->GetPath());
    return values;
}

void pvWizardConfig::SetGuiFromHash(const pvHashMap& settings)
{
    if (!m_configpage_account_info)
        return;
    // Only keys present in the map overwrite a field; an empty map changes nothing.
    if (settings.is_valid_key("access_id"))
        m_configpage_account_info->m_text_access_id->ChangeValue(settings.get("access_id"));
    if (settings.is_valid_key("local_spot_folder"))
        m_configpage_account_info->m_dir_top_level->SetPath(settings.get("local_spot_folder"));
}

void pvWizardConfig::SetStatusBarLabel(const wxString& text)
{
    // Status text is dropped while the page or its label does not exist.
    if (m_configpage_account_info && m_configpage_account_info->m_status_bar)
        pvSetWizardStatus(this, m_configpage_account_info->m_status_bar, text);
}

void pvWizardConfig::OnPageChanging(wxWizardEvent& event)
{
    // Only the forward button (Apply) is handled; going back passes to the wizard unchanged.
    if (!event.GetDirection())
        return;
    // The wizard stays open whatever the service says.
    event.Veto();
    // Nothing to apply unless CheckForChanges found a difference.
    if (!pvWizardForwardEnabled(this))
        return;
    // `shown` holds the values the fields had after the read or after outside changes were last
    // taken in; the values to apply are judged against it.
    pvHashMap shown;
    shown["access_id"] = m_initial_access_id;
    shown["local_spot_folder"] = m_initial_local_spot_folder;
    const pvHashMap values = HashFromGui();
    // The service's web calls need a code: a blank one is never sent.
    if (pvValuesToApply(values, shown).is_valid_key("access_id") && values.get("access_id").empty())
    {
        SetStatusBarLabel(PV_ACCESS_ID_REFUSED_TEXT);
        return;
    }
    // The helper gets both key names and three callbacks: one for status text, one to recheck
    // changes, and one for keys the service now holds differently.
    pvApplyChangedSettings(
        this, values, shown, m_read_values, m_settings_read, {"access_id", "local_spot_folder"},
        [this](const wxString& text) { SetStatusBarLabel(text); }, [this] { CheckForChanges(); },
        [this](const pvHashMap& now, const wxArrayString& keys)
        {
            // The values changed elsewhere are shown and taken as read; the operator's own
            // changes stay in their fields.
            pvHashMap taken;
            // For each key changed elsewhere, both the field and the read copy take the service's
            // current value.
            for (const wxString& key : keys)
            {
                taken[key] = now.get(key);
                m_read_values[key] = now.get(key);
            }
            // Only the listed keys are set, so the other field keeps the operator's edit.
            SetGuiFromHash(taken);
            // An initial value follows its field only for taken keys, so Apply stays enabled for
            // an edit that still differs.
            if (taken.is_valid_key("access_id"))
                m_initial_access_id =
                    pvTrimWhitespace(m_configpage_account_info->m_text_access_id->GetValue());
            if (taken.is_valid_key("local_spot_folder"))
                m_initial_local_spot_folder =
                    pvTrimWhitespace(m_configpage_account_info->m_dir_top_level->GetPath());
        });
}

wxBitmap pvWizardConfig::GetBitmapResource(const wxString& name)
{
    // Only the cogs name yields a bitmap; any other name gives wxNullBitmap.
    if (name == PV_WIZARD_COGS_RESOURCE)
        return wxBitmap(wizardcogs_xpm);
    return wxNullBitmap;
}

wxIMPLEMENT_DYNAMIC_CLASS(WizardSetup, wxWizardPageSimple);

WizardSetup::WizardSetup()
{
    Init();
}

WizardSetup::WizardSetup(wxWizard* parent)
{
    Init();
    Create(parent);
}

void WizardSetup::Init()
{
    m_staticboxLoginInfo = nullptr;
    m_text_access_id = nullptr;
    m_staticboxLocalStorage = nullptr;
    m_dir_top_level = nullptr;
    m_status_bar = nullptr;
}

bool WizardSetup::Create(wxWizard* parent)
{
    // No previous or next page: the wizard holds this page alone.
    wxWizardPageSimple::Create(parent, nullptr, nullptr,
                               pvWizardConfig::GetBitmapResource(PV_WIZARD_COGS_RESOURCE));
    CreateControls();
    // Fit sizes the page to its sizer's minimum, which the wizard's page area then follows.
    if (GetSizer())
        GetSizer()->Fit(this);
    return true;
}

void WizardSetup::CreateControls()
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    SetSizer(top);

    m_staticboxLoginInfo = new wxStaticBox(this, wxID_ANY, _("Palvane System Access"));
    wxStaticBoxSizer* access = new wxStaticBoxSizer(m_staticboxLoginInfo, wxVERTICAL);
    top->Add(access, 0, wxGROW | wxALL, 5);
    wxBoxSizer* codeRow = new wxBoxSizer(wxHORIZONTAL);
    access->Add(codeRow, 0, wxGROW | wxALL, 5);
    // Labels and fields are children of their static box, as wxStaticBoxSizer expects.
    wxStaticText* codeLabel = new wxStaticText(m_staticboxLoginInfo, wxID_STATIC, _("AccessID"));
    codeRow->Add(codeLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // 240 pixels is the field's starting width; proportion 1 in its row lets it grow with the
    // page.
    m_text_access_id = new wxTextCtrl(m_staticboxLoginInfo, ID_TEXTCTRL_ACCESS_ID, wxEmptyString,
                                      wxDefaultPosition, wxSize(240, -1), 0);
    codeRow->Add(m_text_access_id, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    access->Add(new wxStaticText(m_staticboxLoginInfo, wxID_STATIC,
                                 _("Note: Use the AccessID on only one machine to avoid split "
                                   "downloads.")),
                0, wxALIGN_LEFT | wxALL, 5);
    wxBoxSizer* mailRow = new wxBoxSizer(wxHORIZONTAL);
    access->Add(mailRow, 0, wxALIGN_LEFT | wxALL, 0);
    mailRow->Add(new wxStaticText(m_staticboxLoginInfo, wxID_STATIC, _("Need an AccessID?")), 0,
                 wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // The link's target is the support address with a prefilled query; OnSendMail opens it.
    wxHyperlinkCtrl* mail = new wxHyperlinkCtrl(
        m_staticboxLoginInfo, ID_HYPERLINKCTRL2, _("Send Mail"),
        "mailto:" PALVANE_SUPPORT_EMAIL PV_SUPPORT_MAIL_QUERY, wxDefaultPosition, wxDefaultSize,
        wxHL_CONTEXTMENU | wxHL_ALIGN_LEFT | wxNO_BORDER);
    mailRow->Add(mail, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    mail->Bind(wxEVT_HYPERLINK, &WizardSetup::OnSendMail, this);

    m_staticboxLocalStorage = new wxStaticBox(this, wxID_ANY, _("Local Storage"));
    wxStaticBoxSizer* storage = new wxStaticBoxSizer(m_staticboxLocalStorage, wxVERTICAL);
    top->Add(storage, 0, wxGROW | wxALL, 5);
    wxBoxSizer* folderRow = new wxBoxSizer(wxHORIZONTAL);
    storage->Add(folderRow, 0, wxGROW | wxALL, 5);
    wxStaticText* folderLabel =
        new wxStaticText(m_staticboxLocalStorage, wxID_STATIC, _("Top Level\nSpot Folder"));
    folderRow->Add(folderLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // Both labels as wide as the wider text needs, 55 pixels at least: GTK's fonts do not fit
    // into 55 pixels, and the fields then still line up.
    const int labelWidth = std::max({PV_SETUP_LABEL_WIDTH, codeLabel->GetBestSize().GetWidth(),
                                     folderLabel->GetBestSize().GetWidth()});
    codeLabel->SetMinSize(wxSize(labelWidth, -1));
    folderLabel->SetMinSize(wxSize(labelWidth, -1));
    // The dialog offers only existing folders; the text field also lets a path be typed.
    m_dir_top_level =
        new wxDirPickerCtrl(m_staticboxLocalStorage, ID_DIRPICKERCTRL_SPOT_FOLDER, wxEmptyString,
                            wxDirSelectorPromptStr, wxDefaultPosition, wxDefaultSize,
                            wxDIRP_USE_TEXTCTRL | wxDIRP_DIR_MUST_EXIST);
    folderRow->Add(m_dir_top_level, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);

    // Proportion 1 gives the status text the page's remaining height, so long messages have room.
    m_status_bar = new wxStaticText(this, wxID_STATUS_BAR_CONFIG, wxEmptyString);
    top->Add(m_status_bar, 1, wxGROW | wxALL, 5);
}

void WizardSetup::OnSendMail(wxHyperlinkEvent& event)
{
    // Handled here, so that the toolkit does not open the link a second way.
    pvOpenMailLink(event.GetURL(), _("Send Mail"));
}

// The main window's way in: the menu item "Application Settings".
void DownloaderClient::OnMenuitemConfigWizardClick(wxCommandEvent&)
{
    // The wizard lives on the stack, so it is destroyed as soon as Run returns; Run's result is
    // not used.
    pvWizardConfig wizard(this, ID_PVCONFIGWIZARD, wxDefaultPosition);
    wizard.Run();
}
