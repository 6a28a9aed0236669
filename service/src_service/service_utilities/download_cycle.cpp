// The download cycle: each due row is downloaded into the temporary folder, checked against
// the server's CRC-32 and copied into its destination folders; every step is recorded in the
// row. A verified download is kept until every copy is in place, so that a row whose copies
// failed or were cut short is finished from it, with the folders not yet done. Also the wait
// after a file's failures, the sweep of left-over temporary downloads and the progress of a
// download.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "data_structures/Settings.h"
#include "network/ShareConnect.h"
#include "platform/FileAt.h"
#include "platform/FileNames.h"
#include "platform/MonotonicClock.h"
#include "platform/RandomSource.h"
#include "platform/RunMark.h"
#include "platform/TempFolder.h"
#include "service_utilities/clock_step.h"
#include "service_utilities/placed_copies.h"
#include "service_utilities/webcall.h"
#include "utilities/File.h"
#include "utilities/Logging.h"
#include "utilities/Placement.h"
#include "utilities/Utils.h"
#include "utilities/crc32.h"

static const char* const f_trace = "webcall";

namespace
{
bool IsHttpUrl(const wxString& url)
{
    const wxString lower = url.Lower();
    return lower.StartsWith("http://") || lower.StartsWith("https://");
}

// Removes a file of the temporary folder when it is the service's own regular file; another
// account's file, or a link, stays where it is.
void RemoveOwnQuietly(const pvSysFileAt& file)
{
    if (!file.Name().empty())
        pvSysRemoveOwnTempFile(file);
}

// Why a kept download is not the service's own file as it left it.
wxString KeptDownloadRefusal(int code)
{
    switch (code)
    {
    case ELOOP:
        return "a symbolic link";
    case EINVAL:
        return "not a regular file";
    case EPERM:
        return "another account's file";
    case EMLINK:
        return "a file with another name too";
    default:
        return pvGetStringForErrorCode(static_cast<unsigned long>(code));
    }
}

// The failures in a row of one file, kept for the life of the process, and the listing they
// were made under: a listing that changes the file makes them void.
struct Failures
{
    int count = 0;
    int64_t cycle_start_ms = 0;
    uint32_t crc = 0;
    int64_t size = 0;
    wxString upload_time;
};

std::mutex f_failures_lock;
std::map<int32_t, Failures> f_failures;
// Whether spots too large for the temporary folder were said to go to the data folder's
// "temp", until one fits the temporary folder again.
std::atomic<bool> f_room_told{false};
std::atomic<int64_t> f_webcall_period_ms{PV_WEBCALL_PERIOD_MS};

bool SameListing(const Failures& failures, const pvDeliveryFile& df)
{
    return failures.crc == df.GetCrc() && failures.size == df.GetFileSize() &&
           failures.upload_time == df.GetFileUploadTime();
}

// True when the file checked has the listed size (a CRC-32 alone can be forged by four bytes),
// or no size is listed (0: the web service's element had none); false with the difference in
// `error`.
bool ListedSize(const pvDeliveryFile& df, const pvSysFileIdentity& checked, wxString& error)
{
    if (df.GetFileSize() == 0 || checked.size == df.GetFileSize())
        return true;
    error = wxString::Format("the file has %lld bytes where %lld are listed",
                             static_cast<long long>(checked.size),
                             static_cast<long long>(df.GetFileSize()));
    return false;
}

// Downloads that ended while their end could not be recorded (a database that could not
// write), by dfid: kept for a later cycle, which records them once the database writes again
// instead of downloading them again. For the life of the process.
std::mutex f_unrecorded_lock;
std::map<int32_t, wxString> f_unrecorded;

wxString UnrecordedDownload(int32_t dfid)
{
    std::lock_guard<std::mutex> lock(f_unrecorded_lock);
    const auto found = f_unrecorded.find(dfid);
    return found == f_unrecorded.end() ? wxString() : found->second;
}

void ForgetUnrecordedDownload(int32_t dfid)
{
    std::lock_guard<std::mutex> lock(f_unrecorded_lock);
    f_unrecorded.erase(dfid);
}

// A temporary download at `path` directly in the service's own temporary folder, named in that
// folder as it was chosen (its path where it cannot be held, which the checks then refuse). No
// file when `path` names none.
pvSysFileAt KeptDownloadAt(const wxString& path)
{
    // The temporary folder chosen, or the data folder's "temp" that took a spot too large for
    // it (among the folders of the service's own).
    wxArrayString folders = pvGetOwnTempFolders();
    folders.Insert(pvGetWindowsTempFolder(), 0);
    for (const wxString& folder : folders)
    {
        if (folder.empty() || !path.StartsWith(folder + PALVANE_DOWNLOAD_PREFIX) ||
            path.find('/', folder.length()) != wxString::npos)
            continue;
        pvSysHeldFolder held;
        wxString why;
        if (pvHoldOwnTempFolder(folder, held, why) != pvOK)
            return pvSysFileAt(path);
        return pvSysFileAt(held, path.Mid(folder.length()));
    }
    return pvSysFileAt();
}

// The download of an earlier attempt: the one the row names (full_path, from the end of the
// download to the last copy), else one whose end could not be recorded.
pvSysFileAt KeptDownload(const pvDeliveryFile& df)
{
    const pvSysFileAt named = KeptDownloadAt(df.GetFullPath());
    if (!named.Name().empty())
        return named;
    return KeptDownloadAt(UnrecordedDownload(df.GetDfid()));
}

// Whether `folder` lies on the file system that holds the database file.
bool OnDatabaseDisk(const wxString& folder)
{
    struct stat at;
    struct stat database;
    const wxString database_folder = wxPathOnly(gAppSettings.GetDatabaseFileName());
    return stat(folder.utf8_str(), &at) == 0 && stat(database_folder.utf8_str(), &database) == 0 &&
           at.st_dev == database.st_dev;
}

// Whether the file system of `folder` has room but no inode left for a new file.
bool HasNoFreeInode(const wxString& folder)
{
    struct statvfs fs;
    return statvfs(folder.utf8_str(), &fs) == 0 && fs.f_files > 0 && fs.f_favail == 0;
}

// Whether a download of `size` bytes (0: none listed) may begin in `folder`: it must fit into
// the folder's free space, with PV_DATABASE_ROOM_MARGIN_BYTES more where the database lies on the
// same disk, since the download's end must still be recorded there, and a file must still be
// made there (an inode left). A free space that cannot be read is refused, as for the copies.
// Otherwise `shortage` says why.
bool HasRoomFor(const wxString& folder, wxFileOffset size, wxString& shortage)
{
    const bool margin = OnDatabaseDisk(folder);
    const wxFileOffset need = size + (margin ? PV_DATABASE_ROOM_MARGIN_BYTES : 0);
    if (pvHasEnoughDiskSpace(folder, need, shortage))
    {
        if (!HasNoFreeInode(folder))
            return true;
        shortage = "No free inode for a new file in " + pvEscapeControlCharacters(folder);
        return false;
    }
    shortage = pvEscapeControlCharacters(shortage);
    if (margin)
        shortage += wxString::Format(" (%lld bytes of them kept free for the database on the "
                                     "same disk)",
                                     static_cast<long long>(PV_DATABASE_ROOM_MARGIN_BYTES));
    return false;
}

// The state of the run that made the temporary download `name` of `folder`, told by its mark.
pvSysRunState RunOfDownload(const pvSysHeldFolder& folder, const wxString& name)
{
    wxString token;
    if (!pvRunTokenOfTemporary(name, PALVANE_DOWNLOAD_PREFIX, token))
        return pvSysRunState::unknown;
    return pvSysGetRunState(folder, token);
}

} // namespace

void pvWebCall::SetWebCallPeriodMs(int64_t period_ms)
{
    f_webcall_period_ms.store(period_ms);
}

int64_t pvWebCall::GetWebCallPeriodMs()
{
    return f_webcall_period_ms.load();
}

void pvWebCall::ForgetAttempts(int32_t dfid)
{
    {
        std::lock_guard<std::mutex> lock(f_failures_lock);
        f_failures.erase(dfid);
    }
    pvForgetPlacedCopies(dfid);
}

void pvWebCall::ForgetAllAttempts()
{
    {
        std::lock_guard<std::mutex> lock(f_failures_lock);
        f_failures.clear();
    }
    pvForgetAllPlacedCopies();
}

bool pvWebCall::IsAttemptDue(const pvDeliveryFile& df, int& failures) const
{
    std::lock_guard<std::mutex> lock(f_failures_lock);
    failures = 0;
    const auto found = f_failures.find(df.GetDfid());
    if (found == f_failures.end())
        return true;
    if (!SameListing(found->second, df))
    {
        f_failures.erase(found);
        return true;
    }
    failures = found->second.count;
    const int64_t period = f_webcall_period_ms.load();
    // min(2^(n-1), 32) periods after the n-th failure.
    const int64_t periods = int64_t(1) << std::min(failures - 1, 5);
    // The timer's ticks lie a period apart plus the time each tick takes: a cycle that starts
    // a little short of the wait by the clock is the one the wait meant.
    return m_cycle_start_ms - found->second.cycle_start_ms >= periods * period - period / 4;
}

void pvWebCall::RecordFailure(const pvDeliveryFile& df)
{
    // A failure caused by the stop of the cycle is none of the file's.
    if (ThreadShouldExit())
        return;
    std::lock_guard<std::mutex> lock(f_failures_lock);
    Failures& failures = f_failures[df.GetDfid()];
    if (!SameListing(failures, df))
        failures = Failures();
    ++failures.count;
    failures.cycle_start_ms = m_cycle_start_ms;
    failures.crc = df.GetCrc();
    failures.size = df.GetFileSize();
    failures.upload_time = df.GetFileUploadTime();
}

void pvWebCall::FileFailed(const pvDeliveryFile& df, const wxString& text)
{
    wxLogError("%s", text);
    RecordFailure(df);
}

void pvWebCall::RemoveDownloadsOfOtherRuns(const pvArrayDeliveryFile& rows)
{
    pvSysHeldFolder held;
    wxString why;
    wxArrayString names;
    if (pvGetWindowsTempFolder(held, why) != pvOK ||
        pvListTemporariesOfOtherRuns(held.Fd(), PALVANE_DOWNLOAD_PREFIX, "", names) != 0)
        return;
    const wxString folder = held.PathText();
    for (const wxString& name : names)
    {
        bool kept = false;
        for (size_t i = 0; i < rows.GetCount() && !kept; ++i)
            kept = rows[i].GetFullPath() == folder + name;
        if (kept)
            continue;
        // Another service may share the folder: what a run that still lives made stays.
        if (RunOfDownload(held, name) == pvSysRunState::running)
        {
            wxLogTrace(f_trace, "%s",
                       "DownloadCycle download of another run that still runs left alone: " +
                           pvMaskedBoundedText(folder + name));
            continue;
        }
        const int code = pvSysRemoveOwnEntry(pvSysFileAt(held, name), false);
        wxLogTrace(f_trace, "%s",
                   "DownloadCycle download of another run " +
                       (code == 0 ? wxString("removed: ") : wxString("could not be removed: ")) +
                       pvMaskedBoundedText(folder + name));
    }
    pvSysRemoveEndedRunMarks(held);
}

bool pvWebCall::CheckBeforeDownload(const pvDeliveryFile& df, wxString& reason)
{
    if (!IsHttpUrl(df.GetUrl()))
    {
        reason = "Only http and https downloads are allowed for DFID " + df.GetDfidString() + ": " +
                 puUrlForLog(df.GetUrl());
        return false;
    }
    const wxString top = gAppSettings.GetLocalSpotFolder();
    wxString server;
    wxString share;
    const bool unc = ParseUNC(top, server, share);
    wxArrayString copies;
    wxString recorded;
    if (df.GetDestinationPaths(top, copies, recorded, reason) != pvOK)
    {
        reason += " (DFID " + df.GetDfidString() + ")";
        return false;
    }
    if (unc && gAppSettings.GetShareAuthMode() == pvAppSettings::ExplicitCreds)
    {
        wxString password;
        wxString why;
        if (gAppSettings.GetSharePasswordDecrypted(password, why) != pvOK)
        {
            // The copies then run with the service's own rights.
            wxLogError("%s", "SMB credential decrypt failed: " + why);
            return true;
        }
        if (pvEnsureSMBConnectionForPath(top, gAppSettings.GetShareDomain(),
                                         gAppSettings.GetShareUsername(), password, why) != 0)
        {
            reason = "SMB connect failed for " + top + ": " + why;
            return false;
        }
    }
    return true;
}

int pvWebCall::DownloadCycle(wxString& err)
{
    return DownloadCycle(err, pvSysMonotonicMs());
}

int pvWebCall::DownloadCycle(wxString& err, int64_t cycle_start_ms)
{
    wxLogTrace(f_trace, "DownloadCycle begin");
    m_cycle_start_ms = cycle_start_ms;
    const bool all = IsOptionPresent("redownload_all");
    // Everything is tried at once, and whole.
    if (all)
        ForgetAllAttempts();
    // Before the selection compares the web service's requests with them.
    const wxString now = pvGetDatabaseTimeNow();
    int taken = 0;
    // Tried again by the next cycle; a database that cannot be read fails the selection below.
    if (m_db->TakeFutureEndTimesAsNow(now, taken) != pvOK)
        wxLogTrace(f_trace, "%s", m_db->GetLastErrorMessage());
    else if (taken > 0)
        pvTellFutureEndTimesTaken(taken, now);
    pvArrayDeliveryFile items;
    const int query = all ? m_db->GetAllDownloadItems(items) : m_db->GetDownloadItems(items);
    if (query != pvOK)
    {
        err = wxString("Error in download cycle") + (all ? " (redownload_all)" : "") + ": " +
              m_db->GetLastErrorMessage();
        return pvERROR;
    }
    wxLogTrace(f_trace, "DownloadCycle Number of spots to download: %zu", items.GetCount());
    // Every download a row keeps is among the rows selected.
    RemoveDownloadsOfOtherRuns(items);

    for (size_t i = 0; i < items.GetCount(); ++i)
    {
        pvDeliveryFile& df = items[i];
        wxLogTrace(f_trace, "DownloadCycle iterate begin");
        if (ThreadShouldExit())
            break;
        int failures = 0;
        if (!IsAttemptDue(df, failures))
        {
            wxLogTrace(f_trace, "%s",
                       wxString::Format("DownloadCycle DFID %s waits after %d failure(s); skipped",
                                        df.GetDfidString(), failures));
            continue;
        }
        if (!ClaimRow(df.GetDfid()))
        {
            wxLogTrace(f_trace, "%s",
                       "DownloadCycle DFID " + df.GetDfidString() +
                           " is being handled by another web call; skipped");
            continue;
        }
        const int handled = HandleDownloadRow(df, err);
        ReleaseRow(df.GetDfid());
        if (handled != pvOK)
            return pvERROR;
    }
    wxLogTrace(f_trace, ThreadShouldExit() ? "DownloadCycle end, interrupt" : "DownloadCycle end");
    return pvOK;
}

int pvWebCall::HandleDownloadRow(pvDeliveryFile& df, wxString& err)
{
    wxString reason;
    if (!df.HasCompleteDownloadInfo(reason))
    {
        // Unsafe names: the row says why it is never downloaded.
        if (!df.GetFileName().empty() && !df.GetUrl().empty())
            m_db->MarkError(df, reason);
        FileFailed(df, reason);
        return pvOK;
    }
    if (!CheckBeforeDownload(df, reason))
    {
        m_db->MarkError(df, reason);
        FileFailed(df, reason);
        return pvOK;
    }
    if (wxLog::IsAllowedTraceMask(f_trace))
        wxLogTrace(f_trace, "%s",
                   "GetNextDownloadItem download item: " +
                       pvMaskedBoundedText(df.Format(), 4 * PV_OUTSIDE_TEXT_MAX));
    if (ThreadShouldExit())
        return pvOK;

    UpdateHeartbeat();
    // The download, in the folder it is made in as that folder was chosen.
    pvSysFileAt download;
    bool verified = false;
    pvSysFileIdentity checked;
    if (ResumeKeptDownload(df, download, verified, checked, err) != pvOK)
        return pvERROR;
    if (!verified)
    {
        bool download_success = false;
        if (FileDownload(df, download, download_success, err) != pvOK)
            return pvERROR;
        // A spot that waits for room is no failure of its own: each cycle looks again.
        if (!download_success && !m_download_deferred)
            RecordFailure(df);
        if (!download_success || ThreadShouldExit())
            return pvOK;

        UpdateHeartbeat();
        wxString step_error;
        if (CrcCheck(df, download, checked, step_error) != pvOK)
        {
            FileFailed(df, step_error);
            return pvOK;
        }
        wxLogTrace(f_trace, "Successful CRC check.");
    }
    if (ThreadShouldExit())
        return pvOK;

    UpdateHeartbeat();
    wxString step_error;
    if (LocalDistribution(df, download, checked, step_error) != pvOK)
    {
        FileFailed(df, step_error);
        return pvOK;
    }
    // Stopped between two copies: the next cycle makes them from the kept download.
    if (df.GetPercentComplete() != PV_PERCENT_FINAL_DESTINATION)
        return pvOK;
    ForgetAttempts(df.GetDfid());
    wxLogTrace(f_trace, "%s",
               "Successful distribution of files to final destination(s): " +
                   pvMaskedBoundedText(download.Path()));
    return pvOK;
}

int pvWebCall::ResumeKeptDownload(pvDeliveryFile& df, pvSysFileAt& download, bool& verified,
                                  pvSysFileIdentity& checked, wxString& err)
{
    verified = false;
    const pvSysFileAt kept = KeptDownload(df);
    if (kept.Name().empty())
        return pvOK;
    const wxString kept_path = kept.Path();
    // Taken now or never: only a failure to record it keeps it for a later cycle.
    ForgetUnrecordedDownload(df.GetDfid());
    // A CRC-32 proves nothing (four bytes give any content any CRC): only the service's own
    // file, as only it could have written it, of the listed size, is taken. Anything else is
    // downloaded again, and another account's file stays where it is.
    int64_t size = 0;
    bool others_may_write = false;
    const int code = pvSysStatOwnTempFile(kept, size, others_may_write);
    wxString refusal;
    if (code == ENOENT)
        return pvOK;
    if (code != 0)
        refusal = KeptDownloadRefusal(code);
    else if (others_may_write)
        refusal = "a file other accounts may write";
    else if (df.GetFileSize() != 0 && size != df.GetFileSize())
        refusal = wxString::Format("%lld bytes where %lld are listed", static_cast<long long>(size),
                                   static_cast<long long>(df.GetFileSize()));
    if (!refusal.empty())
    {
        wxLogTrace(f_trace, "%s",
                   "Kept download not used: " + pvMaskedBoundedText(kept_path) + " is " + refusal);
        RemoveOwnQuietly(kept);
        return pvOK;
    }
    // Its age is that of its last use: the sweep of old downloads leaves it while it serves.
    // Touched before the check, whose identity the copies then compare.
    pvSysTouchFile(kept);
    // The copies read the file this check read, unchanged (its identity).
    wxString mismatch;
    if (!pvDoesCrc32Match(kept, df.GetCrc(), mismatch, HeartbeatHook(), &checked) ||
        !ListedSize(df, checked, mismatch))
    {
        // Not the listed file (any more): it is downloaded again.
        wxLogTrace(f_trace, "%s", "Kept download not used: " + pvMaskedBoundedText(mismatch));
        RemoveOwnQuietly(kept);
        return pvOK;
    }
    // The row may have been left before its end or its check was recorded, or asked for
    // again (an operator's redownload clears its begin): a row without a begin is taken by
    // every cycle.
    if ((df.GetDownloadBeginTime().empty() && m_db->MarkDownloadBegin(df) != pvOK) ||
        m_db->MarkDownloadEnd(df, kept_path) != pvOK || m_db->MarkCrcOk(df, kept_path) != pvOK)
    {
        err = "Failed to mark the kept download of DFID " + df.GetDfidString() + ": " +
              m_db->GetLastErrorMessage();
        std::lock_guard<std::mutex> lock(f_unrecorded_lock);
        f_unrecorded[df.GetDfid()] = kept_path;
        return pvERROR;
    }
    wxLogTrace(f_trace, "%s",
               "Copies made from the kept download " + pvMaskedBoundedText(kept_path));
    download = kept;
    verified = true;
    return pvOK;
}

bool pvWebCall::FolderWithRoom(pvDeliveryFile& df, wxString& folder, wxString& shortage)
{
    const wxFileOffset need = std::max<wxFileOffset>(df.GetFileSize(), 0);
    if (HasRoomFor(folder, need, shortage))
    {
        f_room_told.store(false);
        return true;
    }
    // Spots are video files of gigabytes and a temporary folder on a small tmpfs is common: the
    // data folder's own "temp" (beside the database, on a disk chosen for data) takes them.
    wxString data;
    wxString why;
    wxString data_shortage;
    if (pvGetDataTempFolder(data, why) == pvOK && data != folder &&
        HasRoomFor(data, need, data_shortage))
    {
        if (!f_room_told.exchange(true))
            pvTellWebCallNotice("The temporary folder " + pvEscapeControlCharacters(folder) +
                                " has too little room for DFID " + df.GetDfidString() + " (" +
                                shortage + "); spots it cannot hold are downloaded into " +
                                pvEscapeControlCharacters(data) + ".");
        folder = data;
        return true;
    }
    shortage += "; " + (data.empty() || data == folder
                            ? "the data folder's temporary folder cannot take it either" +
                                  (why.empty() ? wxString() : ": " + why)
                            : data_shortage);
    return false;
}

void pvWebCall::NoRoomForDownload(pvDeliveryFile& df, const wxString& shortage)
{
    const wxString text =
        "No room for the download of DFID " + df.GetDfidString() + ": " + shortage;
    // Said in the row and the log once for as long as the same folder lacks room: each cycle
    // looks again, and downloads the spot once it fits.
    const wxString said = df.GetErrorMessage();
    const wxString key = text.BeforeFirst('=');
    if (df.HasError() && said.BeforeFirst('=') == key)
        return;
    wxLogError("%s", text);
    m_db->MarkError(df, text);
}

int pvWebCall::FileDownload(pvDeliveryFile& df, pvSysFileAt& download, bool& download_success,
                            wxString& err)
{
    download_success = false;
    m_download_deferred = false;
    wxString folder;
    if (pvGetWindowsTempFolder(folder, err) != pvOK)
    {
        wxLogTrace(f_trace, "%s", err);
        m_error_told = true;
        return pvERROR;
    }
    wxString shortage;
    if (!FolderWithRoom(df, folder, shortage))
    {
        NoRoomForDownload(df, shortage);
        m_download_deferred = true;
        return pvOK;
    }
    if (!wxFileName::IsDirWritable(folder))
    {
        err = "Folder for temporary downloads is not writeable. Please set write permission for "
              "user " +
              pvGetCurrentUser() + " on folder: " + pvEscapeControlCharacters(folder);
        pvLogMessageToFileAndConsole(err);
        return pvERROR;
    }
    // Made, checked, copied from and removed in this very folder, as it was chosen: whatever is
    // put at its path meanwhile leads nowhere.
    pvSysHeldFolder held;
    if (pvHoldOwnTempFolder(folder, held, err) != pvOK)
    {
        pvLogMessageToFileAndConsole(err);
        return pvERROR;
    }
    // Made before the download: another service that shares the folder leaves the download
    // alone while this run lives.
    if (const int marked = pvSysMarkRunIn(held, pvSysRunToken()); marked != 0)
        wxLogTrace(f_trace, "%s",
                   "DownloadCycle the run's mark could not be made in " +
                       pvEscapeControlCharacters(folder) + ": " +
                       pvGetStringForErrorCode(static_cast<unsigned long>(marked)));
    download = pvSysFileAt(held, pvFileNameWithin(pvRunTemporaryPrefix(PALVANE_DOWNLOAD_PREFIX) +
                                                      GetRandomBase32(10) + "_",
                                                  df.GetFileName()));
    const wxString path_download = download.Path();
    const wxString url = df.GetEscapedUrl();
    puHttpContext context;
    context.m_secsTimeout = PV_DOWNLOAD_CONNECT_TIMEOUT_SECS;
    wxLogTrace(f_trace, "%s",
               "--- Starting download: " + pvMaskedBoundedText(df.GetFileName()) + "\npath: " +
                   pvMaskedBoundedText(path_download) + "\nURL: " + puUrlForLog(url) + "\n");

    if (m_db->MarkDownloadBegin(df) != pvOK)
    {
        err = "Failed to mark download begin for DFID " + df.GetDfidString() + ": " +
              m_db->GetLastErrorMessage();
        return pvERROR;
    }

    wxLogTrace(f_trace, "--- puHttpDownloadFile:");
    std::unique_ptr<wxEvtHandler> relay(pvMakeProgressRelay(this));
    m_last_progress_bytes = -1;
    double speed = 0;
    double seconds = 0;
    wxString transfer_error;
    const int transfer =
        puHttpDownloadFile(context, url, download, relay.get(), GetThreadInterruptPointer(),
                           df.GetDfidString(), speed, seconds, transfer_error);
    if (transfer != 0)
    {
        // The transfer says only that the disk is full: which folder it is, and its room as the
        // download left it.
        wxString room;
        const bool full = transfer_error.Contains(pvGetStringForErrorCode(ENOSPC));
        if (full && !HasRoomFor(folder, std::max<wxFileOffset>(df.GetFileSize(), 0), room))
            room = " (" + room + ")";
        else
            room.clear();
        RemoveOwnQuietly(download);
        if (IsThreadStopping())
        {
            // Not the file's failure: the row stays unfinished, without an error, and the
            // next cycle downloads it as any unfinished row.
            wxLogMessage("%s", "Download of DFID " + df.GetDfidString() +
                                   " stopped: the service is stopping.");
            return pvOK;
        }
        // The transfer, cut short by its interrupt, would blame the writing of the data.
        int64_t idle_ms = 0;
        if (IsThreadStalled(idle_ms))
            err = wxString::Format("Download of DFID %s ended by the watchdog: no progress for "
                                   "%lld seconds (the idle limit is %d seconds).",
                                   df.GetDfidString(), static_cast<long long>(idle_ms / 1000),
                                   gAppSettings.GetMaxIdleTimeForWebCall());
        else
            err = "Download of DFID " + df.GetDfidString() +
                  " failed: " + pvMaskedBoundedText(transfer_error) + room;
        wxLogError("%s", err);
        // A full disk is no failure of the file's: the row says so and each cycle looks again,
        // beginning the download once it has room.
        m_download_deferred = full;
        if (m_db->MarkError(df, err) != pvOK)
        {
            err += "\nAlso failed to record error in local database:" + m_db->GetLastErrorMessage();
            wxLogTrace(f_trace, "%s", "pvWebCall::DownloadCycle " + err);
            return pvERROR;
        }
        return pvOK;
    }

    wxLogTrace(f_trace, "--- db.MarkDownloadEnd");
    if (m_db->MarkDownloadEnd(df, path_download) != pvOK)
    {
        // Kept: a later cycle records it once the database writes again, and checks and
        // places it, rather than downloading it again.
        {
            std::lock_guard<std::mutex> lock(f_unrecorded_lock);
            f_unrecorded[df.GetDfid()] = path_download;
        }
        err = "Failed to mark download end for DFID " + df.GetDfidString() + ": " +
              m_db->GetLastErrorMessage() + "; the download " + pvMaskedBoundedText(path_download) +
              " is kept for the next cycle";
        return pvERROR;
    }
    wxLogTrace(f_trace, "Successful download.");
    download_success = true;
    return pvOK;
}

int pvWebCall::CrcCheck(pvDeliveryFile& df, const pvSysFileAt& download, pvSysFileIdentity& checked,
                        wxString& err)
{
    const wxString path_download = download.Path();
    wxString mismatch;
    const bool crc_matches =
        pvDoesCrc32Match(download, df.GetCrc(), mismatch, HeartbeatHook(), &checked);
    if (crc_matches && ListedSize(df, checked, mismatch))
    {
        if (m_db->MarkCrcOk(df, path_download) == pvOK)
            return pvOK;
        err = "Failed to mark CRC success for DFID " + df.GetDfidString() + " on path " +
              pvMaskedBoundedText(path_download) + ": " + m_db->GetLastErrorMessage();
        RemoveOwnQuietly(download);
        m_db->MarkError(df, err);
        return pvERROR;
    }
    RemoveOwnQuietly(download);
    if (m_db->MarkError(df, crc_matches ? "Error in size" : "Error in CRC") == pvOK)
        err = (crc_matches ? "Size check failed on DFID " : "CRC failed on DFID ") +
              df.GetDfidString();
    else
        err = "Failed to mark CRC failure for DFID " + df.GetDfidString() + ": " +
              m_db->GetLastErrorMessage();
    err += ": " + pvMaskedBoundedText(mismatch);
    return pvERROR;
}

int pvWebCall::LocalDistribution(pvDeliveryFile& df, const pvSysFileAt& source,
                                 const pvSysFileIdentity& checked, wxString& err)
{
    // Checked again: the settings may have changed while the file downloaded. The download is
    // kept for the next attempt, as after every failure to put it in place.
    wxString reason;
    if (!CheckBeforeDownload(df, reason))
    {
        err = reason;
        m_db->MarkError(df, err);
        return pvERROR;
    }
    const wxString top = gAppSettings.GetLocalSpotFolder();
    wxArrayString copies;
    wxString recorded;
    if (df.GetDestinationPaths(top, copies, recorded, err) != pvOK)
    {
        m_db->MarkError(df, err);
        return pvERROR;
    }
    for (const wxString& copy : copies)
    {
        // An interrupt between two copies leaves the row as it is: the next cycle makes the
        // copies not yet done from the kept download.
        if (ThreadShouldExit())
            return pvOK;
        // A copy in place is progress, as is each piece of one (see DoCopyFile).
        UpdateHeartbeat();
        if (pvIsCopyPlaced(df, copy))
        {
            wxLogTrace(f_trace, "%s",
                       "DownloadCycle DFID " + df.GetDfidString() +
                           " copy placed by an earlier attempt: " + pvMaskedBoundedText(copy));
            continue;
        }
        if (DoCopyFile(df, source, checked, top, copy, err) != pvOK)
            return pvERROR;
        pvRememberPlacedCopy(df, copy);
        wxLogTrace(f_trace, "%s",
                   "DownloadCycle DFID " + df.GetDfidString() +
                       " copy placed: " + pvMaskedBoundedText(copy));
    }

    if (m_db->MarkFinalDestination(df, recorded) != pvOK)
    {
        err = "Error while storing final destination " + pvMaskedBoundedText(recorded) + ": " +
              m_db->GetLastErrorMessage();
        m_db->MarkError(df, err);
        return pvERROR;
    }
    pvForgetPlacedCopies(df.GetDfid());
    // Only now: until the row is delivered the download serves the next attempt.
    const int removed = pvSysRemoveOwnTempFile(source);
    if (removed != 0)
        wxLogWarning("%s", "Failed to delete original file " + pvMaskedBoundedText(source.Path()) +
                               " after successful copy - " +
                               pvGetStringForErrorCode(static_cast<unsigned long>(removed)));
    return pvOK;
}

int pvWebCall::DoCopyFile(pvDeliveryFile& df, const pvSysFileAt& source,
                          const pvSysFileIdentity& checked, const wxString& top,
                          const wxString& path_destination, wxString& err)
{
    const wxString path_source = source.Path();
    // Placed and synced into its folder before the row can be marked delivered.
    wxString copy_error;
    wxString leftovers;
    const int copied = pvCopyFileBelowTopFolder(source, top, path_destination, copy_error,
                                                HeartbeatHook(), &leftovers, &checked);
    // What a copy of another run, cut short by its end, left beside the destination.
    if (!leftovers.empty())
        wxLogWarning("%s", "Could not remove the temporary file of an interrupted copy: " +
                               pvMaskedBoundedText(leftovers));
    if (copied == pvOK)
        return pvOK;
    // Not the file checked any more: the next attempt downloads it again and places every copy
    // from that download, those this attempt placed before the change was seen included.
    pvSysFileIdentity now;
    if (pvSysGetFileIdentity(source, now) != 0 || !pvSysIsUnchangedSince(checked, now))
    {
        RemoveOwnQuietly(source);
        pvForgetPlacedCopies(df.GetDfid());
    }
    err = "Copy to final destination " + pvMaskedBoundedText(path_destination) + " from " +
          pvMaskedBoundedText(path_source) + " failed: " + pvMaskedBoundedText(copy_error);
    if (m_db->MarkError(df, err) != pvOK)
        err = "Failed to mark copy error for DFID " + df.GetDfidString() + ": " +
              m_db->GetLastErrorMessage() + "\nFor error: " + err;
    return pvERROR;
}

// ---------------------------------------------------------------------------------------------
// Sweep

wxString pvWebCall::DeleteOldTempDownloads()
{
    return DeleteOldTempDownloads(wxDateTime::Now().GetTicks(), pvSysMonotonicMs());
}

namespace
{
// When the sweep runs: the wall clock's seconds (what file times are compared with) and the
// monotonic clock's milliseconds (what the service's own waits are measured on).
struct SweepTime
{
    int64_t now;
    int64_t now_ms;
};

// How a download of this run looked when the sweep saw it change last, and since when
// (monotonic): its age is measured on the service's own clock, so that a wall clock set
// forward does not make a download in hand look old.
struct Seen
{
    int64_t modified_ns = 0;
    int64_t size = 0;
    int64_t since_ms = 0;
};

// When the shared temporary folder was last looked at by the sweep, by folder, and when the
// service's other own folders were, by the folder chosen: the sweep runs every few seconds on
// the main thread, a shared folder may hold many entries and each own folder is found by a
// walk from "/", while what an earlier release or an earlier start left there only ages by
// whole hours. Also this run's downloads as last seen, by folder.
std::mutex f_earlier_sweep_lock;
std::map<wxString, int64_t> f_earlier_sweeps;
std::map<wxString, int64_t> f_other_own_sweeps;
std::map<wxString, std::map<wxString, Seen>> f_seen;

// True when the download `name` of the held folder `held` is to go: one of this run unchanged
// for more than the sweep's whole hours by the monotonic clock (`seen` records how it looks
// now); one of a run that still lives never (another service may share the folder); any other
// last modified more than the sweep's whole hours before `now`.
bool IsOldTemporary(const pvSysHeldFolder& held, const wxString& name, const SweepTime& time,
                    std::map<wxString, Seen>& seen)
{
    const wxString folder = held.PathText();
    struct stat st;
    if (pvSysLstat(pvSysFileAt(held, name), st) != 0)
        return false;
    wxString token;
    if (pvRunTokenOfTemporary(name, PALVANE_DOWNLOAD_PREFIX, token))
    {
        if (token == pvSysRunToken())
        {
            Seen now;
            now.modified_ns =
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            now.size = static_cast<int64_t>(st.st_size);
            now.since_ms = time.now_ms;
            {
                std::lock_guard<std::mutex> lock(f_earlier_sweep_lock);
                const auto& before = f_seen[folder];
                const auto last = before.find(name);
                if (last != before.end() && last->second.modified_ns == now.modified_ns &&
                    last->second.size == now.size)
                    now.since_ms = last->second.since_ms;
            }
            seen[name] = now;
            return (time.now_ms - now.since_ms) / 3600000 > PV_TEMP_DOWNLOAD_MAX_WHOLE_HOURS;
        }
        if (pvSysGetRunState(held, token) == pvSysRunState::running)
            return false;
    }
    const int64_t age = time.now - static_cast<int64_t>(st.st_mtime);
    return age >= 0 && age / 3600 > PV_TEMP_DOWNLOAD_MAX_WHOLE_HOURS;
}

// This run's downloads of `folder` as the sweep saw them now.
void RememberSeen(const wxString& folder, std::map<wxString, Seen>&& seen)
{
    std::lock_guard<std::mutex> lock(f_earlier_sweep_lock);
    f_seen[folder] = std::move(seen);
}

void RemoveOldTemporary(const pvSysHeldFolder& held, const wxString& name, wxString& report)
{
    const pvSysFileAt file(held, name);
    report += (pvSysRemoveOwnTempFile(file) == 0 ? "Deleted: " : "Failed to delete: ") +
              file.Path() + "\n";
}

// True, with `now_ms` remembered, when the look at `key` that `looks` records is due: once an
// hour at most, by the monotonic clock.
bool IsHourlyLookDue(std::map<wxString, int64_t>& looks, const wxString& key, int64_t now_ms)
{
    std::lock_guard<std::mutex> lock(f_earlier_sweep_lock);
    const auto last = looks.find(key);
    if (last != looks.end() && now_ms - last->second < 3600 * 1000)
        return false;
    looks[key] = now_ms;
    return true;
}

// The service's own downloads in `folder` older than the sweep's age, in that folder as it was
// chosen (else as its safe way leads to it); a link is never followed nor taken, and another
// account's file stays, unmentioned.
void SweepOwnDownloads(const wxString& folder, const SweepTime& time, wxString& report)
{
    pvSysHeldFolder held;
    wxString why;
    if (pvHoldOwnTempFolder(folder, held, why) != pvOK)
        return;
    wxArrayString names;
    pvSysListOwnTempFiles(held, PALVANE_DOWNLOAD_PREFIX, names);
    std::map<wxString, Seen> seen;
    for (const wxString& name : names)
    {
        if (IsOldTemporary(held, name, time, seen))
            RemoveOldTemporary(held, name, report);
    }
    RememberSeen(folder, std::move(seen));
    pvSysRemoveEndedRunMarks(held);
}

// What an earlier release left directly in the temporary folder, where the service now keeps
// its files in a folder of its own: its own downloads, by the same age rule, and only where no
// other account could have changed the way to them. Crash reports stay: they are the
// operator's to read and remove. Once an hour at most.
void SweepEarlierReleaseFiles(const wxString& own, const SweepTime& time, wxString& report)
{
    wxString base;
    const size_t length = pvSysGetTempPath(base, PV_SYS_MAX_PATH);
    if (length == 0 || length > PV_SYS_MAX_PATH || base == own ||
        !IsHourlyLookDue(f_earlier_sweeps, base, time.now_ms))
        return;
    // Held on its safe way, or not swept at all.
    SweepOwnDownloads(base, time, report);
}

// The service's folders not chosen now (the private folder in the temporary folder, or the
// data folder's "temp"): what a start that chose the other one left there, and the spots too
// large for the chosen one. Once an hour at most.
void SweepOtherOwnFolders(const wxString& chosen, const SweepTime& time, wxString& report)
{
    if (!IsHourlyLookDue(f_other_own_sweeps, chosen, time.now_ms))
        return;
    for (const wxString& folder : pvGetOwnTempFolders())
    {
        if (folder != chosen)
            SweepOwnDownloads(folder, time, report);
    }
}
} // namespace

wxString pvWebCall::DeleteOldTempDownloads(int64_t now, int64_t now_ms)
{
    const char* const trace = "delete_temp_downloads";
    wxLogTrace(trace, "pvWebCall::DeleteOldTempDownloads() start");
    const wxString folder = pvGetWindowsTempFolder();
    wxLogNull quiet;
    wxDir dir;
    if (folder.empty() || !wxDir::Exists(folder) || !dir.Open(folder))
        return "Could not open folder: " + pvEscapeControlCharacters(folder);
    // Only the service's own regular files, in the folder as it was chosen: a link is never
    // followed nor taken, and another account's file stays, unmentioned.
    pvSysHeldFolder held;
    wxString why;
    wxArrayString own;
    if (pvHoldOwnTempFolder(folder, held, why) == pvOK)
        pvSysListOwnTempFiles(held, PALVANE_DOWNLOAD_PREFIX, own);

    const SweepTime time{now, now_ms};
    std::map<wxString, Seen> seen;
    wxString report;
    int count = 0;
    wxString name;
    wxLogTrace(trace, "pvWebCall::DeleteOldTempDownloads() iterate");
    bool more = dir.GetFirst(&name, PALVANE_DOWNLOAD_PREFIX "*", wxDIR_FILES);
    while (more)
    {
        ++count;
        wxLogTrace(trace, "pvWebCall::DeleteOldTempDownloads() iterate %d", count);
        if (own.Index(name) != wxNOT_FOUND && IsOldTemporary(held, name, time, seen))
            RemoveOldTemporary(held, name, report);
        more = dir.GetNext(&name);
    }
    RememberSeen(folder, std::move(seen));
    if (held.IsHeld())
        pvSysRemoveEndedRunMarks(held);
    SweepOtherOwnFolders(folder, time, report);
    SweepEarlierReleaseFiles(folder, time, report);
    report += wxString::Format("\n\nFound %d files in ", count) + folder;
    wxLogTrace(trace, "%s", "pvWebCall::DeleteOldTempDownloads() end. log:\n" + report);
    return report;
}

// ---------------------------------------------------------------------------------------------
// Progress

int pvWebCall::ApplyFileProgress(const pveUpdateFileProgress& event, pvArrayHashMap& payload,
                                 wxString& err)
{
    payload.Clear();
    pvDeliveryDatabase db;
    bool row_changed = false;
    if (db.UpdateProgress(event.m_tid, event.GetPercentComplete(), row_changed) != pvOK)
    {
        err = db.GetLastErrorMessage();
        return pvERROR;
    }
    if (!row_changed)
        return pvOK;
    pvHashMap header;
    header["options"] = "";
    header["signal"] = "delivery_model";
    pvHashMap row;
    row["dfid"] = event.m_tid;
    row["percent_complete"] = event.GetPercentCompleteString();
    payload.Add(header);
    payload.Add(row);
    return pvOK;
}
