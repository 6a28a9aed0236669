// The service program's command line: the table its parser reads, which also makes the usage
// text, and the one option read before the table.
#pragma once

#include <wx/cmdline.h>

#include "data_structures/Settings.h"

// Stores the share account: the option, then the domain and the user; the password comes from
// standard input. It takes two values, which the parser's table cannot say, so it is read
// before the table and only its usage line stands in the table.
#define PV_SET_SHARE_CREDENTIALS_OPTION "--set-share-credentials"
#define PV_SET_SHARE_CREDENTIALS_ARGUMENTS "DOMAIN USER"

// The switches install, remove, auto, manual, help and version, then the usage line of the
// option above; ended by an entry of kind wxCMD_LINE_NONE.
const wxCmdLineEntryDesc* pvServiceCommandLineTable();

// The parser's usage text, its synopsis also naming the option read before the table.
wxString pvServiceUsageText(const wxCmdLineParser& parser);

// How the program is meant to be started, for one started by hand outside the service manager.
#define PV_SERVICE_START_HINT                                                                      \
    "It runs as a systemd service: install it with --install, then start it with \"systemctl "     \
    "start " PALVANE_SERVICE_NAME                                                                  \
    "\"; or run it in the foreground with PALVANE_SERVICE_MANAGED=1 "                              \
    "in its environment, as the README shows."
