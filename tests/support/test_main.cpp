// Test entry point: wxWidgets is initialised once for the whole run, UTF-8 file names are
// used whatever the locale, and a wx assertion fails the running test instead of aborting
// or being ignored.
#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include "platform/KernelServices.h"

namespace
{
void pvTestAssertHandler(const wxString& file, int line, const wxString& func, const wxString& cond,
                         const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wxWidgets assertion in " << func.utf8_str().data() << ": " << cond.utf8_str().data()
        << " " << msg.utf8_str().data();
}
} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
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
