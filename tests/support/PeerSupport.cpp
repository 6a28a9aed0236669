/*
 * Gives the real-peer fixtures their set-up helpers. Programs are started with posix_spawn and
 * waited for. Free loopback ports are found by binding. Temporary system accounts are made and
 * removed through the shadow tools, with retries while another process holds the password or group
 * file lock. A throw-away CA and two server certificates are made with the openssl tool.
 * PeerServer's static checks decide whether a peer can run here, and AwaitStart polls a started
 * ChildProcess until it answers or ends.
 */
#include "support/PeerSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace pvtest
{
namespace
{
const char* const f_useradd = "/usr/sbin/useradd";
const char* const f_userdel = "/usr/sbin/userdel";
const char* const f_usermod = "/usr/sbin/usermod";
const char* const f_chpasswd = "/usr/sbin/chpasswd";

// Retries waitpid when a signal interrupts it; a process killed by a signal yields -1 instead of
// an exit code.
int WaitExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// openssl req configuration for the self-signed CA: prompt = no takes the subject from [dn], and
// the v3_ca section marks the certificate as a CA that may sign certificates.
const char* kCaConfig = "[req]\n"
                        "distinguished_name = dn\n"
                        "prompt = no\n"
                        "x509_extensions = v3_ca\n"
                        "[dn]\n"
                        "CN = Palvane Test CA\n"
                        "[v3_ca]\n"
                        "basicConstraints = critical, CA:TRUE\n"
                        "keyUsage = critical, keyCertSign, cRLSign\n"
                        "subjectKeyIdentifier = hash\n";

sockaddr_in LoopbackAddress(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// bind() or connect() of a new TCP socket to 127.0.0.1:`port`; the socket is closed again.
bool LoopbackCallSucceeds(uint16_t port, int (*call)(int, const sockaddr*, socklen_t))
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in address = LoopbackAddress(port);
    const bool ok = call(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

std::string ServerExtensions(const std::string& altNames)
{
    return "basicConstraints = CA:FALSE\n"
           "keyUsage = critical, digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = serverAuth\n"
           "authorityKeyIdentifier = keyid\n"
           "subjectAltName = " +
           altNames + "\n";
}
} // namespace

std::string RandomHex(size_t n)
{
    std::random_device device;
    std::string text;
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i)
        text += hex[device() % 16];
    return text;
}

bool RunProgram(const std::vector<std::string>& args, std::string& err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output and errors of the spawned tool are thrown away; only its exit status is used, and err
    // reports the command line.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = ArgvOf(args);
    pid_t pid = -1;
    // posix_spawnp looks argv[0] up on PATH, so bare names such as "openssl" work. The return
    // value is an error number, not errno.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
    {
        err = "cannot start " + args[0] + ": " + std::strerror(rc);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        std::ostringstream all;
        for (const std::string& a : args)
            all << a << ' ';
        err = "failed (status " + std::to_string(status) + "): " + all.str();
        return false;
    }
    return true;
}

int RunWithInput(const std::vector<std::string>& args, const std::string& input,
                 const std::string& outputFile)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe was made close-on-exec; dup2 onto descriptor 0 makes a copy without that flag, so
    // only standard input reaches the program.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // This action runs after the open above, so standard error lands in the same appended file as
    // standard output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv = ArgvOf(args);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent keeps only the write end. Closing it after the write is what lets the program see
    // end of input.
    close(pipeFds[0]);
    if (rc != 0)
    {
        close(pipeFds[1]);
        return -1;
    }
    if (!input.empty())
    {
        const ssize_t written = write(pipeFds[1], input.data(), input.size());
        (void)written;
    }
    close(pipeFds[1]);
    return WaitExit(pid);
}

uint16_t FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // Port 0 lets the kernel choose a free port, which getsockname then reports. The socket is
    // closed before returning so the caller can bind that port.
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

uint16_t FreeLoopbackPortRange(int count)
{
    std::random_device device;
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        // Above the usual ephemeral range, where the system hands out no ports of its own.
        const uint16_t first = static_cast<uint16_t>(20000 + device() % 10000);
        bool all = true;
        for (int i = 0; i < count && all; ++i)
            all = LoopbackCallSucceeds(static_cast<uint16_t>(first + i), ::bind);
        if (all)
            return first;
    }
    return 0;
}

bool LoopbackAccepts(uint16_t port)
{
    return LoopbackCallSucceeds(port, ::connect);
}

TempSystemUser::~TempSystemUser()
{
    Remove();
}

bool TempSystemUser::Create(const std::string& prefix, const std::string& home,
                            const std::string& shell, const std::string& logFile, std::string& why)
{
    // A reused object first drops the account it made before.
    Remove();
    m_logFile = logFile;
    for (const char* tool : {f_useradd, f_userdel, f_chpasswd})
    {
        if (access(tool, X_OK) != 0)
        {
            why = std::string("needs the passwd tools: ") + tool + " is missing";
            return false;
        }
    }
    for (int attempt = 0; attempt < 10 && !m_added; ++attempt)
    {
        m_name = prefix + RandomHex(8);
        // Another test may hold the password file's lock for a moment.
        if (RunWithInput({f_useradd, "-M", "-N", "-d", home, "-s", shell, m_name}, "", logFile) ==
            0)
            m_added = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!m_added)
    {
        why = "useradd failed: " + ReadFile(logFile);
        return false;
    }
    // The ids come from the account database after creation, not from options, so they are
    // whatever useradd assigned.
    const passwd* pw = getpwnam(m_name.c_str());
    if (!pw)
    {
        why = "the new account " + m_name + " is not known";
        return false;
    }
    m_uid = pw->pw_uid;
    m_gid = pw->pw_gid;
    // An account without a password counts as locked for some servers.
    m_password = "Pw-" + RandomHex(16);
    int rc = -1;
    for (int attempt = 0; attempt < 10 && rc != 0; ++attempt)
    {
        // chpasswd reads "name:password" lines from standard input.
        rc = RunWithInput({f_chpasswd}, m_name + ":" + m_password + "\n", logFile);
        if (rc != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (rc != 0)
    {
        why = "chpasswd failed: " + ReadFile(logFile);
        return false;
    }
    return true;
}

gid_t EnsurePalvaneGroup()
{
    // -f: a group made meanwhile by another test is no failure.
    if (getgrnam("palvane") == nullptr && geteuid() == 0)
        std::system("/usr/sbin/groupadd -f palvane >/dev/null 2>&1");
    const group* g = getgrnam("palvane");
    return g ? g->gr_gid : static_cast<gid_t>(-1);
}

bool TempSystemUser::JoinGroup(const std::string& group, std::string& why)
{
    const std::string output = m_logFile.empty() ? "/dev/null" : m_logFile;
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        // 10: the group file was locked by someone else for a moment.
        const int rc = RunWithInput({f_usermod, "-aG", group, m_name}, "", output);
        if (rc == 0)
            return true;
        // Any other failure is not a lock and is not retried.
        if (rc != 10)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    why = "usermod -aG " + group + " " + m_name + " failed: " + ReadFile(output);
    return false;
}

void TempSystemUser::Remove()
{
    if (!m_added)
        return;
    const std::string output = m_logFile.empty() ? "/dev/null" : m_logFile;
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        // 1 and 10: the password or group file was locked by someone else for a moment.
        const int rc = RunWithInput({f_userdel, m_name}, "", output);
        // Success and every other failure end the loop. m_added is cleared either way, so the
        // destructor does not try again.
        if (rc != 1 && rc != 10)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    m_added = false;
}

bool PeerServer::CanRun(const std::string& who, const std::string& packages,
                        std::initializer_list<const char*> tools, std::string& why)
{
    if (geteuid() != 0)
    {
        why = "needs root to add the " + who + " test account";
        return false;
    }
    for (const char* tool : tools)
    {
        if (access(tool, X_OK) != 0)
        {
            why = "needs the " + packages + ": " + tool + " is missing";
            return false;
        }
    }
    return true;
}

PeerServer::StartResult PeerServer::AwaitStart(ChildProcess& process,
                                               const std::function<bool()>& ready,
                                               const std::string& name, const std::string& late,
                                               const std::function<std::string()>& log,
                                               std::string& why)
{
    if (!process.Started())
    {
        why = name + " could not be started";
        return StartResult::Failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Wait(0) answers at once. Anything other than -1 means the process has already ended,
        // which is reported before readiness is checked.
        if (process.Wait(0) != -1)
        {
            why = name + " ended at start: " + log();
            return StartResult::Failed;
        }
        if (ready())
            return StartResult::Started;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = name + " " + late + " in time: " + log();
    return StartResult::Failed;
}

std::string FixtureScriptPath(const std::string& name)
{
    const std::string here = __FILE__; // tests/support/PeerSupport.cpp
    // The inner rfind finds the slash before "PeerSupport.cpp", the outer one the slash before
    // "support". "/src/tests/support/PeerSupport.cpp" thus gives "/src/tests".
    const std::string tests = here.substr(0, here.rfind('/', here.rfind('/') - 1));
    return tests + "/fixtures/" + name;
}

std::string Python3()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

bool MakeTestCertificates(const TempDir& d, std::string& err)
{
    WriteFile(d.File("ca.cnf"), kCaConfig);
    WriteFile(d.File("server.ext"), ServerExtensions("DNS:localhost, IP:127.0.0.1"));
    WriteFile(d.File("wrong.ext"), ServerExtensions("DNS:wrong.example.invalid"));
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    // Places the shared key options between a command's head and tail. Each call makes a new P-256
    // key, and -nodes leaves it unencrypted.
    auto with = [&ec](std::vector<std::string> head, const std::vector<std::string>& tail)
    {
        head.insert(head.end(), ec.begin(), ec.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // A self-signed CA valid for two days, made new at every set-up.
    if (!RunProgram(with({"openssl", "req", "-x509", "-config", d.File("ca.cnf")},
                         {"-keyout", d.File("ca.key"), "-out", d.File("ca.pem"), "-days", "2"}),
                    err))
        return false;
    struct Leaf
    {
        const char* name;
        const char* subject;
        const char* serial;
    };
    // The leaf's name picks its files, including the extension file written above (server.ext,
    // wrong.ext). The serials differ from each other so the two certificates can be told apart.
    for (const Leaf& leaf :
         {Leaf{"server", "/CN=localhost", "2"}, Leaf{"wrong", "/CN=wrong.example.invalid", "3"}})
    {
        const std::string n = leaf.name;
        if (!RunProgram(with({"openssl", "req", "-new", "-subj", leaf.subject},
                             {"-keyout", d.File(n + ".key"), "-out", d.File(n + ".csr")}),
                        err))
            return false;
        // Signs the request with the CA key and applies the leaf's extensions.
        if (!RunProgram({"openssl", "x509", "-req", "-in", d.File(n + ".csr"), "-CA",
                         d.File("ca.pem"), "-CAkey", d.File("ca.key"), "-set_serial", leaf.serial,
                         "-days", "2", "-extfile", d.File(n + ".ext"), "-out", d.File(n + ".pem")},
                        err))
            return false;
    }
    return true;
}

} // namespace pvtest
