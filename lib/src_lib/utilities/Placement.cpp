#include "utilities/Placement.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include <wx/log.h>

#include "platform/DeliveryFolders.h"
#include "platform/FolderAt.h"
#include "platform/RandomSource.h"
#include "platform/SmbClient.h"
#include "utilities/File.h"
#include "utilities/FileInternals.h"
#include "utilities/Utils.h"

namespace
{
const wxString f_traceMask = "file_functions";

// The links one destination may pass through, as many as the kernel follows in one path.
constexpr int f_maxLinks = 40;

// Times one folder is made again after another account swapped what was being made.
constexpr int f_makeAttempts = 3;

std::atomic<pvTopFolderMadeHook> f_topFolderMadeHook{nullptr};
// Held by a placement that found the top folder missing, while it looks again and makes it.
std::mutex f_topFolderLock;

// Says that the top folder `top` was made: in the log and to the hook, the path in quotes so
// that a blank or a tab at its end shows.
void f_TellTopFolderMade(const wxString& top)
{
    const wxString notice = "The top folder \"" + pvEscapeControlCharacters(top) +
                            "\" (local_spot_folder) did not exist and was made. If the spots "
                            "belong in another folder, correct local_spot_folder.";
    wxLogWarning("%s", notice);
    if (const pvTopFolderMadeHook hook = f_topFolderMadeHook.load())
        hook(notice);
}

// True when the share folder `top` is not there (and could be made).
bool f_ShareFolderMissing(const wxString& top)
{
    pvSmbFileInfo info;
    return pvSmbStat(top, info) == ENOENT;
}

// Adds "<path>: <reason>" to a list of what could not be done.
void f_AddProblem(wxString& problems, const wxString& path, int code)
{
    problems += (problems.empty() ? "" : "; ") + path + ": " + pvErrorNumberText(code);
}

// Removes from the local folder open at `dirfd` (`folder` in texts) what other runs left there
// when they ended in the middle of their work: the temporary files of their copies and the
// folders they had not finished making (those are empty; one that is not stays). Only regular
// files and folders of those names that the process owns, never through a link: another
// account's entry that only carries such a name is left to it. Only this station's service
// writes them in a local folder, so whatever their age they are no other run's work in
// progress.
void f_RemoveTemporariesOfOtherRunsAt(int dirfd, const wxString& folder, wxString& problems)
{
    wxArrayString files;
    wxArrayString folders;
    const int code =
        pvSysListNamedEntriesAt(dirfd, ".palvane_", PV_TEMPORARY_SUFFIX, files, folders);
    if (code != 0)
    {
        f_AddProblem(problems, folder, code);
        return;
    }
    for (int pass = 0; pass < 2; ++pass)
    {
        const bool isFolder = pass == 1;
        const wxString prefix = isFolder ? PV_FOLDER_TEMPORARY_PREFIX : PV_COPY_TEMPORARY_PREFIX;
        for (const wxString& name : isFolder ? folders : files)
        {
            if (!pvIsTemporaryOfOtherRun(name, prefix))
                continue;
            const int removed = pvSysRemoveEntryAt(dirfd, name, isFolder);
            // Gone meanwhile is as good as removed.
            if (removed == 0)
                wxLogTrace(f_traceMask, "removed a temporary of another run: %s",
                           pvBoundedText(pvPathJoin(folder, name)));
            else if (removed != ENOENT && removed != ENOTEMPTY && removed != EEXIST)
                f_AddProblem(problems, pvPathJoin(folder, name), removed);
        }
    }
}

// The same in a folder on a share, through the share's own listing, for the temporary files of
// other runs' copies. Other stations may be writing into the same share folder, so only those
// unchanged for PV_SHARE_TEMPORARY_MIN_AGE_SECONDS go, measured by the share's own clock: the
// time it gave `own`, the temporary this copy has just created there.
void f_RemoveShareTemporariesOfOtherRuns(const wxString& folder, const wxString& own,
                                         wxString& problems)
{
    std::vector<pvSmbFolderEntry> entries;
    const int code = pvSmbReadFolder(folder, entries);
    if (code != 0)
    {
        f_AddProblem(problems, folder, code);
        return;
    }
    int64_t now = 0;
    for (const pvSmbFolderEntry& entry : entries)
    {
        if (entry.name == own)
            now = entry.modified;
    }
    // A share that gives no times tells nothing old from fresh: everything stays.
    if (now == 0)
    {
        wxLogTrace(f_traceMask, "no time for %s on the share: no temporaries removed",
                   pvBoundedText(pvPathJoin(folder, own)));
        return;
    }
    for (const pvSmbFolderEntry& entry : entries)
    {
        if (entry.isDirectory || !entry.name.EndsWith(PV_TEMPORARY_SUFFIX) ||
            !pvIsTemporaryOfOtherRun(entry.name, PV_COPY_TEMPORARY_PREFIX) || entry.modified == 0 ||
            entry.modified > now - PV_SHARE_TEMPORARY_MIN_AGE_SECONDS)
            continue;
        const wxString path = pvPathJoin(folder, entry.name);
        const int removed = pvSmbRemoveFile(path);
        if (removed == 0)
            wxLogTrace(f_traceMask, "removed a temporary of another run: %s", pvBoundedText(path));
        else if (removed != ENOENT)
            f_AddProblem(problems, path, removed);
    }
}

// The folders of `folder` below `top`, one entry each: none for the top folder itself. False
// when `folder` is neither the top folder nor below it, or a part climbs out of it.
bool f_SplitFolderBelowTop(const wxString& top, const wxString& folder, wxArrayString& parts)
{
    const wxString base = top.EndsWith("/") ? top : top + "/";
    if (folder == top)
        return true;
    if (!folder.StartsWith(base))
        return false;
    for (const wxString& part : wxSplit(folder.Mid(base.length()), '/', '\0'))
    {
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts.Add(part);
    }
    return true;
}

// The folders of `to` below `top`, one entry each, and last the file's name. False when `to`
// does not lie below `top` or a part climbs out of it.
bool f_SplitBelowTop(const wxString& top, const wxString& to, wxArrayString& parts)
{
    return f_SplitFolderBelowTop(top, to, parts) && !parts.empty() && !to.EndsWith("/") &&
           !to.EndsWith("/.");
}

// Why a walk stopped at a link or on the way through its target.
struct f_Stop
{
    enum Kind
    {
        None,
        ForeignLink,   // a link whose owner is not root
        SecondName,    // a trusted owner's link with a second name in a folder another account
                       // may write
        ForeignFolder, // another account's folder in a folder every account may write
        TooManyLinks,  // more than f_maxLinks on the way
        Broken,        // a part of a link's target could not be opened
    } kind = None;
    // The link or folder refused, or the part of a target that could not be opened.
    wxString path;
    int code = 0;
    // False when the entry itself was refused, true when something on a link's way was.
    bool inTarget = false;
    // For SecondName: every account may write the folder the link stands in.
    bool everyAccount = false;
};

// The folders a walk below the top folder has entered, each opened through the one before;
// the last is where it stands. Nothing done in a folder reads its path again, so a folder
// swapped for a link meanwhile redirects nothing. ".." goes back to the folder the walk came
// from rather than asking the kernel for the parent of a folder another account may have
// moved; only above the first folder (the top folder, or "/" for a link's absolute target),
// which is taken as given, is the kernel asked.
class f_Walk
{
public:
    f_Walk() = default;
    ~f_Walk() { Close(); }
    f_Walk(const f_Walk&) = delete;
    f_Walk& operator=(const f_Walk&) = delete;

    // Starts again at the folder open at `fd` (the walk closes it), `path` in texts.
    void Start(int fd, const wxString& path)
    {
        Close();
        Push(fd, path);
    }

    int Fd() const { return m_fds.back(); }
    // The folder where the walk stands, now the caller's to close.
    int Release()
    {
        const int fd = m_fds.back();
        m_fds.pop_back();
        m_paths.pop_back();
        return fd;
    }
    // Where the walk stands, in texts: the path of the folders it went through.
    const wxString& Path() const { return m_paths.back(); }

    // Enters the entry `name` of the folder where the walk stands. 0; ENOENT with `stop` left
    // at None when nothing has the name itself (the walk stays where it was); else the error
    // number, with `stop` telling what was to blame when a link or its target was.
    int Enter(const wxString& name, f_Stop& stop)
    {
        m_links = 0;
        stop = f_Stop();
        return Step(name, stop);
    }

private:
    void Push(int fd, const wxString& path)
    {
        m_fds.push_back(fd);
        m_paths.push_back(path);
    }

    void Close()
    {
        for (int fd : m_fds)
            pvSysClose(fd);
        m_fds.clear();
        m_paths.clear();
    }

    int Step(const wxString& name, f_Stop& stop);
    int Follow(const wxString& link, const wxString& target, f_Stop& stop);

    std::vector<int> m_fds;
    std::vector<wxString> m_paths;
    int m_links = 0;
};

int f_Walk::Step(const wxString& name, f_Stop& stop)
{
    if (name.empty() || name == ".")
        return 0;
    int fd = -1;
    pvSysSubfolderEntry entry;
    if (name == "..")
    {
        if (m_fds.size() > 1)
        {
            pvSysClose(m_fds.back());
            m_fds.pop_back();
            m_paths.pop_back();
            return 0;
        }
        const int code = pvSysOpenSubfolder(Fd(), name, fd, entry);
        if (code != 0)
            return code;
        const wxString above = pvPathFolder(Path());
        Start(fd, above.empty() ? wxString("/") : above);
        return 0;
    }
    const wxString path = pvPathJoin(Path(), name);
    const int code = pvSysOpenSubfolder(Fd(), name, fd, entry);
    if (code == 0)
    {
        Push(fd, path);
        return 0;
    }
    // The entry at `path` is refused (or, a link, could not be read).
    const auto refuse = [&](f_Stop::Kind kind, int error)
    {
        stop.kind = kind;
        stop.path = path;
        stop.code = error;
        stop.inTarget = m_links > 0;
        return error;
    };
    if (entry.anotherAccounts)
        return refuse(f_Stop::ForeignFolder, code);
    if (!entry.isLink)
        return code;
    if (entry.secondName)
    {
        stop.everyAccount = entry.everyAccountMayWrite;
        return refuse(f_Stop::SecondName, ELOOP);
    }
    if (!entry.trusted)
        return refuse(f_Stop::ForeignLink, ELOOP);
    if (m_links == f_maxLinks)
        return refuse(f_Stop::TooManyLinks, ELOOP);
    if (code != ELOOP)
        return refuse(f_Stop::Broken, code);
    ++m_links;
    return Follow(path, entry.target, stop);
}

// Walks root's link `link` to its target, part by part by the rule of the walk.
int f_Walk::Follow(const wxString& link, const wxString& target, f_Stop& stop)
{
    // A target that is not UTF-8 reads as nothing: nothing to follow.
    if (target.empty())
    {
        stop.kind = f_Stop::Broken;
        stop.path = link;
        stop.code = ENOENT;
        stop.inTarget = true;
        return ENOENT;
    }
    if (target.StartsWith("/"))
    {
        const int fd = pvSysOpenFolder("/");
        if (fd < 0)
        {
            stop.kind = f_Stop::Broken;
            stop.path = "/";
            stop.code = errno;
            stop.inTarget = true;
            return stop.code;
        }
        Start(fd, "/");
    }
    for (const wxString& part : wxSplit(target, '/', '\0'))
    {
        const int code = Step(part, stop);
        if (code == 0)
            continue;
        // A part missing on a link's way is no folder to make: the link is broken.
        if (stop.kind == f_Stop::None)
        {
            stop.kind = f_Stop::Broken;
            stop.path = pvPathJoin(Path(), part);
            stop.code = code;
            stop.inTarget = true;
        }
        return code;
    }
    return 0;
}

// Enters the entry `name` of the folder where `walk` stands (`parent` in texts), making it when
// nothing has the name; `path` names it in texts. `refused` tells a link refused by the rule.
int f_EnterDeliveryFolder(f_Walk& walk, const wxString& parent, const wxString& name,
                          const wxString& path, wxString& err, bool& refused, wxString& problems)
{
    refused = false;
    f_Stop stop;
    int code = walk.Enter(name, stop);
    if (code == ENOENT && stop.kind == f_Stop::None)
    {
        // What another run left half made here goes first.
        f_RemoveTemporariesOfOtherRunsAt(walk.Fd(), parent, problems);
        pvSysEntryShown shown;
        code = pvMakeDeliveryFolderAt(walk.Fd(), name, &shown);
        if (code == 0)
            wxLogTrace(f_traceMask, "pvCopyFileBelowTopFolder: created directory: '%s'", path);
        // Another creator that was quicker made it: it is used as found.
        else if (code != EEXIST)
        {
            err = pvMakeDirectoryErrorText(path, code, shown);
            return pvERROR;
        }
        code = walk.Enter(name, stop);
    }
    else if (code == 0)
        wxLogTrace(f_traceMask, "pvCopyFileBelowTopFolder: directory already exists: '%s'", path);
    if (code == 0)
        return pvOK;
    switch (stop.kind)
    {
    case f_Stop::ForeignLink:
    case f_Stop::SecondName:
    case f_Stop::ForeignFolder:
    {
        // What was refused: the entry itself ("it ..."), or what stands on its link's way.
        const bool link = stop.kind != f_Stop::ForeignFolder;
        const wxString why =
            stop.kind == f_Stop::ForeignLink ? "a symbolic link whose owner is not root"
            : stop.kind == f_Stop::SecondName
                ? wxString("a symbolic link with a second name in a folder ") +
                      (stop.everyAccount ? "every" : "another") + " account may write"
                : "belongs to another account in a folder every account may write";
        refused = true;
        err = "Refused destination folder " + path + ": " +
              (stop.inTarget
                   ? "the way to it passes through " + stop.path + (link ? ", " : ", which ")
                   : wxString(link ? "it is " : "it ")) +
              why;
        break;
    }
    case f_Stop::TooManyLinks:
        refused = true;
        err = "Refused destination folder " + path + ": more than " +
              wxString::Format("%d", f_maxLinks) + " symbolic links on the way to it";
        break;
    case f_Stop::Broken:
        err = "Could not open directory " + path + ": " + stop.path + ": " +
              pvErrorNumberText(stop.code);
        break;
    case f_Stop::None:
        if (code == ENOTDIR)
            err = "Failed to make directory " + path + " : exists but is not a directory";
        else
            err = "Could not open directory " + path + ": " + pvErrorNumberText(code);
        break;
    }
    return pvERROR;
}

} // namespace

pvPlacementFolder::~pvPlacementFolder()
{
    Close();
}

void pvPlacementFolder::Close()
{
    if (m_fd >= 0)
        pvSysClose(m_fd);
    m_fd = -1;
}

wxString pvPlacementFolder::PathOf(const wxString& name) const
{
    return m_path.empty() ? name : pvPathJoin(m_path, name);
}

int pvPlacementFolder::Open(const wxString& top, const wxString& folder, wxString& strErr)
{
    Close();
    m_share = pvSmbIsUncPath(top);
    m_path = folder;
    m_leftovers.clear();
    if (m_share)
    {
        // Made without the separator the caller may have written after it.
        wxString made = folder;
        while (made.length() > 1 && (made.EndsWith("/") || made.EndsWith("\\")))
            made.RemoveLast();
        // Only a missing top folder waits for the others: a share that answers slowly holds no
        // placement that finds its folder there.
        std::unique_lock<std::mutex> lock(f_topFolderLock, std::defer_lock);
        bool topMissing = f_ShareFolderMissing(top);
        if (topMissing)
        {
            lock.lock();
            topMissing = f_ShareFolderMissing(top);
        }
        wxString err;
        if (pvEnsureDestinationDirectoriesExist(made, err) != pvOK)
        {
            strErr = "Could not create destination directory: " + err;
            return pvERROR;
        }
        if (topMissing && !f_ShareFolderMissing(top))
            f_TellTopFolderMade(top);
        return pvOK;
    }
    wxArrayString parts;
    if (!top.StartsWith("/") || !f_SplitFolderBelowTop(top, folder, parts))
    {
        strErr =
            "Refused destination folder " + folder + ": not a folder below the top folder " + top;
        return pvERROR;
    }

    // The top folder is the operator's setting: it is opened as given, and made as before
    // when it is not there yet.
    wxString err;
    int topFd = pvSysOpenFolder(top);
    if (topFd < 0 && errno == ENOENT)
    {
        // Looked at again by one placement at a time: the one that makes it says so.
        std::lock_guard<std::mutex> lock(f_topFolderLock);
        topFd = pvSysOpenFolder(top);
        if (topFd < 0 && errno == ENOENT)
        {
            if (pvEnsureDestinationDirectoriesExist(top, err) != pvOK)
            {
                strErr = "Could not create destination directory: " + err;
                return pvERROR;
            }
            topFd = pvSysOpenFolder(top);
            if (topFd >= 0)
                f_TellTopFolderMade(top);
        }
    }
    if (topFd < 0)
    {
        strErr = "Could not create destination directory: Top-level directory does not exist or "
                 "is not accessible: " +
                 top;
        return pvERROR;
    }
    f_Walk walk;
    walk.Start(topFd, top);
    // Below it, one folder at a time through the one before.
    wxString path = top;
    for (const wxString& part : parts)
    {
        const wxString parent = path;
        path = pvPathJoin(path, part);
        bool refused = false;
        if (f_EnterDeliveryFolder(walk, parent, part, path, err, refused, m_leftovers) != pvOK)
        {
            strErr = refused ? err : "Could not create destination directory: " + err;
            return pvERROR;
        }
    }
    m_walked = path;
    m_fd = walk.Release();
    return pvOK;
}

int pvPlacementFolder::Place(const pvSysFileAt& from, const wxString& name, wxString& strErr,
                             const pvProgressHook& progress, const pvSysFileIdentity* expected)
{
    const wxString to = PathOf(name);
    if (m_share)
    {
        const wxString folder = pvPathFolder(to);
        return pvCopyIntoDeliveryFolder(
            from, to, strErr, progress,
            [&](const wxString& temporary)
            { f_RemoveShareTemporariesOfOtherRuns(folder, temporary, m_leftovers); },
            expected);
    }
    f_RemoveTemporariesOfOtherRunsAt(m_fd, m_walked, m_leftovers);

    if (!pvHasEnoughDiskSpaceAt(from, m_fd, m_walked, strErr))
        return pvERROR;
    if (!pvDoesFileExist(from))
    {
        strErr = wxString::Format("Copy failed: Source file does not exist: %s", from.Path());
        return pvERROR;
    }
    const int code = pvCopyIntoFolderAt(from, m_fd, m_walked, name, progress, expected);
    if (code != 0)
    {
        strErr = wxString::Format("Copy failed: %s to %s - %s", from.Path(), to,
                                  pvErrorNumberText(code));
        return pvERROR;
    }
    return pvOK;
}

int pvPlacementFolder::Remove(const wxString& name, wxString& strErr)
{
    const int code =
        m_share ? pvSmbRemoveFile(PathOf(name)) : pvSysRemoveEntryAt(m_fd, name, false);
    if (code == 0)
        return pvOK;
    strErr = wxString::Format("Failed to remove %s", PathOf(name));
    errno = code;
    return pvERROR;
}

int pvCopyFileBelowTopFolder(const pvSysFileAt& from, const wxString& top, const wxString& to,
                             wxString& strErr, const pvProgressHook& progress, wxString* leftovers,
                             const pvSysFileIdentity* expected)
{
    if (leftovers)
        leftovers->clear();
    const bool share = pvSmbIsUncPath(top);
    wxArrayString parts;
    if (!share && (!top.StartsWith("/") || !f_SplitBelowTop(top, to, parts)))
    {
        strErr = "Refused destination " + to + ": not a path below the top folder " + top;
        return pvERROR;
    }
    // The folder keeps its separator, so that the file's path in texts is `to` as written.
    const size_t separator = share ? to.find_last_of("/\\") : to.rfind('/');
    pvPlacementFolder folder;
    int result = folder.Open(top, to.Left(separator + 1), strErr);
    if (result == pvOK)
        result = folder.Place(from, to.Mid(separator + 1), strErr, progress, expected);
    if (leftovers)
        *leftovers = folder.Leftovers();
    return result;
}

void pvSetTopFolderMadeHook(pvTopFolderMadeHook hook)
{
    f_topFolderMadeHook.store(hook);
}

int pvMakeDeliveryFolderAt(int dirfd, const wxString& name, pvSysEntryShown* shown)
{
    int code = PV_SYS_ERROR_FOLDER_REPLACED;
    for (int attempt = 0; attempt < f_makeAttempts && code == PV_SYS_ERROR_FOLDER_REPLACED;
         ++attempt)
    {
        if (shown)
            *shown = pvSysEntryShown();
        code = pvSysMakeSubfolder(
            dirfd, name, pvRunTemporaryName(PV_FOLDER_TEMPORARY_PREFIX, PV_TEMPORARY_SUFFIX),
            shown);
        if (code == PV_SYS_ERROR_FOLDER_REPLACED)
            wxLogTrace(f_traceMask,
                       "pvMakeDeliveryFolderAt: the folder being made as %s was "
                       "replaced by another account's; left as it is",
                       pvBoundedText(name));
    }
    return code;
}

wxString pvRunTemporaryPrefix(const wxString& prefix)
{
    return prefix + pvSysRunToken() + "_";
}

wxString pvRunTemporaryName(const wxString& prefix, const wxString& suffix)
{
    return pvRunTemporaryPrefix(prefix) + GetRandomBase32(10) + suffix;
}

bool pvIsTemporaryOfOtherRun(const wxString& name, const wxString& prefix)
{
    return name.StartsWith(prefix) && !name.StartsWith(pvRunTemporaryPrefix(prefix));
}

bool pvRunTokenOfTemporary(const wxString& name, const wxString& prefix, wxString& token)
{
    const size_t length = pvSysRunToken().length();
    if (!name.StartsWith(prefix) || name.length() <= prefix.length() + length ||
        name[prefix.length() + length] != '_')
        return false;
    const wxString found = name.substr(prefix.length(), length);
    for (const wxUniChar c : found)
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')))
            return false;
    token = found;
    return true;
}

int pvListTemporariesOfOtherRuns(int dirfd, const wxString& prefix, const wxString& suffix,
                                 wxArrayString& names)
{
    wxArrayString files;
    wxArrayString folders;
    const int code = pvSysListNamedEntriesAt(dirfd, prefix, suffix, files, folders);
    for (const wxString& name : files)
    {
        if (pvIsTemporaryOfOtherRun(name, prefix))
            names.Add(name);
    }
    return code;
}
