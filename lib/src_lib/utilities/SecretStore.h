// The protected form of the stored share password: readable only on the machine that wrote it.
//
// The text is taken as its UTF-16LE code units (no terminator) and sealed with AES-256-GCM under
// a random 32-byte machine key. The key is made on first use in "machine.key" of the
// configuration folder (%ALLUSERSPROFILE%/PalvaneApp), mode 0600; no key is compiled in. The
// protected form is one line of standard Base64 of: version byte, 12-byte nonce, ciphertext and
// 16-byte tag. Plain texts are never logged.
#pragma once

#include <wx/string.h>

#include "include/Common.h"

// `outB64` := the protected Base64 form of `plain`; pvOK. pvERROR with `err` :=
// "CryptProtectData failed" (and `outB64` unchanged) when the machine key cannot be read or
// made, or sealing fails.
int pvProtectStringToBase64(const wxString& plain, wxString& outB64, wxString& err);

// `outPlain` := the text of a protected Base64 form; pvOK. pvERROR with `err` :=
// "CryptUnprotectData failed" (and `outPlain` unchanged) for a text that is no Base64 or no
// protected form, one altered in any byte, one sealed under another machine's key, or when the
// machine key is missing (it is never made here).
int pvUnprotectStringFromBase64(const wxString& b64, wxString& outPlain, wxString& err);
