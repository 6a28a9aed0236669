/*
 * Tests installing, replacing and removing a systemd unit file, and querying or stopping the
 * service through systemctl. Units are written into a TempDir rather than the system folder, and
 * where systemd-analyze is installed, verify checks that systemd accepts what was written.
 * pvSysSetServiceToolsForTesting swaps systemctl and groupadd for shell scripts that append their
 * arguments to a .record file and return chosen output and exit codes, so tests can check exactly
 * which commands ran. ToolsGuard resets the tools when a test ends.
 */
#include "platform/ServiceManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/Common.h"
#include "platform/RunProgram.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace
{

// A stand-in for systemctl or groupadd: records its arguments one per line in `record`,
// writes `out` and `err` and exits with `code`.
std::string WriteFakeTool(const pvtest::TempDir& dir, const std::string& name,
                          const std::string& out, const std::string& err = "", int code = 0)
{
    const std::string path = dir.File(name);
    // Arguments are appended to name.record one per line, so several calls accumulate. out and err
    // are passed to printf as formats, which is why callers write \\n for a line break and must
    // not put % in them.
    pvtest::WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                dir.File(name + ".record") + "'\nprintf '" + out + "'\nprintf '" +
                                err + "' >&2\nexit " + std::to_string(code) + "\n");
    // Without the execute bit the program runner could not start the script.
    chmod(path.c_str(), 0755);
    return path;
}

// Returns the recorded arguments, or an empty string when the tool never ran and so left no record
// file.
std::string Record(const pvtest::TempDir& dir, const std::string& name)
{
    return access(dir.File(name + ".record").c_str(), F_OK) == 0
               ? pvtest::ReadFile(dir.File(name + ".record"))
               : std::string();
}

// Puts the system's tools back when a test ends.
struct ToolsGuard
{
    ToolsGuard(const std::string& systemctl, const std::string& groupadd)
    {
        pvSysSetServiceToolsForTesting(pvtest::W(systemctl), pvtest::W(groupadd));
    }
    // Empty paths put the default tools back.
    ~ToolsGuard() { pvSysSetServiceToolsForTesting(wxString(), wxString()); }
};

// Builds the unit used throughout. Only the program path and the automatic-start flag vary here,
// and tests change other fields afterwards.
pvSysServiceUnit TestUnit(const std::string& program, bool autoStart)
{
    pvSysServiceUnit unit;
    unit.name = "PalvaneDownloadService";
    unit.displayName = "Palvane Delivery Autodownload";
    unit.description =
        "Performs a periodic autodownload of spots from the Palvane Delivery system.";
    unit.programPath = pvtest::W(program);
    unit.autoStart = autoStart;
    return unit;
}

} // namespace

// The unit systemd reads: a real program under a folder whose name needs quoting and
// escaping, enabled by its link for automatic start only, and accepted by systemd-analyze.
TEST(ServiceManager, InstallWritesAUnitSystemdAcceptsAndRemoveDeletesIt)
{
    if (access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    for (const bool autoStart : {true, false})
    {
        SCOPED_TRACE(autoStart ? "automatic" : "manual");
        pvtest::TempDir dir;
        // The folder name holds a space, a % and $HOME, so the written ExecStart must quote the
        // path and double the %.
        const std::string programFolder = dir.File("pro gram 100%$HOME");
        ASSERT_EQ(mkdir(programFolder.c_str(), 0755), 0);
        const std::string program = programFolder + "/service";
        // The program is a link to this test binary, so the path names a real executable.
        ASSERT_EQ(symlink(pvtest::SelfPath().c_str(), program.c_str()), 0);
        const std::string units = dir.File("units");
        ASSERT_EQ(mkdir(units.c_str(), 0755), 0);

        wxString err;
        ASSERT_EQ(pvSysOpenServiceManager(pvtest::W(units), err), pvOK) << err;
        ASSERT_EQ(pvSysCreateServiceUnit(pvtest::W(units), TestUnit(program, autoStart), err), pvOK)
            << err;

        const std::string unitPath = units + "/PalvaneDownloadService.service";
        // The unit is compared whole. The description becomes a leading # comment and the display
        // name becomes Description=. The ExecStart path is in double quotes with its % doubled.
        EXPECT_EQ(pvtest::ReadFile(unitPath),
                  "# Performs a periodic autodownload of spots from the Palvane Delivery system.\n"
                  "[Unit]\n"
                  "Description=Palvane Delivery Autodownload\n"
                  "Wants=network-online.target\n"
                  "After=network-online.target\n"
                  "\n"
                  "[Service]\n"
                  "Type=notify\n"
                  "ExecStart=\"" +
                      dir.Path() +
                      "/pro gram 100%%$HOME/service\"\n"
                      "Restart=on-failure\n"
                      "RestartSec=5\n"
                      "RestartPreventExitStatus=1\n"
                      "PrivateTmp=yes\n"
                      "UMask=0027\n"
                      "\n"
                      "[Install]\n"
                      "WantedBy=multi-user.target\n");
        struct stat info;
        ASSERT_EQ(stat(unitPath.c_str(), &info), 0);
        // Masking with 07777 keeps the set-id and sticky bits in the comparison, so the unit must
        // be exactly 0644.
        EXPECT_EQ(info.st_mode & 07777, 0644u);

        // Automatic start is an enable link under multi-user.target.wants that points at the
        // unit's absolute path. A manual unit has no link, so readlink returns -1.
        const std::string link = units + "/multi-user.target.wants/PalvaneDownloadService.service";
        char target[4096] = {};
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (autoStart)
        {
            // The n > 0 guard keeps a failed readlink's -1 from becoming a huge size_t length.
            EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), unitPath);
        }
        else
        {
            EXPECT_EQ(n, -1);
        }

        pvSysProgramResult verify;
        ASSERT_EQ(pvSysRunProgram({"/usr/bin/systemd-analyze", "verify", pvtest::W(unitPath)},
                                  60000, verify, err),
                  pvOK)
            << err;
        // On failure, systemd-analyze's output and errors are printed to show what it objected to.
        EXPECT_EQ(verify.exitCode, 0) << verify.output << verify.errors;

        ASSERT_EQ(pvSysOpenServiceUnit(pvtest::W(units), "PalvaneDownloadService", err), pvOK);
        // Deleting removes both the unit file and its enable link.
        ASSERT_EQ(pvSysDeleteServiceUnit(pvtest::W(units), "PalvaneDownloadService", err), pvOK)
            << err;
        EXPECT_NE(access(unitPath.c_str(), F_OK), 0);
        EXPECT_NE(access(link.c_str(), F_OK), 0);
        // After deletion the unit is reported as pvNOT_FOUND with an error beginning with (2), the
        // ENOENT number. A second delete fails.
        EXPECT_EQ(pvSysOpenServiceUnit(pvtest::W(units), "PalvaneDownloadService", err),
                  pvNOT_FOUND);
        EXPECT_TRUE(err.StartsWith("(2) ")) << err;
        EXPECT_EQ(pvSysDeleteServiceUnit(pvtest::W(units), "PalvaneDownloadService", err), pvERROR);
    }
}

// Installing again is an upgrade: the one unit is replaced whole, and the start type follows
// the new installation.
TEST(ServiceManager, SecondInstallReplacesTheUnitAndItsStartType)
{
    pvtest::TempDir dir;
    wxString err;
    // replaced starts true so that the first call is seen to clear it.
    bool replaced = true;
    ASSERT_EQ(pvSysCreateServiceUnit(pvtest::W(dir.Path()), TestUnit(pvtest::SelfPath(), false),
                                     err, &replaced),
              pvOK)
        << err;
    // No unit existed, so the first install is not a replacement, and being manual it makes no
    // link.
    EXPECT_FALSE(replaced);
    const std::string unitPath = dir.File("PalvaneDownloadService.service");
    const std::string link = dir.File("multi-user.target.wants/PalvaneDownloadService.service");
    EXPECT_NE(access(link.c_str(), F_OK), 0);

    // The second install changes the program and switches to automatic start. replaced is set,
    // ExecStart shows the new path, the link appears and the mode stays 0644.
    ASSERT_EQ(pvSysCreateServiceUnit(pvtest::W(dir.Path()), TestUnit("/usr/bin/true", true), err,
                                     &replaced),
              pvOK)
        << err;
    EXPECT_TRUE(replaced);
    EXPECT_NE(pvtest::ReadFile(unitPath).find("ExecStart=\"/usr/bin/true\"\n"), std::string::npos);
    EXPECT_EQ(access(link.c_str(), F_OK), 0);
    struct stat info;
    ASSERT_EQ(stat(unitPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // Back to manual start: the link goes; nothing but the unit and the link folder is left.
    ASSERT_EQ(pvSysCreateServiceUnit(pvtest::W(dir.Path()), TestUnit("/usr/bin/true", false), err,
                                     &replaced),
              pvOK)
        << err;
    EXPECT_TRUE(replaced);
    // lstat rather than stat, so even a dangling link left behind would be caught.
    EXPECT_NE(lstat(link.c_str(), &info), 0);
    // Only the unit and the now-empty wants folder remain: the replacements leave no other files
    // in the folder.
    EXPECT_EQ(
        pvtest::FolderNames(dir.Path()),
        (std::vector<std::string>{"PalvaneDownloadService.service", "multi-user.target.wants"}));
}

TEST(ServiceManager, RefusesTextsThatWouldBreakTheUnit)
{
    pvtest::TempDir dir;
    struct Case
    {
        const char* what;
        pvSysServiceUnit unit;
    };
    // Each case must be refused with nothing written. The cases are a relative program path, a
    // line break that would add an ExecStartPre line, and a double quote, a single quote or a
    // backslash in the path.
    std::vector<Case> cases = {
        {"relative path", TestUnit("bin/service", true)},
        {"line break in the path", TestUnit("/bin/x\nExecStartPre=/bin/evil", true)},
        {"line break in the name", TestUnit("/usr/bin/true", true)},
        {"quote in the path", TestUnit("/opt/a\"b/service", true)},
        {"single quote in the path", TestUnit("/opt/it's/service", true)},
        {"backslash in the path", TestUnit("/opt/a\\b/service", true)}};
    // The third case differs only in its display name, whose line break would open a new [Service]
    // section.
    cases[2].unit.displayName = "Palvane\n[Service]";
    for (const Case& c : cases)
    {
        wxString err;
        EXPECT_EQ(pvSysCreateServiceUnit(pvtest::W(dir.Path()), c.unit, err), pvERROR) << c.what;
        // The folder stays empty, so refusal happens before any file is created.
        EXPECT_TRUE(pvtest::FolderNames(dir.Path()).empty()) << c.what;
    }
}

// The program paths the installer refuses are exactly those systemd cannot run: for each
// character in a folder's name, a unit is written when systemd-analyze accepts the program's
// path (quoted, "%" doubled, as the unit writes it) and refused, naming the path, when it does
// not.
TEST(ServiceManager, RefusesExactlyTheProgramPathsSystemdCannotRun)
{
    if (access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    std::vector<std::string> characters;
    // Every ASCII character but letters, digits and "/", which paths are made of.
    for (int c = 0x20; c < 0x7f; ++c)
    {
        if (c != '/' && !std::isalnum(c))
            characters.push_back(std::string(1, static_cast<char>(c)));
    }
    // Four control characters are added to the printable ones.
    for (const int c : {0x01, 0x09, 0x1b, 0x7f})
        characters.push_back(std::string(1, static_cast<char>(c)));
    characters.push_back("\xc3\xa9");     // é
    characters.push_back("\xc2\x85");     // U+0085, a control character of its own to Unicode
    characters.push_back("\xe2\x80\xa8"); // U+2028, a line separator
    pvtest::TempDir dir;
    const std::string units = dir.File("units");
    ASSERT_EQ(mkdir(units.c_str(), 0755), 0);
    const std::string unitPath = units + "/PalvaneDownloadService.service";
    for (const std::string& c : characters)
    {
        SCOPED_TRACE("\"" + c + "\"");
        // Each character sits between a and b in a fresh folder name, so every path is distinct
        // and the character is never first or last in the name.
        const std::string folder = dir.File("a" + c + "b");
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string program = folder + "/service";
        ASSERT_EQ(symlink(pvtest::SelfPath().c_str(), program.c_str()), 0);

        // What systemd makes of the path, written in a unit by hand.
        std::string quoted = program;
        // Each % is doubled. insert puts a second one before it and the search resumes two places
        // on, past both. For "a%b", a % is inserted at 1 to give "a%%b", and the search from 3
        // finds nothing.
        for (size_t at = quoted.find('%'); at != std::string::npos; at = quoted.find('%', at + 2))
            quoted.insert(at, "%");
        pvtest::WriteFile(unitPath, "[Unit]\nDescription=x\n[Service]\nType=notify\n"
                                    "ExecStart=\"" +
                                        quoted + "\"\n");
        pvSysProgramResult verify;
        wxString err;
        ASSERT_EQ(pvSysRunProgram({"/usr/bin/systemd-analyze", "verify", pvtest::W(unitPath)},
                                  60000, verify, err),
                  pvOK)
            << err;
        // A message on stderr counts as refusal even when verify exits 0.
        const bool systemdRuns = verify.exitCode == 0 && verify.errors.empty();
        // The hand-made unit is removed so the installer writes where no unit of that name exists.
        unlink(unitPath.c_str());

        const int written = pvSysCreateServiceUnit(pvtest::W(units), TestUnit(program, false), err);
        // The installer must agree with systemd for every character: it writes a unit exactly when
        // systemd accepts the path.
        EXPECT_EQ(written == pvOK, systemdRuns) << err << "\nsystemd: " << verify.errors;
        if (written != pvOK)
        {
            EXPECT_TRUE(err.StartsWith("systemd cannot run a program whose path holds ")) << err;
            // A refusal carries the fixed message prefix and leaves no unit behind.
            EXPECT_NE(access(unitPath.c_str(), F_OK), 0) << "no unit is written";
        }
        else
        {
            // A unit the installer did write must also pass verify with nothing on stderr.
            ASSERT_EQ(pvSysRunProgram({"/usr/bin/systemd-analyze", "verify", pvtest::W(unitPath)},
                                      60000, verify, err),
                      pvOK);
            EXPECT_EQ(verify.exitCode, 0) << verify.errors;
            EXPECT_TRUE(verify.errors.empty()) << verify.errors;
        }
        // Deleting succeeds exactly when a unit was written, which also empties the folder for the
        // next character.
        ASSERT_EQ(pvSysDeleteServiceUnit(pvtest::W(units), "PalvaneDownloadService", err) == pvOK,
                  written == pvOK);
    }
}

TEST(ServiceManager, CreatesTheGroupOnlyWhenMissing)
{
    pvtest::TempDir tools;
    const std::string groupadd = WriteFakeTool(tools, "groupadd", "");
    ToolsGuard guard("", groupadd);
    // The pid makes a group name that no real system has.
    const std::string missing = "pvtest_no_group_" + std::to_string(getpid());

    wxString err;
    // A group that exists, such as root, needs no groupadd call.
    EXPECT_EQ(pvSysEnsureGroup("root", err), pvOK) << err;
    EXPECT_EQ(Record(tools, "groupadd"), "");
    pvtest::TempDir units;
    pvSysServiceUnit unit = TestUnit("/usr/bin/true", true);
    unit.group = pvtest::W(missing);
    EXPECT_EQ(pvSysCreateServiceUnit(pvtest::W(units.Path()), unit, err), pvOK) << err;
    // A unit with a missing group makes the installer run groupadd once, as a system group. The --
    // ends the options, so a name starting with - could not be taken for one.
    EXPECT_EQ(Record(tools, "groupadd"), "--system\n--\n" + missing + "\n");

    // A group that cannot be created stops the installation before anything is written.
    const std::string failing = WriteFakeTool(tools, "groupadd_fails", "", "groupadd: no luck", 10);
    // This second guard installs the script that prints to stderr and exits with 10, so the
    // installation must fail before it writes anything.
    ToolsGuard failingGuard("", failing);
    pvtest::TempDir empty;
    EXPECT_EQ(pvSysCreateServiceUnit(pvtest::W(empty.Path()), unit, err), pvERROR);
    // The error names the group and carries groupadd's stderr.
    EXPECT_EQ(err, "groupadd " + pvtest::W(missing) + " failed: groupadd: no luck");
    EXPECT_TRUE(pvtest::FolderNames(empty.Path()).empty());
}

TEST(ServiceManager, SystemdIsToldOnlyAboutTheSystemFolder)
{
    pvtest::TempDir tools;
    ToolsGuard guard(WriteFakeTool(tools, "systemctl", ""), "");
    wxString err;
    // daemon-reload is sent only for the system unit folder; reloading any other folder runs no
    // systemctl at all.
    EXPECT_EQ(pvSysReloadServiceManager(pvtest::W(tools.Path()), err), pvOK);
    EXPECT_EQ(Record(tools, "systemctl"), "");
    // The trailing slash still counts as the system folder.
    EXPECT_EQ(pvSysReloadServiceManager("/etc/systemd/system/", err), pvOK) << err;
    EXPECT_EQ(Record(tools, "systemctl"), "daemon-reload\n");

    EXPECT_TRUE(pvSysIsSystemUnitFolder("/etc/systemd/system"));
    EXPECT_FALSE(pvSysIsSystemUnitFolder(pvtest::W(tools.Path())));
    {
        // PV_SYSTEMD_UNIT_FOLDER_VARIABLE overrides the unit folder; when it is unset the folder
        // is /etc/systemd/system.
        pvtest::EnvGuard folder(PV_SYSTEMD_UNIT_FOLDER_VARIABLE, tools.Path());
        EXPECT_EQ(pvSysServiceUnitFolder(), pvtest::W(tools.Path()));
    }
    pvtest::EnvGuard unset(PV_SYSTEMD_UNIT_FOLDER_VARIABLE, std::nullopt);
    EXPECT_EQ(pvSysServiceUnitFolder(), "/etc/systemd/system");
}

TEST(ServiceManager, StateComesFromSystemctlShow)
{
    struct Case
    {
        std::string out;
        std::string err;
        int code;
        int result;
        unsigned long state;
    };
    // systemctl show output is read by property name, in any order. active is running, inactive
    // and failed are stopped, and activating and deactivating are pending. LoadState=not-found
    // gives pvNOT_FOUND, while a non-zero exit or output without the properties gives pvERROR.
    const std::vector<Case> cases = {
        {"LoadState=loaded\\nActiveState=active\\n", "", 0, pvOK, PV_SERVICE_RUNNING},
        {"ActiveState=inactive\\nLoadState=loaded\\n", "", 0, pvOK, PV_SERVICE_STOPPED},
        {"LoadState=loaded\\nActiveState=failed\\n", "", 0, pvOK, PV_SERVICE_STOPPED},
        {"LoadState=loaded\\nActiveState=activating\\n", "", 0, pvOK, PV_SERVICE_START_PENDING},
        {"LoadState=loaded\\nActiveState=deactivating\\n", "", 0, pvOK, PV_SERVICE_STOP_PENDING},
        {"LoadState=not-found\\nActiveState=inactive\\n", "", 0, pvNOT_FOUND, 0},
        {"", "System has not been booted with systemd\\nmore", 1, pvERROR, 0},
        {"nonsense\\n", "", 0, pvERROR, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.out + c.err);
        pvtest::TempDir tools;
        ToolsGuard guard(WriteFakeTool(tools, "systemctl", c.out, c.err, c.code), "");
        unsigned long state = 0;
        wxString err;
        EXPECT_EQ(pvSysQueryServiceState("PalvaneDownloadService", state, err), c.result) << err;
        if (c.result == pvOK)
        {
            EXPECT_EQ(state, c.state);
        }
        // Every query runs show with --no-pager for just the two properties, with -- before the
        // name and the .service suffix added.
        EXPECT_EQ(Record(tools, "systemctl"),
                  "show\n--no-pager\n--property=LoadState\n--property=ActiveState\n--\n"
                  "PalvaneDownloadService.service\n");
        if (c.code != 0)
        {
            // Only the first line of systemctl's stderr is kept in the error.
            EXPECT_EQ(err, "systemctl show failed: System has not been booted with systemd");
        }
    }
}

// A machine that systemd does not manage says "offline"; every other state is systemd's.
TEST(ServiceManager, AMachineWithoutSystemdHasNoServiceManager)
{
    // is-system-running exits with 1 for degraded and starting too, so the answer comes from the
    // printed state: only offline means no service manager.
    const struct
    {
        const char* out;
        int code;
        bool running;
    } cases[] = {{"running\\n", 0, true},
                 {"degraded\\n", 1, true},
                 {"starting\\n", 1, true},
                 {"offline\\n", 1, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.out);
        pvtest::TempDir tools;
        ToolsGuard guard(WriteFakeTool(tools, "systemctl", c.out, "", c.code), "");
        EXPECT_EQ(pvSysIsServiceManagerRunning(), c.running);
        EXPECT_EQ(Record(tools, "systemctl"), "is-system-running\n");
    }
    pvtest::TempDir tools;
    // A systemctl path with nothing there cannot run, and that also counts as no service manager.
    ToolsGuard guard(tools.File("no-such-systemctl"), "");
    EXPECT_FALSE(pvSysIsServiceManagerRunning());
}

TEST(ServiceManager, StopIsAskedOnlyOfARunningService)
{
    // Stop is sent only after a state query shows the unit active. An inactive unit gives pvERROR,
    // and its record holds no stop command.
    for (const bool running : {true, false})
    {
        pvtest::TempDir tools;
        ToolsGuard guard(WriteFakeTool(tools, "systemctl",
                                       running ? "LoadState=loaded\\nActiveState=active\\n"
                                               : "LoadState=loaded\\nActiveState=inactive\\n"),
                         "");
        wxString err;
        EXPECT_EQ(pvSysRequestServiceStop("PalvaneDownloadService", err), running ? pvOK : pvERROR);
        const std::string record = Record(tools, "systemctl");
        // --no-block makes systemctl return without waiting for the stop to finish.
        EXPECT_EQ(record.find("stop\n--no-block\n--\nPalvaneDownloadService.service\n") !=
                      std::string::npos,
                  running)
            << record;
    }
}

// The real systemctl, without a shell: a unit that is not there is never reported running.
TEST(ServiceManager, UnitThatIsNotThereIsNotRunning)
{
    if (access("/bin/systemctl", X_OK) != 0)
        GTEST_SKIP() << "systemctl is not installed";
    unsigned long state = 0;
    wxString err;
    // The real systemctl is asked about a name made unique by the pid, so no such unit exists.
    const int result = pvSysQueryServiceState(
        wxString::Format("PalvaneNoSuchService%d", static_cast<int>(getpid())), state, err);
    EXPECT_NE(result, pvOK);
    // /run/systemd/system exists only when systemd is the running init, so only there must the
    // unit be reported as pvNOT_FOUND. Elsewhere the failure must come with a reason.
    if (access("/run/systemd/system", F_OK) == 0)
    {
        EXPECT_EQ(result, pvNOT_FOUND) << err;
    }
    else
    {
        EXPECT_FALSE(err.empty());
    }
}
