// The version of both programs and the software id that every transfer sends as its user agent.
#pragma once

#include <wx/string.h>

#define PV_VERSION_NUMBER 814

// PV_VERSION_NUMBER.
int pvGetVersionNumber();
// The version as decimal text, "814".
wxString pvGetVersionString();
// The short id of the commit the program was built from, "60da63e"; empty for a build of a
// source that was no git checkout.
wxString pvGetSourceId();
// The version as people read it: "814 (60da63e)", or "814" without a source id.
wxString pvGetVersionText();
// "PalvaneDownloadService <version>", the User-Agent of every transfer.
wxString pvGetSoftwareId();
