// Error numbers of the system and their texts, as every failure message of the system shows
// them. Failures are reported as errno values; the constants name the ones callers compare with.
#pragma once

#include <cerrno>

#include <wx/string.h>

// Error numbers the callers test for.
constexpr int PV_SYS_ERROR_ACCESS_DENIED = EACCES;
// Another holder has the file open exclusively (an flock held elsewhere).
constexpr int PV_SYS_ERROR_SHARING_VIOLATION = EWOULDBLOCK;
// A share refused the operation; libsmbclient reports that as EPERM as well as EACCES.
constexpr int PV_SYS_ERROR_NETWORK_ACCESS_DENIED = EPERM;
constexpr int PV_SYS_ERROR_FILE_EXISTS = EEXIST;
constexpr int PV_SYS_ERROR_ALREADY_EXISTS = EEXIST;

// The current errno; read it right after the failing call.
int pvSysLastErrorCode();

// The system's message for an error number on one line, without a closing line break.
// False when the system has no message for the number.
bool pvSysErrorMessage(int code, wxString& message);
// The words a reason ends with: the system's message for an error number (pvSysErrorMessage),
// or "error <code>" where it has none.
wxString pvSysErrorWords(int code);

// "(code) message" for the calling thread's errno, the code as a signed 32-bit decimal. Call it
// right after the failing call, before anything else can change errno.
wxString pvGetLastSystemError();

// "(%ld) %s": the code as a signed 32-bit decimal (2^31 and above print negative) and the
// system's message on one line. A code without a message gives "Unknown error <code>".
wxString pvGetStringForErrorCode(unsigned long errCode);

// "(%lu) %s" for the calling thread's errno, the code unsigned and the message trimmed on one
// line (carriage returns dropped, line feeds made blanks); "(err=%lu)" when the system has no
// message for it.
wxString pvGetLastWindowsError();

// The name of the signal `sig` ("SIGTERM", "SIGSEGV", ...; "a real-time signal" for those, "an
// unknown signal" otherwise): a constant, usable in a signal handler.
const char* pvSysSignalName(int sig);
