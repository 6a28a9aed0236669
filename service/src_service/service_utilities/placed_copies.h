// The copies a delivery has placed in its destination folders while it is not yet delivered,
// kept in memory by dfid, so that a delivery cut short after some of its copies (the watchdog,
// a stop, a failed copy) goes on with the folders not yet done. A copy counts as placed only
// for the listing it was made under (CRC, size, upload time), from a download whose CRC
// matched that listing, and only while the file at its destination is still the one placed:
// the same file, unchanged (on a share, where that cannot be told, a file of the same size).
#pragma once

#include <cstdint>

#include <wx/string.h>

#include "data_structures/delivery_file.h"

// `destination` now holds the copy placed for `df`. A copy whose file cannot be read back is
// not remembered.
void pvRememberPlacedCopy(const pvDeliveryFile& df, const wxString& destination);
// Whether `destination` still holds the copy placed for `df`'s listing. A listing that changed
// the file forgets every copy of it; a copy no longer in place as it was placed is forgotten.
bool pvIsCopyPlaced(const pvDeliveryFile& df, const wxString& destination);
// Every copy of the file is made again (it was delivered, or an operator asked for it again).
void pvForgetPlacedCopies(int32_t dfid);
void pvForgetAllPlacedCopies();
