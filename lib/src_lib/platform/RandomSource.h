// The operating system's random source, and the identity of this run of the program drawn from
// it once at start-up.
#pragma once

#include <cstddef>

#include <wx/string.h>

// Fills `buffer` from the operating system's random source. False when it cannot be read.
bool pvSysRandomBytes(void* buffer, size_t count);

// The identity of this run of the program: 10 base-32 characters drawn from the random source
// the first time it is asked for (at start-up), the same for the life of the process. Temporary
// names carry it, so that what another run left is told from this run's work by the name alone,
// whatever the clock says.
wxString pvSysRunToken();
