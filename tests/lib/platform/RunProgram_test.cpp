#include "platform/RunProgram.h"

#include <gtest/gtest.h>

#include <wx/filefn.h>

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

// A started program runs on by itself: the call returns at once, the arguments arrive as they
// are, and a program that cannot be found is reported.
TEST(RunProgram, StartsAProgramWithoutWaiting)
{
    pvtest::TempDir dir;
    const std::string out = dir.File("args");
    wxString err;
    ASSERT_EQ(pvSysStartProgram(
                  {"sh", "-c", "sleep 0.3; printf '%s|' \"$@\" > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"",
                   out, "a b", "$(id)", ";"},
                  err),
              pvOK)
        << err;
    EXPECT_FALSE(wxFileExists(out));
    pvtest::WaitUntil([&] { return wxFileExists(out); }, 10000, 20);
    EXPECT_EQ(pvtest::ReadFile(out), "a b|$(id)|;|");
    EXPECT_EQ(pvSysStartProgram({"no-such-program-here"}, err), pvERROR);
    EXPECT_EQ(err, "could not run no-such-program-here: (2) No such file or directory");
}
