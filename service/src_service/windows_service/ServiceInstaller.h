// Installs and removes the service (a systemd unit, see platform/ServiceManager.h) for the
// command line. Both report by text, to the log and to standard output; the result (pvOK or
// pvERROR) becomes the program's exit code.
#pragma once

#include <wx/string.h>

#include "platform/ServiceManager.h"

// The installed service runs the program's own path, with the display name as its
// description and `description` as a comment; `startType` PV_SERVICE_AUTO_START enables it at
// boot, PV_SERVICE_DEMAND_START leaves it to be started by hand. The group of the service's
// operators is created when missing. Dependencies, account and password have no systemd
// counterpart here: the unit runs as root, like the local system account.
int InstallService(const wxString& name, const wxString& displayName, const wxString& description,
                   unsigned long startType, const wxString& dependencies, const wxString& account,
                   const wchar_t* password);

// Stops the service when it runs (waiting once a second while it stops) and removes it.
int UninstallService(const wxString& name);
