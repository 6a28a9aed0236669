#include "windows_service/ServiceInstaller.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include <wx/filefn.h>

#include "data_structures/Settings.h"
#include "include/Common.h"
#include "platform/Accounts.h"
#include "platform/FileAt.h"
#include "platform/FileNames.h"
#include "platform/SocketPeer.h"
#include "utilities/Utils.h"

namespace
{
// A service that takes longer than this to stop is reported as failed to stop (systemd ends
// it by force after its own stop time-out, 90 s by default).
constexpr int f_StopWaitSeconds = 120;

// The admin who runs --install or --remove reads it on the terminal; the running service's log
// is the service's own.
void f_Say(const wxString& text)
{
    const wxCharBuffer utf8 = text.utf8_str();
    std::fwrite(utf8.data(), 1, utf8.length(), stdout);
    std::fflush(stdout);
}

// `path` as one word an admin can paste into a shell: as it is when it holds only plain
// characters, else in single quotes.
wxString f_ShellWord(const wxString& path)
{
    bool plain = !path.empty();
    for (wxUniChar c : path)
    {
        const auto v = c.GetValue();
        if (!((v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z') || (v >= '0' && v <= '9') ||
              v == '/' || v == '.' || v == '_' || v == '-' || v == '+' || v == ':'))
            plain = false;
    }
    if (plain)
        return path;
    wxString quoted(path);
    quoted.Replace("'", "'\\''");
    return "'" + quoted + "'";
}

// The build folder (the one holding CMakeCache.txt) that `program` lies in; empty when none.
wxString f_BuildTreeOf(const wxString& program)
{
    wxString folder = program.BeforeLast('/');
    while (!folder.empty())
    {
        if (wxFileExists(folder + "/CMakeCache.txt"))
            return folder;
        folder = folder.BeforeLast('/');
    }
    return wxString();
}

// Why the unit folder cannot serve to have the service `done` ("installed", "removed"): an
// account other than root is told to run the program as root.
void f_SayUnitFolderRefused(const char* done, const wxString& err)
{
    if (geteuid() != 0)
        f_Say(wxString::Format("The service is not %s: the account %s may not change systemd's "
                               "units (%s); run it as root.\n",
                               done, pvSysGetUserName(), err));
    else
        f_Say(wxString::Format("The service is not %s: the unit folder cannot be used: %s\n", done,
                               err));
}

// Where the service keeps what --remove leaves, and how each goes.
void f_SayWhatStays()
{
    wxString text = "Left in place (remove each only when it is no longer wanted):\n";
    const wxString settings = gAppSettings.GetConfigFileName().BeforeLast('/');
    const wxString data = gAppSettings.GetDatabaseFileName().BeforeLast('/');
    bool any = false;
    if (!settings.empty() && pvSysIsDirectory(settings))
    {
        text << "- the settings and the machine key that protects the stored share password: "
             << settings << "\n    remove with: rm -r " << f_ShellWord(settings) << "\n";
        any = true;
    }
    if (!data.empty() && data != settings && pvSysIsDirectory(data))
    {
        text << "- the database, the log and the temporary files: " << data
             << "\n    remove with: rm -r " << f_ShellWord(data) << "\n";
        any = true;
    }
    unsigned gid = 0;
    if (pvSysGetGroupId(PALVANE_GROUP_NAME, gid))
    {
        text << "- the operators' group " PALVANE_GROUP_NAME
                "\n    remove with: groupdel " PALVANE_GROUP_NAME "\n";
        any = true;
    }
    // An installed program; one run from its build folder is the build's, not the admin's.
    wxString program;
    if (pvSysGetExecutablePath(program) && f_BuildTreeOf(program).empty())
    {
        text << "- this program, " << program;
        const wxString client = program.BeforeLast('/') + "/palvane-client";
        if (wxFileExists(client))
            text << ", and the client, " << client;
        text << "\n    remove with: rm " << f_ShellWord(program);
        if (wxFileExists(client))
            text << " " << f_ShellWord(client);
        text << "\n";
        any = true;
    }
    const wxString spots = gAppSettings.GetLocalSpotFolder();
    if (!spots.empty())
        text << "The delivered spots in " << spots << " stay where they are.\n";
    if (any)
        f_Say(text);
}
} // namespace

int InstallService(const wxString& name, const wxString& displayName, const wxString& description,
                   unsigned long startType, const wxString&, const wxString&, const wchar_t*)
{
    pvSysServiceUnit unit;
    if (!pvSysGetExecutablePath(unit.programPath))
    {
        f_Say(wxString::Format("The service is not installed: this program's own path cannot be "
                               "read: %s\n",
                               pvGetLastSystemError()));
        return pvERROR;
    }
    const wxString folder = pvSysServiceUnitFolder();
    wxString err;
    if (pvSysOpenServiceManager(folder, err) != pvOK)
    {
        f_SayUnitFolderRefused("installed", err);
        return pvERROR;
    }
    unit.name = name;
    unit.displayName = displayName;
    unit.description = description;
    unit.autoStart = startType != PV_SERVICE_DEMAND_START;
    // Operators in this group may read the settings and use the local channel.
    unit.group = PALVANE_GROUP_NAME;
    bool replaced = false;
    if (pvSysCreateServiceUnit(folder, unit, err, &replaced) != pvOK)
    {
        f_Say(wxString::Format("The service is not installed: %s\n", err));
        return pvERROR;
    }
    const wxString unitPath = pvSysServiceUnitPath(folder, name);
    if (replaced)
        f_Say(wxString::Format("The unit %s was there already and is replaced (an upgrade): "
                               "it runs %s now.\n",
                               unitPath, unit.programPath));
    else
        f_Say(
            wxString::Format("The unit %s is written: it runs %s.\n", unitPath, unit.programPath));
    if (!unit.autoStart)
        f_Say(wxString::Format("It does not start at boot; start it with: systemctl start %s\n",
                               name));
    else if (replaced)
        f_Say("It starts at boot.\n");
    else
        f_Say(wxString::Format("It starts at boot; start it now with: systemctl start %s\n", name));
    const wxString buildTree = f_BuildTreeOf(unit.programPath);
    if (!buildTree.empty())
        f_Say(wxString::Format("Note: %s lies in the build folder %s, so the service depends on "
                               "it; install the programs (cmake --install %s) and run "
                               "palvane-service --install from where they were installed.\n",
                               unit.programPath, buildTree, f_ShellWord(buildTree)));
    // The group exists now: the configuration folder becomes readable to it.
    if (pvSetAppDataFolderAccess(err) != pvOK)
        f_Say(err + "\n");
    // The unit is on disk either way; systemd reads it at the latest when it starts next.
    if (pvSysReloadServiceManager(folder, err) != pvOK)
        f_Say(wxString::Format("daemon-reload failed: %s\n", err));
    else if (pvSysIsSystemUnitFolder(folder))
        f_Say("systemd has reloaded its units.\n");
    // A running service goes on with the program it was started with until it is restarted.
    unsigned long state = 0;
    if (replaced && pvSysIsSystemUnitFolder(folder) &&
        pvSysQueryServiceState(name, state, err) == pvOK &&
        (state == PV_SERVICE_RUNNING || state == PV_SERVICE_START_PENDING))
        f_Say(wxString::Format("%s is running the program it was started with; restart it to run "
                               "this one: systemctl restart %s\n",
                               name, name));
    f_Say(wxString::Format("%s is installed.\n", name));
    return pvOK;
}

int UninstallService(const wxString& name)
{
    const wxString folder = pvSysServiceUnitFolder();
    wxString err;
    if (pvSysOpenServiceManager(folder, err) != pvOK)
    {
        f_SayUnitFolderRefused("removed", err);
        return pvERROR;
    }
    const int found = pvSysOpenServiceUnit(folder, name, err);
    if (found == pvNOT_FOUND)
    {
        f_Say(wxString::Format("%s is not installed: there is no unit %s.\n", name,
                               pvSysServiceUnitPath(folder, name)));
        return pvERROR;
    }
    if (found != pvOK)
    {
        f_Say(wxString::Format("The service is not removed: its unit cannot be read: %s\n", err));
        return pvERROR;
    }
    // Only the system's own units are known to systemd; a unit elsewhere has nothing running.
    if (pvSysIsSystemUnitFolder(folder) && pvSysRequestServiceStop(name, err) == pvOK)
    {
        f_Say(wxString::Format("Stopping %s.", name));
        unsigned long state = PV_SERVICE_STOP_PENDING;
        for (int second = 0; second < f_StopWaitSeconds; ++second)
        {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (pvSysQueryServiceState(name, state, err) != pvOK ||
                state != PV_SERVICE_STOP_PENDING)
                break;
            std::fputs(".", stdout);
            std::fflush(stdout);
        }
        if (state == PV_SERVICE_STOPPED)
            f_Say(wxString::Format("\n%s is stopped.\n", name));
        else
            f_Say(wxString::Format("\n%s failed to stop.\n", name));
    }
    if (pvSysDeleteServiceUnit(folder, name, err) != pvOK)
    {
        f_Say(
            wxString::Format("The service is not removed: its unit cannot be deleted: %s\n", err));
        return pvERROR;
    }
    if (pvSysReloadServiceManager(folder, err) != pvOK)
        f_Say(wxString::Format("daemon-reload failed: %s\n", err));
    f_Say(wxString::Format("%s is removed.\n", name));
    f_SayWhatStays();
    return pvOK;
}
