// Peers of the local channel run as other accounts (the ipc_peer program of the transport's
// tests), for the tests and benchmarks that meet the real service as operators and outsiders
// do: an account's processes, an operator's timed pings, and an outsider's flood of
// connections from processes that hold many descriptors.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/PeerSupport.h"

namespace pvtest
{

// The ipc_peer program, beside the tests or beside a benchmark.
std::string IpcPeerPath();

// The library that, preloaded into the service, takes sock_diag away from it (it finds its
// peers' accounts through /proc/net/tcp then), beside the tests or beside a benchmark.
std::string NoSockDiagLibrary();

// Options that run a process as `account` (its own group, no other).
ChildProcess::Options AsAccount(const TempSystemUser& account);

// `count` pings of the shell command "ping" on port `port` by `account`, each on a connection of
// its own: the milliseconds each took from before its connect to its reply, -1 for one not
// answered; fewer when the peer ended early. With `onOneConnection`, all on one connection made
// first, each timed from before its request.
std::vector<long> TimedPings(const TempSystemUser& account, uint16_t port, int count,
                             bool onOneConnection = false);

// Processes of `account` that hold `descriptors` descriptors between them (as many a process as
// its limit allows) and connect to `port` every 20 ms each, each connection kept until the
// server ends it, until Stop.
class DescriptorFlood
{
public:
    DescriptorFlood() = default;
    ~DescriptorFlood() { Stop(); }
    DescriptorFlood(const DescriptorFlood&) = delete;
    DescriptorFlood& operator=(const DescriptorFlood&) = delete;

    // The descriptors held once every process holds its own; fewer where the processes could
    // not hold them all.
    long Start(const TempSystemUser& account, uint16_t port, long descriptors);
    // Ends the processes; the connections they made.
    unsigned long Stop();

private:
    std::vector<std::unique_ptr<ChildProcess>> m_peers;
};

} // namespace pvtest
