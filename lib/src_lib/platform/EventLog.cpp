#include "platform/EventLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "include/Common.h"
#include "platform/KernelServices.h"
#include "platform/SystemError.h"

namespace
{

// openlog keeps the identifier and is process-wide: one entry at a time.
std::mutex f_syslogLock;

int f_Priority(unsigned short type)
{
    switch (type)
    {
    case PV_EVENTLOG_ERROR_TYPE:
        return LOG_ERR;
    case PV_EVENTLOG_WARNING_TYPE:
    case PV_EVENTLOG_AUDIT_FAILURE:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

wxString f_OneLine(const wxString& text)
{
    wxString out;
    out.reserve(text.length());
    for (wxUniChar c : text)
        out << ((c == '\n' || c == '\r' || c == '\t') ? wxUniChar(' ') : c);
    return out;
}

// The longest message an entry carries, in bytes: a syslog record of about a kilobyte is all
// every receiver keeps whole.
constexpr size_t f_maxMessageBytes = 900;

// `message` whole when it fits, else cut after its last whole word that fits, with "...": an
// entry never ends in half a word or half a character.
wxString f_Bounded(const wxString& message)
{
    if (message.utf8_str().length() <= f_maxMessageBytes)
        return message;
    wxString kept;
    size_t bytes = 0;
    size_t lastSpace = 0;
    for (wxUniChar c : message)
    {
        const size_t size = wxString(c).utf8_str().length();
        if (bytes + size > f_maxMessageBytes - 3)
            break;
        if (c == ' ')
            lastSpace = kept.length();
        kept << c;
        bytes += size;
    }
    if (lastSpace > 0)
        kept.Truncate(lastSpace);
    return kept + "...";
}

int f_AppendToSink(const char* path, const wxString& line, wxString& err)
{
    // One write per line with O_APPEND: entries of several processes never interleave.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
    {
        err =
            wxString("Could not open ") + wxString::FromUTF8(path) + ": " + pvGetLastSystemError();
        return pvERROR;
    }
    const wxCharBuffer bytes = line.utf8_str();
    const bool ok = pvSysWriteAll(fd, bytes.data(), bytes.length());
    if (!ok)
        err =
            wxString("Could not write ") + wxString::FromUTF8(path) + ": " + pvGetLastSystemError();
    close(fd);
    return ok ? pvOK : pvERROR;
}

} // namespace

wxString pvSysEventTypeName(unsigned short type)
{
    switch (type)
    {
    case PV_EVENTLOG_SUCCESS:
        return "success";
    case PV_EVENTLOG_ERROR_TYPE:
        return "error";
    case PV_EVENTLOG_WARNING_TYPE:
        return "warning";
    case PV_EVENTLOG_INFORMATION_TYPE:
        return "information";
    case PV_EVENTLOG_AUDIT_SUCCESS:
        return "audit_success";
    case PV_EVENTLOG_AUDIT_FAILURE:
        return "audit_failure";
    default:
        return "unknown";
    }
}

int pvSysReportEvent(const wxString& source, unsigned short type, const wxString& message,
                     wxString& err)
{
    if (source.empty())
    {
        err = "An event needs a source.";
        return pvERROR;
    }
    const char* sink = getenv(PV_EVENT_LOG_FILE_VARIABLE);
    if (sink != nullptr && *sink != '\0')
    {
        return f_AppendToSink(sink,
                              pvSysEventTypeName(type) + "\t" + f_OneLine(source) + "\t" +
                                  f_OneLine(f_Bounded(message)) + "\n",
                              err);
    }
    const std::string ident(source.utf8_str().data());
    const wxCharBuffer text = f_Bounded(message).utf8_str();
    std::lock_guard<std::mutex> hold(f_syslogLock);
    openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    syslog(LOG_DAEMON | f_Priority(type), "%s", text.data());
    closelog();
    return pvOK;
}
