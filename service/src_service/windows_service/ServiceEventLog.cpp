/*
 * Writes service messages to the system event log under the service name. The combined form also
 * writes them to the wx log, with the event type spelled out.
 */
#include "windows_service/ServiceEventLog.h"

#include <wx/log.h>

#include "data_structures/Settings.h"

void pvAddEventLogEntry(const wxString& message, unsigned short eventType)
{
    wxString err;
    if (pvSysReportEvent(gAppSettings.GetServiceName(), eventType, message, err) != 0)
    {
        // The event log is where failures are reported; there is nowhere further to go.
    }
}

void pvAddEntryToEventLogAndFile(const wxString& message, unsigned short eventType)
{
    pvAddEventLogEntry(message, eventType);
    // The file line names the type first, so an error "disk full" is logged as
    // "EVENTLOG_ERROR_TYPE: disk full".
    wxLogMessage("%s", pvGetStringFromEventType(eventType) + ": " + message);
}

void pvLogErrorEvent(const wxString& message)
{
    pvAddEntryToEventLogAndFile(message, PV_EVENTLOG_ERROR_TYPE);
}

wxString pvGetStringFromEventType(unsigned short eventType)
{
    switch (eventType)
    {
    case PV_EVENTLOG_SUCCESS:
        return "EVENTLOG_SUCCESS";
    case PV_EVENTLOG_ERROR_TYPE:
        return "EVENTLOG_ERROR_TYPE";
    case PV_EVENTLOG_WARNING_TYPE:
        return "EVENTLOG_WARNING_TYPE";
    case PV_EVENTLOG_INFORMATION_TYPE:
        return "EVENTLOG_INFORMATION_TYPE";
    case PV_EVENTLOG_AUDIT_SUCCESS:
        return "EVENTLOG_AUDIT_SUCCESS";
    case PV_EVENTLOG_AUDIT_FAILURE:
        return "EVENTLOG_AUDIT_FAILURE";
    default:
        // Any other value still yields a name, so a log line never lacks a prefix.
        return "UNKNOWN_EVENTLOG_TYPE";
    }
}
