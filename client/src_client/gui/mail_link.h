// The support address's mail links (the settings window's "Send Mail", the About box's
// address), opened with the desktop's mail program.
#pragma once

#include <wx/string.h>

// Opens the "mailto:" link `url` with the desktop's mail program and returns at once. Where none
// can be started, the operator is told in a box captioned `caption` (the log pane may be
// hidden), with the address to write to from a mail program of their own, and in the log.
void pvOpenMailLink(const wxString& url, const wxString& caption);
