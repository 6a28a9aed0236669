#include "platform/WholeAppend.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/TmpfsMount.h"
#include "support/TestSupport.h"

namespace
{
const std::string f_firstLine = "20270101 10:00:00 the line before\n";

// Fills the file system of `folder` until it takes no more.
void FillUp(const std::string& folder)
{
    const int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0)
    {
    }
    close(fd);
}
} // namespace

// On a disk without room for a record, none of it is ever written: the room is asked for first,
// so that no reader of the log (and no kill in between) ever meets half a line, and the file is
// never touched. Once there is room again, the record goes in whole.
TEST(WholeAppend, ARecordTheDiskHasNoRoomForIsNeverBegun)
{
    pvtest::TempDir dir;
    const std::string small = dir.File("small");
    ASSERT_EQ(0, mkdir(small.c_str(), 0700));
    pvtest::TmpfsMount tmpfs;
    std::string why;
    PVTEST_PEER_STARTED_OR_SKIP(tmpfs.Start(small, "size=64k,mode=0700", why), "tmpfs", why);
    const std::string log = small + "/PalvaneLog.txt";
    pvtest::WriteFile(log, f_firstLine);
    FillUp(small);
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // What was written to the file, as a reader watching it learns it.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, log.c_str(), IN_MODIFY), 0);

    // Longer than what is left of the page the first line began.
    const std::string record = std::string(8000, 'r') + "\n";
    EXPECT_EQ(pvSysAppendWhole(fd, record.data(), record.size()), ENOSPC);
    char events[4096];
    errno = 0;
    EXPECT_EQ(read(watch, events, sizeof(events)), -1) << "the file was written";
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(pvtest::ReadFile(log), f_firstLine);

    ASSERT_EQ(0, unlink((small + "/filler").c_str()));
    EXPECT_EQ(pvSysAppendWhole(fd, record.data(), record.size()), 0);
    EXPECT_EQ(pvtest::ReadFile(log), f_firstLine + record);
    close(watch);
    close(fd);
}

// A write that fails after part of the record went in (here at the size the process may give a
// file, which the room reserved does not meet) takes that part off again: the file ends where
// it ended before, and the next record does not run into half of this one.
TEST(WholeAppend, APartWrittenBeforeAFailureIsTakenOffAgain)
{
    pvtest::TempDir dir;
    const std::string log = dir.File("PalvaneLog.txt");
    pvtest::WriteFile(log, f_firstLine);
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string record = std::string(1000, 'r') + "\n";
    // In a process of its own: the limit and the signal are the whole process's.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{f_firstLine.size() + 100, f_firstLine.size() + 100};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(255);
        _exit(pvSysAppendWhole(fd, record.data(), record.size()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), EFBIG);
    EXPECT_EQ(pvtest::ReadFile(log), f_firstLine);
    // Beyond that limit the same record goes in whole.
    EXPECT_EQ(pvSysAppendWhole(fd, record.data(), record.size()), 0);
    EXPECT_EQ(pvtest::ReadFile(log), f_firstLine + record);
    close(fd);
}
