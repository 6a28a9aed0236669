/*
 * Shows a file in the desktop file manager through outside programs. pvSysShowInFileManager checks
 * that the path is absolute and hands the work to a detached thread running f_ShowItem. That
 * thread asks the file manager over the session bus with gdbus; when that cannot be run or exits
 * non-zero, it opens the folder with xdg-open through pvSysOpenWithDesktop. Failures are logged
 * and given to the caller's onFailure on the helper thread.
 */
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
// gdbus is run by its fixed path, while xdg-open is given by name alone.
const char* const f_Gdbus = "/usr/bin/gdbus";
const char* const f_XdgOpen = "xdg-open";
// A file manager that is started by the call (bus activation) may take a while to answer.
const int f_CallTimeoutSeconds = 25;

void f_ShowItem(const wxString& path, const std::function<void(const wxString&)>& onFailure)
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
    // The wait is 5 s longer than gdbus's own timeout (30000 ms against 25 s), so gdbus ends first
    // and reports why.
    if (pvSysRunProgram(call, (f_CallTimeoutSeconds + 5) * 1000, result, err) == pvOK &&
        result.exitCode == 0)
        return;
    // The runner's own error is preferred; failing that, the first line gdbus wrote to its error
    // stream explains it.
    if (err.IsEmpty())
        err = pvSysFirstLine(result.errors);
    wxLogVerbose("%s", "No file manager showed " + path + " (" + err + "); opening its folder");
    // wxFileName gives the folder without its last separator: "/home/u/a.txt" gives "/home/u".
    const wxString folder = wxFileName(path).GetPath();
    // The lambda copies folder and onFailure, since it may run from xdg-open's exit callback after
    // f_ShowItem has returned.
    const auto failed = [folder, onFailure](const wxString& why)
    {
        const wxString text = "Could not open the folder " + folder + ": " + why;
        wxLogError("%s", text);
        if (onFailure)
            onFailure(text);
    };
    // Two failures are reported: xdg-open that cannot be started (the reason is in err), and,
    // later, an exit status other than 0.
    if (pvSysOpenWithDesktop(folder, err,
                             [failed](int exitCode)
                             {
                                 failed(wxString::Format(
                                     "no file manager could be started (xdg-open ended with %d)",
                                     exitCode));
                             }) != pvOK)
        failed(err);
}
} // namespace

int pvSysOpenWithDesktop(const wxString& target, wxString& err,
                         std::function<void(int exitCode)> onFailure)
{
    // The opener runs as long as what it started may (it waits for a program of its own
    // choice); only its exit status tells whether it found one.
    return pvSysStartProgram({f_XdgOpen, target}, err,
                             [onFailure](int exitCode)
                             {
                                 // Exit status 0 means the opener found a program, so only other
                                 // statuses are reported.
                                 if (exitCode != 0 && onFailure)
                                     onFailure(exitCode);
                             });
}

wxString pvSysFileUri(const wxString& path)
{
    return "file://" + wxString::FromAscii(pvPercentEncode(path, true).c_str());
}

int pvSysShowInFileManager(const wxString& path, wxString& err,
                           std::function<void(const wxString& why)> onFailure)
{
    // A relative path is refused here, before any thread is started.
    if (!path.StartsWith("/"))
    {
        err = "not an absolute path: " + path;
        return pvERROR;
    }
    // The thread gets its own copies of the path and the callback; detached, it lets the call
    // return at once.
    std::thread(f_ShowItem, path, std::move(onFailure)).detach();
    return pvOK;
}
