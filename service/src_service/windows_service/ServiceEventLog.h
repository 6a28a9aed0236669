// The service's entries in the system's event log (see platform/EventLog.h): the source is
// the service name, and each entry can also go to the log file.
#pragma once

#include <wx/string.h>

#include "platform/EventLog.h"

// One entry from the service name of gAppSettings. A failure is silent.
void pvAddEventLogEntry(const wxString& message, unsigned short eventType);

// The entry, then a log record at message level: the type's name, ": " and the message.
void pvAddEntryToEventLogAndFile(const wxString& message, unsigned short eventType);

// pvAddEntryToEventLogAndFile with the error type.
void pvLogErrorEvent(const wxString& message);

// "EVENTLOG_SUCCESS", "EVENTLOG_ERROR_TYPE", "EVENTLOG_WARNING_TYPE",
// "EVENTLOG_INFORMATION_TYPE", "EVENTLOG_AUDIT_SUCCESS", "EVENTLOG_AUDIT_FAILURE", or
// "UNKNOWN_EVENTLOG_TYPE" for any other value.
wxString pvGetStringFromEventType(unsigned short eventType);
