#include "utilities/Logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <wx/dir.h>
#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/textfile.h>

#include "platform/CreationTime.h"
#include "platform/DataFolderLock.h"
#include "platform/MonotonicClock.h"
#include "platform/SystemError.h"
#include "platform/TrustedWay.h"
#include "platform/WholeAppend.h"
#include "utilities/File.h"
#include "utilities/Utils.h"

bool pvLog::s_rotationInProgress = false;
wxCriticalSection pvLog::s_rotationLock;

namespace
{
std::function<wxDateTime()> f_clock;
std::atomic<pvLogLossHook> f_lossHook{nullptr};
// Counts the requests to take the log file anew at its name.
std::atomic<unsigned> f_reopenRequests{0};
// A spell of lost lines that begins within this time of the last one told is not told again.
constexpr int64_t f_lossReportPeriodMs = 60000;

wxDateTime f_Now()
{
    return f_clock ? f_clock() : wxDateTime::Now();
}

// Only errors and warnings carry a prefix; wxWidgets' own formatter would add "Debug: " and
// "Trace: " as well, and a time stamp.
class pvLogFormatter : public wxLogFormatter
{
public:
    wxString Format(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) const override
    {
        switch (level)
        {
        case wxLOG_FatalError:
        case wxLOG_Error:
            return "Error: " + msg;
        case wxLOG_Warning:
            return "Warning: " + msg;
        default:
            return msg;
        }
    }
};

// The folder, base name and extension of the active log.
void f_SplitLogPath(const wxString& path, wxString& folder, wxString& base)
{
    const size_t slash = path.find_last_of('/');
    folder = slash == wxString::npos ? wxString(".") : path.substr(0, slash);
    wxString name = slash == wxString::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    base = dot == wxString::npos ? name : name.substr(0, dot);
}

// A rotated log of this base name: the base, eight digits of a date, an optional "_NN"
// for further rotations on the same day, and ".log".
bool f_IsRotatedName(const wxString& name, const wxString& base)
{
    if (!name.StartsWith(base) || !name.EndsWith(".log"))
        return false;
    const wxString middle = name.substr(base.length(), name.length() - base.length() - 4);
    auto digits = [](const wxString& s)
    {
        return !s.empty() &&
               std::all_of(s.begin(), s.end(), [](wxUniChar c) { return c >= '0' && c <= '9'; });
    };
    if (middle.length() == 8)
        return digits(middle);
    return middle.length() == 11 && digits(middle.substr(0, 8)) && middle[8] == '_' &&
           digits(middle.substr(9));
}

// The folder of the log `path`, opened along a safe way (pvSysOpenBySafeWay) each time the log
// is used: its descriptor (O_PATH) and the log's name in it. Nothing is then reached by the
// path again, so that a folder on the way renamed and replaced by a link (by the account a
// mount shows, which owns the folders there) leads the lines nowhere; a folder that is made
// again at the name serves again. Otherwise -1, with the error number and why.
struct f_LogFolder
{
    explicit f_LogFolder(const wxString& path)
    {
        const std::string bytes(path.utf8_str().data());
        const size_t slash = bytes.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".")
                                   : slash == 0               ? std::string("/")
                                                              : bytes.substr(0, slash);
        name = slash == std::string::npos ? bytes : bytes.substr(slash + 1);
        std::string reason;
        // The way to the folder as the rule has it; the folder itself, at its name, as the
        // start left it (a folder whose mode changes while the service runs keeps its log).
        const size_t up = folder.rfind('/');
        if (up != std::string::npos && folder != "/")
        {
            const int parent =
                pvSysOpenBySafeWay(up == 0 ? std::string("/") : folder.substr(0, up), reason, code);
            if (parent >= 0)
            {
                fd = openat(parent, folder.substr(up + 1).c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                code = fd < 0 ? errno : 0;
                close(parent);
                if (fd >= 0)
                {
                    RefuseUnlessHeld(folder);
                    return;
                }
                if (code != ENOTDIR && code != ELOOP)
                {
                    why = pvGetStringForErrorCode(static_cast<unsigned long>(code));
                    return;
                }
            }
        }
        // A link (or something else) at the folder's name, or a way refused: the whole way by
        // the rule, which says why.
        fd = pvSysOpenBySafeWay(folder, reason, code);
        // A folder that is missing is said as the system says it; a refused way in its words.
        if (fd < 0)
            why = code == ENOENT || reason.empty()
                      ? pvGetStringForErrorCode(static_cast<unsigned long>(code))
                      : wxString::FromUTF8(reason.c_str());
        else
            RefuseUnlessHeld(folder);
    }
    // A data folder made anew at the path of the one the service holds is not written into
    // unless the service holds its lock too.
    void RefuseUnlessHeld(const std::string& folder)
    {
        const int held = pvSysCheckHeldDataFolder(folder, fd, pvSysShownOwner(), why);
        if (held == 0)
            return;
        close(fd);
        fd = -1;
        code = held;
    }
    ~f_LogFolder()
    {
        if (fd >= 0)
            close(fd);
    }
    f_LogFolder(const f_LogFolder&) = delete;
    f_LogFolder& operator=(const f_LogFolder&) = delete;

    bool Has(const std::string& entry) const
    {
        struct stat st;
        return fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    int fd = -1;
    std::string name;
    int code = 0;
    wxString why;
};

// The dated name of a rotation; a later rotation on the same day gets "_02", "_03", ...,
// which sort after the first, so earlier content of that day is never overwritten.
std::string f_RotatedName(const f_LogFolder& folder, const wxString& base, const wxDateTime& when)
{
    const std::string dated = std::string((base + when.Format("%Y%m%d")).utf8_str().data());
    std::string candidate = dated + ".log";
    for (int n = 2; n < 100 && folder.Has(candidate); ++n)
        candidate = dated + std::string(wxString::Format("_%02d.log", n).utf8_str().data());
    return candidate;
}

// Opens the log file `path` for appending, made when missing (or emptied with `truncate`),
// through its folder's descriptor and never through a symbolic link at its own name: a link
// there would send the lines, written as the service's account, into whatever file it names.
// False with errno and, when given, why in `why`.
bool f_OpenLogFile(wxFile& file, const wxString& path, bool truncate, wxString* why = nullptr)
{
    const f_LogFolder folder(path);
    int fd = -1;
    if (folder.fd < 0)
        errno = folder.code;
    else
        fd = openat(folder.fd, folder.name.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                        (truncate ? O_TRUNC : O_APPEND),
                    0666);
    if (fd < 0)
    {
        const int code = errno;
        if (why)
            *why = folder.fd < 0 ? folder.why : pvGetLastSystemError();
        errno = code;
        return false;
    }
    file.Attach(fd);
    return true;
}

// The time stamp that begins the first line of a log written by this target.
bool f_FirstLineTime(const f_LogFolder& folder, wxDateTime& when)
{
    if (folder.fd < 0)
        return false;
    const int fd = openat(folder.fd, folder.name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    wxFile file(fd);
    char head[18] = {};
    if (file.Read(head, 17) != 17)
        return false;
    wxString::const_iterator end;
    const wxString text = wxString::FromUTF8(head, 17);
    return when.ParseFormat(text, "%Y%m%d %H:%M:%S", &end) && end == text.end();
}

// True when another process holds the log `name` of `folder` locked (the exclusive-open test).
bool f_IsLocked(const f_LogFolder& folder, const std::string& name)
{
    const int fd =
        openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return locked;
}
} // namespace

pvLog::pvLog()
{
    delete SetFormatter(new pvLogFormatter());
}

pvLog::~pvLog() = default;

void pvLog::SetClockForTesting(std::function<wxDateTime()> clock)
{
    f_clock = std::move(clock);
}

void pvLog::Initialize(wxLogLevel iLevel, const wxString& strName)
{
    m_strFileName = strName;
    // Requests made before this target existed are followed by its own age below.
    m_reopened = f_reopenRequests.load();
    wxLog::SetLogLevel(iLevel);
    wxLog::SetTimestamp(wxString());
    // Made empty when missing; what is there is kept.
    wxFile file;
    if (!f_OpenLogFile(file, strName, false))
        wxLogError("Failed to create log file: %s", strName);
    else
        file.Close();
    m_log_create_time = GetLogCreateTime();
}

void pvLog::SetCreateTime(const wxDateTime& when)
{
    wxCriticalSectionLocker lock(m_lock);
    m_log_create_time = when;
}

wxDateTime pvLog::GetLogCreateTime() const
{
    // The age counts from the file's birth; st_ctime would move with every appended line.
    const f_LogFolder folder(m_strFileName);
    int64_t born = 0;
    if (folder.fd >= 0 && pvSysGetCreationTimeAt(folder.fd, folder.name, born) == 0)
        return wxDateTime(static_cast<time_t>(born));
    wxDateTime when;
    if (f_FirstLineTime(folder, when))
        return when;
    struct stat st;
    if (folder.fd >= 0 && fstatat(folder.fd, folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return wxDateTime(static_cast<time_t>(st.st_mtime));
    return f_Now();
}

bool pvLog::IsTimeToRotateLog() const
{
    wxDateTime ahead;
    bool rotate = false;
    {
        wxCriticalSectionLocker lock(m_lock);
        if (!m_log_create_time.IsValid())
            return false;
        // Both are moments in time already: ToUTC() would shift each by its own DST offset and
        // make the age an hour off across a change of summer time.
        const wxDateTime now = f_Now();
        // A start ahead of the clock (the clock was set back since) counts as now: the log's
        // age counts from here, rather than staying negative until the clock catches up.
        if (m_log_create_time.IsLaterThan(now))
        {
            ahead = m_log_create_time;
            m_log_create_time = now;
        }
        rotate = (now - m_log_create_time).GetDays() > 6;
    }
    // Said outside the lock, which the line's own writing takes.
    if (ahead.IsValid())
        wxLogMessage("%s", "The active log's start, " + ahead.FormatISOCombined(' ') +
                               ", lies ahead of this machine's clock: the clock was set back. "
                               "Its age counts from now.");
    return rotate;
}

bool pvLog::IsRotationInProgress()
{
    wxCriticalSectionLocker lock(s_rotationLock);
    return s_rotationInProgress;
}

wxString pvLog::DecorateString(const wxString& text)
{
    return f_Now().Format("%Y%m%d %H:%M:%S ") + text + "\n";
}

void pvLog::RequestReopen()
{
    ++f_reopenRequests;
}

void pvLog::LoseLine(const wxString& failed, const wxString& why)
{
    if (m_lostLines++ != 0)
        return;
    m_lostSince = f_Now();
    m_lossReason = "the log file could not be " + failed + ": " + why;
    const wxString lost =
        "Log lines are lost: the log file \"" + m_strFileName + "\" cannot be " + failed;
    const int64_t now = pvSysMonotonicMs();
    if (m_lossReportedMs >= 0 && now - m_lossReportedMs < f_lossReportPeriodMs)
        return;
    m_lossReportedMs = now;
    std::fprintf(stderr, "%s\n", static_cast<const char*>(lost.utf8_str()));
    if (const pvLogLossHook hook = f_lossHook.load())
        hook(lost + ": " + why);
}

int pvLog::WriteString(const wxString& text)
{
    wxCriticalSectionLocker lock(m_lock);
    // A message logged while this target writes (a failure report of the open, say) would come
    // back here and recurse until the stack runs out: it is lost instead.
    if (m_writing)
        return 1;
    m_writing = true;
    wxFile file;
    wxString why = pvGetStringForErrorCode(ENOENT);
    const bool opened = !m_strFileName.empty() && f_OpenLogFile(file, m_strFileName, false, &why);
    if (!opened)
    {
        LoseLine("opened", why);
        m_writing = false;
        return 1;
    }
    const unsigned reopen = f_reopenRequests.load();
    if (reopen != m_reopened)
    {
        m_reopened = reopen;
        // The file at the name may be a new one (the old one moved away): its age is its own.
        m_log_create_time = GetLogCreateTime();
    }
    wxString lines;
    if (m_lostLines > 0)
        lines = DecorateString(wxString::Format("Warning: %llu log line%s lost since %s: ",
                                                static_cast<unsigned long long>(m_lostLines),
                                                m_lostLines == 1 ? " was" : "s were",
                                                m_lostSince.Format("%Y%m%d %H:%M:%S")) +
                               m_lossReason);
    lines += DecorateString(text);
    // Readers that take an exclusive lock (the rotation's in-use test) see the line being
    // written. Never waited for: another process holding the file locked must not stop the
    // program's logging, so the line is written without the lock then.
    const bool locked = flock(file.fd(), LOCK_SH | LOCK_NB) == 0;
    const wxCharBuffer utf8 = lines.utf8_str();
    // Whole or not at all: on a full disk a cut line would have the next one run into it.
    const int code = pvSysAppendWhole(file.fd(), utf8.data(), utf8.length());
    if (locked)
        flock(file.fd(), LOCK_UN);
    const bool closed = file.Close();
    if (code != 0)
        LoseLine("written", pvGetStringForErrorCode(static_cast<unsigned long>(code)));
    else
        m_lostLines = 0;
    m_writing = false;
    return code == 0 && closed ? 0 : 1;
}

void pvLog::DoLogText(const wxString& msg)
{
    WriteString(msg);
}

void pvLog::DoLogTextAtLevel(wxLogLevel level, const wxString& msg)
{
    if (wxLog::GetLogLevel() >= level)
        WriteString(msg);
}

void pvSetLogLossHook(pvLogLossHook hook)
{
    f_lossHook.store(hook);
}

wxLogFormatter* pvNewLogFormatter()
{
    return new pvLogFormatter();
}

int pvLog::TouchCreateTime(const wxString& filename)
{
    // Linux keeps no settable creation time: the file is checked and the in-memory creation
    // time of the new target carries the rotation time.
    wxFile file;
    if (!f_OpenLogFile(file, filename, false))
    {
        wxLogError("ERROR pvLog::TouchCreateTime: Could not open file to set create time. %s",
                   pvGetLastSystemError());
        return 1;
    }
    file.Close();
    return 0;
}

void pvLog::RotateActiveLog()
{
    {
        wxCriticalSectionLocker lock(s_rotationLock);
        if (s_rotationInProgress)
        {
            wxLogTrace(PV_TRACE_LOG_ROTATION, "Log rotation already in progress, skipping");
            return;
        }
        s_rotationInProgress = true;
    }
    auto clearFlag = []()
    {
        wxCriticalSectionLocker lock(s_rotationLock);
        s_rotationInProgress = false;
    };

    const wxArrayString masks = wxLog::GetTraceMasks();
    wxLog* previous = wxLog::SetActiveTarget(nullptr);
    auto* old = dynamic_cast<pvLog*>(previous);
    if (!old)
    {
        wxLog::SetActiveTarget(previous);
        clearFlag();
        return;
    }
    const wxLogLevel level = wxLog::GetLogLevel();
    const wxString activePath = old->GetLogFile();
    delete old;

    wxString folderPath, base;
    f_SplitLogPath(activePath, folderPath, base);
    const wxDateTime now = f_Now();
    // The folder, on its safe way, for the whole rotation: what is renamed, listed and removed
    // is in the folder checked.
    const f_LogFolder folder(activePath);
    const std::string rotatedName =
        folder.fd >= 0 ? f_RotatedName(folder, base, now) : std::string();
    const wxString rotated = folderPath + "/" + wxString::FromUTF8(rotatedName.c_str());

    bool renamed = false;
    int renameCode = folder.code;
    if (folder.fd >= 0 && folder.Has(folder.name))
    {
        for (int attempt = 1; attempt <= 3 && !renamed; ++attempt)
        {
            if (attempt > 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (f_IsLocked(folder, folder.name))
            {
                wxLogTrace(PV_TRACE_LOG_ROTATION, "Log file still in use, attempt %d/3", attempt);
                renameCode = EBUSY;
                continue;
            }
            renamed = renameat(folder.fd, folder.name.c_str(), folder.fd, rotatedName.c_str()) == 0;
            renameCode = renamed ? 0 : errno;
        }
    }
    const wxString renameError =
        folder.fd < 0 ? folder.why
                      : pvGetStringForErrorCode(static_cast<unsigned long>(renameCode));

    auto* fresh = new pvLog();
    fresh->Initialize(level, activePath);
    // A message logged while no target was active made wxWidgets create a stderr target of
    // its own; it is not wanted any more.
    delete wxLog::SetActiveTarget(fresh);
    if (!renamed)
        wxLogMessage("WARNING: Failed to rename active log %s to %s after 3 attempts - %s",
                     activePath, rotated, renameError);
    TouchCreateTime(activePath);
    fresh->SetCreateTime(now);

    for (const wxString& mask : masks)
    {
        if (wxLog::GetTraceMasks().Index(mask) == wxNOT_FOUND)
            wxLog::AddTraceMask(mask);
    }

    // Only rotated logs of this log's own name are candidates: other "*.log" files in the
    // folder belong to someone else.
    std::vector<std::string> rotatedLogs;
    const int listed =
        folder.fd >= 0 ? openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
    if (listed >= 0 && !dir)
        close(listed);
    while (const dirent* entry = dir ? readdir(dir) : nullptr)
    {
        const std::string name(entry->d_name);
        struct stat st;
        if (name != folder.name && f_IsRotatedName(wxString::FromUTF8(name.c_str()), base) &&
            fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            rotatedLogs.push_back(name);
    }
    if (dir)
        closedir(dir);
    if (rotatedLogs.size() > 2)
    {
        // Oldest first, by the dates in their names; a date later than today (written while
        // the clock ran ahead) is no time this machine has reached, and counts as the oldest
        // rather than being kept as the newest for ever.
        const std::string today = std::string(now.Format("%Y%m%d").utf8_str().data());
        const size_t dateAt = std::string(base.utf8_str().data()).size();
        auto ahead = [&](const std::string& name) { return name.compare(dateAt, 8, today) > 0; };
        std::sort(rotatedLogs.begin(), rotatedLogs.end(),
                  [&](const std::string& a, const std::string& b)
                  {
                      const bool aheadA = ahead(a);
                      const bool aheadB = ahead(b);
                      return aheadA != aheadB ? aheadA : a < b;
                  });
        for (size_t i = 0; i + 2 < rotatedLogs.size(); ++i)
        {
            bool deleted = false;
            int code = 0;
            for (int attempt = 1; attempt <= 3 && !deleted; ++attempt)
            {
                if (attempt > 1)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                deleted = unlinkat(folder.fd, rotatedLogs[i].c_str(), 0) == 0;
                code = deleted ? 0 : errno;
            }
            if (!deleted)
                wxLogError("ERROR: Failed to delete old log after 3 attempts: %s - %s",
                           folderPath + "/" + wxString::FromUTF8(rotatedLogs[i].c_str()),
                           pvGetStringForErrorCode(static_cast<unsigned long>(code)));
        }
    }
    clearFlag();
    wxLogMessage("Log rotated: %s -> %s, log level %d, trace masks [%s]", activePath, rotated,
                 static_cast<int>(level), wxJoin(masks, ',', '\\'));
}

int pvSetLogLevel(const wxString& level, wxString& msg)
{
    static const struct
    {
        const char* name;
        wxLogLevel level;
    } levels[] = {{"ERROR", wxLOG_Error},
                  {"WARNING", wxLOG_Warning},
                  {"VERBOSE", wxLOG_Info},
                  {"DEBUG", wxLOG_Debug},
                  {"TRACE", wxLOG_Trace}};
    const wxString upper = level.Upper();
    for (const auto& entry : levels)
    {
        if (upper == entry.name)
        {
            wxLog::SetLogLevel(entry.level);
            msg = wxString("Log level set to ") + entry.name;
            return 0;
        }
    }
    msg = wxString::Format("Invalid log level: %s. Valid levels are: ERROR, WARNING, VERBOSE, "
                           "DEBUG, TRACE",
                           level);
    return 1;
}

wxString pvGetTraceMasks()
{
    return wxJoin(wxLog::GetTraceMasks(), ' ', '\0');
}

void pvLogMessageToFileAndConsole(const wxString& msg)
{
    wxLogMessage("%s", msg);
    const wxCharBuffer utf8 = msg.utf8_str();
    std::fwrite(utf8.data(), 1, utf8.length(), stdout);
    std::fflush(stdout);
}

void pvLogShutdownWaitError(wxSemaError rc)
{
    switch (rc)
    {
    case wxSEMA_INVALID:
        wxLogError("Semaphore hasn't been initialized successfully during shutdown.");
        break;
    case wxSEMA_TIMEOUT:
        wxLogError("Timeout occurred without receiving semaphore during shutdown.");
        break;
    case wxSEMA_MISC_ERROR:
        wxLogError("Miscellaneous semaphore error during shutdown.");
        break;
    default:
        wxLogError("Unknown semaphore error during shutdown.");
        break;
    }
}

bool pvLogSummary::Occurred(int64_t nowMs)
{
    if (m_active && nowMs >= m_dueMs && m_count == 0)
        m_active = false; // a quiet period ended the burst
    if (!m_active)
    {
        m_active = true;
        m_dueMs = nowMs + m_periodMs;
        m_count = 0;
        return true;
    }
    ++m_count;
    return false;
}

uint64_t pvLogSummary::TakeDue(int64_t nowMs)
{
    if (!m_active || nowMs < m_dueMs)
        return 0;
    const uint64_t count = m_count;
    m_count = 0;
    if (count == 0)
        m_active = false;
    else
        m_dueMs = nowMs + m_periodMs;
    return count;
}

bool pvToldOnce::FirstTime(int64_t key)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_told.count(key) != 0)
        return false;
    if (m_told.size() >= m_capacity)
        m_told.clear();
    m_told.insert(key);
    return true;
}
