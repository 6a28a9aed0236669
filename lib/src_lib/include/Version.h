// The version of both programs and the software id that every transfer sends as its user agent.
#pragma once

#include <wx/string.h>

#define PV_VERSION_NUMBER 814

// PV_VERSION_NUMBER.
int pvGetVersionNumber();
// The version as decimal text, "814".
wxString pvGetVersionString();
// "PalvaneDownloadService <version>", the User-Agent of every transfer.
wxString pvGetSoftwareId();
