// CRC-32 (CRC-32/ISO-HDLC, the checksum of zlib, PKZIP and Ethernet: reflected polynomial
// 0xEDB88320, register starting at 0xFFFFFFFF, result complemented) of buffers and files, and
// the check of a downloaded file against the CRC-32 that the web service announced.
#pragma once

#include <cstddef>
#include <cstdint>

#include <wx/string.h>

#include "include/Progress.h"
#include "platform/FileAt.h"
#include "platform/FileIdentity.h"

// A CRC-32 value: the record's `crc` field and the expected value of the match test.
typedef uint32_t pvCrc32;

// Results of crc32file.
constexpr int RET_CRC32FILE_OK = 0;
constexpr int RET_CRC32FILE_FILE_OPEN_ERROR = 1;
constexpr int RET_CRC32FILE_STREAM_ERROR = 2;
constexpr int RET_CRC32FILE_CHANGED = 3;

// The standard 256-entry table of the polynomial.
extern const uint32_t crc_32_tab[256];

// One step of the register.
#define UPDC32(octet, crc)                                                                         \
    (crc_32_tab[((crc) ^ static_cast<uint8_t>(octet)) & 0xFFU] ^ ((crc) >> 8))

uint32_t updateCRC32(unsigned char ch, uint32_t crc);

// CRC-32 of `len` bytes at `buf`; 0 for no bytes.
uint32_t crc32buf(char* buf, size_t len);

// CRC-32 and 64-bit byte count of the file `name` (bytes as the file system takes them).
// RET_CRC32FILE_FILE_OPEN_ERROR when it cannot be opened (`*crc` untouched, `*charcnt` 0);
// RET_CRC32FILE_STREAM_ERROR on a read error (`*charcnt` -1, `*crc` what was read so far).
// `progress` is told after each block read. With `identity`, it receives the identity of the
// file read, taken on the descriptor read; a file that changed while it was read (another
// identity after the read than before) gives RET_CRC32FILE_CHANGED (`*charcnt` -1).
int crc32file(const char* name, uint32_t* crc, long long* charcnt,
              const pvProgressHook& progress = pvProgressHook(),
              pvSysFileIdentity* identity = nullptr);

// CRC-32 of a file (a path, or a name in a held folder); the path is taken as UTF-8 whatever
// the locale. pvOK, or pvERROR with
// "Empty file path for CRC32 calculation", "Could not open file for CRC32: <path>",
// "Error in stream while calculating CRC32: <path>", "Invalid file bytecount from CRC32" or
// "Unknown return from CRC32: <path>", and with `identity` (see crc32file) "File changed while
// calculating CRC32: <path>". `progress` is told after each block read.
int pvFileCrc32(const pvSysFileAt& file, pvCrc32& crc, wxString& error,
                const pvProgressHook& progress = pvProgressHook(),
                pvSysFileIdentity* identity = nullptr);

// True when the file's CRC-32 equals `crc_to_match`. False with "Could not calculate CRC32 of
// file <path>: <reason>" or "CRC32 match failure for file <path>: Server crc=<expected> local
// file crc=<actual>" in `error`; `error` is untouched on a match. `progress` is told after each
// block read; `identity` receives the identity of the file read (see crc32file).
bool pvDoesCrc32Match(const pvSysFileAt& file, const pvCrc32& crc_to_match, wxString& error,
                      const pvProgressHook& progress = pvProgressHook(),
                      pvSysFileIdentity* identity = nullptr);
