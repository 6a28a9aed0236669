// The system's event log: syslog with the facility daemon and the source as identifier. When
// PALVANE_EVENT_LOG_FILE is set, entries are appended to that file instead, one line each:
// the type's name, a tab, the source, a tab and the message (tests read it).
#pragma once

#include <wx/string.h>

// Entry types, in the numbering the callers use.
constexpr unsigned short PV_EVENTLOG_SUCCESS = 0;
constexpr unsigned short PV_EVENTLOG_ERROR_TYPE = 1;
constexpr unsigned short PV_EVENTLOG_WARNING_TYPE = 2;
constexpr unsigned short PV_EVENTLOG_INFORMATION_TYPE = 4;
constexpr unsigned short PV_EVENTLOG_AUDIT_SUCCESS = 8;
constexpr unsigned short PV_EVENTLOG_AUDIT_FAILURE = 16;

#define PV_EVENT_LOG_FILE_VARIABLE "PALVANE_EVENT_LOG_FILE"

// The name a sink line gives the type: "information", "error", "warning", "success",
// "audit_success", "audit_failure", or "unknown".
wxString pvSysEventTypeName(unsigned short type);

// Writes one entry from `source`. Line breaks and tabs in the message become blanks in the
// file sink (one line per entry); syslog keeps them. A message over 900 bytes is cut after its
// last whole word that fits, with "...". pvERROR with the reason when the sink file
// cannot be written or the source is empty; syslog itself reports nothing back.
int pvSysReportEvent(const wxString& source, unsigned short type, const wxString& message,
                     wxString& err);
