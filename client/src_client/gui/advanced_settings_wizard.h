// The advanced settings wizard: one page with the web protocol and the port of the local
// channel, read from the running service when it opens and sent back to it by "Apply".
#pragma once

#include <wx/wizard.h>

#include "data_structures/hash_map.h"

class wxRadioButton;
class wxSpinCtrl;
class wxStaticBox;
class wxStaticText;
class pvWizardPageKernal;

#define ID_WIZARDKERNAL 10000
#define ID_SPINCTRL 10002
#define ID_RADIOBUTTON 10007
#define ID_RADIOBUTTON1 10008
#define wxID_STATUS_BAR_KERNAL 10023

#define PV_WIZARD_HAMMER_RESOURCE "wizardhammer.xpm"

class pvWizardKernal : public wxWizard
{
    wxDECLARE_DYNAMIC_CLASS(pvWizardKernal);
    wxDECLARE_EVENT_TABLE();

public:
    pvWizardKernal();
    pvWizardKernal(wxWindow* parent, wxWindowID id = ID_WIZARDKERNAL,
                   const wxPoint& pos = wxDefaultPosition);
    ~pvWizardKernal() override;

    void Init();
    bool Create(wxWindow* parent, wxWindowID id = ID_WIZARDKERNAL,
                const wxPoint& pos = wxDefaultPosition);
    void CreateControls();

    bool Run();
    void CheckForChanges();
    void EnableApply(bool enable);
    pvHashMap HashFromGui() const;
    void GuiFromHash(const pvHashMap& settings);
    void SetStatusBarLabel(const wxString& text);
    void OnPageChanging(wxWizardEvent& event);

    // The toolkit labels the last page's forward button "Finish" whenever it shows the page.
    bool ShowPage(wxWizardPage* page, bool goingForward = true) override;

    static wxBitmap GetBitmapResource(const wxString& name);

    pvWizardPageKernal* m_configpage_kernal_settings;
    wxString m_initial_protocol;
    int m_initial_port;
    // The service answered the opening query: the fields show its settings.
    bool m_settings_read;
    // The settings as the service gave them when the wizard read them.
    pvHashMap m_read_values;

private:
    // The controls' values as those the operator changes from.
    void RecordInitialValues();
    // The opening query's outcome: the fields show the settings and take input.
    void SettingsRead(bool read, const pvHashMap& settings, const wxString& why);
    void EnableFields(bool enable);
    // Gives the focus to the protocol already chosen, or with none to the port field.
    void FocusFirstField();
    // The port field's text as a port from 1 to 65534; false for any other text.
    bool TypedPort(int& port) const;
    void ExaminePortLater();
    void ExaminePort();

    // The last port the field took; its text was no port when last examined; the toolkit set
    // its value since; an examination is queued.
    int m_last_valid_port;
    bool m_port_text_invalid;
    bool m_port_value_changed;
    bool m_port_examination_pending;
};

class pvWizardPageKernal : public wxWizardPageSimple
{
    wxDECLARE_DYNAMIC_CLASS(pvWizardPageKernal);

public:
    pvWizardPageKernal();
    explicit pvWizardPageKernal(wxWizard* parent);

    void Init();
    bool Create(wxWizard* parent);
    void CreateControls();

    // Neither protocol on: GTK always shows one button of a group on, so a hidden third one
    // takes the choice.
    void SelectNoProtocol();

    wxStaticBox* m_staticboxProtocol;
    wxRadioButton* m_use_https;
    wxRadioButton* m_use_http;
    wxRadioButton* m_use_none;
    wxSpinCtrl* m_tcp_port;
    wxStaticText* m_status_bar;
};
