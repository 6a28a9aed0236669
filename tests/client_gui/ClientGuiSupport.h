// What every test of the client's window shares: one application object and main window for
// the whole test program (wxWidgets allows one), the delivery web service fixture and the real
// `service` program, the event pump and the screenshots.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/string.h>

#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"
#include "support/TestSupport.h"

class DownloaderClient;
class pvCommandWindow;
class pvDeliveryFile;
class wxWizard;

namespace pvtest
{

// Runs the GUI's events until `condition` holds; false after `timeoutMs`.
bool PumpUntil(const std::function<bool()>& condition, int timeoutMs);
void Pump(int ms);

// True when the GUI thread goes on handling events: a timer of its own fires again and again.
bool HandlesEvents();

DownloaderClient* Window();
wxString StatusText();
// Opens a command window from the main window's menu item, as the operator does; null when
// none opened.
pvCommandWindow* OpenCommandWindow();

// The window (or `window`, by default the main one) as the screen shows it, written as
// "client_<name>.png" into the build folder.
void Screenshot(const std::string& name, wxWindow* window = nullptr);

// Every wizard the client runs modally goes to the next queued driver, called from a timer
// while the wizard runs (it may pump events), and is cancelled when the driver returns if it
// is still open; without a driver it is cancelled at once. So no test blocks on a wizard, the
// first run's included.
void DriveNextWizard(std::function<void(wxWizard*)> drive);
// Drivers queued and not used yet.
size_t PendingWizardDrivers();

// The model's record for `dfid`, or null.
pvDeliveryFile* Record(const char* dfid);
// The status word of the model's record for `dfid`, "absent" without one.
wxString StatusOf(const char* dfid);
// True when the transfer list shows the record for `dfid`.
bool ListShows(const char* dfid);

// Connects the client to the service (as EnsureConnected), lists `deliveries` on the web
// fixture, each file served as "content of " and its name, has the service fetch them at once
// and waits until the client's model shows each delivered (or, listed with a wrong CRC,
// failed); false with the reason.
bool DeliverAndWait(const std::vector<FixtureDelivery>& deliveries, std::string& err);

// The channel's connect and reply time-outs, shortened through their seam for the scope, so
// that the waits for a hung service take little.
struct ShortChannelTimeouts
{
    ShortChannelTimeouts();
    ~ShortChannelTimeouts();
};

// Sends menu item `id` (with `payload` as its number) to the main window, or to `window`, as
// choosing the item does.
void Send(int id, int payload = 0, wxWindow* window = nullptr);

// The message boxes the client asks for while it lives, kept instead of shown, as
// "caption: message"; `onShown`, if set, runs as each is asked for.
struct ShownBoxes
{
    ShownBoxes();
    ~ShownBoxes();
    std::vector<std::string> texts;
    std::function<void()> onShown;
};

// xdg-open stood in for, first in PATH while it lives: it keeps what it is given to open
// (Opened), or, made with an exit status other than 0, ends with it at once as xdg-open does when
// it finds no program for what it is given.
class StandInOpener
{
public:
    explicit StandInOpener(int exitCode = 0);
    // What it was given, one argument a line; empty until it ran.
    std::string Opened() const;

private:
    TempDir m_dir;
    std::unique_ptr<EnvGuard> m_path;
};

// A stand-in for systemctl that asks the process itself: the unit is active while the
// process whose id the state file holds runs ("not-found" plays a missing unit, "offline" a
// machine that systemd does not manage, as a container or a foreground run has it). It takes
// the delay set before it answers, as a service manager slow to answer does.
class FakeSystemctl
{
public:
    FakeSystemctl();
    ~FakeSystemctl();
    void SetState(const std::string& state);
    void SetDelaySeconds(int seconds);
    std::string Calls() const;

private:
    TempDir m_dir;
    std::string m_script;
};

// The shared peers. The client's own folders are private; it starts without a configuration
// file (a first run on defaults).
class ClientGuiEnvironment
{
public:
    static DeliveryService& Web();
    static ServiceProcess& Service();
    static ServiceProcess::Settings& Settings();
    static const TempDir& Root();
    // Starts the web fixture (unless it runs) and the service (when it is not running) on the
    // settings' port, which the client uses too, and waits until the client's advise feed runs.
    // Tests that need a connected client call it first; false with the reason.
    static bool EnsureConnected(std::string& err);
    // True once the service has been started by any test.
    static bool ServiceEverStarted();
};

} // namespace pvtest
