// The settings wizard: one page with the access code and the top-level spot folder, read
// from the running service when it opens and sent back to it by "Apply".
#pragma once

#include <wx/wizard.h>

#include "data_structures/hash_map.h"

class wxDirPickerCtrl;
class wxHyperlinkEvent;
class wxStaticBox;
class wxStaticText;
class wxTextCtrl;
class WizardSetup;

#define ID_PVCONFIGWIZARD 10000
#define ID_DIRPICKERCTRL_SPOT_FOLDER 10002
#define ID_TEXTCTRL_ACCESS_ID 10004
#define ID_HYPERLINKCTRL2 10006
#define wxID_STATUS_BAR_CONFIG 10025

#define PV_WIZARD_COGS_RESOURCE "wizardcogs.xpm"

class pvWizardConfig : public wxWizard
{
    wxDECLARE_DYNAMIC_CLASS(pvWizardConfig);
    wxDECLARE_EVENT_TABLE();

public:
    pvWizardConfig();
    pvWizardConfig(wxWindow* parent, wxWindowID id = ID_PVCONFIGWIZARD,
                   const wxPoint& pos = wxDefaultPosition);
    ~pvWizardConfig() override;

    void Init();
    bool Create(wxWindow* parent, wxWindowID id = ID_PVCONFIGWIZARD,
                const wxPoint& pos = wxDefaultPosition);
    void CreateControls();

    bool Run();
    void CheckForChanges();
    void EnableApply(bool enable);
    pvHashMap HashFromGui() const;
    void SetGuiFromHash(const pvHashMap& settings);
    void SetStatusBarLabel(const wxString& text);
    void OnPageChanging(wxWizardEvent& event);

    // The toolkit labels the last page's forward button "Finish" whenever it shows the page.
    bool ShowPage(wxWizardPage* page, bool goingForward = true) override;

    static wxBitmap GetBitmapResource(const wxString& name);

    WizardSetup* m_configpage_account_info;
    wxString m_initial_access_id;
    wxString m_initial_local_spot_folder;
    // The service answered the opening query: the fields show its settings.
    bool m_settings_read;
    // The settings as the service gave them when the wizard read them.
    pvHashMap m_read_values;

private:
    // The opening query's outcome: the fields show the settings and take input.
    void SettingsRead(bool read, const pvHashMap& settings, const wxString& why);
    void EnableFields(bool enable);
};

class WizardSetup : public wxWizardPageSimple
{
    wxDECLARE_DYNAMIC_CLASS(WizardSetup);

public:
    WizardSetup();
    explicit WizardSetup(wxWizard* parent);

    void Init();
    bool Create(wxWizard* parent);
    void CreateControls();

    void OnSendMail(wxHyperlinkEvent& event);

    wxStaticBox* m_staticboxLoginInfo;
    wxTextCtrl* m_text_access_id;
    wxStaticBox* m_staticboxLocalStorage;
    wxDirPickerCtrl* m_dir_top_level;
    wxStaticText* m_status_bar;
};
