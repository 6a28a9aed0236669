#include "platform/RunMark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include <wx/arrstr.h>

#include "platform/RandomSource.h"
#include "platform/TempFolder.h"

namespace
{
// This run's marks, by folder (ending in "/"): the folder it was made in, the mark's locked
// descriptor and its name.
struct f_Mark
{
    pvSysHeldFolder folder;
    int fd;
    std::string name;
};
std::mutex f_marksLock;
std::map<std::string, f_Mark> f_marks;

// True when the entry `name` of `dirfd` is still the file open at `fd`.
bool f_IsAtItsName(int dirfd, const std::string& name, int fd)
{
    struct stat held;
    struct stat named;
    return fstat(fd, &held) == 0 && held.st_nlink > 0 &&
           fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The mark `name` of `dirfd`, opened without following a link: a regular file, or -1.
int f_OpenMark(int dirfd, const std::string& name)
{
    const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        close(fd);
        return -1;
    }
    return fd;
}
} // namespace

int pvSysMarkRunIn(const pvSysHeldFolder& folder, const wxString& token)
{
    const std::string& key = folder.Path();
    const std::string name = PV_RUN_MARK_PREFIX + std::string(token.utf8_str().data());
    std::lock_guard<std::mutex> lock(f_marksLock);
    if (f_marks.count(key) != 0)
        return 0;
    if (!folder.IsHeld())
        return EBADF;
    const int dirfd = folder.Fd();
    int code = EAGAIN;
    // Another run that judges this mark ended removes it only under its lock: a mark made
    // between that run's look and its removal is made again.
    for (int attempt = 0; attempt < 5 && code != 0; ++attempt)
    {
        const int fd = openat(dirfd, name.c_str(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0)
        {
            code = errno;
            break;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
            code = errno;
        else if (f_IsAtItsName(dirfd, name, fd))
        {
            f_marks.emplace(key, f_Mark{folder, fd, name});
            code = 0;
            break;
        }
        else
            code = EAGAIN;
        close(fd);
    }
    return code;
}

void pvSysRemoveRunMarks()
{
    std::lock_guard<std::mutex> lock(f_marksLock);
    for (const auto& [path, mark] : f_marks)
    {
        // In the folder it was made in, whatever stands at that folder's path now.
        const int dirfd = mark.folder.Fd();
        if (f_IsAtItsName(dirfd, mark.name, mark.fd))
            unlinkat(dirfd, mark.name.c_str(), 0);
        close(mark.fd);
    }
    f_marks.clear();
}

pvSysRunState pvSysGetRunState(const pvSysHeldFolder& folder, const wxString& token)
{
    if (token == pvSysRunToken())
        return pvSysRunState::running;
    if (!folder.IsHeld())
        return pvSysRunState::unknown;
    const int fd =
        f_OpenMark(folder.Fd(), PV_RUN_MARK_PREFIX + std::string(token.utf8_str().data()));
    if (fd < 0)
        return pvSysRunState::unknown;
    // A shared lock is refused while the run holds its own.
    const bool free = flock(fd, LOCK_SH | LOCK_NB) == 0;
    close(fd);
    return free ? pvSysRunState::ended : pvSysRunState::running;
}

void pvSysRemoveEndedRunMarks(const pvSysHeldFolder& folder)
{
    // The account's own marks only (those its file system shows as its own included).
    wxArrayString files;
    if (pvSysListOwnTempFiles(folder, PV_RUN_MARK_PREFIX, files) != 0 || files.empty())
        return;
    const int dirfd = folder.Fd();
    const wxString own = PV_RUN_MARK_PREFIX + pvSysRunToken();
    for (const wxString& file : files)
    {
        if (file == own)
            continue;
        const std::string name(file.utf8_str().data());
        const int fd = f_OpenMark(dirfd, name);
        if (fd < 0)
            continue;
        // Held exclusively while it goes.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && f_IsAtItsName(dirfd, name, fd))
            unlinkat(dirfd, name.c_str(), 0);
        close(fd);
    }
}
