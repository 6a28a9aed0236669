/*
 * Turns errno values into the one-line texts that failure messages show, and names signals.
 * pvGetStringForErrorCode builds "(code) message" from pvSysErrorMessage, falling back to "Unknown
 * error <code>". pvSysErrorWords, pvGetLastSystemError and pvGetLastWindowsError all lead into it,
 * and the last two read errno first. pvSysSignalName returns only string literals.
 */
#include "platform/SystemError.h"

#include <csignal>
#include <cstdint>
#include <cstring>

int pvSysLastErrorCode()
{
    return errno;
}

bool pvSysErrorMessage(int code, wxString& message)
{
    char buffer[512];
    // GNU strerror_r returns the message, which may or may not be in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof(buffer));
    // glibc's text for a number it has no message for starts "Unknown error", so it counts as no
    // message and the caller's own fallback is shown instead.
    if (!text || !*text || std::strncmp(text, "Unknown error", 13) == 0)
        return false;
    wxString flat = wxString::FromUTF8(text);
    // A carriage return is dropped and a line feed becomes a space, so the text stays on one log
    // line; a message of only whitespace then yields false.
    flat.Replace("\r", "");
    flat.Replace("\n", " ");
    message = flat.Trim(true).Trim(false);
    return !message.empty();
}

wxString pvSysErrorWords(int code)
{
    // The code goes through uint32_t and back to int32_t below, so -1 arrives as -1 again, not
    // 4294967295.
    return pvGetStringForErrorCode(static_cast<unsigned long>(static_cast<uint32_t>(code)));
}

wxString pvGetLastSystemError()
{
    return pvSysErrorWords(pvSysLastErrorCode());
}

wxString pvGetStringForErrorCode(unsigned long errCode)
{
    const int32_t code = static_cast<int32_t>(static_cast<uint32_t>(errCode));
    wxString message;
    if (!pvSysErrorMessage(code, message))
        message = wxString::Format("Unknown error %d", code);
    // On glibc, code 2 gives "(2) No such file or directory"; 0x80000000 prints as -2147483648.
    return wxString::Format("(%ld) %s", static_cast<long>(code), message);
}

wxString pvGetLastWindowsError()
{
    return pvSysErrorWords(pvSysLastErrorCode());
}

const char* pvSysSignalName(int sig)
{
    switch (sig)
    {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGILL:
        return "SIGILL";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGABRT:
        return "SIGABRT";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGKILL:
        return "SIGKILL";
    case SIGUSR1:
        return "SIGUSR1";
    case SIGSEGV:
        return "SIGSEGV";
    case SIGUSR2:
        return "SIGUSR2";
    case SIGPIPE:
        return "SIGPIPE";
    case SIGALRM:
        return "SIGALRM";
    case SIGTERM:
        return "SIGTERM";
    case SIGSTKFLT:
        return "SIGSTKFLT";
    case SIGCHLD:
        return "SIGCHLD";
    case SIGCONT:
        return "SIGCONT";
    case SIGSTOP:
        return "SIGSTOP";
    case SIGTSTP:
        return "SIGTSTP";
    case SIGTTIN:
        return "SIGTTIN";
    case SIGTTOU:
        return "SIGTTOU";
    case SIGURG:
        return "SIGURG";
    case SIGXCPU:
        return "SIGXCPU";
    case SIGXFSZ:
        return "SIGXFSZ";
    case SIGVTALRM:
        return "SIGVTALRM";
    case SIGPROF:
        return "SIGPROF";
    case SIGWINCH:
        return "SIGWINCH";
    case SIGIO:
        return "SIGIO";
    case SIGPWR:
        return "SIGPWR";
    case SIGSYS:
        return "SIGSYS";
    default:
        // SIGRTMIN and SIGRTMAX are not compile-time constants in glibc, so they are tested here
        // rather than used as case labels.
        return sig >= SIGRTMIN && sig <= SIGRTMAX ? "a real-time signal" : "an unknown signal";
    }
}
