// The client program. The application object is handed to wxWidgets here: the object file that
// declares it lives in a static library, and nothing else in the program would make the linker
// take it in.
#include <wx/app.h>

#include "controller/palvane_app.h"
#include "platform/FileNames.h"
#include "platform/Memory.h"

int main(int argc, char** argv)
{
    pvSysUseUtf8FileNames();
    // Every changed delivery index is decoded into a new structure and the old one freed.
    pvSysShareOneHeap();
    wxApp::SetInstance(new PalvaneApp());
    return wxEntry(argc, argv);
}
