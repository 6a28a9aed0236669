/*
 * Tests the Linux installer of the service. It writes a systemd unit into a temporary folder named
 * through PV_SYSTEMD_UNIT_FOLDER_VARIABLE, with groupadd replaced by a script that exits 0. The
 * fixture captures what InstallService and UninstallService print, so tests compare messages and
 * then check the unit file and its multi-user.target.wants link. The cases cover both start types,
 * reinstalling as an upgrade, removing twice, an account without root, and a missing unit folder.
 */
#include "windows_service/ServiceInstaller.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <string>

#include <gtest/gtest.h>

#include "data_structures/Settings.h"
#include "include/Common.h"
#include "platform/RunProgram.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace
{

bool EndsWith(const std::string& text, const std::string& end)
{
    // The size test comes first so the subtraction cannot wrap: text "ab" with end "abc" is false
    // without calling compare.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Installs into a private unit folder, with a stand-in for groupadd so that no group is
// added to the machine.
class ServiceInstallerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The unit folder must exist beforehand; UnitFolderThatIsNotThere shows that a missing
        // folder stops both install and remove.
        ASSERT_EQ(mkdir(m_dir.File("units").c_str(), 0755), 0);
        const std::string groupadd = m_dir.File("groupadd");
        pvtest::WriteFile(groupadd, "#!/bin/sh\nexit 0\n");
        chmod(groupadd.c_str(), 0755);
        // The script is handed to the installer as the groupadd it runs.
        pvSysSetServiceToolsForTesting(wxString(), pvtest::W(groupadd));
    }
    // Empty strings for both tools are set again after each test.
    void TearDown() override { pvSysSetServiceToolsForTesting(wxString(), wxString()); }

    // Only the printed text is returned; the installer's result code is not checked here.
    std::string Install(unsigned long startType)
    {
        ::testing::internal::CaptureStdout();
        InstallService(PALVANE_SERVICE_NAME, PALVANE_SERVICE_DISPLAY_NAME,
                       PALVANE_SERVICE_DESCRIPTION, startType, SERVICE_DEPENDENCIES,
                       SERVICE_ACCOUNT, SERVICE_PASSWORD);
        return ::testing::internal::GetCapturedStdout();
    }
    std::string Remove()
    {
        ::testing::internal::CaptureStdout();
        UninstallService(PALVANE_SERVICE_NAME);
        return ::testing::internal::GetCapturedStdout();
    }

    std::string Unit() const { return m_dir.File("units/PalvaneDownloadService.service"); }
    std::string Link() const
    {
        return m_dir.File("units/multi-user.target.wants/PalvaneDownloadService.service");
    }

    pvtest::TempDir m_dir;
    // Members are built in declaration order, so m_dir exists before its path is used here.
    pvtest::EnvGuard m_folder{PV_SYSTEMD_UNIT_FOLDER_VARIABLE, m_dir.File("units")};
};

} // namespace

TEST_F(ServiceInstallerTest, InstallAndRemoveWithEitherStartType)
{
    // Each pass installs and then removes, so the next start type begins with no unit in place.
    for (const unsigned long startType : {PV_SERVICE_AUTO_START, PV_SERVICE_DEMAND_START})
    {
        SCOPED_TRACE(startType);
        const std::string installed = Install(startType);
        EXPECT_NE(installed.find("The unit " + Unit() + " is written: it runs "), std::string::npos)
            << installed;
        EXPECT_TRUE(EndsWith(installed, "PalvaneDownloadService is installed.\n")) << installed;
        // This test program lies in the build folder: the admin is told to install first.
        EXPECT_NE(installed.find("Note: " + pvtest::SelfPath() + " lies in the build folder "),
                  std::string::npos)
            << installed;
        EXPECT_EQ(access(Unit().c_str(), F_OK), 0);
        // The wants link is made only for the automatic start type.
        EXPECT_EQ(access(Link().c_str(), F_OK) == 0, startType == PV_SERVICE_AUTO_START);
        // The verification runs only where systemd-analyze is present, with a 60000 ms limit.
        if (access("/usr/bin/systemd-analyze", X_OK) == 0)
        {
            // The unit runs this very test program, which exists.
            pvSysProgramResult verify;
            wxString err;
            ASSERT_EQ(pvSysRunProgram({"/usr/bin/systemd-analyze", "verify", pvtest::W(Unit())},
                                      60000, verify, err),
                      pvOK);
            EXPECT_EQ(verify.exitCode, 0) << verify.errors;
        }
        // rfind at position 0 equal to 0 means the output starts with that text.
        EXPECT_EQ(Remove().rfind("PalvaneDownloadService is removed.\n", 0), 0u);
        EXPECT_NE(access(Unit().c_str(), F_OK), 0);
        EXPECT_NE(access(Link().c_str(), F_OK), 0);
    }
}

TEST_F(ServiceInstallerTest, InstallingTwiceIsAnUpgradeAndRemovingWhatIsNotThereIsSaid)
{
    ASSERT_TRUE(EndsWith(Install(PV_SERVICE_AUTO_START), "PalvaneDownloadService is installed.\n"));
    const std::string second = Install(PV_SERVICE_DEMAND_START);
    EXPECT_EQ(second.rfind("The unit " + Unit() +
                               " was there already and is replaced (an "
                               "upgrade): it runs ",
                           0),
              0u)
        << second;
    EXPECT_NE(second.find("It does not start at boot; start it with: systemctl start "
                          "PalvaneDownloadService\n"),
              std::string::npos)
        << second;
    EXPECT_TRUE(EndsWith(second, "PalvaneDownloadService is installed.\n")) << second;
    // The second install used demand start, so the link from the first install is gone.
    EXPECT_NE(access(Link().c_str(), F_OK), 0);
    ASSERT_EQ(Remove().rfind("PalvaneDownloadService is removed.\n", 0), 0u);
    // A second removal finds no unit and names the path it looked for.
    EXPECT_EQ(Remove(),
              "PalvaneDownloadService is not installed: there is no unit " + Unit() + ".\n");
}

// An ordinary account cannot change systemd's units: it is told to run the program as root,
// and nothing is written or removed.
TEST_F(ServiceInstallerTest, AnOrdinaryAccountIsToldToRunItAsRoot)
{
    // Switching to another account with setresuid needs root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another account";
    ASSERT_TRUE(EndsWith(Install(PV_SERVICE_AUTO_START), "PalvaneDownloadService is installed.\n"));
    const std::string unit = pvtest::ReadFile(Unit());
    // As /etc/systemd/system: every account may read it.
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
    for (const bool install : {true, false})
    {
        SCOPED_TRACE(install ? "install" : "remove");
        // As the account nobody, in a process of its own.
        const std::string said = m_dir.File("said.txt");
        // The account change happens in a child so the test process keeps its own identity.
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0)
        {
            const int out = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Supplementary groups and the group id are dropped before the user id, since after
            // setresuid the process may no longer change them. Exit code 2 marks a failed setup,
            // apart from the 1 of a refused install.
            if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || setgroups(0, nullptr) != 0 ||
                setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(2);
            const int result =
                install ? InstallService(PALVANE_SERVICE_NAME, PALVANE_SERVICE_DISPLAY_NAME,
                                         PALVANE_SERVICE_DESCRIPTION, PV_SERVICE_AUTO_START,
                                         SERVICE_DEPENDENCIES, SERVICE_ACCOUNT, SERVICE_PASSWORD)
                        : UninstallService(PALVANE_SERVICE_NAME);
            // _exit does not flush stdio, so without this the message could be lost from said.txt.
            std::fflush(stdout);
            _exit(result == pvOK ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Exit 1 means the call returned something other than pvOK.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(pvtest::ReadFile(said),
                  std::string("The service is not ") + (install ? "installed" : "removed") +
                      ": the account nobody may not change systemd's units ((13) Permission "
                      "denied: " +
                      m_dir.File("units") + "); run it as root.\n");
        // Neither attempt changed the unit or removed the link.
        EXPECT_EQ(pvtest::ReadFile(Unit()), unit);
        EXPECT_EQ(access(Link().c_str(), F_OK), 0);
    }
}

TEST_F(ServiceInstallerTest, UnitFolderThatIsNotThere)
{
    // This overrides the folder the fixture set, for this test only.
    pvtest::EnvGuard folder(PV_SYSTEMD_UNIT_FOLDER_VARIABLE, m_dir.File("nowhere"));
    // The same reason, with its leading space, follows both the install and the remove prefix.
    const std::string why =
        " the unit folder cannot be used: (2) No such file or directory: " + m_dir.File("nowhere") +
        "\n";
    EXPECT_EQ(Install(PV_SERVICE_AUTO_START), "The service is not installed:" + why);
    EXPECT_EQ(Remove(), "The service is not removed:" + why);
}
