// The programs as an admin installs them: `cmake --install` into a prefix of the test's own,
// the installed service delivering, its --install writing a unit that runs the installed
// program and systemd accepts, installing again as an upgrade, and --remove saying what stays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceTestSupport.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"
#include "include/Common.h"
#include "platform/RunProgram.h"
#include "support/TestSupport.h"

using namespace pvtest;

namespace
{

bool Executable(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

class InstalledProgramsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // What `cmake --install` installs: the two programs under their own names, nothing else.
        pvSysProgramResult installed;
        wxString err;
        ASSERT_EQ(pvSysRunProgram({PALVANE_CMAKE_COMMAND, "--install", PALVANE_BINARY_FOLDER,
                                   "--prefix", W(m_prefix.Path())},
                                  120000, installed, err),
                  pvOK)
            << err;
        ASSERT_EQ(installed.exitCode, 0) << installed.output << installed.errors;
        ASSERT_EQ(mkdir(m_units.c_str(), 0755), 0);
    }

    std::string Service() const { return m_prefix.File("bin/palvane-service"); }
    std::string Client() const { return m_prefix.File("bin/palvane-client"); }
    std::string Unit() const { return m_units + "/PalvaneDownloadService.service"; }

    // The installed service run with `args` in the root of `service`, as systemd has not
    // started it; its output once it ended.
    std::string RunInstalled(ServiceProcess& service, const std::vector<std::string>& args)
    {
        ServiceProcess::Settings settings;
        settings.program = Service();
        settings.environment = {"PALVANE_SYSTEMD_UNIT_DIR=" + m_units,
                                "NOTIFY_SOCKET=", "INVOCATION_ID="};
        std::string err;
        EXPECT_TRUE(service.Start(settings, err, args)) << err;
        EXPECT_EQ(service.Wait(60000), 0) << service.Output();
        return service.Output();
    }

    TempDir m_prefix;
    TempDir m_scratch;
    std::string m_units = m_scratch.File("units");
};

} // namespace

TEST_F(InstalledProgramsTest, BothProgramsAreInstalledUnderTheirOwnNamesAndRun)
{
    EXPECT_EQ(FolderNames(m_prefix.Path()), std::vector<std::string>{"bin"});
    EXPECT_EQ(FolderNames(m_prefix.File("bin")),
              (std::vector<std::string>{"palvane-client", "palvane-service"}));
    ASSERT_TRUE(Executable(Service()));
    ASSERT_TRUE(Executable(Client()));

    // The installed service delivers, and says at its foreground start that it runs.
    DeliveryService web;
    std::string err;
    ASSERT_TRUE(web.Start(err)) << err;
    web.AddFile("installed.mxf", "delivered by the installed program");
    ASSERT_TRUE(web.SetDeliveries({Listed(301, "installed.mxf")}));
    ServiceProcess service;
    ServiceProcess::Settings settings;
    settings.program = Service();
    settings.websiteAddress = web.Address();
    settings.accessId = web.AccessCode();
    settings.environment = {"NOTIFY_SOCKET=", "INVOCATION_ID="};
    ASSERT_TRUE(service.Start(settings, err)) << err;
    EXPECT_TRUE(WaitUntilPlaced(service, 1, 60000)) << service.Log();
    EXPECT_EQ(ReadFile(service.Spot() + "/installed.mxf"), "delivered by the installed program");
    const std::string output = service.Output();
    const size_t usage = output.find("--install");
    const size_t running =
        output.find("The service is running in the foreground. It logs to " + service.LogFile() +
                    "; start, stop and failures also go "
                    "to " +
                    service.EventLogFile() + ". Ctrl-C stops it.\n");
    EXPECT_NE(usage, std::string::npos) << output;
    EXPECT_NE(running, std::string::npos) << output;
    EXPECT_LT(usage, running) << output;
    EXPECT_EQ(service.Stop(), 0);

    // The installed client starts and keeps running on a display until it is ended.
    if (access("/usr/bin/xvfb-run", X_OK) != 0)
        GTEST_SKIP() << "xvfb-run is not installed: the client was not run";
    TempDir clientRoot;
    for (const char* folder : {"all", "local"})
        ASSERT_EQ(mkdir(clientRoot.File(folder).c_str(), 0755), 0);
    pvSysProgramResult client;
    wxString runErr;
    ASSERT_EQ(pvSysRunProgram({"/usr/bin/env", "ALLUSERSPROFILE=" + W(clientRoot.File("all")),
                               "LOCALAPPDATA=" + W(clientRoot.File("local")), "/usr/bin/xvfb-run",
                               "-a", "/usr/bin/timeout", "-k", "5", "5", W(Client())},
                              60000, client, runErr),
              pvOK)
        << runErr;
    // 124: still running when the time was up.
    EXPECT_EQ(client.exitCode, 124) << client.output << client.errors;
}

TEST_F(InstalledProgramsTest, InstallRunsTheInstalledProgramAgainUpgradesAndRemoveSaysWhatStays)
{
    ServiceProcess first;
    const std::string installed = RunInstalled(first, {"--install"});
    EXPECT_NE(installed.find("The unit " + Unit() + " is written: it runs " + Service() + ".\n"),
              std::string::npos)
        << installed;
    EXPECT_NE(installed.find("PalvaneDownloadService is installed.\n"), std::string::npos)
        << installed;
    EXPECT_EQ(installed.find("Note:"), std::string::npos) << installed;
    const std::string unit = ReadFile(Unit());
    EXPECT_NE(unit.find("\nExecStart=\"" + Service() + "\"\n"), std::string::npos) << unit;
    for (const char* line : {"\nRestart=on-failure\n", "\nRestartSec=5\n",
                             "\nWants=network-online.target\n", "\nAfter=network-online.target\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line << " in:\n" << unit;
    if (access("/usr/bin/systemd-analyze", X_OK) == 0)
    {
        pvSysProgramResult verify;
        wxString err;
        ASSERT_EQ(
            pvSysRunProgram({"/usr/bin/systemd-analyze", "verify", W(Unit())}, 60000, verify, err),
            pvOK)
            << err;
        EXPECT_EQ(verify.exitCode, 0) << verify.output << verify.errors;
    }

    // Again, for manual start this time: an upgrade that replaces the one unit.
    ServiceProcess second;
    const std::string upgraded = RunInstalled(second, {"--install", "--manual"});
    EXPECT_NE(upgraded.find("The unit " + Unit() +
                            " was there already and is replaced (an "
                            "upgrade): it runs " +
                            Service() + " now.\n"),
              std::string::npos)
        << upgraded;
    EXPECT_EQ(Occurrences(upgraded, "PalvaneDownloadService is installed.\n"), 1u) << upgraded;
    EXPECT_EQ(upgraded.find("failed"), std::string::npos) << upgraded;
    EXPECT_EQ(FolderNames(m_units), (std::vector<std::string>{"PalvaneDownloadService.service",
                                                              "multi-user.target.wants"}));
    EXPECT_TRUE(FolderNames(m_units + "/multi-user.target.wants").empty());
    EXPECT_EQ(ReadFile(Unit()), unit);

    // The data folder as the service, once it ran, leaves it.
    ServiceProcess third;
    for (const char* folder : {"/local", "/local/PalvaneApp"})
        ASSERT_EQ(mkdir((third.Root() + folder).c_str(), 0750), 0);
    const std::string removed = RunInstalled(third, {"--remove"});
    EXPECT_FALSE(Exists(Unit()));
    EXPECT_NE(removed.find("PalvaneDownloadService is removed.\n"), std::string::npos) << removed;
    // Each thing left is named with the way to remove it.
    for (const std::string& part :
         {"rm -r " + third.Root() + "/all/PalvaneApp\n",
          "rm -r " + third.Root() + "/local/PalvaneApp\n", std::string("groupdel palvane\n"),
          "rm " + Service() + " " + Client() + "\n"})
        EXPECT_NE(removed.find(part), std::string::npos) << part << " in:\n" << removed;
}

// Installed where systemd cannot run a program (a quote in the folder's name), --install says
// so, naming the path, and writes no unit that systemd would refuse.
TEST(InstalledWhereSystemdCannotRunIt, InstallIsRefusedNamingThePath)
{
    TempDir scratch;
    const std::string prefix = scratch.File("it's here");
    pvSysProgramResult installed;
    wxString err;
    ASSERT_EQ(pvSysRunProgram({PALVANE_CMAKE_COMMAND, "--install", PALVANE_BINARY_FOLDER,
                               "--prefix", W(prefix)},
                              120000, installed, err),
              pvOK)
        << err;
    ASSERT_EQ(installed.exitCode, 0) << installed.output << installed.errors;
    const std::string units = scratch.File("units");
    ASSERT_EQ(mkdir(units.c_str(), 0755), 0);

    ServiceProcess install;
    ServiceProcess::Settings settings;
    settings.program = prefix + "/bin/palvane-service";
    settings.environment = {"PALVANE_SYSTEMD_UNIT_DIR=" + units};
    std::string output;
    EXPECT_EQ(ExitCode(install.RunBeside(settings, {"--install"}, "", output, 60000)), 1) << output;
    EXPECT_NE(output.find("The service is not installed: systemd cannot run a program whose path "
                          "holds a single quote ('): " +
                          settings.program + "; install the program where its path holds none\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("is installed"), std::string::npos) << output;
    EXPECT_TRUE(FolderNames(units).empty());
}

// The source id the build writes before every build: the commit checked out now, so that a
// build after `git pull` or `git checkout` names its own source; the header is left as it is
// while the commit stays, so that nothing is rebuilt; and a source that is no checkout of its
// own builds with an empty id.
TEST(SourceIdOfTheBuild, IsTheCommitCheckedOutAtEachBuild)
{
    TempDir scratch;
    const std::string source = scratch.File("source");
    const std::string header = scratch.File("SourceId.h");
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    const auto run = [](const std::vector<wxString>& argv, std::string& out)
    {
        pvSysProgramResult result;
        wxString err;
        const bool ran = pvSysRunProgram(argv, 60000, result, err) == pvOK;
        out = U(result.output.Trim()) + U(result.errors) + U(err);
        return ran && result.exitCode == 0;
    };
    std::string out;
    const auto take = [&]
    {
        return run({PALVANE_CMAKE_COMMAND, "-DPALVANE_SOURCE_DIR=" + W(source),
                    "-DPALVANE_SOURCE_ID_HEADER=" + W(header), "-DPALVANE_GIT=/usr/bin/git", "-P",
                    W(std::string(PALVANE_SOURCE_FOLDER) + "/cmake/PalvaneSourceId.cmake")},
                   out);
    };
    const auto defined = [&]
    {
        const std::string text = ReadFile(header);
        return text.substr(std::min(text.find("#define"), text.size()));
    };
    const std::vector<wxString> git = {"/usr/bin/git",
                                       "-C",
                                       W(source),
                                       "-c",
                                       "user.name=Admin",
                                       "-c",
                                       "user.email=admin@example.invalid"};
    const auto gitRun = [&](std::vector<wxString> args)
    {
        std::vector<wxString> argv = git;
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, out);
    };

    // Not a checkout: built all the same, without an id.
    ASSERT_TRUE(take()) << out;
    EXPECT_EQ(defined(), "#define PV_SOURCE_ID \"\"\n");

    ASSERT_TRUE(gitRun({"init", "-q"})) << out;
    std::vector<std::string> commits;
    for (const char* text : {"first", "second"})
    {
        WriteFile(source + "/README.md", text);
        ASSERT_TRUE(gitRun({"add", "README.md"})) << out;
        ASSERT_TRUE(gitRun({"commit", "-q", "-m", text})) << out;
        ASSERT_TRUE(gitRun({"rev-parse", "--short=7", "HEAD"})) << out;
        commits.push_back(out);
        ASSERT_TRUE(take()) << out;
        EXPECT_EQ(defined(), "#define PV_SOURCE_ID \"" + commits.back() + "\"\n") << text;
    }
    // Back to the earlier release: its own id again.
    ASSERT_TRUE(gitRun({"checkout", "-q", "HEAD~1"})) << out;
    ASSERT_TRUE(take()) << out;
    EXPECT_EQ(defined(), "#define PV_SOURCE_ID \"" + commits[0] + "\"\n");

    // The same commit again: the header keeps its time, and nothing is rebuilt for it.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, header.c_str(), old, 0), 0);
    ASSERT_TRUE(take()) << out;
    struct stat after;
    ASSERT_EQ(stat(header.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);

    // A tree inside another checkout is not that checkout's commit.
    const std::string inner = source + "/unpacked";
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    ASSERT_TRUE(run({PALVANE_CMAKE_COMMAND, "-DPALVANE_SOURCE_DIR=" + W(inner),
                     "-DPALVANE_SOURCE_ID_HEADER=" + W(header), "-DPALVANE_GIT=/usr/bin/git", "-P",
                     W(std::string(PALVANE_SOURCE_FOLDER) + "/cmake/PalvaneSourceId.cmake")},
                    out))
        << out;
    EXPECT_EQ(defined(), "#define PV_SOURCE_ID \"\"\n");
}
