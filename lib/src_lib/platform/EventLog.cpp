#include "platform/EventLog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "include/Common.h"
#include "platform/FileBytes.h"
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

// The type's name in a sink line; a constant, for signal handlers too.
const char* f_TypeName(unsigned short type)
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
    return f_TypeName(type);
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

// ---------------------------------------------------------------------------------------------
// Entries from a signal handler

namespace
{
// What pvSysPrepareEventLogForSignals kept: plain bytes, written before `f_signalReady` is set
// and never changed while it is set.
char f_signalSource[64];
char f_signalSink[PATH_MAX];
std::atomic<bool> f_signalReady{false};

// A small buffer filled by async-signal-safe steps alone.
struct f_SignalLine
{
    char text[f_maxMessageBytes + 300];
    size_t used = 0;

    void Add(const char* part, bool oneLine = false)
    {
        for (; part && *part && used + 1 < sizeof(text); ++part)
        {
            const unsigned char c = static_cast<unsigned char>(*part);
            text[used++] = oneLine && (c < 0x20 || c == 0x7f) ? ' ' : *part;
        }
    }
    void AddNumber(long value)
    {
        char digits[24];
        size_t n = 0;
        unsigned long rest =
            value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do
        {
            digits[n++] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        } while (rest != 0 && n < sizeof(digits));
        if (value < 0)
            Add("-");
        while (n > 0 && used + 1 < sizeof(text))
            text[used++] = digits[--n];
    }
    // The message, cut to the longest an entry carries (bytes, never inside a character).
    void AddMessage(const char* message)
    {
        const size_t start = used;
        Add(message, true);
        if (used - start <= f_maxMessageBytes)
            return;
        size_t keep = start + f_maxMessageBytes - 3;
        while (keep > start && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
            --keep;
        used = keep;
        Add("...");
    }
};

void f_CopyBytes(char* to, size_t room, const char* from)
{
    size_t i = 0;
    for (; from && from[i] != '\0' && i + 1 < room; ++i)
        to[i] = from[i];
    to[i] = '\0';
}
} // namespace

void pvSysPrepareEventLogForSignals(const wxString& source)
{
    // Entries being written from a handler meanwhile see the old texts or none.
    f_signalReady.store(false);
    f_CopyBytes(f_signalSource, sizeof(f_signalSource), f_OneLine(source).utf8_str().data());
    const char* sink = getenv(PV_EVENT_LOG_FILE_VARIABLE);
    f_CopyBytes(f_signalSink, sizeof(f_signalSink), sink ? sink : "");
    f_signalReady.store(f_signalSource[0] != '\0');
}

void pvSysReportEventFromSignal(unsigned short type, const char* message)
{
    if (!f_signalReady.load())
        return;
    const int saved = errno;
    f_SignalLine line;
    if (f_signalSink[0] != '\0')
    {
        line.Add(f_TypeName(type));
        line.Add("\t");
        line.Add(f_signalSource);
        line.Add("\t");
        line.AddMessage(message);
        line.Add("\n");
        const int fd =
            open(f_signalSink, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd >= 0)
        {
            pvSysWriteAll(fd, line.text, line.used);
            close(fd);
        }
        errno = saved;
        return;
    }
    // A datagram to the system's log socket, in the form syslog(3) sends.
    line.Add("<");
    line.AddNumber(LOG_DAEMON | f_Priority(type));
    line.Add(">");
    line.Add(f_signalSource);
    line.Add("[");
    line.AddNumber(static_cast<long>(getpid()));
    line.Add("]: ");
    line.AddMessage(message);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0)
    {
        sockaddr_un address;
        memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, "/dev/log", sizeof("/dev/log"));
        sendto(fd, line.text, line.used, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
               sizeof address);
        close(fd);
    }
    errno = saved;
}
