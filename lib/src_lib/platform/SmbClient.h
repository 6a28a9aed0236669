// Files on network shares through libsmbclient: the stand-in for Windows networking and for
// UNC paths in file calls. A UNC path is "\\server\share\rest" or "//server/share/rest" (either
// separator inside, and the long form "\\?\UNC\server\share\rest").
//
// Connections: pvSmbConnectShare keeps an account for one share for the life of the process
// (the Windows logon session's connection table); every later operation on that share logs on
// with it and never falls back to an anonymous session. A share without an account is reached
// anonymously, which is what the automatic mode of the settings means here.
//
// libsmbclient is loaded on the first operation that needs a context; when it cannot be loaded
// the operation fails with ELIBACC (ELIBBAD for an incomplete library) and the loader's message.
//
// Every operation returns 0 or an errno value and records the failure for pvSmbLastError.
// Calls may come from any thread: one libsmbclient context serves the process, and a lock keeps
// its calls apart (a copy takes it per block, not for the whole file).
//
// The environment variable PALVANE_SMB_PORT, when it holds a port number (1-65535), makes
// every connection use that TCP port instead of 445; tests point it at their own smbd.
#pragma once

#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <wx/string.h>

// True when `path` begins with two backslashes or two slashes.
bool pvSmbIsUncPath(const wxString& path);

// Splits a UNC path into its server, its share and the path below the share ("" or components
// joined by "\", without leading or trailing separators). False when the server or the share
// is missing or empty.
bool pvSmbSplitUncPath(const wxString& path, wxString& server, wxString& share, wxString& rest);

// Logs on to \\server\share with the account (domain may be empty) and lists the share root to
// prove it. On success the account is kept for the share; on failure the share keeps the
// account it had before. The password is never logged or put into a text.
int pvSmbConnectShare(const wxString& server, const wxString& share, const wxString& domain,
                      const wxString& user, const wxString& password);

// Forgets the account of \\server\share and drops the open sessions. ENOTCONN when the share
// has none.
int pvSmbDisconnectShare(const wxString& server, const wxString& share);

struct pvSmbFileInfo
{
    bool isDirectory = false;
    uint64_t size = 0;
    mode_t mode = 0; // the owner's write bit is missing for a read-only file
};

// One entry of a folder on a share. Times are seconds since 1970, 0 when the server gives
// none.
struct pvSmbFolderEntry
{
    wxString name;
    bool isDirectory = false;
    bool isHidden = false;
    bool isReadOnly = false;
    int64_t created = 0;
    int64_t modified = 0;
    int64_t accessed = 0;
};

int pvSmbStat(const wxString& uncPath, pvSmbFileInfo& info);
// Opens the folder for listing and closes it again.
int pvSmbListFolder(const wxString& uncPath);
// The entries of the folder ("." and ".." left out), in the order the server lists them.
int pvSmbReadFolder(const wxString& uncPath, std::vector<pvSmbFolderEntry>& entries);
// One folder, not its parents; EEXIST when something has the name.
int pvSmbMakeDirectory(const wxString& uncPath);
int pvSmbRemoveFile(const wxString& uncPath);
// Renames within one share, replacing an existing file at `to`.
int pvSmbRename(const wxString& from, const wxString& to);
// Bytes the share lets the account write. ENODATA when the share does not say.
int pvSmbGetFreeSpace(const wxString& uncPath, uint64_t& freeBytes);
// The free bytes of libsmbclient's statvfs answer: the available units times the bytes of one
// unit. A share without UNIX extensions (SMB2 and later, every Windows server) gives the unit
// in two parts, f_bsize bytes per sector and f_frsize sectors per unit; one with them gives
// the bytes of its block in f_bsize. False when a part is 0: the share gave no unit size.
// More than fits a signed 64-bit count reads as its largest value.
bool pvSmbFreeBytes(const struct statvfs& answer, uint64_t& freeBytes);

// The code and message of the calling thread's last failed operation (0 and "" when none).
void pvSmbLastError(int& code, wxString& message);

// One open file on a share. Closed by Close or on destruction.
class pvSmbFile
{
public:
    pvSmbFile() = default;
    ~pvSmbFile();
    pvSmbFile(const pvSmbFile&) = delete;
    pvSmbFile& operator=(const pvSmbFile&) = delete;

    // `flags` as for open(2): O_RDONLY to read, O_WRONLY | O_CREAT | O_EXCL for a new file.
    int Open(const wxString& uncPath, int flags);
    // Bytes read (0 at the end) or -1 with the error in `err`.
    ssize_t Read(void* buffer, size_t count, int& err);
    // Writes all of `buffer`; 0 or the error.
    int Write(const void* buffer, size_t count);
    // 0 or the error (a failed close may mean lost data).
    int Close();
    bool IsOpen() const { return m_file != nullptr; }

private:
    void* m_file = nullptr;
};
