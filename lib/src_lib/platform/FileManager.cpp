#include "platform/FileManager.h"

#include <thread>
#include <vector>

#include <wx/filename.h>
#include <wx/log.h>

#include "include/Common.h"
#include "platform/RunProgram.h"
#include "platform/TextHelpers.h"

namespace
{
const char* const f_Gdbus = "/usr/bin/gdbus";
const char* const f_XdgOpen = "/usr/bin/xdg-open";
// A file manager that is started by the call (bus activation) may take a while to answer.
const int f_CallTimeoutSeconds = 25;

void f_ShowItem(const wxString& path)
{
    // The URI holds no quote, blank or backslash, so the list literal parses as it stands.
    const std::vector<wxString> call = {f_Gdbus,
                                        "call",
                                        "--session",
                                        "--timeout",
                                        wxString::Format("%d", f_CallTimeoutSeconds),
                                        "--dest",
                                        "org.freedesktop.FileManager1",
                                        "--object-path",
                                        "/org/freedesktop/FileManager1",
                                        "--method",
                                        "org.freedesktop.FileManager1.ShowItems",
                                        "['" + pvSysFileUri(path) + "']",
                                        ""};
    pvSysProgramResult result;
    wxString err;
    if (pvSysRunProgram(call, (f_CallTimeoutSeconds + 5) * 1000, result, err) == pvOK &&
        result.exitCode == 0)
        return;
    if (err.IsEmpty())
        err = pvSysFirstLine(result.errors);
    wxLogVerbose("%s", "No file manager showed " + path + " (" + err + "); opening its folder");
    const wxString folder = wxFileName(path).GetPath();
    if (pvSysStartProgram({f_XdgOpen, folder}, err) != pvOK)
        wxLogError("%s", "Could not open the folder " + folder + ": " + err);
}
} // namespace

wxString pvSysFileUri(const wxString& path)
{
    return "file://" + wxString::FromAscii(pvPercentEncode(path, true).c_str());
}

int pvSysShowInFileManager(const wxString& path, wxString& err)
{
    if (!path.StartsWith("/"))
    {
        err = "not an absolute path: " + path;
        return pvERROR;
    }
    std::thread(f_ShowItem, path).detach();
    return pvOK;
}
