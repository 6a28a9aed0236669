// What the two settings wizards share: the timer that closes a wizard after a successful
// apply, the settings line for the service, the one-page run and its buttons, the apply
// exchange with the service and the status line that shows its outcome.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include <wx/arrstr.h>
#include <wx/string.h>
#include <wx/timer.h>

#include "data_structures/hash_map.h"

class wxStaticText;
class wxWizard;

// What the main window says when a wizard is cancelled while its Apply waits.
#define PV_APPLY_TAKEN_BACK_TEXT                                                                   \
    "Settings not changed: Apply was cancelled before it reached the service."
#define PV_APPLY_TOO_LATE_TEXT                                                                     \
    "Apply had reached the service before Cancel: its outcome follows in the log."
// And, for an Apply that had reached the service, its outcome in the log.
#define PV_APPLY_MADE_AFTER_CANCEL_TEXT "Settings changed: Apply had reached the service before Cancel."
#define PV_APPLY_NOT_MADE_TEXT "Settings not changed: "
#define PV_APPLY_NOT_KNOWN_TEXT "Whether the settings changed is not known: "
#define PV_APPLY_CANCELLED_SHOWN_SECONDS 15

// Closes its window as the Cancel button would, once, then deletes itself. Timers still
// pending when their wizard's run ends are stopped and released with it.
class CloseTimer : public wxTimer
{
public:
    explicit CloseTimer(wxWindow* w);
    ~CloseTimer() override;
    void Notify() override;

    // Stops and deletes every pending timer of `w`.
    static void ReleaseFor(wxWindow* w);

    wxWindow* win;
};

// "set_app_settings" followed by " key=value" (the value quoted) for each of `keys`, in that
// order, that `values` holds.
wxString pvSetAppSettingsLine(const pvHashMap& values, const std::vector<const char*>& keys);

// What the service's settings came to: read, with them in `settings`; or not, with the
// reason, for the operator, in `why`.
typedef std::function<void(bool read, const pvHashMap& settings, const wxString& why)>
    pvSettingsReadDone;
// Asks the running service for its settings through the connection's queue and hands them to
// `done` on the GUI thread once they come, unless `wizard` has gone by then.
void pvReadServiceSettings(wxWizard* wizard, pvSettingsReadDone done);
// True while the settings asked for `wizard` have not come.
bool pvIsReadingSettings(const wxWizard* wizard);
// Called as a wizard goes.
void pvForgetSettingsRead(const wxWizard* wizard);

// What "Apply" sends of `values`: only those the operator changed from what the wizard showed
// (`shown`), so that a value another operator changed meanwhile is never put back.
pvHashMap pvValuesToApply(const pvHashMap& values, const pvHashMap& shown);
// Of the settings `keys`, those the operator did not change in the wizard (`values` as
// `shown`) whose value in the service (`now`) differs from the one the wizard read when it
// opened (`read`): changed elsewhere since.
wxArrayString pvSettingsChangedElsewhere(const pvHashMap& values, const pvHashMap& shown,
                                         const pvHashMap& read, const pvHashMap& now,
                                         std::initializer_list<const char*> keys);
// What the wizard says when it sent nothing because `keys` were changed elsewhere, the values
// of `now` named except the access code's.
wxString pvChangedElsewhereText(const wxArrayString& keys, const pvHashMap& now);
// Called with the service's settings as they are now and the keys changed elsewhere: the
// wizard shows those values and takes them as the ones it read.
typedef std::function<void(const pvHashMap& now, const wxArrayString& keys)> pvSettingsStale;
// The values of `keys` in `now`, each also taken into `read` as the value the wizard read: what
// a pvSettingsStale shows in its fields.
pvHashMap pvTakeSettingsChangedElsewhere(const pvHashMap& now, const wxArrayString& keys,
                                         pvHashMap& read);

// Runs `wizard` modally from its first page; false when it has none. When it ends (Cancel, its
// close box) while its Apply waits, the Apply is taken back if it has not been sent (the main
// window says the change was not made), else its outcome goes to the log.
bool pvRunOnePageWizard(wxWizard* wizard);

// Enables or disables the forward button.
void pvEnableWizardForward(wxWizard* wizard, bool enable);
// True while the forward button is enabled. Return in a spin field presses the default
// button through the toolkit even while it is disabled: such a press applies nothing.
bool pvWizardForwardEnabled(wxWizard* wizard);

// The forward button reads "Apply" and the Back button is hidden.
void pvShowApplyButton(wxWizard* wizard);

// Gives the keyboard focus to `field` of `wizard`, now and once the toolkit has shown the
// wizard (a dialog that appears gives it to its first control): the field the operator
// reads first, or the choice already made, so that Return alone changes nothing.
void pvFocusWhenShown(wxWizard* wizard, wxWindow* field);

// Queues a "set_app_settings" line, with "Apply" off until its outcome, and tells the outcome
// through `status`, then calls `done`; on success the wizard closes itself 2 seconds later.
// Nothing is told through `status` once the wizard has ended.
void pvApplyWizardSettings(wxWizard* wizard, const wxString& command,
                           const std::function<void(const wxString&)>& status,
                           const std::function<void()>& done);

// "Apply" of the settings wizards: with `settingsRead`, the service's settings are read again
// first, and where one of `keys` the operator did not change has changed in the service since
// the wizard read them (`read`), nothing is sent: `stale` shows the new values and the status
// line says so, for the operator to apply again. Otherwise the values the operator changed are
// sent as pvApplyWizardSettings sends them.
void pvApplyChangedSettings(wxWizard* wizard, const pvHashMap& values, const pvHashMap& shown,
                            const pvHashMap& read, bool settingsRead,
                            std::initializer_list<const char*> keys,
                            const std::function<void(const wxString&)>& status,
                            const std::function<void()>& done, const pvSettingsStale& stale);
// `text` broken into lines no wider than `width` pixels in `window`'s font: at blanks where it
// can, within a word that is wider alone (after its last path separator that fits, if any).
// Line breaks of the text stay; `text` as it is when `width` is not positive.
wxString pvWrapTextToWidth(const wxWindow* window, const wxString& text, int width);

// Shows `text` in the status line `line` of `wizard`'s page, wrapped to the line's width, and
// makes the wizard taller when the page needs it: a refusal of the service (a long path in it)
// reads whole.
void pvSetWizardStatus(wxWizard* wizard, wxStaticText* line, const wxString& text);
