/*
 * Sets wxWidgets to convert file names as UTF-8 and reads the running program's path from the
 * /proc/self/exe link.
 */
#include "platform/FileNames.h"

#include <unistd.h>

#include <vector>

#include <wx/strconv.h>

void pvSysUseUtf8FileNames()
{
    wxConvFileName = &wxConvUTF8;
}

bool pvSysGetExecutablePath(wxString& path)
{
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    // A length that fills the buffer may be cut short, so it counts as a failure.
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size() - 1)
        return false;
    buffer[static_cast<size_t>(n)] = '\0';
    path = wxString::FromUTF8(buffer.data());
    return !path.empty();
}
