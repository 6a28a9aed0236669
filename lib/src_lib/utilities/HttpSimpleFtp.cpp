/*
 * Uploads a local file over a puHttpContext. When the context enables FTP restart, a failed
 * attempt is followed by a query of how many bytes the server holds, by SIZE, an MLSD listing, the
 * SFTP content length or the local read count, and the upload resumes from that byte in append
 * mode or starts again from byte 0. The upload lends its reader, header sink and progress data to
 * the context through pointers that LentUploadState clears on every return. ScopedProtocols
 * narrows the allowed schemes for each operation and restores the outer value, so size queries
 * nested inside an upload leave the upload's schemes in place. Size queries share the caller's
 * context and undo their own settings before the next attempt; only the MLSD query uses a separate
 * context.
 */
#include "utilities/HttpSimpleFtp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <wx/log.h>
#include <wx/tokenzr.h>

#include "include/Common.h"
#include "platform/MonotonicClock.h"
#include "utilities/HttpSimple.h"
#include "utilities/HttpSimpleCallbacks.h"
#include "utilities/Utils.h"

namespace
{

bool bEq(long long L1, long long L2)
{
    return L1 == L2;
}

// The library's message followed by the numeric code in parentheses, so a log keeps the number
// whatever the message text says.
wxString CurlText(CURLcode code)
{
    return wxString::FromUTF8(curl_easy_strerror(code)) +
           wxString::Format(" (error %d)", static_cast<int>(code));
}

// Linear search of PU_FTP_RESTART_CODES; only a perform code found there lets the loop try another
// attempt, and any other code ends the upload with 1.
bool IsRestartCode(CURLcode code)
{
    return std::find(std::begin(PU_FTP_RESTART_CODES), std::end(PU_FTP_RESTART_CODES),
                     static_cast<int>(code)) != std::end(PU_FTP_RESTART_CODES);
}

// Lends the upload's state objects to the context and takes them back on every return, before
// the objects go.
class LentUploadState
{
public:
    explicit LentUploadState(puHttpContext& context) : m_context(context) {}
    // Declared last in the upload body, it is destroyed first, so the context never keeps a
    // pointer to a destroyed object, even on the early returns after a failed open or setter.
    ~LentUploadState()
    {
        m_context.m_pReadFile = nullptr;
        m_context.m_pHeaderText = nullptr;
        m_context.m_pXferInfoData = nullptr;
    }
    LentUploadState(const LentUploadState&) = delete;
    LentUploadState& operator=(const LentUploadState&) = delete;

private:
    puHttpContext& m_context;
};

// Allows the schemes of an operation on the context for the operation's length.
class ScopedProtocols
{
public:
    // Saves the outer value before overwriting it; when the upload loop runs a size query, the
    // query's PU_FTP_PROTOCOLS last only until it returns, and the next attempt runs with
    // PU_UPLOAD_PROTOCOLS again.
    ScopedProtocols(puHttpContext& context, const char* protocols)
        : m_context(context), m_previous(context.m_allowedProtocols)
    {
        m_context.m_allowedProtocols = protocols;
    }
    ~ScopedProtocols() { m_context.m_allowedProtocols = m_previous; }
    ScopedProtocols(const ScopedProtocols&) = delete;
    ScopedProtocols& operator=(const ScopedProtocols&) = delete;

private:
    puHttpContext& m_context;
    const char* m_previous;
};

// Runs the size request the caller has set up, takes back its headers-only and custom-request
// settings, and leaves the request's report, headed by `headline`, in strErr whatever the
// outcome. True when the request succeeded.
bool RunSizeRequest(puHttpContext& context, const wxString& strURL, const wxString& headline,
                    wxString& reply, wxString& strErr)
{
    wxString err2;
    const int iVal = puHttpGet(context, strURL, reply, err2, PUHTTPGET_CONVERT);
    wxString ignored;
    // Undone whether or not the request succeeded, so the shared context is not left as a
    // headers-only custom request when the upload's next attempt reuses it.
    context.UnsetHeadersOnly(ignored);
    context.UnsetCustomRequest(ignored);

    // strErr is overwritten on success too; callers read it as diagnostic text and judge success
    // by the return value.
    strErr = headline + wxString::Format("\niVal returned %d", iVal) +
             "\nURL = " + puUrlForLog(strURL) + "\nout = " + reply + "\nerr = " + err2 + "\n";
    return iVal == 0;
}

// Waits `ms` milliseconds; false as soon as the interrupt flag is raised.
bool WaitUnlessInterrupted(long ms, const bool* pbInterrupt)
{
    // Monotonic time, so a change of the wall clock neither shortens nor lengthens the wait. A
    // zero or negative ms returns true at once unless the flag is already raised.
    const int64_t end = pvSysMonotonicMs() + ms;
    while (!puIsInterruptRaised(pbInterrupt))
    {
        const int64_t now = pvSysMonotonicMs();
        if (now >= end)
            return true;
        // Sleeps in slices of at most 50 ms, so a raised flag is noticed within about that long.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(end - now, 50)));
    }
    return false;
}

long BackoffMs(const puFtpRestartPolicy& policy, int stalled)
{
    // Doubles the first delay once per stalled restart until it reaches the cap, then clamps.
    // Example: first 500, cap 4000 and stalled 2 give 500, 1000, 2000 and return 2000; stalled 5
    // stops doubling at 4000. A first delay of 0 stays 0, and a negative first delay or cap counts
    // as 0.
    long ms = std::max(0L, policy.m_firstBackoffMs);
    for (int i = 0; i < stalled && ms < policy.m_maxBackoffMs; ++i)
        ms *= 2;
    return std::min(ms, std::max(0L, policy.m_maxBackoffMs));
}

// "ftp://host/dir/sub/name": the site "ftp://host/", the folder "dir/sub/" as a CWD argument
// (decoded; "/" for the top folder) and the file name "name" as it stands in the URL.
void SplitFtpUrl(const wxString& url, wxString& site, wxString& folder, wxString& name)
{
    size_t third = wxString::npos;
    size_t from = 0;
    for (int i = 0; i < 3; ++i)
    {
        third = url.find('/', from);
        if (third == wxString::npos)
            break;
        from = third + 1;
    }
    if (third == wxString::npos)
    {
        site = url + "/";
        folder = "/";
        name.clear();
        return;
    }
    site = url.substr(0, third + 1);
    const wxString rest = url.substr(third + 1);
    const size_t last = rest.rfind('/');
    folder = last == wxString::npos ? wxString("/") : puUrlDecode(rest.substr(0, last)) + "/";
    name = url.AfterLast('/');
}

std::string Utf8(const wxString& text)
{
    // The UTF-8 bytes, taken with their length, for sscanf and libcurl, which take narrow strings.
    const wxCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Upload

int puHttpSimpleUpload(const wxString& strURL, const wxString& pathUpload, wxEvtHandler* evtTarget,
                       const wxString& tid, bool* pbInterrupt, wxString& strReturn,
                       double& speed_upload, double& total_time, wxString& strErr)
{
    // The context lives only for this call, so nothing set on it reaches any other upload.
    puHttpContext context;
    return puHttpUploadFile(context, strURL, pathUpload, evtTarget, tid, pbInterrupt, strReturn,
                            speed_upload, total_time, strErr);
}

static int HttpUploadFileBody(puHttpContext& context, const wxString& strURL,
                              const wxString& pathUpload, wxEvtHandler* evtTarget,
                              const wxString& tid, bool* pbInterrupt, wxString& strReturn,
                              double& speed_upload, double& total_time, wxString& strErr)
{
    ScopedProtocols protocols(context, PU_UPLOAD_PROTOCOLS);
    // Declared before the guard, so the context lets go of them before they are destroyed.
    puHttpCommunique_FileRead source;
    puHttpCommunique_ProgressData progress;
    puHttpCommunique_HeaderData headers;
    LentUploadState lent(context);

    context.m_pReadFile = &source;
    // A nonzero Initialize result means the file could not be opened; the context already points
    // at source, and the guard clears that pointer on this return.
    if (source.Initialize(pathUpload, pbInterrupt))
    {
        strErr = "Could not open file for reading: " + pathUpload;
        return 1;
    }
    progress.m_tid = tid;
    progress.m_pEvtTarget = evtTarget;
    progress.m_pbInterrupt = pbInterrupt;
    context.m_pXferInfoData = &progress;
    context.m_pHeaderText = &headers;

    // A copy, so the loop's bounds stay fixed for the whole upload; at least one attempt runs even
    // when m_maxAttempts is 0 or negative.
    const puFtpRestartPolicy policy = context.m_ftp_restart_policy;
    const int maxAttempts = std::max(1, policy.m_maxAttempts);
    long long resumedFrom = 0;
    int stalled = 0;
    wxString lastPerformText;
    for (int attempt = 0; attempt < maxAttempts; ++attempt)
    {
        // Each attempt checks connectivity and drops any headers-only setting a previous size
        // query could have left; a nonzero setter result ends the upload with 1.
        if (!context.HasConnectivity(strErr) || context.UnsetHeadersOnly(strErr))
            return 1;

        // A transfer that never started must not be judged by the one before.
        context.m_last_perform_retcode = CURLE_OK;
        const int rc = puHttpUpload_Primitive(context, puHttpCommunique_ReadLocalFile, &source,
                                              static_cast<curl_off_t>(source.GetFileSize()), strURL,
                                              strReturn, speed_upload, total_time, strErr);
        // Taken right after the upload's perform, before any later request on the context can
        // change m_last_perform_retcode.
        const CURLcode performCode = context.m_last_perform_retcode;

        // With restart support the primitive's last setter has cleared the code of an aborted
        // transfer; the caller's raised flag still makes it an abort. A refused https-to-http
        // redirect ends the same way but is no abort.
        if ((context.WasAborted() ||
             (performCode == CURLE_ABORTED_BY_CALLBACK && puIsInterruptRaised(pbInterrupt))) &&
            !context.m_bRefusedHttpsToHttp)
            return 2;

        // A local read error ends the upload without a restart; strErr keeps the primitive's text
        // unless the context holds a libcurl code to report.
        if (source.HasError())
        {
            if (context.m_retcode != CURLE_OK)
                strErr = "File read error\nInternet comm status: " + CurlText(context.m_retcode);
            return 1;
        }

        // Logged and kept in lastPerformText, so the final "stopped after" message still names the
        // upload's own failure after later size queries have rewritten strErr.
        if (context.HasPerformError())
        {
            strErr = wxString::Format("\nIteration = %d Error during perform: ", attempt) +
                     CurlText(performCode);
            lastPerformText = strErr;
            wxLogError("%s", strErr);
        }

        // Without restart support the primitive's result is final, success included.
        if (!context.IsFtpRestartEnabled())
            return rc;

        // How much of the file does the server hold?
        long long filesize_server = 0;
        // Passed by non-const reference because puFtpGetFileSize takes it that way; only the
        // local-file confirmation method reads it.
        long long lastRead = static_cast<long long>(source.m_llLastByteSent);
        const bool confirmation =
            puFtpGetFileSize(context, strURL, strErr, filesize_server, lastRead) == 0;
        const long long localSize = static_cast<long long>(source.GetFileSize());
        // Success means the server confirmed a nonzero size equal to the local file's; a perform
        // error does not matter then.
        const bool sane_result =
            confirmation && bEq(filesize_server, localSize) && filesize_server != 0;
        // This comparison and the next one only feed the diagnostic text.
        const bool eqLastFileRead = bEq(localSize, source.m_llLastByteSent);
        const bool bEqLastByteTransmitted = bEq(localSize, progress.m_llBytesTransferred);
        wxString diagnostic;
        diagnostic += confirmation ? wxString(" confirmation ok")
                                   : " confirmation did not return size: " + strErr;
        diagnostic += sane_result ? " sane_result," : " NOT sane_result,";
        diagnostic += eqLastFileRead ? " eqLastFileRead," : " NOT eqLastFileRead,";
        diagnostic +=
            bEqLastByteTransmitted ? " bEqLastByteTransmitted," : " NOT bEqLastByteTransmitted,";

        // The size query has run a transfer of its own since: the upload's code is performCode.
        if (sane_result && performCode != CURLE_OK)
            wxLogDebug("%s", "FTPDEBUG-Curl returned error even though remote file size is "
                             "correct: " +
                                 CurlText(performCode) + "\nExtra Info: " + strErr + diagnostic);
        if (sane_result)
            return 0;

        // A perform that returned CURLE_OK but left a size that does not match also ends here,
        // since CURLE_OK is not in the restart table.
        if (!IsRestartCode(performCode))
        {
            wxLogDebug("%s", "FTP failure to restart: " + CurlText(performCode) +
                                 "\nExtra Info: " + strErr + diagnostic);
            return 1;
        }

        // Only a size the server confirmed says where to append; without one the server's copy
        // is replaced from the first byte, since appending the whole file to it would corrupt
        // it.
        const bool sizeKnown = confirmation && filesize_server >= 0;
        // An SFTP query that reports -1 leaves sizeKnown false, so that case also starts from byte
        // 0.
        const long long resumeAt = sizeKnown ? filesize_server : 0;
        // Progress is judged against the previous resume point. Example: the server reports 6000
        // after the first failed attempt and 6000 again after the second, so stalled goes 0, then
        // 1. An unknown size always counts as a stall.
        if (sizeKnown && filesize_server > resumedFrom)
            stalled = 0;
        else
            ++stalled;
        // Example: with m_maxAttempts 3, the third attempt (attempt 2) stops here whatever the
        // stall count, so the loop never falls through.
        if (stalled > policy.m_maxStalledRestarts || attempt + 1 >= maxAttempts)
        {
            strErr = wxString::Format("FTP upload stopped after %d attempts", attempt + 1) +
                     lastPerformText;
            wxLogDebug("%s", strErr + "\nExtra Info: " + diagnostic);
            return 1;
        }

        // Append mode only when the server's size is known; otherwise resume mode is turned off,
        // so the whole file replaces the server's copy.
        if (sizeKnown ? context.SetResumeUpload(strErr) : context.UnsetResumeUpload(strErr))
            return 1;
        if (context.SetResumeFileByte(resumeAt, strErr))
            return 1;
        // The reader, the resume byte and the progress count must agree. Example: a 10,000-byte
        // file with 6,000 bytes on the server is read from byte 6,000, and the progress count
        // starts at 6,000 rather than 0.
        if (!source.Seek(static_cast<wxFileOffset>(resumeAt), wxFromStart))
        {
            strErr +=
                wxString::Format("Error: Could not seek in file during retransmit %lld", resumeAt);
            return 1;
        }
        progress.m_llBytesTransferred = static_cast<wxFileOffset>(resumeAt);
        resumedFrom = resumeAt;

        // The wait grows with the stall count; an interrupt during the wait ends with 2, the abort
        // result.
        if (!WaitUnlessInterrupted(BackoffMs(policy, stalled), pbInterrupt))
            return 2;
    }
    // Not reached: the loop ends through the limit above.
    return 1;
}

int puHttpUploadFile(puHttpContext& context, const wxString& strURL, const wxString& pathUpload,
                     wxEvtHandler* evtTarget, const wxString& tid, bool* pbInterrupt,
                     wxString& strReturn, double& speed_upload, double& total_time,
                     wxString& strErr)
{
    // Runs the body through puHttpNoThrow, handing it the same strErr the body writes; the result
    // is whatever that wrapper returns.
    return puHttpNoThrow(strErr,
                         [&]()
                         {
                             return HttpUploadFileBody(context, strURL, pathUpload, evtTarget, tid,
                                                       pbInterrupt, strReturn, speed_upload,
                                                       total_time, strErr);
                         });
}

// ---------------------------------------------------------------------------------------------
// Remote size

static int FtpGetFileSizeBody(puHttpContext& context, const wxString& strURL, wxString& strErr,
                              long long& filesize, long long& local_file_read)
{
    // The size query runs under PU_FTP_PROTOCOLS; the caller's schemes come back when this
    // returns.
    ScopedProtocols protocols(context, PU_FTP_PROTOCOLS);
    switch (context.m_ftp_confirmation_method)
    {
    case puFtpConfirmationMethod_default:
        // Default: SIZE first, and MLSD only when SIZE fails; the MLSD attempt then rewrites
        // strErr, so SIZE's failure text is lost.
        if (puFtpGetFileSize_FromSIZE(context, strURL, strErr, filesize) == 0)
            return 0;
        return puFtpGetFileSize_FromMLSD(context, strURL, strErr, filesize);
    case puFtpConfirmationMethod_SIZE:
        return puFtpGetFileSize_FromSIZE(context, strURL, strErr, filesize);
    case puFtpConfirmationMethod_MLSD:
        return puFtpGetFileSize_FromMLSD(context, strURL, strErr, filesize);
    case puFtpConfirmationMethod_localfile:
        // No server contact: the caller's count of bytes read from the local file stands for the
        // server's size.
        filesize = local_file_read;
        return 0;
    case puFtpConfirmationMethod_sftp:
        return puFtpGetFileSize_FromSFTP(context, strURL, strErr, filesize);
    }
    // Reached only for a value outside the listed enumerators.
    strErr = "Unhandled ftp verifiation method";
    return 1;
}

int puFtpGetFileSize(puHttpContext& context, const wxString& strURL, wxString& strErr,
                     long long& filesize, long long& local_file_read)
{
    return puHttpNoThrow(
        strErr,
        [&]() { return FtpGetFileSizeBody(context, strURL, strErr, filesize, local_file_read); });
}

bool puFtpParseSizeReply(const wxString& reply, long long& filesize)
{
    long long n = 0;
    // The reply must begin with "Content-Length:" and a number. The trailing "\n" in the format
    // matches any whitespace or none, so "Content-Length: 1024\r\n" gives 1024. When nothing
    // matches, filesize keeps its value.
    if (std::sscanf(Utf8(reply).c_str(), "Content-Length: %lld\n", &n) != 1)
        return false;
    filesize = n;
    return true;
}

static int FtpGetFileSize_FromSIZEBody(puHttpContext& context, const wxString& strURL,
                                       wxString& strErr, long long& filesize)
{
    // Zeroed first, so a failed query never leaves a stale size.
    filesize = 0;
    ScopedProtocols protocols(context, PU_FTP_PROTOCOLS);
    if (!context.HasConnectivity(strErr) || context.SetHeadersOnly(strErr) ||
        context.SetFtpCustomRequest("SIZE", strErr))
        return 1;
    wxString reply;
    if (!RunSizeRequest(context, strURL, "----- FTP SIZE Failed:  output -----\n", reply, strErr))
        return 1;
    // A request that succeeded but whose reply lacks the Content-Length form still fails with 1,
    // and strErr holds the request report.
    return puFtpParseSizeReply(reply, filesize) ? 0 : 1;
}

int puFtpGetFileSize_FromSIZE(puHttpContext& context, const wxString& strURL, wxString& strErr,
                              long long& filesize)
{
    return puHttpNoThrow(
        strErr, [&]() { return FtpGetFileSize_FromSIZEBody(context, strURL, strErr, filesize); });
}

int puFtpParseMlsdListing(const wxString& listing, const wxString& filename, long long& filesize,
                          wxString& strErr)
{
    // wxTOKEN_STRTOK drops the empty tokens that CR-LF pairs produce, so each token is one listing
    // line.
    const wxArrayString lines = wxStringTokenize(listing, "\r\n", wxTOKEN_STRTOK);
    for (const wxString& line : lines)
    {
        // The name follows the last ';' of the facts, and trimming drops the blank before it.
        // Example: "type=file;size=2048;perm=r; report.txt" matches "report.txt" and yields 2048.
        if (pvTrimWhitespace(line.AfterLast(';')) != filename)
            continue;
        const size_t at = line.find("size=");
        if (at == wxString::npos)
        {
            strErr = "Couldn't find size of file in directory listing: " + line;
            return 1;
        }
        // Skips the five characters of "size=" and reads up to the next ';'; the first line naming
        // the file decides, and later lines are never looked at.
        const size_t start = at + 5;
        const size_t end = line.find(';', start);
        if (end == wxString::npos)
        {
            strErr = "Unterminated size listing in directory listing: " + line;
            return 1;
        }
        long long n = 0;
        // Size text with no leading digits fails the conversion; leading digits followed by other
        // text still convert, as "12ab" gives 12.
        if (std::sscanf(Utf8(line.substr(start, end - start)).c_str(), "%lld", &n) != 1)
        {
            strErr = "Could not convert size in directory listing: " + line;
            return 1;
        }
        filesize = n;
        return 0;
    }
    return pvNOT_FOUND;
}

static int FtpGetFileSize_FromMLSDBody(puHttpContext& context, const wxString& strURL,
                                       wxString& strErr, long long& filesize)
{
    filesize = 0;
    wxString site;
    wxString folder;
    wxString name;
    SplitFtpUrl(strURL, site, folder, name);

    // A connection of its own, with the caller's TLS, certificates, keys and time-out: the
    // listing must not go in clear text where the upload goes over TLS.
    puHttpContext listing;
    // A separate context, so the CWD quote and the MLSD request never touch the upload's handle.
    // It takes the caller's connection settings, then drops the three upload pointers, so the
    // listing has no read source, header sink or progress data.
    listing.CopyParameters(context);
    listing.m_pReadFile = nullptr;
    listing.m_pHeaderText = nullptr;
    listing.m_pXferInfoData = nullptr;
    listing.m_allowedProtocols = PU_FTP_PROTOCOLS;
    if (!listing.HasConnectivity(strErr))
        return 1;

    // The CWD into the decoded folder runs before MLSD, which is sent to the site's root URL. A
    // failed append gives null and is reported as out of memory.
    curl_slist* quote = curl_slist_append(nullptr, Utf8("CWD " + folder).c_str());
    listing.m_retcode =
        quote ? curl_easy_setopt(listing.GetHandle(), CURLOPT_QUOTE, quote) : CURLE_OUT_OF_MEMORY;
    if (listing.m_retcode != CURLE_OK)
    {
        curl_slist_free_all(quote);
        strErr = "Could not set CWD quote";
        return 1;
    }
    if (listing.SetFtpCustomRequest("MLSD", strErr))
    {
        wxLogDebug("%s", "MLSD err? " + strErr);
        // The quote list is detached from the handle before it is freed, so the handle never
        // refers to freed memory.
        curl_easy_setopt(listing.GetHandle(), CURLOPT_QUOTE, static_cast<curl_slist*>(nullptr));
        curl_slist_free_all(quote);
        return 1;
    }

    wxString out;
    wxString err2;
    const int iVal = puHttpGet(listing, site, out, err2, PUHTTPGET_NOCONVERT);
    curl_easy_setopt(listing.GetHandle(), CURLOPT_QUOTE, static_cast<curl_slist*>(nullptr));
    curl_slist_free_all(quote);

    // The report stays in strErr on every path from here on; on success it remains there as
    // diagnostic text.
    strErr = "----- FTP MLSD FAILED: output -----\n" +
             wxString::Format("\niVal returned %d", iVal) + "\nURL = " + puUrlForLog(site) +
             "  dirname = " + folder + "\nout = " + out + "\nerr = " + err2;
    if (iVal != 0)
        return 1;

    wxString parseErr;
    const int rc = puFtpParseMlsdListing(out, name, filesize, parseErr);
    // A listing without the file is an error to the caller: pvNOT_FOUND becomes 1, with the name
    // put before the report.
    if (rc == pvNOT_FOUND)
    {
        strErr = "File not found: " + name + "\n" + strErr;
        return 1;
    }
    if (rc != 0)
        strErr = parseErr;
    return rc;
}

int puFtpGetFileSize_FromMLSD(puHttpContext& context, const wxString& strURL, wxString& strErr,
                              long long& filesize)
{
    return puHttpNoThrow(
        strErr, [&]() { return FtpGetFileSize_FromMLSDBody(context, strURL, strErr, filesize); });
}

static int FtpGetFileSize_FromSFTPBody(puHttpContext& context, const wxString& strURL,
                                       wxString& strErr, long long& filesize)
{
    filesize = 0;
    ScopedProtocols protocols(context, PU_FTP_PROTOCOLS);
    // libcurl reports an SFTP file's length less the resume offset; a restarted upload leaves
    // that offset set, and the next attempt sets it again.
    if (!context.HasConnectivity(strErr) || context.SetHeadersOnly(strErr) ||
        context.UnsetProgressMeter(strErr) || context.SetVerbose(strErr) ||
        context.SetHeadersOnly(strErr) || context.SetFileTime(strErr) ||
        context.SetResumeFileByte(0, strErr))
        return 1;
    wxString reply;
    const bool answered =
        RunSizeRequest(context, strURL, "----- SFTP SIZE  Failed:  output -----\n", reply, strErr);
    wxString ignored;
    // Verbose, headers-only and file-time are undone after the request, whether or not it
    // answered, before the shared context is used again.
    context.UnsetVerbose(ignored);
    context.UnsetHeadersOnly(ignored);
    context.UnsetFileTime(ignored);
    if (!answered)
        return 1;

    // Starts at -1. A reported -1, for an unknown length, reaches the upload loop as an unknown
    // size and a restart from byte 0.
    curl_off_t length = -1;
    context.m_retcode =
        curl_easy_getinfo(context.GetHandle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (context.m_retcode != CURLE_OK)
    {
        strErr = "\n CURLINFO_CONTENT_LENGTH_DOWNLOAD_T failed " + CurlText(context.m_retcode);
        return 1;
    }
    filesize = static_cast<long long>(length);
    return 0;
}

int puFtpGetFileSize_FromSFTP(puHttpContext& context, const wxString& strURL, wxString& strErr,
                              long long& filesize)
{
    return puHttpNoThrow(
        strErr, [&]() { return FtpGetFileSize_FromSFTPBody(context, strURL, strErr, filesize); });
}

// ---------------------------------------------------------------------------------------------
// URL texts

namespace
{
// The printable ASCII characters that are neither letters, digits, the blank nor the full stop.
bool IsEncoded(wxUniChar c)
{
    // Non-ASCII characters are never encoded; puUrlEncode copies them as they are.
    if (!c.IsAscii())
        return false;
    const int code = static_cast<int>(c.GetValue());
    // The printable ASCII punctuation except '.': 13, 1, 7, 6 and 4 characters, 31 in all. For
    // example '-', '_' and '~' are encoded, while '.' is not.
    return (code >= 0x21 && code <= 0x2D) || code == 0x2F || (code >= 0x3A && code <= 0x40) ||
           (code >= 0x5B && code <= 0x60) || (code >= 0x7B && code <= 0x7E);
}

int UpperHexDigit(wxUniChar c)
{
    // Upper case only: "%2f" is not decoded and stays in the output as written.
    if (c >= '0' && c <= '9')
        return static_cast<int>(c.GetValue() - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c.GetValue() - 'A' + 10);
    return -1;
}
} // namespace

wxString puUrlEncode(const wxString& str)
{
    wxString out;
    for (wxUniChar c : str)
    {
        if (c == ' ')
            out += '+';
        else if (IsEncoded(c))
            out += wxString::Format("%%%02X", static_cast<unsigned>(c.GetValue()));
        else
            out += c;
    }
    return out;
}

wxString puUrlDecode(const wxString& str)
{
    wxString out;
    const size_t n = str.length();
    for (size_t i = 0; i < n; ++i)
    {
        const wxUniChar c = str[i];
        if (c == '+')
        {
            out += ' ';
            continue;
        }
        // Needs two more characters after '%'; a '%' in either of the last two positions is copied
        // as it is.
        if (c == '%' && i + 2 < n)
        {
            const int high = UpperHexDigit(str[i + 1]);
            const int low = UpperHexDigit(str[i + 2]);
            if (high >= 0 && low >= 0)
            {
                const wxUniChar decoded(static_cast<unsigned>(high * 16 + low));
                // Only codes that puUrlEncode would produce are decoded; "%41" stays "%41" because
                // 'A' is never encoded.
                if (decoded == ' ' || IsEncoded(decoded))
                {
                    out += decoded;
                    // Skipping the two digits means a decoded '%' is not read again: "%2541" gives
                    // "%41".
                    i += 2;
                    continue;
                }
            }
        }
        out += c;
    }
    return out;
}
