#include "include/Version.h"

int pvGetVersionNumber()
{
    return PV_VERSION_NUMBER;
}

wxString pvGetVersionString()
{
    return wxString::Format("%d", PV_VERSION_NUMBER);
}

wxString pvGetSoftwareId()
{
    return wxString::Format("PalvaneDownloadService %d", PV_VERSION_NUMBER);
}
