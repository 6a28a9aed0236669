#include "platform/WholeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <string>

#include "platform/FileBytes.h"
#include "platform/FolderAt.h"
#include "platform/UniqueTempFile.h"

int pvSysWriteWholeFileAt(int dirfd, const char* name, const void* bytes, size_t count,
                          const pvSysWholeFile& how)
{
    const std::string prefix = std::string(name) + ".";
    char temp[PATH_MAX];
    const int fd = pvSysCreateUniqueTempFileAt(dirfd, prefix.c_str(), temp, sizeof temp);
    if (fd < 0)
        return errno;
    int code = 0;
    if (!pvSysWriteAll(fd, bytes, count) || fchmod(fd, how.mode) != 0)
        code = errno;
    if (code == 0 && how.group >= 0 &&
        fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(how.group)) != 0)
    {
        // Not allowed for this account: the file keeps the creator's group.
    }
    if (code == 0)
        code = pvSysSync(fd);
    if (close(fd) != 0 && code == 0)
        code = errno;
    if (code == 0 && how.beforeRename)
        code = how.beforeRename();
    if (code == 0)
    {
        code =
            how.replace
                ? pvSysRenameAt(dirfd, wxString::FromUTF8(temp), wxString::FromUTF8(name))
                : pvSysRenameAtNoReplace(dirfd, wxString::FromUTF8(temp), wxString::FromUTF8(name));
    }
    if (code != 0)
    {
        unlinkat(dirfd, temp, 0);
        return code;
    }
    // The rename is an entry of the folder: without the folder's flush a power loss can bring
    // back the name's previous file after the save was reported done.
    const int folder = pvSysOpenFolderAt(dirfd);
    if (folder < 0)
        return errno;
    code = pvSysSync(folder);
    close(folder);
    return code;
}

int pvSysReadFromStart(int fd, std::string& bytes)
{
    bytes.clear();
    char buffer[16384];
    for (off_t at = 0;;)
    {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n > 0)
        {
            bytes.append(buffer, static_cast<size_t>(n));
            at += n;
        }
        else if (n == 0)
            return 0;
        else if (errno != EINTR)
            return errno;
    }
}

int pvSysReadReplacedFile(int fd, std::string& bytes)
{
    if (fcntl(fd, F_SETSIG, SIGURG) == 0)
    {
        for (int tries = 0; tries < 100; ++tries)
        {
            if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0)
            {
                const int code = pvSysReadFromStart(fd, bytes);
                // A lease being broken is one that another process opens the file against
                // (it found the file by its name before the rename): it waits for the lease
                // to go, and may write then, so the file is read again after it.
                const bool broken = fcntl(fd, F_GETLEASE) != F_WRLCK;
                fcntl(fd, F_SETLEASE, F_UNLCK);
                if (!broken || code != 0)
                    return code;
            }
            else if (errno != EAGAIN)
                break;
            usleep(2000);
        }
    }
    return pvSysReadFromStart(fd, bytes);
}
