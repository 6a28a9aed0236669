/*
 * Gives the version as a number and as texts; the readable form adds the build's commit id when
 * the build recorded one.
 */
#include "include/Version.h"

// Written at each build from the source's commit (cmake/PalvaneSourceId.cmake).
#include "SourceId.h"

int pvGetVersionNumber()
{
    return PV_VERSION_NUMBER;
}

wxString pvGetVersionString()
{
    return wxString::Format("%d", PV_VERSION_NUMBER);
}

wxString pvGetSourceId()
{
    return wxString::FromAscii(PV_SOURCE_ID);
}

wxString pvGetVersionText()
{
    const wxString id = pvGetSourceId();
    // An empty id leaves "814" alone rather than "814 ()".
    return id.empty() ? pvGetVersionString() : pvGetVersionString() + " (" + id + ")";
}

wxString pvGetSoftwareId()
{
    return wxString::Format("PalvaneDownloadService %d", PV_VERSION_NUMBER);
}
