// The shipped `client` program as a process of its own on the test's desktop, connected to the
// suite's real service: what GTK does to it (a critical, an abort) ends or marks that process
// alone, never the test program.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace pvtest
{

class ClientProgram
{
public:
    // Starts the program with the service's configuration (its port), once the suite's service
    // runs; its output goes to a file of its own.
    ClientProgram();
    ~ClientProgram();

    pid_t Pid() const { return m_process ? m_process->Pid() : -1; }
    bool Running();
    // Everything it wrote to standard output and error so far.
    std::string Output() const;
    // Its output's lines that GTK wrote as criticals, warnings or errors, and the libraries
    // under it as bugs (pixman's "*** BUG ***").
    std::vector<std::string> GtkComplaints() const;

    // The X id of its main window, once shown; empty when it shows none.
    std::string MainWindow();
    // Waits until the service has sent it the delivery index twice since its advise began:
    // its list then holds the service's rows. Needs the service's "ipc_connection" trace.
    bool WaitUntilListed();
    // True when it still handles the keyboard: Escape, then F10 opens its first menu (a window
    // of its own shows), then Escape closes the menu again.
    bool AnswersKeys();

private:
    TempDir m_root;
    std::unique_ptr<ChildProcess> m_process;
    std::string m_window;
};

} // namespace pvtest
