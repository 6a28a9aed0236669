// The service manager as the installer, the remover and the client see it: systemd. A
// service is a unit file "<name>.service" in the unit folder; automatic start is the unit's
// link in "multi-user.target.wants"; whether it runs is asked of systemctl. Operations return
// pvOK or pvERROR with the reason in a wxString& text, which they replace.
#pragma once

#include <wx/string.h>

// Service states in the numbering the callers print and compare.
constexpr unsigned long PV_SERVICE_STOPPED = 1;
constexpr unsigned long PV_SERVICE_START_PENDING = 2;
constexpr unsigned long PV_SERVICE_STOP_PENDING = 3;
constexpr unsigned long PV_SERVICE_RUNNING = 4;

// Start types the installer takes.
constexpr unsigned long PV_SERVICE_AUTO_START = 2;
constexpr unsigned long PV_SERVICE_DEMAND_START = 3;

// The system's unit folder, and the variable that points the installer elsewhere (tests, or
// an image being prepared).
#define PV_SYSTEMD_SYSTEM_UNIT_FOLDER "/etc/systemd/system"
#define PV_SYSTEMD_UNIT_FOLDER_VARIABLE "PALVANE_SYSTEMD_UNIT_DIR"

// What the installer writes.
struct pvSysServiceUnit
{
    wxString name;        // the unit is "<name>.service"
    wxString displayName; // Description=
    wxString description; // the long description, a comment at the top of the unit
    wxString programPath; // the program's full path; ExecStart= quotes it
    bool autoStart = true;
    wxString group; // created (as a system group) when missing; empty: none
};

// $PALVANE_SYSTEMD_UNIT_DIR when set and not empty, else /etc/systemd/system.
wxString pvSysServiceUnitFolder();

// True when `folder` is the system's unit folder: only then is systemd itself told about
// changes (daemon-reload) and asked to stop a service that is being removed.
bool pvSysIsSystemUnitFolder(const wxString& folder);

// Checks that the unit folder exists and can be written.
int pvSysOpenServiceManager(const wxString& folder, wxString& err);

// The unit's text: quoting and escaping of the program path and the names for systemd.
// pvERROR when a text holds a line break or another control character, or the program path
// is not absolute or holds a quote (single or double) or a backslash (systemd runs no such
// program); `err` names the character and the path.
int pvSysBuildServiceUnitText(const pvSysServiceUnit& unit, wxString& text, wxString& err);

// Creates the group when missing, writes the unit (mode 0644; a unit already there is replaced
// whole, an upgrade, and `replaced` says so) and, for automatic start, its link
// "multi-user.target.wants/<name>.service"; for manual start a link left by an earlier
// installation is removed. A failure after a new unit was written removes it again.
int pvSysCreateServiceUnit(const wxString& folder, const pvSysServiceUnit& unit, wxString& err,
                           bool* replaced = nullptr);

// The unit file's path: "<folder>/<name>.service".
wxString pvSysServiceUnitPath(const wxString& folder, const wxString& name);

// pvOK when "<name>.service" is in the folder; pvNOT_FOUND when it is not, pvERROR when that
// cannot be told; the reason in `err`.
int pvSysOpenServiceUnit(const wxString& folder, const wxString& name, wxString& err);

// Removes the automatic-start link (when there is one) and the unit.
int pvSysDeleteServiceUnit(const wxString& folder, const wxString& name, wxString& err);

// `systemctl daemon-reload` for the system's unit folder; nothing for any other folder. On
// failure `err` is systemctl's reason.
int pvSysReloadServiceManager(const wxString& folder, wxString& err);

// False when systemd does not manage this machine (it was started without it: a container, a
// chroot, another init), so that it has no services to ask about; asked of systemctl.
bool pvSysIsServiceManagerRunning();

// Asks systemd about "<name>.service": pvOK with `state` one of the PV_SERVICE_* states,
// pvNOT_FOUND when systemd has no such unit, pvERROR with the reason when systemd cannot be
// asked (not running, no permission, no answer in time).
int pvSysQueryServiceState(const wxString& name, unsigned long& state, wxString& err);

// Asks systemd to stop a running "<name>.service" without waiting for it. pvOK when the
// request was accepted; pvERROR with the reason when the unit was not running or systemd
// refused or cannot be asked.
int pvSysRequestServiceStop(const wxString& name, wxString& err);

// Creates the system group `name` when no group of that name exists.
int pvSysEnsureGroup(const wxString& name, wxString& err);

// Tests run stand-ins for systemctl and groupadd; empty texts restore the system's tools.
void pvSysSetServiceToolsForTesting(const wxString& systemctl, const wxString& groupadd);
