#include "platform/TrustedWay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Accounts.h"
#include "platform/SystemError.h"

bool pvSysIsTrustedOwner(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

bool pvSysIsOnShownFileSystem(const struct stat& st, const pvSysShownOwner& shown)
{
    return shown.known && st.st_dev == shown.dev;
}

bool pvSysIsShownOwner(const struct stat& st, const pvSysShownOwner& shown)
{
    return pvSysIsOnShownFileSystem(st, shown) && st.st_uid == shown.uid;
}

bool pvSysIsTrustedEntry(const struct stat& st, const pvSysShownOwner& shown)
{
    return pvSysIsTrustedOwner(st.st_uid) || pvSysIsShownOwner(st, shown);
}

int pvSysOwnFileRefusal(const struct stat& st, const pvSysShownOwner& shown)
{
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    if (st.st_uid != geteuid() && !pvSysIsShownOwner(st, shown))
        return EPERM;
    if (st.st_nlink != 1)
        return EMLINK;
    return 0;
}

bool pvSysIsOwnFileOfOneName(const struct stat& st, const pvSysShownOwner& shown)
{
    return pvSysOwnFileRefusal(st, shown) == 0;
}

bool pvSysAnotherAccountMayWrite(const struct stat& st, const pvSysShownOwner& shown)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
           ((st.st_mode & S_IWUSR) != 0 && !pvSysIsTrustedEntry(st, shown));
}

pvSysShownOwner pvSysShownOwnerOf(const struct stat& st, const struct stat& parent,
                                  const pvSysShownOwner& parentShown)
{
    if (st.st_dev == parent.st_dev)
        return parentShown;
    // Only root mounts a file system, and only root or this account could have made the folder
    // it is mounted on in a folder no other account may write: the owner its root shows is then
    // the file system's, not another account's.
    if (pvSysIsTrustedOwner(st.st_uid) || pvSysAnotherAccountMayWrite(parent, parentShown))
        return {};
    return {true, st.st_dev, st.st_uid};
}

pvSysLinkRefusal pvSysRefuseLink(const struct stat& link, const struct stat& folder,
                                 const pvSysShownOwner& shown)
{
    if (pvSysIsOnShownFileSystem(folder, shown))
        return pvSysLinkRefusal::onShownFileSystem;
    if (!pvSysIsTrustedOwner(link.st_uid))
        return pvSysLinkRefusal::foreignOwner;
    if (pvSysAnotherAccountMayWrite(folder, shown))
        return pvSysLinkRefusal::folderOthersMayWrite;
    return pvSysLinkRefusal::none;
}

pvSysDestinationLinkRefusal pvSysRefuseDestinationLink(const struct stat& link,
                                                       const struct stat& parent)
{
    if (!pvSysIsTrustedOwner(link.st_uid))
        return pvSysDestinationLinkRefusal::foreignOwner;
    // Where hard links are not protected, an account that may write the folder can give a
    // trusted link that points anywhere a second name there.
    if (link.st_nlink > 1 && pvSysAnotherAccountMayWrite(parent))
        return pvSysDestinationLinkRefusal::secondName;
    return pvSysDestinationLinkRefusal::none;
}

bool pvSysIsAnotherAccountsFolder(const struct stat& st, const struct stat& parent)
{
    // As the kernel refuses such files in world-writable sticky folders; a folder only a group
    // may write trusts its members.
    return (parent.st_mode & S_IWOTH) != 0 && !pvSysIsTrustedOwner(st.st_uid) &&
           st.st_uid != parent.st_uid;
}

wxString pvSysShownPath(const std::string& bytes)
{
    const bool utf8 = bytes.empty() || !wxString::FromUTF8(bytes.c_str(), bytes.size()).empty();
    std::string shown;
    for (const unsigned char c : bytes)
    {
        if ((c >= 0x20 && c < 0x7f) || (utf8 && c >= 0x80))
        {
            shown += static_cast<char>(c);
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
        shown += escaped;
    }
    return wxString::FromUTF8(shown.c_str());
}

namespace
{
// How many symbolic links a way may pass through, as the kernel allows.
constexpr int f_maxWayLinks = 40;
constexpr const char f_replaceable[] =
    ", so another account could replace what the service keeps there";

std::string f_InText(const std::string& path)
{
    return pvSysShownPath(path).utf8_string();
}

std::string f_Account(uid_t uid)
{
    return pvSysGetAccountName(uid).utf8_string();
}

// The folder part of `path` ("/" for "/a" and "/"), and the folder joined with a name.
std::string f_Parent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string f_Join(const std::string& folder, const std::string& name)
{
    return (folder == "/" ? std::string() : folder) + "/" + name;
}

// Why another account could replace what lies in the folder `st` shows, in words about the
// folder itself ("it", `self`) or about the folder `path` on its way; empty when none could:
// the folder is trusted and no other account may write it, or only with the sticky bit, which
// keeps each entry its owner's.
std::string f_UnsafeFolderWhy(const struct stat& st, const std::string& path, bool self,
                              const pvSysShownOwner& shown)
{
    const std::string way = "the way to it passes through " + f_InText(path);
    if (pvSysIsShownOwner(st, shown) && !pvSysIsTrustedOwner(st.st_uid))
    {
        // Every entry there shows that owner: a sticky bit tells nothing apart.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            return std::string();
        const std::string writers =
            (st.st_mode & S_IWOTH) != 0 ? "every account may write" : "its group may write";
        const std::string as = ", as its file system shows it (the owner " + f_Account(st.st_uid) +
                               ", that file system's own)";
        return (self ? writers + " it" + as : way + ", which " + writers + as) + f_replaceable;
    }
    if (!pvSysIsTrustedOwner(st.st_uid))
    {
        const std::string shows =
            "shows the owner " + f_Account(st.st_uid) + ", neither root nor this process's account";
        return (self ? "it " + shows : way + ", which " + shows) + f_replaceable;
    }
    if ((st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return std::string();
    const bool everyone = (st.st_mode & S_IWOTH) != 0;
    if (self)
        return std::string(everyone ? "every account" : "its group") +
               " may write it and it has no sticky bit" + f_replaceable;
    return way + (everyone ? ", which every account may write" : ", whose group may write it") +
           " and which has no sticky bit" + f_replaceable;
}

// Parsing the way: the parts of `text` pushed onto `pending`, the one to walk next last.
void f_PushParts(const std::string& text, std::vector<std::string>& pending)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size())
    {
        const size_t end = std::min(text.find('/', start), text.size());
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// The walk from "/" along a way, one part at a time, holding each folder on it by a
// descriptor: nothing it checked is looked up by its path again.
class f_SafeWay
{
public:
    explicit f_SafeWay(pvSysWayBlock* block) : m_block(block) {}
    ~f_SafeWay() { CloseAll(); }
    f_SafeWay(const f_SafeWay&) = delete;
    f_SafeWay& operator=(const f_SafeWay&) = delete;

    // The folder `path` opened (O_PATH), or -1 with `code` and `why`.
    int Open(const std::string& path, std::string& why, int& code, std::string* resolved,
             pvSysShownOwner* shown);
    // The folder the file `path` ends in (pvSysOpenFileBySafeWay), or -1 with `code`, `why`
    // and what stopped it in `stop`.
    int OpenFile(const std::string& path, const pvSysFileFolderCheck& check, pvSysWayToFile& file,
                 std::string& why, int& code, pvSysFileWayStop& stop);

private:
    struct Step
    {
        int fd;
        std::string path;
        struct stat st;
        pvSysShownOwner shown;
    };

    bool Fail(int code, const std::string& why);
    void BlockAt(const std::string& at, const struct stat& st, pvSysWayBlock::Kind kind,
                 bool shownByFileSystem);
    bool StartAtRoot();
    bool EnterFolder(int fd, const std::string& at);
    bool WalkPart(const std::string& part);
    bool FollowLink(int fd, const struct stat& st, const std::string& at);
    bool FollowNameLink(int fd, const struct stat& st, pvSysWayToFile& file);
    bool WalkPending();
    void CloseAll();

    pvSysWayBlock* m_block;
    std::vector<Step> m_way;
    std::vector<std::string> m_pending; // the parts still to walk, the next one last
    int m_links = 0;
    int m_code = 0;
    std::string m_why;
    // A failure that is not about the way to a folder (a link at a file's name).
    bool m_atName = false;
};

bool f_SafeWay::Fail(int code, const std::string& why)
{
    CloseAll();
    m_code = code;
    m_why = why;
    return false;
}

void f_SafeWay::BlockAt(const std::string& at, const struct stat& st, pvSysWayBlock::Kind kind,
                        bool shownByFileSystem)
{
    if (!m_block)
        return;
    *m_block = {kind, at, m_pending.empty(), st.st_uid, st.st_mode, shownByFileSystem};
}

void f_SafeWay::CloseAll()
{
    for (const Step& step : m_way)
        close(step.fd);
    m_way.clear();
}

bool f_SafeWay::StartAtRoot()
{
    CloseAll();
    const int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        const int code = errno;
        return Fail(code, "it cannot be opened: " + pvSysErrorWords(code).utf8_string());
    }
    return EnterFolder(fd, "/");
}

// Entering a folder: takes the folder open at `fd` onto the way when it is safe.
bool f_SafeWay::EnterFolder(int fd, const std::string& at)
{
    Step step{fd, at, {}, {}};
    if (fstat(fd, &step.st) != 0)
    {
        const int code = errno;
        close(fd);
        return Fail(code, "it cannot be opened: " + pvSysErrorWords(code).utf8_string());
    }
    if (!m_way.empty())
        step.shown = pvSysShownOwnerOf(step.st, m_way.back().st, m_way.back().shown);
    const std::string unsafe = f_UnsafeFolderWhy(step.st, at, m_pending.empty(), step.shown);
    if (!unsafe.empty())
    {
        BlockAt(at, step.st, pvSysWayBlock::folder,
                pvSysIsShownOwner(step.st, step.shown) && !pvSysIsTrustedOwner(step.st.st_uid));
        close(fd);
        return Fail(EACCES, unsafe);
    }
    m_way.push_back(step);
    return true;
}

// Following a link: the link open at `fd` (O_PATH), `st` as it shows, at `at` in the folder
// the walk stands in, when the rule lets it be followed; its target's parts are walked next.
bool f_SafeWay::FollowLink(int fd, const struct stat& st, const std::string& at)
{
    const Step& here = m_way.back();
    const std::string link = "the way to it passes through the symbolic link " + f_InText(at);
    switch (pvSysRefuseLink(st, here.st, here.shown))
    {
    case pvSysLinkRefusal::onShownFileSystem:
    {
        BlockAt(at, st, pvSysWayBlock::link, true);
        close(fd);
        const std::string account = f_Account(here.shown.uid);
        return Fail(EACCES, link + ", which stands on a file system that shows the owner " +
                                account + " of its own; no link is followed there, since " +
                                "whoever holds " + account +
                                " on this machine could point it anywhere");
    }
    case pvSysLinkRefusal::foreignOwner:
        BlockAt(at, st, pvSysWayBlock::link, false);
        close(fd);
        return Fail(EACCES, link + ", which shows the owner " + f_Account(st.st_uid) +
                                ", neither root nor this process's account" + f_replaceable);
    case pvSysLinkRefusal::folderOthersMayWrite:
        BlockAt(here.path, here.st, pvSysWayBlock::folderOfLink, false);
        close(fd);
        return Fail(EACCES,
                    link + ", which stands in a folder another account may write" + f_replaceable);
    case pvSysLinkRefusal::none:
        break;
    }
    if (++m_links > f_maxWayLinks)
    {
        close(fd);
        return Fail(ELOOP, "more than " + std::to_string(f_maxWayLinks) +
                               " symbolic links on the way to it");
    }
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = readlinkat(fd, "", target.data(), target.size() - 1);
    const int error = n < 0 ? errno : ENOENT;
    close(fd);
    if (n <= 0)
        return Fail(error, "it cannot be opened: " + pvSysErrorWords(error).utf8_string());
    const std::string to(target.data(), static_cast<size_t>(n));
    f_PushParts(to, m_pending);
    return to[0] != '/' || StartAtRoot();
}

// Walks the part `part` of the way from the folder the walk stands in.
bool f_SafeWay::WalkPart(const std::string& part)
{
    if (part == ".")
        return true;
    if (part == "..")
    {
        // Back to the folder the way came from, which was checked.
        if (m_way.size() > 1)
        {
            close(m_way.back().fd);
            m_way.pop_back();
        }
        return true;
    }
    const Step& here = m_way.back();
    const std::string at = (here.path == "/" ? "" : here.path) + "/" + part;
    const int fd = openat(here.fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        const int error = errno;
        BlockAt(at, {}, error == ENOENT ? pvSysWayBlock::missing : pvSysWayBlock::none, false);
        return Fail(error, error == ENOENT
                               ? std::string("it is missing")
                               : "it cannot be opened: " + pvSysErrorWords(error).utf8_string());
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
    {
        const int error = errno;
        close(fd);
        return Fail(error, "it cannot be opened: " + pvSysErrorWords(error).utf8_string());
    }
    if (S_ISDIR(st.st_mode))
        return EnterFolder(fd, at);
    if (S_ISLNK(st.st_mode))
        return FollowLink(fd, st, at);
    close(fd);
    return Fail(ENOTDIR, m_pending.empty() ? std::string("it is not a folder")
                                           : "the way to it passes through " + f_InText(at) +
                                                 ", which is not a folder");
}

bool f_SafeWay::WalkPending()
{
    bool walked = true;
    while (walked && !m_pending.empty())
    {
        const std::string part = m_pending.back();
        m_pending.pop_back();
        walked = WalkPart(part);
    }
    return walked;
}

// Following a link at a file's name: the link open at `fd` (O_PATH), `st` as it shows, in the
// folder the walk stands in, when the rule lets it be followed; the folder its target names is
// walked next, and `file` names the target.
bool f_SafeWay::FollowNameLink(int fd, const struct stat& st, pvSysWayToFile& file)
{
    const Step& here = m_way.back();
    const std::string link = f_InText(f_Join(file.named, file.name));
    m_atName = true;
    switch (pvSysRefuseLink(st, here.st, here.shown))
    {
    case pvSysLinkRefusal::onShownFileSystem:
    {
        close(fd);
        const std::string account = f_Account(here.shown.uid);
        return Fail(EACCES, "it is the symbolic link " + link +
                                ", which stands on a file system that shows the owner " + account +
                                " of its own; no link is followed there, since whoever holds " +
                                account +
                                " on this machine could point it anywhere: remove it, and put "
                                "the file it names in its place");
    }
    case pvSysLinkRefusal::folderOthersMayWrite:
        close(fd);
        return Fail(EACCES, "it is the symbolic link " + link +
                                ", which stands in a folder another account may write" +
                                f_replaceable);
    case pvSysLinkRefusal::foreignOwner:
        close(fd);
        return Fail(EACCES, "it is a symbolic link of " + f_Account(st.st_uid) +
                                ", neither root nor this process's account, so another account "
                                "could choose where the service writes; remove " +
                                link + ", or make it root's");
    case pvSysLinkRefusal::none:
        break;
    }
    std::vector<char> target(PATH_MAX + 1);
    const bool tooMany = ++m_links > f_maxWayLinks;
    const ssize_t n = tooMany ? -1 : readlinkat(fd, "", target.data(), target.size() - 1);
    const int error = tooMany ? ELOOP : n < 0 ? errno : ENOENT;
    close(fd);
    if (n <= 0)
        return Fail(error, link + " cannot be followed: " + pvSysErrorWords(error).utf8_string());
    const std::string to(target.data(), static_cast<size_t>(n));
    const std::string path = to[0] == '/' ? to : f_Join(here.path, to);
    if (path.back() == '/')
        return Fail(EISDIR, link + " names a folder");
    m_atName = false;
    file.named = f_Parent(path);
    file.name = path.substr(path.rfind('/') + 1);
    // The target's folders from the folder the link stands in, or from "/".
    const size_t slash = to.rfind('/');
    if (slash != std::string::npos)
        f_PushParts(slash == 0 ? std::string("/") : to.substr(0, slash), m_pending);
    return to[0] != '/' || StartAtRoot();
}

int f_SafeWay::OpenFile(const std::string& path, const pvSysFileFolderCheck& check,
                        pvSysWayToFile& file, std::string& why, int& code, pvSysFileWayStop& stop)
{
    stop = pvSysFileWayStop::file;
    if (path.empty() || path[0] != '/' || path.back() == '/')
    {
        code = EINVAL;
        why = "it is not the absolute path of a file";
        return -1;
    }
    file.named = f_Parent(path);
    file.name = path.substr(path.rfind('/') + 1);
    f_PushParts(file.named, m_pending);
    bool walked = StartAtRoot();
    for (int hop = 0; walked; ++hop)
    {
        if (!WalkPending())
            break;
        // In the folder the name stands in.
        const Step& here = m_way.back();
        std::string refused;
        if (const int refusal = check(here.fd, file.named, here.path, here.shown, hop, refused))
        {
            CloseAll();
            code = refusal;
            why = refused;
            return -1;
        }
        const int fd = openat(here.fd, file.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode))
        {
            walked = FollowNameLink(fd, st, file);
            continue;
        }
        // Whatever else stands at the name (a file, nothing yet, something else).
        if (fd >= 0)
            close(fd);
        const Step last = m_way.back();
        m_way.pop_back();
        file.folder = last.fd;
        file.folderPath = last.path;
        file.shown = last.shown;
        return last.fd;
    }
    stop = m_atName ? pvSysFileWayStop::file : pvSysFileWayStop::way;
    code = m_code;
    why = m_why;
    return -1;
}

int f_SafeWay::Open(const std::string& path, std::string& why, int& code, std::string* resolved,
                    pvSysShownOwner* shown)
{
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/')
    {
        std::vector<char> cwd(PATH_MAX);
        if (!getcwd(cwd.data(), cwd.size()))
        {
            code = errno;
            why = "it cannot be opened: " + pvSysErrorWords(code).utf8_string();
            return -1;
        }
        absolute = std::string(cwd.data()) + "/" + absolute;
    }
    f_PushParts(absolute, m_pending);
    const bool walked = StartAtRoot() && WalkPending();
    if (!walked)
    {
        code = m_code;
        why = m_why;
        return -1;
    }
    const Step last = m_way.back();
    m_way.pop_back();
    if (resolved)
        *resolved = last.path;
    if (shown)
        *shown = last.shown;
    return last.fd;
}
} // namespace

int pvSysOpenBySafeWay(const std::string& path, std::string& why, int& code, pvSysWayBlock* block,
                       std::string* resolved, pvSysShownOwner* shown)
{
    f_SafeWay way(block);
    return way.Open(path, why, code, resolved, shown);
}

int pvSysOpenFileBySafeWay(const std::string& path, const pvSysFileFolderCheck& check,
                           pvSysWayToFile& file, std::string& why, int& code,
                           pvSysFileWayStop& stop, pvSysWayBlock* block)
{
    file = pvSysWayToFile();
    f_SafeWay way(block);
    return way.OpenFile(path, check, file, why, code, stop);
}

int pvSysCheckSafeWay(const wxString& path, wxString& why)
{
    std::string reason;
    int code = 0;
    const int fd = pvSysOpenBySafeWay(std::string(path.utf8_str().data()), reason, code);
    if (fd < 0)
    {
        why = wxString::FromUTF8(reason.c_str());
        return code;
    }
    close(fd);
    why.clear();
    return 0;
}
