/*
 * Locates the ipc_peer program and the preload library beside the running test program and drives
 * ipc_peer children that run under a given account. TimedPings starts one child and turns its
 * "PING <ms> <word>" lines into timings. DescriptorFlood starts children one after another until
 * the counts they report reach the target. Its Stop closes every child's input, then adds up the
 * "CONNECTIONS" counts they print before reaping them.
 */
#include "support/ChannelPeers.h"

#include <unistd.h>

#include <cstdio>

namespace pvtest
{

std::string IpcPeerPath()
{
    const std::string beside = TestProgramPath("ipc_peer");
    // A copy next to the test program is used only if it is executable; otherwise the path one
    // folder up under tests is returned without being checked.
    return access(beside.c_str(), X_OK) == 0 ? beside : TestProgramPath("../tests/ipc_peer");
}

std::string NoSockDiagLibrary()
{
    const std::string beside = TestProgramPath("libno_sock_diag.so");
    return access(beside.c_str(), R_OK) == 0 ? beside
                                              : TestProgramPath("../tests/libno_sock_diag.so");
}

ChildProcess::Options AsAccount(const TempSystemUser& account)
{
    ChildProcess::Options options;
    options.uid = account.Uid();
    options.gid = account.Gid();
    return options;
}

std::vector<long> TimedPings(const TempSystemUser& account, uint16_t port, int count,
                             bool onOneConnection)
{
    std::vector<std::string> arguments = {IpcPeerPath(), "ping", std::to_string(port),
                                          std::to_string(count)};
    if (onOneConnection)
        arguments.push_back("session");
    ChildProcess peer(arguments, AsAccount(account));
    std::vector<long> times;
    std::string line;
    // The loop ends at `count` lines or at the first read that times out after 120 s or finds the
    // output ended, so the vector can be shorter than `count`.
    for (int i = 0; i < count && peer.ReadLine(line, 120000); ++i)
    {
        long ms = -1;
        char answered[16] = {};
        // A line that does not match adds nothing, and a matched line whose word is not ANSWERED
        // adds -1. The %15s bound leaves room in the 16-byte buffer for the terminator.
        if (std::sscanf(line.c_str(), "PING %ld %15s", &ms, answered) == 2)
            times.push_back(std::string(answered) == "ANSWERED" ? ms : -1);
    }
    return times;
}

long DescriptorFlood::Start(const TempSystemUser& account, uint16_t port, long descriptors)
{
    long held = 0;
    // Each child is asked for what is still missing: with 100000 wanted and a first child holding
    // 60000, the second is asked for 40000. No more than 40 children are started.
    while (held < descriptors && m_peers.size() < 40)
    {
        m_peers.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{IpcPeerPath(), "flood", std::to_string(port),
                                     std::to_string(descriptors - held), "20"},
            AsAccount(account)));
        std::string line;
        long n = 0;
        // A child that prints no HOLDING line within 60 s, or reports zero or less, ends the loop
        // but stays in m_peers, so Stop still ends it.
        if (!m_peers.back()->ReadLine(line, 60000) ||
            std::sscanf(line.c_str(), "HOLDING %ld", &n) != 1 || n <= 0)
            break;
        held += n;
    }
    return held;
}

unsigned long DescriptorFlood::Stop()
{
    // All inputs are closed before any child is read, so every child sees its input end at about
    // the same time rather than one after another.
    for (auto& peer : m_peers)
        peer->CloseInput();
    unsigned long connections = 0;
    for (auto& peer : m_peers)
    {
        std::string line;
        unsigned long n = 0;
        if (peer->ReadLine(line, 20000) && std::sscanf(line.c_str(), "CONNECTIONS %lu", &n) == 1)
            connections += n;
        peer->Wait(10000);
    }
    // Clearing destroys each ChildProcess, whose destructor stops any child the waits above left
    // unreaped; it also makes a second Stop, as from the destructor, return 0.
    m_peers.clear();
    return connections;
}

} // namespace pvtest
