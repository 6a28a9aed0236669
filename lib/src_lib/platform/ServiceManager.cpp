#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <wx/arrstr.h>

#include "include/Common.h"
#include "platform/Accounts.h"
#include "platform/FileAt.h"
#include "platform/FileBytes.h"
#include "platform/FolderAt.h"
#include "platform/RunProgram.h"
#include "platform/SystemError.h"
#include "platform/TextHelpers.h"
#include "platform/TrustedWay.h"
#include "platform/WholeFile.h"

namespace
{

const char* const f_SystemctlPath = "/bin/systemctl";
const char* const f_GroupaddPath = "/usr/sbin/groupadd";
const char* const f_WantsFolder = "multi-user.target.wants";
// systemctl talks to systemd over D-Bus; a manager that does not answer in this time is
// reported as unreachable instead of holding the caller.
constexpr int f_ToolTimeoutMs = 30000;

std::mutex f_toolsLock;
wxString f_systemctlForTesting;
wxString f_groupaddForTesting;

wxString f_Systemctl()
{
    std::lock_guard<std::mutex> hold(f_toolsLock);
    return f_systemctlForTesting.empty() ? wxString(f_SystemctlPath) : f_systemctlForTesting;
}

wxString f_Groupadd()
{
    std::lock_guard<std::mutex> hold(f_toolsLock);
    return f_groupaddForTesting.empty() ? wxString(f_GroupaddPath) : f_groupaddForTesting;
}

wxString f_UnitFileName(const wxString& name)
{
    return name + ".service";
}

wxString f_UnitPath(const wxString& folder, const wxString& name)
{
    return pvEnsureTrailingSlash(folder) + f_UnitFileName(name);
}

wxString f_LinkPath(const wxString& folder, const wxString& name)
{
    return pvEnsureTrailingSlash(folder) + f_WantsFolder + "/" + f_UnitFileName(name);
}

// "(code) message: path" for the errno of a failed call on `path`.
wxString f_PathError(int code, const wxString& path)
{
    return pvGetStringForErrorCode(static_cast<unsigned long>(code)) + ": " + path;
}

bool f_HasControlCharacter(const wxString& text)
{
    for (wxUniChar c : text)
    {
        if (c.GetValue() < 0x20 || c.GetValue() == 0x7f)
            return true;
    }
    return false;
}

// systemd expands "%x" specifiers in most settings; a literal "%" is written "%%".
wxString f_EscapeSpecifiers(const wxString& text)
{
    wxString out(text);
    out.Replace("%", "%%");
    return out;
}

// The program path as the one double-quoted word of a command line. systemd takes "$" in the
// program's own path literally but expands "%" specifiers, so "%" is written "%%".
wxString f_QuoteCommandWord(const wxString& path)
{
    return "\"" + f_EscapeSpecifiers(path) + "\"";
}

// Runs systemctl with `args` after it.
int f_RunSystemctl(const std::vector<wxString>& args, pvSysProgramResult& result, wxString& err)
{
    std::vector<wxString> argv = {f_Systemctl()};
    argv.insert(argv.end(), args.begin(), args.end());
    return pvSysRunProgram(argv, f_ToolTimeoutMs, result, err);
}

// The reason a tool gave for failing: its first line of error output, else its exit status.
wxString f_ToolFailure(const pvSysProgramResult& result)
{
    wxString reason = pvSysFirstLine(result.errors);
    if (reason.empty())
        reason = pvSysFirstLine(result.output);
    if (reason.empty())
        reason = wxString::Format("exit status %d", result.exitCode);
    return reason;
}

// Writes `text` as the file `path`, mode 0644, in one step: a new file beside it is filled and
// then renamed over the name, so systemd never reads a half-written unit and an upgrade
// replaces the old one whole (a link at the name is replaced, never followed). `replaced`
// tells whether something stood at the name before.
int f_WriteUnitFile(const wxString& path, const wxString& text, bool& replaced, wxString& err)
{
    struct stat before;
    replaced = lstat(path.fn_str(), &before) == 0;
    const wxString folder = path.BeforeLast('/');
    const int dirfd = pvSysOpenFolder(folder);
    if (dirfd < 0)
    {
        err = f_PathError(errno, folder);
        return pvERROR;
    }
    const wxCharBuffer bytes = text.utf8_str();
    pvSysWholeFile how;
    how.mode = 0644;
    const int code = pvSysWriteWholeFileAt(dirfd, path.AfterLast('/').utf8_str().data(),
                                           bytes.data(), bytes.length(), how);
    pvSysClose(dirfd);
    if (code != 0)
    {
        err = f_PathError(code, path);
        return pvERROR;
    }
    return pvOK;
}

// The automatic-start link, pointing at the unit as `systemctl enable` makes it.
int f_CreateWantsLink(const wxString& folder, const wxString& name, wxString& err)
{
    const wxString wants = pvEnsureTrailingSlash(folder) + f_WantsFolder;
    if (mkdir(wants.fn_str(), 0755) == 0)
        chmod(wants.fn_str(), 0755);
    else if (errno != EEXIST)
    {
        err = f_PathError(errno, wants);
        return pvERROR;
    }
    const wxString link = f_LinkPath(folder, name);
    const wxString target = f_UnitPath(folder, name);
    if (symlink(target.fn_str(), link.fn_str()) == 0)
        return pvOK;
    // A link left behind by an earlier installation is replaced; anything else stays.
    struct stat info;
    if (errno == EEXIST && lstat(link.fn_str(), &info) == 0 && S_ISLNK(info.st_mode) &&
        unlink(link.fn_str()) == 0 && symlink(target.fn_str(), link.fn_str()) == 0)
        return pvOK;
    err = f_PathError(errno, link);
    return pvERROR;
}

} // namespace

wxString pvSysServiceUnitFolder()
{
    const char* folder = getenv(PV_SYSTEMD_UNIT_FOLDER_VARIABLE);
    if (folder != nullptr && *folder != '\0')
        return wxString::FromUTF8(folder);
    return PV_SYSTEMD_SYSTEM_UNIT_FOLDER;
}

bool pvSysIsSystemUnitFolder(const wxString& folder)
{
    wxString trimmed(folder);
    while (trimmed.length() > 1 && trimmed.EndsWith("/"))
        trimmed.RemoveLast();
    return trimmed == PV_SYSTEMD_SYSTEM_UNIT_FOLDER;
}

int pvSysOpenServiceManager(const wxString& folder, wxString& err)
{
    if (!pvSysIsDirectory(folder))
    {
        err = f_PathError(ENOENT, folder);
        return pvERROR;
    }
    if (access(folder.fn_str(), W_OK | X_OK) != 0)
    {
        err = f_PathError(errno, folder);
        return pvERROR;
    }
    return pvOK;
}

int pvSysBuildServiceUnitText(const pvSysServiceUnit& unit, wxString& text, wxString& err)
{
    if (f_HasControlCharacter(unit.programPath))
    {
        err = "systemd cannot run a program whose path holds a control character: " +
              pvSysShownPath(std::string(unit.programPath.utf8_str())) +
              "; install the program where its path holds none";
        return pvERROR;
    }
    if (f_HasControlCharacter(unit.name) || f_HasControlCharacter(unit.displayName) ||
        f_HasControlCharacter(unit.description))
    {
        err = "the service's names cannot hold line breaks or control characters";
        return pvERROR;
    }
    if (!unit.programPath.StartsWith("/"))
    {
        err = "the program path is not absolute: " + unit.programPath;
        return pvERROR;
    }
    // systemd refuses a program whose path holds a quote or a backslash, however it is quoted
    // ("Executable name contains special characters").
    const size_t special = unit.programPath.find_first_of("\"'\\");
    if (special != wxString::npos)
    {
        const wxUniChar c = unit.programPath[special];
        err = "systemd cannot run a program whose path holds " +
              wxString(c == '"'    ? "a double quote (\")"
                       : c == '\'' ? "a single quote (')"
                                   : "a backslash (\\)") +
              ": " + unit.programPath + "; install the program where its path holds none";
        return pvERROR;
    }
    // The web service is reached over the network: the service starts once the network is up,
    // so that its first web call finds it. A service that failed is started again after a
    // short pause rather than left down until someone notices; a stop asked for stays a stop,
    // and so does a start the program refused (exit status 1: a slip in its settings or
    // folders, which starting again every few seconds would only repeat in the journal).
    text.clear();
    text << "# " << unit.description << "\n"
         << "[Unit]\n"
         << "Description=" << f_EscapeSpecifiers(unit.displayName) << "\n"
         << "Wants=network-online.target\n"
         << "After=network-online.target\n"
         << "\n"
         << "[Service]\n"
         << "Type=notify\n"
         << "ExecStart=" << f_QuoteCommandWord(unit.programPath) << "\n"
         << "Restart=on-failure\n"
         << "RestartSec=5\n"
         << "RestartPreventExitStatus=1\n"
         << "PrivateTmp=yes\n"
         << "UMask=0027\n"
         << "\n"
         << "[Install]\n"
         << "WantedBy=multi-user.target\n";
    return pvOK;
}

int pvSysCreateServiceUnit(const wxString& folder, const pvSysServiceUnit& unit, wxString& err,
                           bool* replaced)
{
    wxString text;
    if (pvSysBuildServiceUnitText(unit, text, err) != pvOK)
        return pvERROR;
    if (!unit.group.empty() && pvSysEnsureGroup(unit.group, err) != pvOK)
        return pvERROR;
    const wxString path = f_UnitPath(folder, unit.name);
    bool existed = false;
    if (f_WriteUnitFile(path, text, existed, err) != pvOK)
        return pvERROR;
    if (replaced != nullptr)
        *replaced = existed;
    if (unit.autoStart)
    {
        if (f_CreateWantsLink(folder, unit.name, err) != pvOK)
        {
            // A new unit that cannot be enabled is taken back; a replaced one cannot be.
            if (!existed)
                unlink(path.fn_str());
            return pvERROR;
        }
        return pvOK;
    }
    // Installed again for manual start: an earlier installation's automatic start ends.
    const wxString link = f_LinkPath(folder, unit.name);
    if (unlink(link.fn_str()) != 0 && errno != ENOENT)
    {
        err = f_PathError(errno, link);
        return pvERROR;
    }
    return pvOK;
}

wxString pvSysServiceUnitPath(const wxString& folder, const wxString& name)
{
    return f_UnitPath(folder, name);
}

int pvSysOpenServiceUnit(const wxString& folder, const wxString& name, wxString& err)
{
    const wxString path = f_UnitPath(folder, name);
    struct stat info;
    if (lstat(path.fn_str(), &info) != 0)
    {
        const int code = errno;
        err = f_PathError(code, path);
        return code == ENOENT ? pvNOT_FOUND : pvERROR;
    }
    return pvOK;
}

int pvSysDeleteServiceUnit(const wxString& folder, const wxString& name, wxString& err)
{
    const wxString link = f_LinkPath(folder, name);
    if (unlink(link.fn_str()) != 0 && errno != ENOENT)
    {
        err = f_PathError(errno, link);
        return pvERROR;
    }
    const wxString path = f_UnitPath(folder, name);
    if (unlink(path.fn_str()) != 0)
    {
        err = f_PathError(errno, path);
        return pvERROR;
    }
    return pvOK;
}

int pvSysReloadServiceManager(const wxString& folder, wxString& err)
{
    if (!pvSysIsSystemUnitFolder(folder))
        return pvOK;
    pvSysProgramResult result;
    if (f_RunSystemctl({"daemon-reload"}, result, err) != pvOK)
        return pvERROR;
    if (result.exitCode != 0)
    {
        err = f_ToolFailure(result);
        return pvERROR;
    }
    return pvOK;
}

bool pvSysIsServiceManagerRunning()
{
    // systemctl says "offline" where systemd is not the machine's init; any other state
    // (running, degraded, starting, ...) is a machine systemd manages.
    pvSysProgramResult result;
    wxString err;
    if (f_RunSystemctl({"is-system-running"}, result, err) != pvOK)
        return false;
    return pvSysFirstLine(result.output).Strip(wxString::both) != "offline";
}

int pvSysQueryServiceState(const wxString& name, unsigned long& state, wxString& err)
{
    pvSysProgramResult result;
    if (f_RunSystemctl({"show", "--no-pager", "--property=LoadState", "--property=ActiveState",
                        "--", f_UnitFileName(name)},
                       result, err) != pvOK)
        return pvERROR;
    if (result.exitCode != 0)
    {
        err = "systemctl show failed: " + f_ToolFailure(result);
        return pvERROR;
    }
    wxString load;
    wxString active;
    for (const wxString& line : wxSplit(result.output, '\n', '\0'))
    {
        if (line.StartsWith("LoadState=", &load))
            continue;
        line.StartsWith("ActiveState=", &active);
    }
    load.Trim();
    active.Trim();
    if (load.empty() || active.empty())
    {
        err = "systemctl show gave no state for " + f_UnitFileName(name);
        return pvERROR;
    }
    if (load == "not-found")
        return pvNOT_FOUND;
    if (active == "active" || active == "reloading")
        state = PV_SERVICE_RUNNING;
    else if (active == "activating")
        state = PV_SERVICE_START_PENDING;
    else if (active == "deactivating")
        state = PV_SERVICE_STOP_PENDING;
    else
        state = PV_SERVICE_STOPPED;
    return pvOK;
}

int pvSysRequestServiceStop(const wxString& name, wxString& err)
{
    unsigned long state = 0;
    const int found = pvSysQueryServiceState(name, state, err);
    if (found == pvNOT_FOUND)
        err = f_UnitFileName(name) + " is not loaded";
    if (found != pvOK)
        return pvERROR;
    if (state != PV_SERVICE_RUNNING && state != PV_SERVICE_START_PENDING)
    {
        err = f_UnitFileName(name) + " is not running";
        return pvERROR;
    }
    pvSysProgramResult result;
    if (f_RunSystemctl({"stop", "--no-block", "--", f_UnitFileName(name)}, result, err) != pvOK)
        return pvERROR;
    if (result.exitCode != 0)
    {
        err = "systemctl stop failed: " + f_ToolFailure(result);
        return pvERROR;
    }
    return pvOK;
}

int pvSysEnsureGroup(const wxString& name, wxString& err)
{
    unsigned gid = 0;
    if (pvSysGetGroupId(name, gid))
        return pvOK;
    pvSysProgramResult result;
    if (pvSysRunProgram({f_Groupadd(), "--system", "--", name}, f_ToolTimeoutMs, result, err) !=
        pvOK)
        return pvERROR;
    if (result.exitCode != 0)
    {
        err = "groupadd " + name + " failed: " + f_ToolFailure(result);
        return pvERROR;
    }
    return pvOK;
}

void pvSysSetServiceToolsForTesting(const wxString& systemctl, const wxString& groupadd)
{
    std::lock_guard<std::mutex> hold(f_toolsLock);
    f_systemctlForTesting = systemctl;
    f_groupaddForTesting = groupadd;
}
