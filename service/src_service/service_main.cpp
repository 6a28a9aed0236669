// The service program's entry: prepares the process, then hands over to wxWidgets, which
// creates the application object and runs it.
#include <csignal>

#include <sys/stat.h>

#include <wx/app.h>

#include "platform/FileNames.h"
#include "platform/ServiceDispatcher.h"
#include "windows_service/PalvaneServiceApp.h"

wxIMPLEMENT_APP_NO_MAIN(PalvaneServiceApp);

int main(int argc, char** argv)
{
    pvSysUseUtf8FileNames();
    // What the service creates is not for every account on the machine.
    umask(027);
    // Only the dispatcher thread takes the stop signals; every thread started from here on
    // inherits the block.
    pvSysBlockStopSignals();
    const int rc = wxEntry(argc, argv);
    return gServiceExitCode >= 0 ? gServiceExitCode : rc;
}
