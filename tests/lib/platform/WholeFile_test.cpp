#include "platform/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace
{

int OpenFolder(const std::string& path)
{
    return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

// The name holds its old content or all of the new one; a write refused at any step leaves no
// file of its own behind.
TEST(WholeFile, TheNameHoldsAllOfTheNewContentOrWhatItHeld)
{
    struct Case
    {
        const char* what;
        bool replace;
        int refuse; // the error number the check before the rename gives, or 0
        int result;
        const char* after;
    };
    const Case cases[] = {
        {"replaced", true, 0, 0, "new"},
        {"not replaced when the name is taken", false, 0, EEXIST, "old"},
        {"refused just before the rename", true, ECANCELED, ECANCELED, "old"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        pvtest::TempDir dir;
        pvtest::WriteFile(dir.File("f.ini"), "old");
        const int folder = OpenFolder(dir.Path());
        ASSERT_GE(folder, 0);
        pvSysWholeFile how;
        how.mode = 0640;
        how.replace = c.replace;
        if (c.refuse != 0)
            how.beforeRename = [&] { return c.refuse; };
        EXPECT_EQ(c.result, pvSysWriteWholeFileAt(folder, "f.ini", "new", 3, how));
        close(folder);
        EXPECT_EQ(c.after, pvtest::ReadFile(dir.File("f.ini")));
        EXPECT_EQ(std::vector<std::string>{"f.ini"}, pvtest::FolderNames(dir.Path()));
        struct stat st;
        ASSERT_EQ(0, stat(dir.File("f.ini").c_str(), &st));
        if (c.result == 0)
        {
            EXPECT_EQ(0640u, st.st_mode & 07777);
        }
    }
}

// A rename is an entry of its folder: until the folder is flushed a power loss can bring back
// the previous file after the save was reported done. Every file written whole (the settings
// file, the machine key, the unit) has its folder flushed after its rename, seen in the system
// calls of the tests that write them.
TEST(WholeFile, EveryFileWrittenWholeHasItsFolderFlushedAfterItsRename)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    struct Case
    {
        const char* test;
        const char* name;
    };
    const Case cases[] = {
        {"SettingsFileTest.WriteProducesTheFileFormat", "PalvaneConfig.ini"},
        {"SecretStoreTest.RoundTripKeepsTheTextAndUsesOneLineOfBase64", "machine.key"},
        {"ServiceManager.SecondInstallReplacesTheUnitAndItsStartType",
         "PalvaneDownloadService.service"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.test);
        pvtest::TempDir dir;
        const std::string trace = dir.File("trace");
        pvtest::ChildProcess traced({"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace, "-e",
                                     "trace=rename,renameat,renameat2,link,linkat,fsync,fdatasync",
                                     pvtest::SelfPath(), "--gtest_filter=" + std::string(c.test)});
        ASSERT_EQ(0, traced.Wait(60000));
        const std::string text = pvtest::ReadFile(trace);
        // Each rename (or link) that gives the name in a folder, then a flush of that folder.
        const std::regex renamed(
            "(renameat2?|linkat)\\(\\d+<[^>]*>, \"[^\"]*\", \\d+<([^>]*)>, \"" +
            std::string(c.name) + "\".*\\) = 0");
        const std::regex flushed("f(data)?sync\\(\\d+<([^>]*)>\\) = 0");
        size_t renames = 0;
        size_t unflushed = 0;
        std::string pending; // the folder of a rename not flushed yet
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
        {
            std::smatch m;
            if (std::regex_search(line, m, renamed))
            {
                ++renames;
                if (!pending.empty())
                    ++unflushed;
                pending = m[2].str();
            }
            else if (!pending.empty() && std::regex_search(line, m, flushed) &&
                     m[2].str() == pending)
                pending.clear();
        }
        if (!pending.empty())
            ++unflushed;
        EXPECT_LT(0u, renames) << text;
        EXPECT_EQ(0u, unflushed) << text;
    }
}
