#include "platform/SmbClient.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <libsmbclient.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <wx/arrstr.h>

#include "platform/SystemError.h"
#include "platform/TextHelpers.h"

namespace
{
// An account kept for one share (server and share lower-cased: SMB names ignore case).
struct f_Account
{
    std::string server;
    std::string share;
    // Empty leaves the workgroup buffer as the library filled it (see f_Auth).
    std::string domain;
    std::string user;
    // Kept as UTF-8 bytes and copied into the library's buffer each time it asks for credentials.
    std::string password;
};

// The one context, the accounts and every libsmbclient call live under this lock.
std::mutex& f_Lock()
{
    // A function-local static, made on its first call, so no other static's initialisation order
    // can find it unmade.
    static std::mutex lock;
    return lock;
}

// libsmbclient and the many libraries it brings along are loaded on the first share operation
// rather than at program start: they take megabytes of memory that a station delivering only
// to local folders would carry for nothing.
constexpr char PV_SMBCLIENT_LIBRARY[] = "libsmbclient.so.0";

// One pointer per libsmbclient entry point, bound by name through dlsym; the smbc_getFunction*
// members return the context's own function, so a call reads f_smb.x(context)(context, ...).
struct f_SmbLibrary
{
    decltype(&smbc_new_context) newContext = nullptr;
    decltype(&smbc_free_context) freeContext = nullptr;
    decltype(&smbc_init_context) initContext = nullptr;
    decltype(&smbc_setDebug) setDebug = nullptr;
    decltype(&smbc_setLogCallback) setLogCallback = nullptr;
    decltype(&smbc_setFunctionAuthDataWithContext) setAuth = nullptr;
    decltype(&smbc_setPort) setPort = nullptr;
    decltype(&smbc_setOptionNoAutoAnonymousLogin) setNoAutoAnonymousLogin = nullptr;
    decltype(&smbc_getFunctionPurgeCachedServers) purgeCachedServers = nullptr;
    decltype(&smbc_getFunctionOpendir) opendir = nullptr;
    decltype(&smbc_getFunctionClosedir) closedir = nullptr;
    decltype(&smbc_getFunctionReaddirPlus) readdirplus = nullptr;
    decltype(&smbc_getFunctionStat) stat = nullptr;
    decltype(&smbc_getFunctionStatVFS) statVfs = nullptr;
    decltype(&smbc_getFunctionMkdir) mkdir = nullptr;
    decltype(&smbc_getFunctionUnlink) unlink = nullptr;
    decltype(&smbc_getFunctionRename) rename = nullptr;
    decltype(&smbc_getFunctionOpen) open = nullptr;
    decltype(&smbc_getFunctionRead) read = nullptr;
    decltype(&smbc_getFunctionWrite) write = nullptr;
    decltype(&smbc_getFunctionClose) close = nullptr;
};

// At most one entry per server and share pair: pvSmbConnectShare removes a pair's entry before it
// adds one. Order matters for administrative shares, which take the first entry for their server.
std::vector<f_Account> f_accounts;
f_SmbLibrary f_smb;
// Set only once every symbol of f_smb is bound; the library then stays loaded.
bool f_smbLoaded = false;
// Null until f_Context first succeeds; it is never freed afterwards.
SMBCCTX* f_context = nullptr;

struct f_LastError
{
    int code = 0;
    wxString message;
};
// Per thread, so a caller reading pvSmbLastError after its own call sees that call's outcome, not
// another thread's.
thread_local f_LastError f_lastError;

// A code of 0 becomes EIO so that a failing library call that set no errno never reads as success.
// Without `text`, the message is the system's text for the code, or empty when there is none.
// Returns the code so callers can write return f_Fail(...).
int f_Fail(int code, const wxString& text = wxString())
{
    if (code == 0)
        code = EIO;
    f_lastError.code = code;
    wxString message = text;
    if (message.empty() && !pvSysErrorMessage(code, message))
        message.clear();
    f_lastError.message = message;
    return code;
}

int f_Ok()
{
    f_lastError.code = 0;
    f_lastError.message.clear();
    return 0;
}

// Lower-cased as Unicode text before the UTF-8 conversion, so keys compare as plain bytes whatever
// the case of the name.
std::string f_Lower(const wxString& text)
{
    return std::string(text.Lower().utf8_str().data());
}

// An exact server and share match wins; failing that, a share ending in "$" takes the first
// account of its server. With one account for (srv, data): (srv, ipc$) gets it, (srv, other) gets
// null and an anonymous session.
const f_Account* f_FindAccount(const std::string& server, const std::string& share)
{
    const f_Account* serverMatch = nullptr;
    for (const f_Account& account : f_accounts)
    {
        if (account.server != server)
            continue;
        if (account.share == share)
            return &account;
        if (!serverMatch)
            serverMatch = &account;
    }
    // Administrative shares (IPC$ and the like) go with the server's account.
    if (!share.empty() && share.back() == '$')
        return serverMatch;
    return nullptr;
}

// Copies at most room - 1 bytes and terminates the text; with room 4, "secret" becomes "sec". A
// room of zero or less leaves the buffer untouched.
void f_CopyOut(char* buffer, int room, const std::string& text)
{
    if (room <= 0)
        return;
    const size_t n = std::min(text.size(), static_cast<size_t>(room - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Called by libsmbclient during a connection; since every library call is made under the lock,
// f_accounts is read here under it too. Server and share are lowered so they meet the keys f_Url
// made.
void f_Auth(SMBCCTX*, const char* server, const char* share, char* workgroup, int workgroupRoom,
            char* user, int userRoom, char* password, int passwordRoom)
{
    const f_Account* account =
        f_FindAccount(f_Lower(wxString::FromUTF8(server)), f_Lower(wxString::FromUTF8(share)));
    if (!account)
    {
        // No account: an anonymous session.
        f_CopyOut(user, userRoom, "");
        f_CopyOut(password, passwordRoom, "");
        return;
    }
    if (!account->domain.empty())
        f_CopyOut(workgroup, workgroupRoom, account->domain);
    f_CopyOut(user, userRoom, account->user);
    f_CopyOut(password, passwordRoom, account->password);
}

// The log callback: every library message is dropped.
void f_Silent(void*, int, const char*) {}

// PALVANE_SMB_PORT as a decimal port; unset, empty, "445x" (trailing text), 0 or 70000 all give 0,
// while "1445" gives 1445.
uint16_t f_PortFromEnvironment()
{
    const char* text = std::getenv("PALVANE_SMB_PORT");
    if (!text || !*text)
        return 0;
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || port < 1 || port > 65535)
        return 0;
    return static_cast<uint16_t>(port);
}

// Casts dlsym's result to the member's own pointer type; false when the symbol is missing.
template <typename Function> bool f_Bind(void* library, Function& function, const char* name)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// Loads libsmbclient unless it is loaded already. Called under the lock. On failure `err` and
// `why` tell what went wrong; a later call tries again.
bool f_LoadLibrary(int& err, wxString& why)
{
    if (f_smbLoaded)
        return true;
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than in
    // the middle of a share call; RTLD_LOCAL keeps its symbols out of the global namespace.
    void* library = dlopen(PV_SMBCLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library)
    {
        const char* text = dlerror();
        err = ELIBACC;
        why = text ? wxString::FromUTF8(text) : wxString(PV_SMBCLIENT_LIBRARY);
        return false;
    }
    // Bound into a local table first, so a partly bound table never reaches f_smb.
    f_SmbLibrary smb;
    // The chain stops at the first missing symbol, so dlerror below describes that one.
    const bool complete =
        f_Bind(library, smb.newContext, "smbc_new_context") &&
        f_Bind(library, smb.freeContext, "smbc_free_context") &&
        f_Bind(library, smb.initContext, "smbc_init_context") &&
        f_Bind(library, smb.setDebug, "smbc_setDebug") &&
        f_Bind(library, smb.setLogCallback, "smbc_setLogCallback") &&
        f_Bind(library, smb.setAuth, "smbc_setFunctionAuthDataWithContext") &&
        f_Bind(library, smb.setPort, "smbc_setPort") &&
        f_Bind(library, smb.setNoAutoAnonymousLogin, "smbc_setOptionNoAutoAnonymousLogin") &&
        f_Bind(library, smb.purgeCachedServers, "smbc_getFunctionPurgeCachedServers") &&
        f_Bind(library, smb.opendir, "smbc_getFunctionOpendir") &&
        f_Bind(library, smb.closedir, "smbc_getFunctionClosedir") &&
        f_Bind(library, smb.readdirplus, "smbc_getFunctionReaddirPlus") &&
        f_Bind(library, smb.stat, "smbc_getFunctionStat") &&
        f_Bind(library, smb.statVfs, "smbc_getFunctionStatVFS") &&
        f_Bind(library, smb.mkdir, "smbc_getFunctionMkdir") &&
        f_Bind(library, smb.unlink, "smbc_getFunctionUnlink") &&
        f_Bind(library, smb.rename, "smbc_getFunctionRename") &&
        f_Bind(library, smb.open, "smbc_getFunctionOpen") &&
        f_Bind(library, smb.read, "smbc_getFunctionRead") &&
        f_Bind(library, smb.write, "smbc_getFunctionWrite") &&
        f_Bind(library, smb.close, "smbc_getFunctionClose");
    if (!complete)
    {
        const char* text = dlerror();
        err = ELIBBAD;
        why = text ? wxString::FromUTF8(text) : wxString(PV_SMBCLIENT_LIBRARY);
        dlclose(library);
        return false;
    }
    // Kept loaded for the life of the process, like the context made with it.
    f_smb = smb;
    f_smbLoaded = true;
    return true;
}

// The context, made on first use. Called under the lock. On failure `err` and `why` (empty
// for the standard message of `err`) tell what went wrong.
SMBCCTX* f_Context(int& err, wxString& why)
{
    if (!f_context)
    {
        if (!f_LoadLibrary(err, why))
            return nullptr;
        // Debug level 0 and the silent log callback are set before init so the library never
        // writes to the program's output.
        SMBCCTX* context = f_smb.newContext();
        if (!context)
        {
            err = errno ? errno : ENOMEM;
            return nullptr;
        }
        f_smb.setDebug(context, 0);
        f_smb.setLogCallback(context, nullptr, f_Silent);
        f_smb.setAuth(context, f_Auth);
        // A failed init frees the context again and leaves f_context null, so the next call tries
        // afresh.
        if (!f_smb.initContext(context))
        {
            err = errno ? errno : EIO;
            f_smb.freeContext(context, 1);
            return nullptr;
        }
        f_context = context;
    }
    // Read again on every call, so a change of PALVANE_SMB_PORT takes effect on the next operation
    // without a new context.
    f_smb.setPort(f_context, f_PortFromEnvironment());
    return f_context;
}

// A server name goes into the URL as it is, so nothing in it may read as URL syntax (user
// information, a port, a path or options).
bool f_IsServerName(const wxString& server)
{
    // Rejects control characters, spaces and URL delimiters: "host:445" and "user@host" both fail,
    // as does an empty name.
    for (wxUniChar c : server)
    {
        const wxUniChar::value_type v = c.GetValue();
        if (v <= 0x20 || v == 0x7F || wxString("@:;/\\?#%[]").Find(c) != wxNOT_FOUND)
            return false;
    }
    return !server.empty();
}

// The smb:// URL of a UNC path, and the share it lies on. EINVAL when the path is no UNC path.
int f_Url(const wxString& uncPath, std::string& url, std::string& serverKey, std::string& shareKey)
{
    wxString server;
    wxString share;
    wxString rest;
    if (!pvSmbSplitUncPath(uncPath, server, share, rest) || !f_IsServerName(server))
        return EINVAL;
    url = "smb://";
    url += server.utf8_str().data();
    url += '/';
    url += pvPercentEncode(share);
    if (!rest.empty())
    {
        for (const wxString& component : wxSplit(rest, '\\', '\0'))
        {
            url += '/';
            url += pvPercentEncode(component);
        }
    }
    serverKey = f_Lower(server);
    shareKey = f_Lower(share);
    return 0;
}

// Prepares one call on `uncPath`: the context, the URL, and no anonymous fallback on a share
// that has an account (a wrong password must fail, not turn into a guest session).
SMBCCTX* f_Begin(const wxString& uncPath, std::string& url, int& err, wxString& why)
{
    std::string serverKey;
    std::string shareKey;
    err = f_Url(uncPath, url, serverKey, shareKey);
    if (err != 0)
        return nullptr;
    SMBCCTX* context = f_Context(err, why);
    if (!context)
        return nullptr;
    // The context is shared by every share, so the anonymous fallback is set again for each call
    // from whether this share has an account.
    f_smb.setNoAutoAnonymousLogin(context, f_FindAccount(serverKey, shareKey) != nullptr);
    return context;
}

// One libsmbclient call on `uncPath`; called under the lock. `call` gets the context and the URL
// and answers false on failure, with errno set.
template <typename Call> int f_OnPath(const wxString& uncPath, Call call)
{
    std::string url;
    int err = 0;
    wxString why;
    SMBCCTX* context = f_Begin(uncPath, url, err, why);
    if (!context)
        return f_Fail(err, why);
    // Cleared first so that a failure which sets no errno reaches f_Fail as 0 and is reported as
    // EIO.
    errno = 0;
    if (!call(context, url))
        return f_Fail(errno);
    return f_Ok();
}

// Drops the library's cached server connections, so the next call connects and authenticates again
// with the current accounts.
void f_Purge(SMBCCTX* context)
{
    f_smb.purgeCachedServers(context)(context);
}

// Opens the folder for listing; called under the lock. Null after the failure is recorded.
SMBCFILE* f_OpenFolderLocked(const wxString& uncPath, SMBCCTX*& context)
{
    std::string url;
    int err = 0;
    wxString why;
    context = f_Begin(uncPath, url, err, why);
    if (!context)
    {
        f_Fail(err, why);
        return nullptr;
    }
    errno = 0;
    SMBCFILE* dir = f_smb.opendir(context)(context, url.c_str());
    if (!dir)
    {
        const int code = errno;
        // A share root always exists on its share, so "not found" there means the share.
        wxString server;
        wxString share;
        wxString rest;
        if (code == ENOENT && pvSmbSplitUncPath(uncPath, server, share, rest) && rest.empty())
            f_Fail(ENODEV, "share not found");
        else
            f_Fail(code);
    }
    return dir;
}

// Opens and closes at once: proves the folder can be reached with the current account.
int f_ListFolderLocked(const wxString& uncPath)
{
    SMBCCTX* context = nullptr;
    SMBCFILE* dir = f_OpenFolderLocked(uncPath, context);
    if (!dir)
        return f_lastError.code;
    f_smb.closedir(context)(context, dir);
    return f_Ok();
}
} // namespace

bool pvSmbIsUncPath(const wxString& path)
{
    return path.StartsWith("\\\\") || path.StartsWith("//");
}

// "//srv/data/a//b/" gives server "srv", share "data", rest "a\b" (empty components dropped);
// "\\?\UNC\srv\data" loses its 8-character prefix first. False for "\\srv", for an empty server
// ("\\\data") and for an empty share ("\\srv\\x").
bool pvSmbSplitUncPath(const wxString& path, wxString& server, wxString& share, wxString& rest)
{
    if (!pvSmbIsUncPath(path))
        return false;
    wxString text = path;
    text.Replace("/", "\\");
    if (text.StartsWith("\\\\?\\UNC\\"))
        text = "\\\\" + text.Mid(8);
    const size_t afterServer = text.find('\\', 2);
    if (afterServer == wxString::npos || afterServer == 2)
        return false;
    size_t shareEnd = text.find('\\', afterServer + 1);
    if (shareEnd == wxString::npos)
        shareEnd = text.length();
    if (shareEnd == afterServer + 1)
        return false;
    server = text.Mid(2, afterServer - 2);
    share = text.Mid(afterServer + 1, shareEnd - afterServer - 1);
    rest.clear();
    for (const wxString& component : wxSplit(text.Mid(shareEnd), '\\', '\0'))
    {
        if (component.empty())
            continue;
        if (!rest.empty())
            rest += "\\";
        rest += component;
    }
    return true;
}

int pvSmbConnectShare(const wxString& server, const wxString& share, const wxString& domain,
                      const wxString& user, const wxString& password)
{
    std::lock_guard<std::mutex> guard(f_Lock());
    const wxString root = "\\\\" + server + "\\" + share;
    std::string url;
    std::string serverKey;
    std::string shareKey;
    int err = f_Url(root, url, serverKey, shareKey);
    if (err != 0)
        return f_Fail(err);
    wxString why;
    SMBCCTX* context = f_Context(err, why);
    if (!context)
        return f_Fail(err, why);

    // The new account, keyed by the same lower-cased server and share as the URL.
    f_Account account{serverKey, shareKey, std::string(domain.utf8_str().data()),
                      std::string(user.utf8_str().data()), std::string(password.utf8_str().data())};
    bool hadAccount = false;
    f_Account previous;
    for (auto it = f_accounts.begin(); it != f_accounts.end(); ++it)
    {
        if (it->server == serverKey && it->share == shareKey)
        {
            if (it->domain == account.domain && it->user == account.user &&
                it->password == account.password)
                return f_ListFolderLocked(root); // the same account: only prove it again
            previous = *it;
            hadAccount = true;
            f_accounts.erase(it);
            break;
        }
    }
    // Sessions opened with another account must not answer for this one.
    f_Purge(context);
    f_accounts.push_back(account);
    // On failure the new account is taken back, the earlier one (if any) restored and the cache
    // purged again, and the failure the listing recorded is what the caller reads back.
    const int result = f_ListFolderLocked(root);
    if (result != 0)
    {
        const f_LastError failure = f_lastError;
        f_accounts.pop_back();
        if (hadAccount)
            f_accounts.push_back(previous);
        f_Purge(context);
        f_lastError = failure;
    }
    return result;
}

// ENOTCONN when no account is kept for the pair; otherwise the account goes and cached sessions
// are purged so none opened with it keeps serving.
int pvSmbDisconnectShare(const wxString& server, const wxString& share)
{
    std::lock_guard<std::mutex> guard(f_Lock());
    const std::string serverKey = f_Lower(server);
    const std::string shareKey = f_Lower(share);
    for (auto it = f_accounts.begin(); it != f_accounts.end(); ++it)
    {
        if (it->server == serverKey && it->share == shareKey)
        {
            f_accounts.erase(it);
            int err = 0;
            wxString why;
            if (SMBCCTX* context = f_Context(err, why))
                f_Purge(context);
            return f_Ok();
        }
    }
    return f_Fail(ENOTCONN);
}

int pvSmbStat(const wxString& uncPath, pvSmbFileInfo& info)
{
    std::lock_guard<std::mutex> guard(f_Lock());
    return f_OnPath(uncPath,
                    [&info](SMBCCTX* context, const std::string& url)
                    {
                        struct stat st;
                        if (f_smb.stat(context)(context, url.c_str(), &st) < 0)
                            return false;
                        // The share's stat fills only these three fields of `info`.
                        info.isDirectory = S_ISDIR(st.st_mode);
                        info.size = static_cast<uint64_t>(st.st_size);
                        info.mode = st.st_mode;
                        return true;
                    });
}

int pvSmbListFolder(const wxString& uncPath)
{
    std::lock_guard<std::mutex> guard(f_Lock());
    return f_ListFolderLocked(uncPath);
}

int pvSmbReadFolder(const wxString& uncPath, std::vector<pvSmbFolderEntry>& entries)
{
    entries.clear();
    std::lock_guard<std::mutex> guard(f_Lock());
    SMBCCTX* context = nullptr;
    SMBCFILE* dir = f_OpenFolderLocked(uncPath, context);
    if (!dir)
        return f_lastError.code;
    // Timestamps keep whole seconds; the nanoseconds are dropped.
    const auto seconds = [](const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec); };
    smbc_readdirplus_fn next = f_smb.readdirplus(context);
    // errno is cleared before each readdirplus so that, once it returns null, errno tells the end
    // of the listing (0) from a failure.
    for (errno = 0; const struct libsmb_file_info* info = next(context, dir); errno = 0)
    {
        const wxString name = wxString::FromUTF8(info->name ? info->name : "");
        if (name.empty() || name == "." || name == "..")
            continue;
        pvSmbFolderEntry entry;
        entry.name = name;
        entry.isDirectory = (info->attrs & SMBC_DOS_MODE_DIRECTORY) != 0;
        entry.isHidden = (info->attrs & SMBC_DOS_MODE_HIDDEN) != 0;
        entry.isReadOnly = (info->attrs & SMBC_DOS_MODE_READONLY) != 0;
        entry.created = seconds(info->btime_ts);
        entry.modified = seconds(info->mtime_ts);
        entry.accessed = seconds(info->atime_ts);
        entries.push_back(entry);
    }
    // The end of the listing and a failure both end the loop; the failures are these.
    const int code = errno;
    f_smb.closedir(context)(context, dir);
    // Only EBADF and EINVAL count as failures and discard the entries; any other errno ends as
    // success with the entries read so far.
    if (code == EBADF || code == EINVAL)
    {
        entries.clear();
        return f_Fail(code);
    }
    return f_Ok();
}

int pvSmbMakeDirectory(const wxString& uncPath)
{
    std::lock_guard<std::mutex> guard(f_Lock());
    return f_OnPath(uncPath, [](SMBCCTX* context, const std::string& url)
                    { return f_smb.mkdir(context)(context, url.c_str(), 0777) >= 0; });
}

int pvSmbRemoveFile(const wxString& uncPath)
{
    std::lock_guard<std::mutex> guard(f_Lock());
    return f_OnPath(uncPath, [](SMBCCTX* context, const std::string& url)
                    { return f_smb.unlink(context)(context, url.c_str()) >= 0; });
}

int pvSmbRename(const wxString& from, const wxString& to)
{
    std::lock_guard<std::mutex> guard(f_Lock());
    std::string fromUrl;
    std::string toUrl;
    int err = 0;
    wxString why;
    // The anonymous-login setting follows the source's share; the target is only parsed into a
    // URL, and both names are used on the one context.
    SMBCCTX* context = f_Begin(from, fromUrl, err, why);
    if (!context)
        return f_Fail(err, why);
    std::string serverKey;
    std::string shareKey;
    err = f_Url(to, toUrl, serverKey, shareKey);
    if (err != 0)
        return f_Fail(err);
    smbc_rename_fn rename = f_smb.rename(context);
    errno = 0;
    if (rename(context, fromUrl.c_str(), context, toUrl.c_str()) == 0)
        return f_Ok();
    err = errno;
    // On EEXIST the target is removed and the rename tried once more; between the two steps no
    // file stands at the target's name.
    if (err != EEXIST)
        return f_Fail(err);
    // Servers that refuse to rename over a file: the new file is complete, so the old one
    // may go now.
    errno = 0;
    if (f_smb.unlink(context)(context, toUrl.c_str()) < 0)
        return f_Fail(errno);
    errno = 0;
    if (rename(context, fromUrl.c_str(), context, toUrl.c_str()) < 0)
        return f_Fail(errno);
    return f_Ok();
}

int pvSmbGetFreeSpace(const wxString& uncPath, uint64_t& freeBytes)
{
    std::lock_guard<std::mutex> guard(f_Lock());
    return f_OnPath(uncPath,
                    // libsmbclient takes this URL as a mutable text.
                    [&freeBytes](SMBCCTX* context, std::string& url)
                    {
                        struct statvfs st;
                        std::memset(&st, 0, sizeof(st));
                        if (f_smb.statVfs(context)(context, url.data(), &st) < 0)
                            return false;
                        if (pvSmbFreeBytes(st, freeBytes))
                            return true;
                        errno = ENODATA;
                        return false;
                    });
}

// With SMBC_VFS_FEATURE_NO_UNIXCIFS the unit is f_bsize times f_frsize, say 512 × 8 = 4096, and
// 1000 available units give 4096000 bytes; otherwise the unit is f_bsize alone. Overflow clamps to
// INT64_MAX, and a unit of 0 answers false, which pvSmbGetFreeSpace turns into ENODATA.
bool pvSmbFreeBytes(const struct statvfs& answer, uint64_t& freeBytes)
{
    uint64_t unit = answer.f_bsize;
    if (answer.f_flag & SMBC_VFS_FEATURE_NO_UNIXCIFS)
    {
        // Bytes per sector times sectors per unit.
        if (__builtin_mul_overflow(unit, static_cast<uint64_t>(answer.f_frsize), &unit))
            unit = UINT64_MAX;
    }
    if (unit == 0)
        return false;
    const uint64_t most = static_cast<uint64_t>(INT64_MAX);
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(answer.f_bavail), unit, &bytes) ||
        bytes > most)
        bytes = most;
    freeBytes = bytes;
    return true;
}

// The calling thread's last outcome only; calls on other threads do not change it.
void pvSmbLastError(int& code, wxString& message)
{
    code = f_lastError.code;
    message = f_lastError.message;
}

// The outcome of this Close is dropped; call Close directly to see it.
pvSmbFile::~pvSmbFile()
{
    if (m_file)
        Close();
}

// EBUSY while a file is already open on this object. Flags are open(2) flags, and a file that is
// created gets mode 0640.
int pvSmbFile::Open(const wxString& uncPath, int flags)
{
    std::lock_guard<std::mutex> guard(f_Lock());
    if (m_file)
        return f_Fail(EBUSY);
    return f_OnPath(uncPath,
                    [this, flags](SMBCCTX* context, const std::string& url)
                    {
                        SMBCFILE* file = f_smb.open(context)(context, url.c_str(), flags, 0640);
                        if (!file)
                            return false;
                        m_file = file;
                        return true;
                    });
}

// Uses f_context directly, the one context every file is opened on. A successful read leaves the
// thread's last error as it was; a failed one returns -1 with the code in `err` as well.
ssize_t pvSmbFile::Read(void* buffer, size_t count, int& err)
{
    std::lock_guard<std::mutex> guard(f_Lock());
    err = 0;
    if (!m_file || !f_context)
    {
        err = f_Fail(EBADF);
        return -1;
    }
    errno = 0;
    const ssize_t n =
        f_smb.read(f_context)(f_context, static_cast<SMBCFILE*>(m_file), buffer, count);
    if (n < 0)
        err = f_Fail(errno);
    return n;
}

int pvSmbFile::Write(const void* buffer, size_t count)
{
    std::lock_guard<std::mutex> guard(f_Lock());
    if (!m_file || !f_context)
        return f_Fail(EBADF);
    const char* bytes = static_cast<const char*>(buffer);
    // Loops because the library may write fewer bytes than asked; a write of 0 bytes is reported
    // as EIO so the loop cannot spin forever.
    while (count > 0)
    {
        errno = 0;
        const ssize_t n =
            f_smb.write(f_context)(f_context, static_cast<SMBCFILE*>(m_file), bytes, count);
        if (n <= 0)
            return f_Fail(n < 0 ? errno : EIO);
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return f_Ok();
}

int pvSmbFile::Close()
{
    std::lock_guard<std::mutex> guard(f_Lock());
    if (!m_file || !f_context)
        return f_Fail(EBADF);
    SMBCFILE* file = static_cast<SMBCFILE*>(m_file);
    // Cleared before the library call, so even a failed close leaves the object closed and the
    // destructor does not close it again.
    m_file = nullptr;
    errno = 0;
    if (f_smb.close(f_context)(f_context, file) < 0)
        return f_Fail(errno);
    return f_Ok();
}
