/*
 * Starts the client program as its own child process, pointed at the suite's running service, and
 * watches it from outside through its output file, the service's log and its X windows. The
 * constructor needs the service connected and the "ipc_connection" trace mask added; if either
 * fails no process is made, so Pid() gives -1, Running() false and MainWindow() empty.
 * MainWindow() finds the window once and caches it for AnswersKeys(). WaitUntilListed() reads only
 * the service's log, and GtkComplaints() rereads the whole output file on each call.
 */
#include "ClientProgram.h"

#include <sstream>

#include "ClientGuiSupport.h"
#include "DesktopSession.h"
#include "client_utilities/process_remote_command.h"

namespace pvtest
{

namespace
{

// The service's log from `from` on: the lines its "ipc_connection" trace wrote for the index
// sent to every advising client.
size_t CountFrom(const std::string& text, size_t from, const std::string& what)
{
    // Counts matches that do not overlap, since each search resumes past the end of the last
    // match: for text "aaaa" and what "aa" the count is 2, not 3.
    size_t count = 0;
    for (size_t at = text.find(what, from); at != std::string::npos;
         at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// The program's visible top-level and popup windows.
std::vector<std::string> VisibleWindows(pid_t pid)
{
    std::string out;
    // xdotool prints one window id per line; blank lines are dropped below, so a trailing newline
    // adds no window.
    DesktopSession::Run(
        {"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--class", ""}, &out);
    std::vector<std::string> windows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            windows.push_back(line);
    return windows;
}

} // namespace

ClientProgram::ClientProgram()
{
    // The service runs, with its configuration file, and traces each index it sends.
    std::string err;
    // A non-empty reply from the remote command counts as failure, just like a lost connection.
    if (!ClientGuiEnvironment::EnsureConnected(err) ||
        !pvProcessRemoteCommand::ExecuteRemoteCommand("add_trace_mask ipc_connection").empty())
        return;
    // The service's own configuration folder: the client reads the port from there.
    ChildProcess::Options options;
    // Its per-user data and temporary files go inside m_root, so each ClientProgram starts from
    // empty state.
    options.environment = {"ALLUSERSPROFILE=" + ClientGuiEnvironment::Service().Root() + "/all",
                           "LOCALAPPDATA=" + m_root.File("local"), "TMPDIR=" + m_root.Path()};
    options.outputFile = m_root.File("output.txt");
    m_process.reset(new ChildProcess({TestProgramPath("../client/client")}, options));
}

ClientProgram::~ClientProgram()
{
    if (m_process)
        m_process->Stop();
}

bool ClientProgram::Running()
{
    // Wait(0) returns -1 while the child has not ended, so a program that exited or crashed is no
    // longer running.
    return m_process && m_process->Started() && m_process->Wait(0) == -1;
}

std::string ClientProgram::Output() const
{
    return ReadFile(m_root.File("output.txt"));
}

std::vector<std::string> ClientProgram::GtkComplaints() const
{
    std::vector<std::string> found;
    std::istringstream lines(Output());
    for (std::string line; std::getline(lines, line);)
    {
        if (line.find("Gtk-CRITICAL") != std::string::npos ||
            line.find("Gtk-WARNING") != std::string::npos ||
            line.find("Gtk:ERROR") != std::string::npos ||
            line.find("GLib-GObject-CRITICAL") != std::string::npos ||
            line.find("*** BUG ***") != std::string::npos)
            found.push_back(line);
    }
    return found;
}

std::string ClientProgram::MainWindow()
{
    // The id is cached: once found it is never searched again, even if that window later closes.
    if (m_window.empty() && Running())
        m_window = DesktopSession::FindWindow("Palvane Downloader Client", Pid());
    return m_window;
}

bool ClientProgram::WaitUntilListed()
{

    // The pid is followed by "_", so the advise of pid 12 does not match that of pid 123.
    const std::string advise = "OnStartAdvise topic = pvIpc" + std::to_string(Pid()) + "_";
    return PumpUntil(
        [&]
        {
            const std::string log = ClientGuiEnvironment::Service().Log();
            // Counting from this program's first advise ignores the notifications the service sent
            // to earlier clients.
            const size_t from = log.find(advise);
            return from != std::string::npos && CountFrom(log, from, "DoClientNotify() done") >= 2;
        },
        30000);
}

bool ClientProgram::AnswersKeys()
{
    // The first Escape closes any menu left open, so the baseline below counts only the resting
    // windows.
    if (!Running() || !DesktopSession::Activate(MainWindow()) || !DesktopSession::Keys({"Escape"}))
        return false;
    const size_t before = VisibleWindows(Pid()).size();
    if (!DesktopSession::Keys({"F10"}))
        return false;
    // An exit during the wait ends it early, and the trailing Running() then makes a crash on F10
    // count as not answering.
    const bool opened =
        PumpUntil([&] { return !Running() || VisibleWindows(Pid()).size() > before; }, 10000) &&
        Running();
    // Sent whether or not the menu opened, so a later check does not start with a menu still open;
    // its result is ignored.
    DesktopSession::Keys({"Escape"});
    return opened;
}

} // namespace pvtest
