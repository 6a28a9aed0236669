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

// Readies the event log for entries written from a signal handler, where nothing may allocate
// or take a lock: the source and the sink (the file PALVANE_EVENT_LOG_FILE names, or syslog) are
// kept now, as they stand. Until it is called, pvSysReportEventFromSignal writes nothing.
void pvSysPrepareEventLogForSignals(const wxString& source);

// One entry of `type` with `message` (plain bytes, cut to the entry's length, control
// characters made blanks), written as pvSysReportEvent writes it, by async-signal-safe calls
// alone: for a signal handler that is about to end the process.
void pvSysReportEventFromSignal(unsigned short type, const char* message);
