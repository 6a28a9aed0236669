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
// The one text of an error number, which every failure message of the system shows: "(%ld) %s",
// the code as a signed 32-bit decimal (2^31 and above print negative) and the system's message
// on one line, "Unknown error <code>" where it has none. The functions below give it for a
// code, or for the calling thread's errno (read them right after the failing call, before
// anything else can change errno).
wxString pvGetStringForErrorCode(unsigned long errCode);
wxString pvSysErrorWords(int code);
wxString pvGetLastSystemError();
wxString pvGetLastWindowsError();

// The name of the signal `sig` ("SIGTERM", "SIGSEGV", ...; "a real-time signal" for those, "an
// unknown signal" otherwise): a constant, usable in a signal handler.
const char* pvSysSignalName(int sig);
