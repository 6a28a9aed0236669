// Texts of system errors, as every failure message of the system shows them.
#pragma once

#include <wx/string.h>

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
