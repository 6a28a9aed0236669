// Test entry point: wxWidgets is initialised once for the whole run, UTF-8 file names are
// used whatever the locale, a wx assertion fails the running test instead of aborting or being
// ignored, and the run has folders of its own (below).
#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/FileNames.h"

namespace
{
void pvTestAssertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                         const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wxWidgets assertion in " << func.utf8_str().data() << ": " << cond.utf8_str().data()
        << " " << msg.utf8_str().data();
}

// The folders of this run, removed with all they hold when it ends. The all-users and local
// application-data folders and the temporary folder point into it, for the tests and the
// programs they start, so that no test reads or writes the machine's own folders of the
// product (/etc/PalvaneApp, /var/lib/PalvaneApp), which may be installed where the tests run.
// Its temporary folder is made like /tmp (root's, every account may write it, sticky), so that
// what the code under test judges of a shared temporary folder holds there too.
class RunFolders
{
public:
    bool Make()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/pvtest-run-XXXXXX";
        if (!mkdtemp(pattern.data()))
        {
            std::perror(("mkdtemp " + pattern).c_str());
            return false;
        }
        m_root = pattern;
        const std::string all = m_root + "/all";
        const std::string local = m_root + "/local";
        const std::string temp = m_root + "/tmp";
        if (chmod(m_root.c_str(), 0755) != 0 || mkdir(all.c_str(), 0755) != 0 ||
            mkdir(local.c_str(), 0755) != 0 || mkdir(temp.c_str(), 0755) != 0 ||
            chmod(temp.c_str(), 01777) != 0)
        {
            std::perror(("the folders of the test run in " + m_root).c_str());
            return false;
        }
        setenv("ALLUSERSPROFILE", all.c_str(), 1);
        setenv("LOCALAPPDATA", local.c_str(), 1);
        setenv("TMPDIR", temp.c_str(), 1);
        return true;
    }
    ~RunFolders()
    {
        if (m_root.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

private:
    std::string m_root;
};
} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    RunFolders folders;
    if (!folders.Make())
        return 1;
    wxInitializer initializer;
    if (!initializer.IsOk())
    {
        fprintf(stderr, "wxWidgets could not be initialised\n");
        return 1;
    }
    pvSysUseUtf8FileNames();
    wxSetAssertHandler(pvTestAssertHandler);
    // Tests check results, not log output; keep wx from popping log messages to stderr.
    wxLog::SetActiveTarget(nullptr);
    return RUN_ALL_TESTS();
}
