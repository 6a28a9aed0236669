// A slow link to a real peer: a TCP relay on 127.0.0.1 that forwards each connection to a
// port on 127.0.0.1, passing at most a given number of bytes a second in each direction. A
// test puts it between the program and a peer (a share) to make transfers last as long as it
// chooses, whatever the speed of the machine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pvtest
{

class ThrottledRelay
{
public:
    ThrottledRelay() = default;
    ~ThrottledRelay();
    ThrottledRelay(const ThrottledRelay&) = delete;
    ThrottledRelay& operator=(const ThrottledRelay&) = delete;

    // Listens on a free port and relays to `target`. False with the reason in `why`.
    bool Start(uint16_t target, size_t bytesPerSecond, std::string& why);
    // Closes the relay and every connection through it, and waits for its threads.
    void Stop();

    uint16_t Port() const { return m_port; }

private:
    void Accept();
    void Relay(int client);

    int m_listen = -1;
    uint16_t m_port = 0;
    uint16_t m_target = 0;
    size_t m_rate = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<std::thread> m_relays;
    std::vector<int> m_sockets;
};

} // namespace pvtest
