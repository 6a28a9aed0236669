#include "utilities/File.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include <wx/datetime.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/thread.h>
#include <wx/utils.h>

#include "network/ShareConnect.h"
#include "platform/Accounts.h"
#include "platform/DeliveryFolders.h"
#include "platform/FileAt.h"
#include "platform/FileBytes.h"
#include "platform/FolderAt.h"
#include "platform/SmbClient.h"
#include "platform/SystemError.h"
#include "platform/TempFolder.h"
#include "utilities/FileInternals.h"
#include "utilities/Placement.h"
#include "utilities/Utils.h"
#include "utilities/exception.h"

namespace
{
// Serialises pvDoesFileExist and nothing else.
wxCriticalSection f_lock_FileCheck;

const wxString f_traceMask = "file_functions";

// Copies move through a buffer of this size.
constexpr size_t f_copyBlock = 1024 * 1024;

// Copies into the temporary folder and other private copies: readable by the owner's group.
constexpr unsigned f_copyMode = 0640;

// The access a written file gets: private (f_copyMode), or that of the folder it is written
// into, as delivered files are read by other programs under other accounts.
enum class f_Access
{
    Private,
    FromFolder,
};

bool f_IsUnc(const wxString& path)
{
    return pvSmbIsUncPath(path);
}

// "(code) message" of an error number, in the form of pvGetLastWindowsError.
wxString f_WindowsErrorText(int code)
{
    if (code == PV_SYS_ERROR_SOURCE_CHANGED)
        return "the file is not the one whose CRC was checked (it was replaced or written since)";
    return pvGetStringForErrorCode(static_cast<unsigned long>(static_cast<unsigned>(code)));
}

// ---------------------------------------------------------------------------------------------
// Path pieces

wxString NormalizeUNC(const wxString& path)
{
    wxString text = path;
    text.Replace("/", "\\");
    if (text.StartsWith("\\\\?\\UNC\\"))
        text = "\\\\" + text.Mid(8);
    return text;
}

wxString TrimTrailingSlashes(const wxString& path)
{
    wxString text = path;
    while (text.length() >= 3 && (text.EndsWith("\\") || text.EndsWith("/")))
        text.RemoveLast();
    return text;
}

bool GetUNCRoots(const wxString& path, wxString& serverRoot, wxString& shareRoot)
{
    const wxString text = NormalizeUNC(path);
    if (!text.StartsWith("\\\\"))
        return false;
    const size_t afterServer = text.find('\\', 2);
    if (afterServer == wxString::npos)
        return false;
    size_t shareEnd = text.find('\\', afterServer + 1);
    if (shareEnd == wxString::npos)
        shareEnd = text.length();
    if (shareEnd == afterServer + 1)
        return false;
    serverRoot = text.Left(afterServer);
    shareRoot = text.Left(shareEnd);
    return true;
}

bool ClampUNCParentToShareRoot(const wxString& strDir, wxString& parent, wxString& strErr)
{
    wxString serverRoot;
    wxString shareRoot;
    if (!GetUNCRoots(strDir, serverRoot, shareRoot))
    {
        strErr = "UNC path missing share: " + strDir;
        return false;
    }
    if (TrimTrailingSlashes(NormalizeUNC(strDir)) == shareRoot)
    {
        parent = strDir;
        wxLogTrace(f_traceMask,
                   "pvEnsureAllDirectoriesExist: at share root; forcing endpoint for '%s'", strDir);
    }
    else if (TrimTrailingSlashes(parent) == serverRoot)
    {
        parent = shareRoot;
        wxLogTrace(f_traceMask, "pvEnsureAllDirectoriesExist: clamped parent to shareRoot '%s'",
                   shareRoot);
    }
    return true;
}

// The separators of a path: "/" locally, either kind on a share.
bool f_IsSeparator(const wxString& path, wxUniChar c)
{
    return c == '/' || (c == '\\' && f_IsUnc(path));
}

size_t f_LastSeparator(const wxString& path)
{
    for (size_t i = path.length(); i > 0; --i)
    {
        if (f_IsSeparator(path, path[i - 1]))
            return i - 1;
    }
    return wxString::npos;
}

// The folder part of a path without its trailing separator: "/a" for "/a/b", "/" for "/a" and
// "/", "" for a bare name; a UNC path in its backslash form.
wxString f_FolderOf(const wxString& path)
{
    if (f_IsUnc(path))
    {
        const wxString text = NormalizeUNC(path);
        const size_t at = text.rfind('\\');
        return at == wxString::npos ? wxString() : text.Left(at);
    }
    const size_t at = path.rfind('/');
    if (at == wxString::npos)
        return wxString();
    if (at == 0)
        return "/";
    return path.Left(at);
}

// The name and extension of a path.
wxString f_FullNameOf(const wxString& path)
{
    const size_t at = f_LastSeparator(path);
    return at == wxString::npos ? path : path.Mid(at + 1);
}

// The path without its extension, and the extension (after the last dot of the name; a leading
// dot starts no extension).
void f_SplitExtension(const wxString& path, wxString& base, wxString& ext)
{
    const wxString name = f_FullNameOf(path);
    const size_t dot = name.rfind('.');
    if (dot == wxString::npos || dot == 0)
    {
        base = path;
        ext.clear();
        return;
    }
    ext = name.Mid(dot + 1);
    base = path.Left(path.length() - ext.length() - 1);
}

wxString f_Join(const wxString& folder, const wxString& name)
{
    const wxString separator = f_IsUnc(folder) ? "\\" : "/";
    if (folder.EndsWith("/") || folder.EndsWith("\\"))
        return folder + name;
    return folder + separator + name;
}

bool f_DirExists(const wxString& path)
{
    if (f_IsUnc(path))
    {
        pvSmbFileInfo info;
        return pvSmbStat(path, info) == 0 && info.isDirectory;
    }
    return pvSysIsDirectory(path);
}

// True when `file` is a path on a share (a name in a held folder never is).
bool f_IsUnc(const pvSysFileAt& file)
{
    return !file.IsInHeldFolder() && f_IsUnc(file.Path());
}

// Claims a free name for a file named `name` in the held folder `folder` (see pvCopyToTempFile);
// `claimed` tells whether the file was made.
pvSysFileAt f_ClaimUniqueName(const pvSysHeldFolder& folder, const wxString& name, bool& claimed)
{
    wxString base;
    wxString ext;
    f_SplitExtension(name, base, ext);
    pvSysFileAt candidate(folder, name);
    for (long counter = 0;; ++counter)
    {
        const int fd = pvSysCreateExclusiveFile(candidate);
        if (fd >= 0 || errno != EEXIST)
        {
            claimed = fd >= 0;
            if (claimed)
                pvSysClose(fd);
            return candidate;
        }
        candidate = pvSysFileAt(folder, wxString::Format("%s_%ld.%s", base, counter, ext));
    }
}

// ---------------------------------------------------------------------------------------------
// Copy through a temporary name

// The source of a copy: a local file or a file on a share.
class f_Source
{
public:
    int Open(const pvSysFileAt& file)
    {
        m_unc = f_IsUnc(file);
        if (m_unc)
            return m_smb.Open(file.Path(), O_RDONLY);
        const int fd = pvSysOpenFile(file, O_RDONLY | O_NOCTTY);
        if (fd < 0)
            return errno ? errno : EIO;
        m_local.Attach(fd);
        return 0;
    }

    // Bytes read, 0 at the end, -1 with `code` on failure.
    ssize_t Read(char* buffer, size_t count, int& code)
    {
        if (m_unc)
            return m_smb.Read(buffer, count, code);
        const ssize_t n = m_local.Read(buffer, count);
        if (n == wxInvalidOffset)
        {
            code = m_local.GetLastError() ? m_local.GetLastError() : EIO;
            return -1;
        }
        return n;
    }

    // The descriptor of a local file; -1 on a share.
    int LocalFd() const { return m_unc ? -1 : m_local.fd(); }

private:
    bool m_unc = false;
    wxFile m_local;
    pvSmbFile m_smb;
};

// A descriptor of a local folder, closed on destruction.
class f_Folder
{
public:
    f_Folder() = default;
    explicit f_Folder(int fd) : m_fd(fd) {}
    ~f_Folder() { pvSysClose(m_fd); }
    f_Folder(const f_Folder&) = delete;
    f_Folder& operator=(const f_Folder&) = delete;

    void Reset(int fd)
    {
        pvSysClose(m_fd);
        m_fd = fd;
    }
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// The temporary file a copy is written to, in the destination's folder: a local folder is
// worked on through its descriptor, so nothing reads the folder's path again once it is open.
// Deleted on destruction unless it was given its final name.
class f_Target
{
public:
    // In the folder at `folder`, opened here as given.
    f_Target(const wxString& folder, f_Access access) : m_folder(folder), m_access(access)
    {
        m_unc = f_IsUnc(folder);
        if (!m_unc)
        {
            m_owned.Reset(pvSysOpenFolder(folder));
            m_dirfd = m_owned.Fd();
            m_openError = m_dirfd < 0 ? errno : 0;
        }
    }

    // In the local folder open at `dirfd` (the caller keeps it open), named `folder` in texts.
    f_Target(int dirfd, const wxString& folder, f_Access access)
        : m_folder(folder), m_access(access), m_dirfd(dirfd)
    {
    }

    ~f_Target()
    {
        if (m_name.empty())
            return;
        if (m_local.IsOpened())
            m_local.Close();
        if (m_unc)
        {
            if (m_smb.IsOpen())
                m_smb.Close();
            pvSmbRemoveFile(f_Join(m_folder, m_name));
        }
        else
            pvSysRemoveAt(m_dirfd, m_name);
    }

    int Create()
    {
        if (!m_unc && m_dirfd < 0)
            return m_openError ? m_openError : ENOENT;
        int code = EEXIST;
        for (int attempt = 0; attempt < 16 && code == EEXIST; ++attempt)
        {
            const wxString name = pvRunTemporaryName(PV_COPY_TEMPORARY_PREFIX, PV_TEMPORARY_SUFFIX);
            if (m_unc)
            {
                code = m_smb.Open(f_Join(m_folder, name), O_WRONLY | O_CREAT | O_EXCL);
                if (code == 0)
                    m_name = name;
                continue;
            }
            const int fd = pvSysCreateFileAt(m_dirfd, name);
            if (fd < 0)
            {
                code = errno;
                continue;
            }
            m_name = name;
            m_local.Attach(fd);
            // A folder whose group or bits cannot be taken (a file system without owners)
            // leaves the file private.
            if (m_access == f_Access::FromFolder && pvSysTakeFolderAccessAt(fd, m_dirfd) == 0)
                code = 0;
            else
                code = pvSysSetFileMode(fd, f_copyMode);
        }
        return code;
    }

    // The descriptor of a local file; -1 on a share.
    int LocalFd() const { return m_unc ? -1 : m_local.fd(); }

    // The temporary name in the folder while the file has it.
    const wxString& TemporaryName() const { return m_name; }

    int Write(const char* buffer, size_t count)
    {
        if (m_unc)
            return m_smb.Write(buffer, count);
        while (count > 0)
        {
            const size_t n = m_local.Write(buffer, count);
            if (n == 0)
                return m_local.GetLastError() ? m_local.GetLastError() : ENOSPC;
            buffer += n;
            count -= n;
        }
        return 0;
    }

    // Flushes the data to the disk (a write to a share is on the server when it returns),
    // closes the file and gives it the name `name` in its folder, replacing what has it. A
    // local folder is then synced, so that the new name survives a power loss; a share keeps
    // it as the share does.
    int Commit(const wxString& name)
    {
        if (m_unc)
        {
            int code = m_smb.Close();
            if (code == 0)
                code = pvSmbRename(f_Join(m_folder, m_name), f_Join(m_folder, name));
            if (code == 0)
                m_name.clear();
            return code;
        }
        int code = pvSysSync(m_local.fd());
        if (code != 0)
            return code;
        if (!m_local.Close())
            return m_local.GetLastError() ? m_local.GetLastError() : EIO;
        code = pvSysRenameAt(m_dirfd, m_name, name);
        if (code != 0)
            return code;
        m_name.clear();
        return pvSysSync(m_dirfd);
    }

private:
    wxString m_folder;
    f_Access m_access;
    bool m_unc = false;
    f_Folder m_owned;
    int m_dirfd = -1;
    int m_openError = 0;
    // The temporary name in the folder while the file has it.
    wxString m_name;
    wxFile m_local;
    pvSmbFile m_smb;
};

// Copies `from` into the target and gives it the name `name`, telling `created` of the
// temporary once it exists and `progress` after each piece written. 0 or the error number.
int f_CopyThroughTemporary(const pvSysFileAt& from, f_Target& target, const wxString& name,
                           const pvProgressHook& progress,
                           const pvTemporaryCreatedHook& created = pvTemporaryCreatedHook(),
                           const pvSysFileIdentity* expected = nullptr)
{
    f_Source source;
    int code = source.Open(from);
    if (code != 0)
        return code;
    // The file opened is the one checked, unchanged from its first read to its last: what is
    // copied is what was checked. A copy that read changed bytes never gets its name.
    const auto unchanged = [&source, expected]()
    {
        pvSysFileIdentity now;
        return !expected ||
               (source.LocalFd() >= 0 && pvSysGetFileIdentityOf(source.LocalFd(), now) == 0 &&
                pvSysIsUnchangedSince(*expected, now));
    };
    const auto commit = [&]()
    { return unchanged() ? target.Commit(name) : PV_SYS_ERROR_SOURCE_CHANGED; };
    if (!unchanged())
        return PV_SYS_ERROR_SOURCE_CHANGED;
    code = target.Create();
    if (code != 0)
        return code;
    if (created)
        created(target.TemporaryName());
    // Between local files the kernel copies (a clone where the blocks can be shared); only
    // what it refuses goes through user space.
    if (source.LocalFd() >= 0 && target.LocalFd() >= 0)
    {
        bool finished = false;
        code = pvSysCopyFileInKernel(source.LocalFd(), target.LocalFd(), finished, progress);
        if (code != 0)
            return code;
        if (finished)
            return commit();
    }
    std::unique_ptr<char[]> buffer(new char[f_copyBlock]);
    for (;;)
    {
        const ssize_t n = source.Read(buffer.get(), f_copyBlock, code);
        if (n < 0)
            return code;
        if (n == 0)
            break;
        code = target.Write(buffer.get(), static_cast<size_t>(n));
        if (code != 0)
            return code;
        pvTellProgress(progress);
    }
    return commit();
}

// Copies `from` over `to` through a temporary file in `to`'s folder (its held folder, or the
// folder of its path opened as given), telling `progress` after each piece written. 0 or the
// error number.
int f_CopyThroughTemporary(const pvSysFileAt& from, const pvSysFileAt& to, f_Access access,
                           const pvProgressHook& progress = pvProgressHook(),
                           const pvTemporaryCreatedHook& created = pvTemporaryCreatedHook(),
                           const pvSysFileIdentity* expected = nullptr)
{
    if (to.IsInHeldFolder())
    {
        // Open for syncing: the held descriptor may be a path-only one.
        const f_Folder folder(pvSysOpenFolderAt(to.Dir()));
        if (folder.Fd() < 0)
            return errno;
        f_Target target(folder.Fd(), to.Folder().PathText(), access);
        return f_CopyThroughTemporary(from, target, wxString::FromUTF8(to.Name().c_str()), progress,
                                      created, expected);
    }
    f_Target target(f_FolderOf(to.Path()), access);
    return f_CopyThroughTemporary(from, target, f_FullNameOf(to.Path()), progress, created,
                                  expected);
}

} // namespace

// -------------------------------------------------------------------------------------------------
// Existence and access

bool pvDoesFileExist(const pvSysFileAt& strFileName)
{
    wxCriticalSectionLocker lock(f_lock_FileCheck);
    if (f_IsUnc(strFileName))
    {
        pvSmbFileInfo info;
        return pvSmbStat(strFileName.Path(), info) == 0 && !info.isDirectory;
    }
    struct stat st;
    return pvSysStatFile(strFileName, st) == 0 && S_ISREG(st.st_mode);
}

bool pvHasFileAccessPermission(const wxString& wsFileName, wxFile::OpenMode openFlags)
{
    const bool needRead = openFlags == wxFile::read || openFlags == wxFile::read_write;
    const bool needWrite = openFlags == wxFile::write || openFlags == wxFile::read_write;
    if (!needRead && !needWrite)
        return true;
    if (f_IsUnc(wsFileName))
    {
        pvSmbFileInfo info;
        if (pvSmbStat(wsFileName, info) != 0)
            return false;
        return !needWrite || (info.mode & S_IWUSR) != 0;
    }
    if (needRead && !wxFile::Access(wsFileName, wxFile::read))
        return false;
    if (needWrite && !wxFile::Access(wsFileName, wxFile::write))
        return false;
    return true;
}

// -------------------------------------------------------------------------------------------------
// Folders

namespace
{
// pvMakeDirectory; with a `parent` named, a local folder takes that folder's access.
int f_MakeDirectory(const wxString& wsName, const wxString& parent, wxString& wsErrMsg)
{
    int code = 0;
    pvSysEntryShown shown;
    if (f_IsUnc(wsName))
        code = pvSmbMakeDirectory(wsName);
    else if (!parent.empty())
    {
        f_Folder above(pvSysOpenFolder(parent));
        code = above.Fd() < 0 ? errno
                              : pvMakeDeliveryFolderAt(above.Fd(), f_FullNameOf(wsName), &shown);
    }
    else
        code = pvSysCreateDirectory(wsName);
    if (code == 0)
        return pvOK;
    if (code == PV_SYS_ERROR_ALREADY_EXISTS || code == PV_SYS_ERROR_FILE_EXISTS)
    {
        if (f_DirExists(wsName))
            return pvOK;
        wsErrMsg = "Failed to make directory " + wsName + " : exists but is not a directory";
        return pvERROR;
    }
    wsErrMsg = pvMakeDirectoryErrorText(wsName, code, shown);
    return pvERROR;
}

// pvEnsureAllDirectoriesExist; with `inherit`, each local folder made takes its parent's access.
int f_EnsureAllDirectories(const wxString& strDir, bool inherit, wxString& strErr)
{
    if (strDir.empty())
    {
        strErr = "Could not find directory name (empty).";
        return pvERROR;
    }
    const bool unc = f_IsUnc(strDir);
    wxString parent = f_FolderOf(strDir);
    wxString serverRoot;
    wxString shareRoot;
    const bool haveRoots = unc && GetUNCRoots(strDir, serverRoot, shareRoot);
    wxLogTrace(f_traceMask, "pvEnsureAllDirectoriesExist: strDir='%s', parent='%s'", strDir,
               parent);
    wxLogTrace(f_traceMask, "pvEnsureAllDirectoriesExist: dir.GetVolume()='%s', dir.GetPath()='%s'",
               haveRoots ? serverRoot : wxString(), parent);

    if (unc)
    {
        if (!ClampUNCParentToShareRoot(strDir, parent, strErr))
            return pvERROR;
        if (haveRoots)
            wxLogTrace(f_traceMask,
                       "pvEnsureAllDirectoriesExist: UNC server='%s' share='%s' | norm parent='%s' "
                       "strDir='%s'",
                       serverRoot, shareRoot, TrimTrailingSlashes(parent),
                       TrimTrailingSlashes(NormalizeUNC(strDir)));
    }

    if (parent.empty())
    {
        strErr = "Problem ensuring directory exists: dir='" + strDir + "' parent='" + parent + "'";
        return pvERROR;
    }

    if (parent == strDir)
    {
        wxLogTrace(f_traceMask, "pvEnsureAllDirectoriesExist: endpoint, DirExists('%s')?", strDir);
        if (haveRoots)
        {
            wxString why;
            if (UNCShareExists(shareRoot, why))
            {
                wxLogTrace(f_traceMask, "pvEnsureAllDirectoriesExist: UNC share root OK ('%s'): %s",
                           shareRoot, why);
                return pvOK;
            }
            wxLogTrace(f_traceMask, "pvEnsureAllDirectoriesExist: UNC share root NOT OK ('%s'): %s",
                       shareRoot, why);
            strErr = "Top-level UNC share not accessible: " + shareRoot + " [" + why + "]";
            return pvERROR;
        }
        if (f_DirExists(strDir))
        {
            wxLogTrace(f_traceMask, "pvEnsureAllDirectoriesExist: DirExists true for '%s'", strDir);
            return pvOK;
        }
        strErr = "Top-level directory does not exist or is not accessible: " + strDir;
        return pvERROR;
    }

    if (f_EnsureAllDirectories(parent, inherit, strErr) != pvOK)
        return pvERROR;
    if (f_DirExists(strDir))
    {
        wxLogTrace(f_traceMask, "pvEnsureAllDirectoriesExist: directory already exists: '%s'",
                   strDir);
        return pvOK;
    }
    if (f_MakeDirectory(strDir, inherit ? parent : wxString(), strErr) != pvOK)
        return pvERROR;
    wxLogTrace(f_traceMask, "pvEnsureAllDirectoriesExist: created directory: '%s'", strDir);
    return pvOK;
}
} // namespace

int pvMakeDirectory(const wxString& wsName, wxString& wsErrMsg)
{
    return f_MakeDirectory(wsName, wxString(), wsErrMsg);
}

int pvEnsureDestinationDirectoriesExist(const wxString& strDir, wxString& strErr)
{
    return f_EnsureAllDirectories(strDir, true, strErr);
}

// -------------------------------------------------------------------------------------------------
// Copies and removal

namespace
{
// Copies `from` over `to` (a name in a held folder, or a file on a share) after checking free
// space, the source and the destination's folder.
int f_CopyFile(const pvSysFileAt& from, const pvSysFileAt& to, f_Access access, wxString& strErrMsg,
               const pvProgressHook& progress = pvProgressHook(),
               const pvTemporaryCreatedHook& created = pvTemporaryCreatedHook(),
               const pvSysFileIdentity* expected = nullptr)
{
    const wxString strFrom = from.Path();
    const wxString strTo = to.Path();
    // A held folder is there as it was judged: its free space is read from its descriptor.
    if (to.IsInHeldFolder()
            ? !pvHasEnoughDiskSpaceAt(from, to.Dir(), to.Folder().PathText(), strErrMsg)
            : !pvHasEnoughDiskSpaceForFile(from, strTo, strErrMsg))
        return pvERROR;
    if (!pvDoesFileExist(from))
    {
        strErrMsg = wxString::Format("Copy failed: Source file does not exist: %s", strFrom);
        return pvERROR;
    }
    const wxString folder = f_FolderOf(strTo);
    if (!to.IsInHeldFolder() && !f_DirExists(folder))
    {
        strErrMsg =
            wxString::Format("Copy failed: Destination directory does not exist: %s", folder);
        return pvERROR;
    }
    const int code = f_CopyThroughTemporary(from, to, access, progress, created, expected);
    if (code != 0)
    {
        strErrMsg = wxString::Format("Copy failed: %s to %s - %s", strFrom, strTo,
                                     f_WindowsErrorText(code));
        return pvERROR;
    }
    return pvOK;
}
} // namespace

int pvCopyIntoDeliveryFolder(const pvSysFileAt& from, const wxString& to, wxString& strErr,
                             const pvProgressHook& progress, const pvTemporaryCreatedHook& created,
                             const pvSysFileIdentity* expected)
{
    // These are the delivered copies: they take the access of their destination folder.
    return f_CopyFile(from, to, f_Access::FromFolder, strErr, progress, created, expected);
}

int pvCopyIntoFolderAt(const pvSysFileAt& from, int dirfd, const wxString& folder,
                       const wxString& name, const pvProgressHook& progress,
                       const pvSysFileIdentity* expected)
{
    f_Target target(dirfd, folder, f_Access::FromFolder);
    return f_CopyThroughTemporary(from, target, name, progress, pvTemporaryCreatedHook(), expected);
}

wxString pvPathFolder(const wxString& path)
{
    return f_FolderOf(path);
}

wxString pvPathJoin(const wxString& folder, const wxString& name)
{
    return f_Join(folder, name);
}

wxString pvErrorNumberText(int code)
{
    return f_WindowsErrorText(code);
}

wxString pvMakeDirectoryErrorText(const wxString& path, int code, const pvSysEntryShown& shown)
{
    if (code == PV_SYS_ERROR_FOLDER_REPLACED && shown.known)
        return "Failed to make directory " + path + " : the folder being made shows the owner " +
               pvSysGetAccountName(shown.owner) +
               wxString::Format(" and the mode %04o", shown.mode) +
               (shown.isFolder ? "" : ", and is not a folder,") +
               " instead of this process's own; another account may have put it in its place, "
               "or the file system shows its own owner and mode in place of the real ones; it "
               "was left as it is";
    if (code == PV_SYS_ERROR_FOLDER_REPLACED)
        return "Failed to make directory " + path +
               " : another account put something in place of the folder being made; it was "
               "left as it is";
    return "Failed to make directory " + path + " : " + f_WindowsErrorText(code);
}

int pvRemoveOwnFile(const pvSysFileAt& file, wxString& err)
{
    const int code = pvSysRemoveOwnEntry(file, false);
    if (code == 0)
        return pvOK;
    err = "Failed to remove " + file.Path() + ": " + f_WindowsErrorText(code);
    return pvERROR;
}

int pvCopyToTempFile(const wxString& src, pvSysFileAt& out_tmp_copy, wxString& err)
{
    pvSysHeldFolder folder;
    wxString reason;
    if (pvGetWindowsTempFolder(folder, reason) != pvOK)
    {
        err = "pvCopyToTempFile: Could not get temp folder: " + reason;
        return pvERROR;
    }
    bool claimed = false;
    const pvSysFileAt name = f_ClaimUniqueName(folder, f_FullNameOf(src), claimed);
    if (f_CopyFile(src, name, f_Access::Private, reason) != pvOK)
    {
        wxString ignored;
        if (claimed)
            pvRemoveOwnFile(name, ignored);
        err = "pvCopyToTempFile: Could not copy file: " + reason;
        return pvERROR;
    }
    out_tmp_copy = name;
    return pvOK;
}

// -------------------------------------------------------------------------------------------------
// Lengths

int pvGetFileLength(const pvSysFileAt& file, wxFileOffset& nLength, wxString& strErrMsg)
{
    const wxString strFileName = file.Path();
    nLength = 0;
    if (!pvDoesFileExist(file))
    {
        strErrMsg = "Could not get file length: File does not exist " + strFileName;
        wxLogMessage("%s", strErrMsg);
        return pvERROR;
    }
    if (f_IsUnc(file))
    {
        pvSmbFileInfo info;
        const int code = pvSmbStat(strFileName, info);
        if (code != 0)
        {
            strErrMsg = wxString::Format("Error opening %s: %s", strFileName,
                                         pvGetStringForErrorCode(static_cast<unsigned long>(code)));
            return pvERROR;
        }
        nLength = static_cast<wxFileOffset>(info.size);
        return pvOK;
    }
    const int fd = pvSysOpenFile(file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
    {
        strErrMsg = wxString::Format("Error opening %s: %s", strFileName, pvGetLastSystemError());
        if (fd >= 0)
            close(fd);
        return pvERROR;
    }
    close(fd);
    nLength = static_cast<wxFileOffset>(st.st_size);
    return pvOK;
}

wxFileOffset pvGetFileLength(const wxString& path)
{
    wxFileOffset length = 0;
    wxString err;
    if (pvGetFileLength(path, length, err) != pvOK)
        return 0;
    return length;
}

// -------------------------------------------------------------------------------------------------
// Disk space

namespace
{
// Whether `filesize` bytes fit into the `freeBytes` of `path` (`known` false: they could not be
// read).
bool f_FitsInFreeSpace(const wxString& path, bool known, wxLongLong freeBytes,
                       wxFileOffset filesize, wxString& strErr)
{
    if (!known)
    {
        strErr = "Could not get free space on disk for path: " + path;
        return false;
    }
    if (wxLongLong(filesize) < freeBytes)
        return true;
    strErr = "Not enough space on disk in " + path + ": Free=" + freeBytes.ToString() +
             " Need=" + wxLongLong(filesize).ToString();
    return false;
}

// The size of the source of a copy into `size`; false, with the caller's verdict already true,
// when it cannot be read (the copy then reports its own failure).
bool f_SourceSizeForSpace(const pvSysFileAt& sourcefile, wxFileOffset& size, wxString& strErr)
{
    wxString reason;
    if (pvGetFileLength(sourcefile, size, reason) == pvOK)
        return true;
    strErr = "While checking disk space, could not get size of the source file: " + reason;
    return false;
}
} // namespace

bool pvHasEnoughDiskSpace(const wxString& path, wxFileOffset filesize, wxString& strErr)
{
    wxLongLong freeBytes;
    bool known = false;
    if (f_IsUnc(path))
    {
        uint64_t bytes = 0;
        known = pvSmbGetFreeSpace(path, bytes) == 0;
        freeBytes = wxLongLong(static_cast<wxLongLong_t>(bytes));
    }
    else
    {
        known = wxGetDiskSpace(path, nullptr, &freeBytes);
    }
    return f_FitsInFreeSpace(path, known, freeBytes, filesize, strErr);
}

bool pvHasEnoughDiskSpaceForFile(const pvSysFileAt& sourcefile, const wxString& destinationfile,
                                 wxString& strErr)
{
    wxFileOffset size = 0;
    if (!f_SourceSizeForSpace(sourcefile, size, strErr))
        return true;
    return pvHasEnoughDiskSpace(f_FolderOf(destinationfile), size, strErr);
}

bool pvHasEnoughDiskSpaceAt(const pvSysFileAt& sourcefile, int dirfd, const wxString& folder,
                            wxString& strErr)
{
    wxFileOffset size = 0;
    if (!f_SourceSizeForSpace(sourcefile, size, strErr))
        return true;
    uint64_t bytes = 0;
    const bool known = pvSysGetFreeSpaceAt(dirfd, bytes) == 0;
    return f_FitsInFreeSpace(folder, known, wxLongLong(static_cast<wxLongLong_t>(bytes)), size,
                             strErr);
}

// -------------------------------------------------------------------------------------------------
// Names and folders of the system

namespace
{
std::atomic<pvTempFolderNoticeHook> f_tempFolderNoticeHook{nullptr};
std::mutex f_tempFolderNoticeLock;
// What was last told about the temporary folder: each notice is told once, until it changes.
wxString f_tempFolderNotice;

void f_TellTempFolderNotice(const wxString& notice, bool failed)
{
    {
        std::lock_guard<std::mutex> lock(f_tempFolderNoticeLock);
        if (notice == f_tempFolderNotice)
            return;
        f_tempFolderNotice = notice;
    }
    if (notice.empty())
        return;
    if (failed)
        wxLogError("%s", notice);
    else
        wxLogWarning("%s", notice);
    if (const pvTempFolderNoticeHook hook = f_tempFolderNoticeHook.load())
        hook(notice, failed);
}

// Paths in a notice are the environment's, control characters included: the notice stays one
// line.
wxString f_TempFolderNotUsed(const pvSysTempFolderFault& fault)
{
    return pvEscapeControlCharacters("The temporary folder " + fault.path +
                                     " is not used: " + fault.why);
}
} // namespace

void pvSetTempFolderNoticeHook(pvTempFolderNoticeHook hook)
{
    f_tempFolderNoticeHook.store(hook);
}

int pvGetWindowsTempFolder(wxString& temp_folder, wxString& err)
{
    // Where the temporary folder cannot serve, the files go to a folder beside the database.
    wxString data;
    wxString dataErr;
    if (pvGetLocalAppDataDirectory(data, dataErr) != pvOK)
        data.clear();
    wxString folder;
    pvSysTempFolderFault baseFault;
    pvSysTempFolderFault dataFault;
    if (pvSysGetOwnTempFolder(pvSysTempPathBytes(), data, folder, baseFault, dataFault) != 0)
    {
        const bool named = !dataFault.path.empty();
        err = f_TempFolderNotUsed(baseFault) + "; " +
              pvEscapeControlCharacters(
                  (named ? "the folder " + dataFault.path : wxString("the data folder")) +
                  " is not used either: " + (named ? dataFault.why : dataErr)) +
              "; no temporary file is made until one of them can be used";
        f_TellTempFolderNotice(err, true);
        return pvERROR;
    }
    f_TellTempFolderNotice(baseFault.why.empty()
                               ? wxString()
                               : f_TempFolderNotUsed(baseFault) + "; temporary files go to " +
                                     pvEscapeControlCharacters(folder),
                           false);
    temp_folder = folder;
    return pvOK;
}

int pvGetWindowsTempFolder(pvSysHeldFolder& temp_folder, wxString& err)
{
    wxString folder;
    if (pvGetWindowsTempFolder(folder, err) != pvOK)
        return pvERROR;
    return pvHoldOwnTempFolder(folder, temp_folder, err);
}

int pvHoldOwnTempFolder(const wxString& folder, pvSysHeldFolder& held, wxString& err)
{
    const int code = pvSysOpenOwnTempFolder(folder, held);
    if (code == 0)
        return pvOK;
    err = pvEscapeControlCharacters("The folder " + folder +
                                    " cannot be held: " + f_WindowsErrorText(code));
    return pvERROR;
}

wxString pvGetWindowsTempFolder()
{
    wxString folder;
    wxString err;
    if (pvGetWindowsTempFolder(folder, err) != pvOK)
        return wxString();
    return folder;
}

int pvGetDataTempFolder(wxString& folder, wxString& err)
{
    wxString data;
    if (pvGetLocalAppDataDirectory(data, err) != pvOK)
        return pvERROR;
    pvSysTempFolderFault fault;
    if (pvSysGetDataTempFolder(data, folder, fault) != 0)
    {
        err = pvEscapeControlCharacters("The folder " + fault.path + " is not used: " + fault.why);
        return pvERROR;
    }
    return pvOK;
}

wxArrayString pvGetOwnTempFolders()
{
    wxString data;
    wxString err;
    if (pvGetLocalAppDataDirectory(data, err) != pvOK)
        data.clear();
    std::vector<wxString> folders;
    pvSysListOwnTempFolders(pvSysTempPathBytes(), data, folders);
    wxArrayString list;
    for (const wxString& folder : folders)
        list.Add(folder);
    return list;
}

wxArrayString pvGetCrashReportFolders()
{
    wxArrayString folders;
    char chosen[PATH_MAX];
    if (pvExceptionHandler::GetTempFolderForCrashReports(chosen) == 0)
        folders.Add(wxString::FromUTF8(chosen));
    for (const wxString& folder : pvGetOwnTempFolders())
    {
        if (folders.Index(folder) == wxNOT_FOUND)
            folders.Add(folder);
    }
    return folders;
}

wxString pvFileNameWithin(const wxString& prefix, const wxString& name)
{
    const size_t room =
        PV_MAX_FILE_NAME_BYTES - std::min(PV_MAX_FILE_NAME_BYTES, prefix.utf8_str().length());
    wxString kept;
    size_t used = 0;
    for (const wxUniChar c : name)
    {
        const size_t bytes = wxString(c).utf8_str().length();
        if (used + bytes > room)
            break;
        kept += c;
        used += bytes;
    }
    return prefix + kept;
}

wxString pvAddTimestampToFilename(const wxString& pathname)
{
    wxString base;
    wxString ext;
    f_SplitExtension(pathname, base, ext);
    return base + "." + wxDateTime::Now().Format("%Y%m%d%H%M%S") + "." + ext;
}
