#include "windows_service/ServiceInstaller.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "data_structures/Settings.h"
#include "include/Common.h"
#include "platform/KernelServices.h"
#include "platform/SocketPeer.h"
#include "utilities/Logging.h"
#include "utilities/Utils.h"

namespace
{
// A service that takes longer than this to stop is reported as failed to stop (systemd ends
// it by force after its own stop time-out, 90 s by default).
constexpr int f_StopWaitSeconds = 120;

void f_Say(const wxString& text)
{
    pvLogMessageToFileAndConsole(text);
}
} // namespace

int InstallService(const wxString& name, const wxString& displayName, const wxString& description,
                   unsigned long startType, const wxString&, const wxString&, const wchar_t*)
{
    pvSysServiceUnit unit;
    if (!pvSysGetExecutablePath(unit.programPath))
    {
        f_Say(wxString::Format("GetModuleFileName failed: %s\n", pvGetLastSystemError()));
        return pvERROR;
    }
    const wxString folder = pvSysServiceUnitFolder();
    wxString err;
    if (pvSysOpenServiceManager(folder, err) != pvOK)
    {
        f_Say(wxString::Format("OpenSCManager failed: %s\n", err));
        return pvERROR;
    }
    unit.name = name;
    unit.displayName = displayName;
    unit.description = description;
    unit.autoStart = startType != PV_SERVICE_DEMAND_START;
    // Operators in this group may read the settings and use the local channel.
    unit.group = PALVANE_GROUP_NAME;
    if (pvSysCreateServiceUnit(folder, unit, err) != pvOK)
    {
        f_Say(wxString::Format("CreateService failed: %s\n", err));
        return pvERROR;
    }
    // The group exists now: the configuration folder becomes readable to it.
    if (pvSetAppDataFolderAccess(err) != pvOK)
        f_Say(err + "\n");
    // The unit is on disk either way; systemd reads it at the latest when it starts next.
    if (pvSysReloadServiceManager(folder, err) != pvOK)
        f_Say(wxString::Format("daemon-reload failed: %s\n", err));
    f_Say(wxString::Format("%s is installed.\n", name));
    return pvOK;
}

int UninstallService(const wxString& name)
{
    const wxString folder = pvSysServiceUnitFolder();
    wxString err;
    if (pvSysOpenServiceManager(folder, err) != pvOK)
    {
        f_Say(wxString::Format("OpenSCManager failed: %s\n", err));
        return pvERROR;
    }
    if (pvSysOpenServiceUnit(folder, name, err) != pvOK)
    {
        f_Say(wxString::Format("OpenService failed: %s\n", err));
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
        f_Say(wxString::Format("DeleteService failed: %s\n", err));
        return pvERROR;
    }
    if (pvSysReloadServiceManager(folder, err) != pvOK)
        f_Say(wxString::Format("daemon-reload failed: %s\n", err));
    f_Say(wxString::Format("%s is removed.\n", name));
    return pvOK;
}
