// The service program's entry: prepares the process, then hands over to wxWidgets, which
// creates the application object and runs it.
#include <csignal>

#include <sys/stat.h>

#include <wx/app.h>

#include "platform/FileNames.h"
#include "platform/Memory.h"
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
    // Each web call builds and frees a pull's list and a push's text, tens of megabytes at
    // tens of thousands of rows, on a thread of its own: one heap, and large blocks mapped of
    // their own, so that what a call freed goes back to the system when it ends.
    pvSysShareOneHeap();
    const int rc = wxEntry(argc, argv);
    return gServiceExitCode >= 0 ? gServiceExitCode : rc;
}
