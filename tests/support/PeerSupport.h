// What the fixtures of real peers (tests/fixtures) share: running set-up tools, free ports on
// 127.0.0.1, a temporary system account, and a test CA with server certificates made by the
// openssl tool at set-up, so nothing committed can expire.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace pvtest
{

// `n` random lower-case hexadecimal digits.
std::string RandomHex(size_t n);

// Runs a program (looked up on PATH) with its arguments, without a shell, and waits for it.
// True when it exits with status 0; otherwise false with a reason in `err`.
bool RunProgram(const std::vector<std::string>& argv, std::string& err);

// Runs a program given by its path, without a shell, with `input` on its standard input and
// its output and errors appended to `outputFile`. Its exit status, or -1 when it could not run.
int RunWithInput(const std::vector<std::string>& argv, const std::string& input,
                 const std::string& outputFile);

// A port on 127.0.0.1 that nobody listens on at the moment; 0 when none could be found.
uint16_t FreeLoopbackPort();
// `count` consecutive free ports on 127.0.0.1; the first of them, or 0.
uint16_t FreeLoopbackPortRange(int count);
// Something accepts connections on 127.0.0.1 at `port`.
bool LoopbackAccepts(uint16_t port);

// The group palvane that --install makes, made here when the system has none yet (as root)
// and left in place: tests that run at the same time rely on it, and removing it under them
// would change the group their files get. Its id, or -1 where it cannot be had.
gid_t EnsurePalvaneGroup();

// A system account made for one test peer, with a random password; removed on destruction.
// Needs root and the passwd tools.
class TempSystemUser
{
public:
    TempSystemUser() = default;
    ~TempSystemUser();
    TempSystemUser(const TempSystemUser&) = delete;
    TempSystemUser& operator=(const TempSystemUser&) = delete;

    // Adds "<prefix><random hex>" with the home folder `home` (not made here) and the login
    // shell `shell`. Command output goes to `logFile`. False with the reason in `why`.
    bool Create(const std::string& prefix, const std::string& home, const std::string& shell,
                const std::string& logFile, std::string& why);
    void Remove();
    // Lists the account in the group `group` of the group database (usermod -aG). False with
    // the reason in `why`.
    bool JoinGroup(const std::string& group, std::string& why);

    const std::string& Name() const { return m_name; }
    const std::string& Password() const { return m_password; }
    uid_t Uid() const { return m_uid; }
    gid_t Gid() const { return m_gid; }

private:
    std::string m_name;
    std::string m_password;
    std::string m_logFile;
    uid_t m_uid = static_cast<uid_t>(-1);
    gid_t m_gid = static_cast<gid_t>(-1);
    bool m_added = false;
};

// The base of the fixtures of real servers: how a start ended, the test account, the port on
// 127.0.0.1, and the checks and the wait that every start makes.
class PeerServer
{
public:
    enum class StartResult
    {
        Started,
        Unavailable, // no root or a program missing: the test cannot run here
        Failed       // it should have run and did not
    };

    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    uint16_t Port() const { return m_port; }
    const std::string& User() const { return m_account.Name(); }

protected:
    PeerServer() = default;
    ~PeerServer() = default;

    // True when this process is root, as adding the `who` test account needs, and every one of
    // `tools` is there; otherwise false with the reason in `why` ("needs the <packages>: <tool>
    // is missing" for a tool).
    static bool CanRun(const std::string& who, const std::string& packages,
                       std::initializer_list<const char*> tools, std::string& why);

    // Started once `ready` answers true within 20 s while `process` runs. Failed when `name`
    // could not be started, ended at start, or "<name> <late> in time", with `log()` in `why`.
    static StartResult AwaitStart(ChildProcess& process, const std::function<bool()>& ready,
                                  const std::string& name, const std::string& late,
                                  const std::function<std::string()>& log, std::string& why);

    TempSystemUser m_account;
    uint16_t m_port = 0;
};

// In a test body or a fixture's SetUp, on the result of a peer's start: goes on when it
// started, skips the test where the peer cannot run here, fails it where it should have run.
// `name` and `why` say which peer and what went wrong.
#define PVTEST_PEER_STARTED_OR_SKIP(result, name, why)                                             \
    switch (result)                                                                                \
    {                                                                                              \
    case ::pvtest::PeerServer::StartResult::Started:                                               \
        break;                                                                                     \
    case ::pvtest::PeerServer::StartResult::Unavailable:                                           \
        GTEST_SKIP() << (name) << ": " << (why);                                                   \
    case ::pvtest::PeerServer::StartResult::Failed:                                                \
        FAIL() << (name) << ": " << (why);                                                         \
    }

// The path of the peer script `name` in tests/fixtures, and the interpreter that runs it:
// Debian's python3 when installed, otherwise "python3" for a PATH lookup.
std::string FixtureScriptPath(const std::string& name);
std::string Python3();

// Makes in `dir`: the test CA "ca.pem" (key "ca.key"), the server certificate "server.pem"
// (key "server.key") for localhost and 127.0.0.1, and "wrong.pem" (key "wrong.key") for
// another host, all signed by the CA. False with the reason in `err`.
bool MakeTestCertificates(const TempDir& dir, std::string& err);

} // namespace pvtest
