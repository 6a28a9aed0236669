// Makes one delivered copy, as the service does, so that a test can watch or cut short the
// system calls of a copy in a process of its own: copies its first argument to its third, a
// file below the top folder given as second argument. Runs with the service's umask. Exits 0
// when the copy is in place, 1 with the error text on standard error, 2 on wrong arguments.
#include <sys/stat.h>

#include <cstdio>

#include <wx/init.h>

#include "platform/FileNames.h"
#include "utilities/File.h"
#include "utilities/Placement.h"

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    wxInitializer initializer;
    if (!initializer.IsOk())
        return 2;
    pvSysUseUtf8FileNames();
    umask(027);
    wxString err;
    if (pvCopyFileBelowTopFolder(wxString::FromUTF8(argv[1]), wxString::FromUTF8(argv[2]),
                                 wxString::FromUTF8(argv[3]), err) != pvOK)
    {
        std::fprintf(stderr, "%s\n", static_cast<const char*>(err.utf8_str()));
        return 1;
    }
    return 0;
}
