#include "platform/RunProgram.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include <wx/filefn.h>
#include <wx/utils.h>

#include "include/Common.h"
#include "support/TestSupport.h"

// Arguments reach the program as they are: nothing a shell would act on is acted on.
TEST(RunProgram, PassesArgumentsLiterallyAndCapturesBothStreams)
{
    pvSysProgramResult result;
    wxString err;
    ASSERT_EQ(pvSysRunProgram({"/bin/sh", "-c", "printf '%s|' \"$@\"; echo oops >&2; exit 7", "sh",
                               "a b", "$(id)", ";", "*"},
                              10000, result, err),
              pvOK)
        << err;
    EXPECT_EQ(result.output, "a b|$(id)|;|*|");
    EXPECT_EQ(result.errors, "oops\n");
    EXPECT_EQ(result.exitCode, 7);
}

TEST(RunProgram, ReportsWhatCouldNotRunOrDidNotEnd)
{
    pvSysProgramResult result;
    wxString err;
    EXPECT_EQ(pvSysRunProgram({"/nonexistent/program"}, 10000, result, err), pvERROR);
    EXPECT_EQ(err, "could not run /nonexistent/program: (2) No such file or directory");
    EXPECT_EQ(pvSysRunProgram({"/bin/sleep", "30"}, 200, result, err), pvERROR);
    EXPECT_EQ(err, "/bin/sleep did not end within 200 ms");
    EXPECT_EQ(pvSysRunProgram({}, 200, result, err), pvERROR);
}

// A started program runs on without the caller, in a session of its own, and is reaped.
TEST(RunProgram, StartsAProgramWithoutWaitingForIt)
{
    pvtest::TempDir dir;
    const std::string marker = dir.File("marker");
    wxString err;
    ASSERT_EQ(pvSysStartProgram({"/bin/sh", "-c", "sleep 0.3; cut -d' ' -f6 /proc/$$/stat > \"$1\"",
                                 "sh", marker},
                                err),
              pvOK)
        << err;
    EXPECT_FALSE(wxFileExists(marker));
    for (int i = 0; i < 100 && pvtest::ReadFile(marker).empty(); ++i)
        wxMilliSleep(50);
    const std::string sid = pvtest::ReadFile(marker);
    ASSERT_FALSE(sid.empty());
    EXPECT_NE(std::stol(sid), static_cast<long>(getsid(0)));
    EXPECT_EQ(pvSysStartProgram({"/nonexistent/program"}, err), pvERROR);
    EXPECT_EQ(err, "could not run /nonexistent/program: (2) No such file or directory");
}
