// The process's own files: taken, read back, changed or removed only while they are its regular
// files of one name, judged on the very descriptor that is then used (pvSysOwnFileRefusal).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/FileAt.h"
#include "platform/TrustedWay.h"

// The entry `name` (bytes, no "/") of the folder `dirfd` (an O_PATH descriptor will do) opened
// with `flags` (open(2); with O_CREAT made with `mode`), never through a link at the name and
// never waiting on what is no file (a FIFO), and kept only while it is a regular file of the
// process's own with one name (pvSysOwnFileRefusal, with `shown` the owner the folder's file
// system shows of its own; with `otherNamesOffMount`, a second name counts only on the file
// system whose owner `shown` trusts, as for a data file): the descriptor, the file checked on
// that very descriptor. Otherwise -1 with errno: EACCES where something else stands at the name
// (`refusal` then says what: ELOOP, EINVAL, EPERM or EMLINK, and `seen` what it shows), or the
// open's own error.
int pvSysOpenOwnFileAt(int dirfd, const std::string& name, int flags, unsigned mode,
                       const pvSysShownOwner& shown, bool otherNamesOffMount, int& refusal,
                       struct stat& seen);
