/*
 * HTTP transfers on libcurl through a puHttpContext: a page fetched into memory, a download into a
 * local file, uploads of memory or of a caller's read callback, and a MIME post of a file with an
 * access code. Each public function passes a static body to puHttpNoThrow together with its error
 * text. Each body sets the handle's callbacks and their data, calls Perform, and then reads speed
 * and time. CallbackDataScope takes the data pointers back from the handle on every return.
 * LentProgress puts the operation's progress data in m_pXferInfoData, which the upload primitive
 * reads to decide whether to install the progress callback. Results are 0 for success and 1 for
 * failure; memory uploads give 2 when the caller aborts. pveUpdateFileProgress carries the byte
 * counts of a transfer to an event handler.
 */
#include "utilities/HttpSimple.h"

#include <signal.h>

#include <algorithm>

#include <wx/log.h>

#include "utilities/HttpSimpleCallbacks.h"
#include "utilities/Utils.h"

// ---------------------------------------------------------------------------------------------
// Progress event

wxDEFINE_EVENT(pvEVT_PV_UPDATE_FILE_PROGRESS, pveUpdateFileProgress);
wxIMPLEMENT_DYNAMIC_CLASS(pveUpdateFileProgress, wxEvent);

pveUpdateFileProgress::pveUpdateFileProgress() : wxEvent(wxID_ANY, pvEVT_PV_UPDATE_FILE_PROGRESS)
{
    Init();
}

pveUpdateFileProgress::pveUpdateFileProgress(int id) : wxEvent(id, pvEVT_PV_UPDATE_FILE_PROGRESS)
{
    Init();
}

// Takes the id and event type from `other`, then copies all four fields through Copy. Clone relies
// on this, so every posted copy carries its own counts and its own transfer id.
pveUpdateFileProgress::pveUpdateFileProgress(const pveUpdateFileProgress& other)
    : wxEvent(other.GetId(), other.GetEventType())
{
    Init();
    Copy(other);
}

void pveUpdateFileProgress::Init()
{
    m_total = 0;
    m_now = 0;
    m_secs_from_start = 0.0;
}

// m_tid is stored as a deep copy (wxString::Clone), so the event shares no string buffer with the
// sender, which may sit on another thread.
void pveUpdateFileProgress::Init(wxLongLong total, wxLongLong now, double secs, const wxString& tid)
{
    m_total = total;
    m_now = now;
    m_secs_from_start = secs;
    m_tid = tid.Clone();
}

pveUpdateFileProgress& pveUpdateFileProgress::Copy(const pveUpdateFileProgress& other)
{
    m_total = other.m_total;
    m_now = other.m_now;
    m_secs_from_start = other.m_secs_from_start;
    m_tid = other.m_tid.Clone();
    return *this;
}

// wxWidgets clones an event when it is posted to a handler's queue; the copy constructor makes
// that clone complete.
wxEvent* pveUpdateFileProgress::Clone() const
{
    return new pveUpdateFileProgress(*this);
}

// A total of 1 or less, including the 0 of an unknown size, gives 0. For example, a total of 2000
// with 500 received gives 25. If 3000 are received against that total, the 150 is clamped to 100.
int pveUpdateFileProgress::GetPercentComplete() const
{
    const double total = m_total.ToDouble();
    if (!(total > 1))
        return 0;
    // A server that sends more than it announced, or a negative count, still gives 0..100.
    const double percent = m_now.ToDouble() / total * 100;
    return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

wxString pveUpdateFileProgress::GetPercentCompleteString() const
{
    return wxString::Format("%d", GetPercentComplete());
}

// Gives bits per second over the whole transfer so far. Under one second it gives 0, which avoids
// dividing by zero and the inflated rates of the first moments. For example, 1,000,000 bytes after
// 4 seconds gives 2,000,000.
double pveUpdateFileProgress::GetAggregateSpeed() const
{
    if (m_secs_from_start < 1)
        return 0;
    return m_now.ToDouble() * 8 / m_secs_from_start;
}

// A multi-line dump of the fields and the two derived values, for logs.
wxString pveUpdateFileProgress::Format() const
{
    wxString s = "pveUpdateFileProgress: ";
    s += "\nm_total: " + m_total.ToString();
    s += "\nm_now: " + m_now.ToString();
    s += wxString::Format("\nm_secs_from_start: %lf", m_secs_from_start);
    s += "\nm_tid: " + m_tid;
    s += wxString::Format("\naggregate speed: %lf", GetAggregateSpeed());
    s += "\npercent complete: " + GetPercentCompleteString();
    return s;
}

// ---------------------------------------------------------------------------------------------
// Helpers of the operations

namespace
{

// Receive buffer of a download: libcurl's largest. With its default of 16 KiB a large file
// takes four times the reads and writes, and the download runs at two thirds of the speed of
// the curl tool on a fast link.
constexpr long f_downloadBufferSize = 512 * 1024;

// Lends progress data to the context for one operation and takes it back on every return.
class LentProgress
{
public:
    // Only puts the pointer in place. A null `data` leaves the context with no progress object,
    // and the upload primitive then installs no progress callback.
    LentProgress(puHttpContext& context, puHttpCommunique_ProgressData* data) : m_context(context)
    {
        m_context.m_pXferInfoData = data;
    }
    // Clearing on every return means the context never keeps pointing at a progress object that
    // lived on the operation's stack.
    ~LentProgress() { m_context.m_pXferInfoData = nullptr; }
    LentProgress(const LentProgress&) = delete;
    LentProgress& operator=(const LentProgress&) = delete;

private:
    puHttpContext& m_context;
};

// Takes back from the handle, when an operation returns, every callback data pointer the
// operation may have set: they point at the operation's own objects, and a later operation on
// the same context must not call back into them.
class CallbackDataScope
{
public:
    explicit CallbackDataScope(puHttpContext& context) : m_context(context) {}
    // The destructor does nothing when the context has no handle. Otherwise it clears every data
    // pointer the operations set, whether or not this operation set it.
    ~CallbackDataScope()
    {
        CURL* handle = m_context.GetHandle();
        if (!handle)
            return;
        void* none = nullptr;
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, none);
        curl_easy_setopt(handle, CURLOPT_READDATA, none);
        curl_easy_setopt(handle, CURLOPT_SEEKDATA, none);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, none);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, none);
        // The progress callback is turned off together with its data, so a later transfer that
        // lends no progress data never gets a callback on a null pointer.
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
        // The debug options are reset only when debugging is enabled, because DebugSetup installs
        // them only then.
        if (m_context.AreDebugMessagesEnabled())
        {
            curl_easy_setopt(handle, CURLOPT_DEBUGDATA, none);
            curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION,
                             static_cast<curl_debug_callback>(nullptr));
            curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
        }
    }
    CallbackDataScope(const CallbackDataScope&) = delete;
    CallbackDataScope& operator=(const CallbackDataScope&) = delete;

private:
    puHttpContext& m_context;
};

// A reply that passed the limit fails the operation, whatever the transfer's own outcome.
int CheckReplyLimit(const puHttpCommunique_MemoryBlock& reply, int rc, wxString& strErr)
{
    // When the reply block is not over its limit, the rc of the transfer and the error text pass
    // through unchanged. When it is over, a successful transfer becomes 1 as well.
    if (!reply.m_bOverLimit)
        return rc;
    // The limit is shown in whole MiB by integer division. For example, a limit of 8 MiB reads
    // "larger than 8 MiB", and 1.5 MiB reads "1 MiB".
    strErr = wxString::Format("Internet comm error: reply larger than %zu MiB refused",
                              reply.m_limit / (1024 * 1024));
    return 1;
}

wxString BlockText(const puHttpCommunique_MemoryBlock& block)
{
    // A block with no memory gives an empty string. wxString::FromUTF8 reads up to the first zero
    // byte, so any text after an embedded zero byte is not included.
    return block.m_memory ? wxString::FromUTF8(block.m_memory) : wxString();
}

// Returns 0 without touching the handle when debugging is off. Otherwise it installs the memory
// callback, then `debugBlock` as its data, and returns 1 at the first failure. The block must
// outlive Perform.
int DebugSetup(puHttpContext& context, puHttpCommunique_MemoryBlock& debugBlock, wxString& strErr)
{
    if (!context.AreDebugMessagesEnabled())
        return 0;
    if (context.SetDebugFunction(puHttpCommunique_DebugWriteMemoryCallback, strErr))
        return 1;
    return context.SetDebugData(&debugBlock, strErr);
}

void DebugOutput(const puHttpContext& context, const wxString& url,
                 const puHttpCommunique_MemoryBlock& debugBlock)
{
    // The log line holds the URL as puUrlForLog gives it and then the messages libcurl wrote into
    // the block.
    if (!context.AreDebugMessagesEnabled())
        return;
    wxLogDebug("%s", "DEBUG libcurl: url=" + puUrlForLog(url) + "\nDEBUG messages:\n" +
                         BlockText(debugBlock));
}

// An option only this operation sets, with the context's error convention.
template <typename T>
int SetOption(puHttpContext& context, CURLoption option, T value, const char* prefix,
              wxString& strErr)
{
    // Keeps libcurl's code in context.m_retcode, where the context's own setters keep theirs. The
    // text is the prefix, libcurl's message and then "(error N)".
    context.m_retcode = curl_easy_setopt(context.GetHandle(), option, value);
    if (context.m_retcode == CURLE_OK)
        return 0;
    strErr = prefix + wxString::FromUTF8(curl_easy_strerror(context.m_retcode)) +
             wxString::Format(" (error %d)", static_cast<int>(context.m_retcode));
    return 1;
}

long LastResponseCode(puHttpContext& context)
{
    // Gives 0 when the context is invalid or the query fails. libcurl itself also reports 0 when
    // no response was received.
    long code = 0;
    if (context.IsValid() &&
        curl_easy_getinfo(context.GetHandle(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        code = 0;
    return code;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Operations

static int HttpGetBody(puHttpContext& context, const wxString& strURL, wxString& strReturn,
                       wxString& strErr, bool bConvertUTF8)
{
    // Declared first, so it outlives the reply and the debug block. Only its destructor runs after
    // the last curl call.
    CallbackDataScope scope(context);
    puHttpCommunique_MemoryBlock reply;
    puHttpCommunique_MemoryBlock debugBlock;
    // The chain stops at the first failing step and leaves that step's error. HasConnectivity is
    // true on success, hence the negation; the setters return nonzero on failure.
    if (!context.HasConnectivity(strErr) || context.SetUrl(strURL, strErr) ||
        context.SetWriteFunction(puHttpCommunique_WriteMemoryCallback, strErr) ||
        context.SetWriteData(&reply, strErr) || DebugSetup(context, debugBlock, strErr))
        return 1;

    // The limit is checked only after Perform, so a reply that grew too large fails the call even
    // when the transfer itself succeeded.
    const int rc = CheckReplyLimit(reply, context.Perform(strErr), strErr);
    DebugOutput(context, strURL, debugBlock);

    // strReturn is empty when the reply has no body or passed its limit. Otherwise it is decoded
    // as UTF-8, or with the C library's locale when bConvertUTF8 is false.
    if (!reply.m_memory || reply.m_bOverLimit)
        strReturn.clear();
    else if (bConvertUTF8)
        strReturn = wxString::FromUTF8(reply.m_memory);
    else
        strReturn = wxString(reply.m_memory, wxConvLibc);
    return rc;
}

int puHttpGet(puHttpContext& context, const wxString& strURL, wxString& strReturn, wxString& strErr,
              bool bConvertUTF8)
{
    return puHttpNoThrow(strErr, [&]()
                         { return HttpGetBody(context, strURL, strReturn, strErr, bConvertUTF8); });
}

static int HttpDownloadFileBody(puHttpContext& context, const wxString& strURL,
                                const pvSysFileAt& pathDownload, wxEvtHandler* evtTarget,
                                const bool* pbInterrupt, const wxString& tid,
                                double& speed_download, double& total_time, wxString& strErr)
{
    wxLogTrace("http", "%s", "puHttpDownloadFile: start, do setup");
    CallbackDataScope scope(context);
    puHttpCommunique_FileWrite sink;
    // The file is opened before connectivity is checked, so a path that cannot be written fails
    // without any network traffic.
    if (sink.Initialize(pathDownload, pbInterrupt))
    {
        strErr = "Could not open path for storage: " + pathDownload.Path();
        return 1;
    }
    if (!context.HasConnectivity(strErr))
        return 1;
    wxLogTrace("http", "%s", "puHttpDownloadFile: has connectivity");

    if (context.SetUrl(strURL, strErr) ||
        context.SetWriteFunction(puHttpCommunique_WriteLocalFile, strErr) ||
        context.SetWriteData(&sink, strErr))
        return 1;
    // Only web downloads; an error page (status 400 and up) ends the transfer before a byte of
    // it reaches the file, so it can never pass for the delivery file.
    if (SetOption(context, CURLOPT_PROTOCOLS_STR, "http,https",
                  "Could not restrict download protocols: ", strErr) ||
        SetOption(context, CURLOPT_FAILONERROR, 1L, "Could not set FAILONERROR: ", strErr) ||
        SetOption(context, CURLOPT_BUFFERSIZE, f_downloadBufferSize,
                  "Could not set download buffer size: ", strErr))
        return 1;

    puHttpCommunique_ProgressData progress;
    // Progress data is lent only when an event target is given; without a target, neither the data
    // nor the callback is installed.
    LentProgress lent(context, evtTarget ? &progress : nullptr);
    if (evtTarget)
    {
        progress.m_tid = tid;
        progress.m_pEvtTarget = evtTarget;
        // The interrupt flag reaches both the file sink and the progress callback.
        progress.m_pbInterrupt = pbInterrupt;
        if (context.SetProgressMeter(strErr) ||
            context.SetXferInfoFunction(puHttpCommunique_Progress, strErr) ||
            context.SetXferInfoData(&progress, strErr))
            return 1;
    }

    puHttpCommunique_MemoryBlock debugBlock;
    if (DebugSetup(context, debugBlock, strErr))
        return 1;

    wxLogTrace("http", "%s",
               "puHttpDownloadFile: setup done. Now performing for\nurl=" + puUrlForLog(strURL));
    // The sink's write callback and the progress data stay valid through Perform because both are
    // locals of this frame.
    const int rc = context.Perform(strErr);
    DebugOutput(context, strURL, debugBlock);
    if (rc)
    {
        // A full disk, say: the row's error tells why, not only the log line of the write.
        if (!sink.m_writeError.empty())
            strErr += " - " + sink.m_writeError;
        return 1;
    }

    // The last buffered bytes reach the disk on close; a file that did not close is incomplete.
    if (sink.Finish())
    {
        strErr = "Could not close downloaded file " + pathDownload.Path() + ": " +
                 pvGetLastSystemError();
        return 1;
    }
    // The speed and the time are read only after the file is closed. A failure to read them fails
    // the call even though the file is complete.
    if (context.GetDownloadSpeed(speed_download, strErr) ||
        context.GetDownloadTime(total_time, strErr))
        return 1;
    wxLogTrace("http", "%s", "puHttpDownloadFile: finished, exit");
    return 0;
}

int puHttpDownloadFile(puHttpContext& context, const wxString& strURL,
                       const pvSysFileAt& pathDownload, wxEvtHandler* evtTarget,
                       const bool* pbInterrupt, const wxString& tid, double& speed_download,
                       double& total_time, wxString& strErr)
{
    return puHttpNoThrow(strErr,
                         [&]()
                         {
                             return HttpDownloadFileBody(context, strURL, pathDownload, evtTarget,
                                                         pbInterrupt, tid, speed_download,
                                                         total_time, strErr);
                         });
}

static int HttpSimpleSendDataBody(const wxString& strURL, const wxString& strData,
                                  wxEvtHandler* evtTarget, const wxString& tid, bool* pbInterrupt,
                                  wxString& strReturn, double& speed_upload, double& total_time,
                                  wxString& strErr, long* pResponseCode)
{
    // Each call makes a fresh context, so no option set by an earlier transfer carries over.
    puHttpContext context;
    const int rc = puHttpUploadData(context, strURL, strData, evtTarget, tid, pbInterrupt,
                                    strReturn, speed_upload, total_time, strErr);
    // The response code is read even when rc is 1, so a caller can see a status such as 500 next
    // to the failure.
    if (pResponseCode)
        *pResponseCode = LastResponseCode(context);
    return rc;
}

int puHttpSimpleSendData(const wxString& strURL, const wxString& strData, wxEvtHandler* evtTarget,
                         const wxString& tid, bool* pbInterrupt, wxString& strReturn,
                         double& speed_upload, double& total_time, wxString& strErr,
                         long* pResponseCode)
{
    return puHttpNoThrow(strErr,
                         [&]()
                         {
                             return HttpSimpleSendDataBody(strURL, strData, evtTarget, tid,
                                                           pbInterrupt, strReturn, speed_upload,
                                                           total_time, strErr, pResponseCode);
                         });
}

// Declared here because the source-block upload below calls it before its definition.
static int HttpUpload_PrimitiveBlock(puHttpContext& context,
                                     size_t (*fn)(void*, size_t, size_t, void*), void* pParam,
                                     curl_off_t bytecount, const wxString& strURL,
                                     puHttpCommunique_MemoryBlock& reply, double& speed_upload,
                                     double& total_time, wxString& strErr);

// The upload of `source` with the reply left in `reply` as received.
static int HttpUploadSourceBlock(puHttpContext& context, const wxString& strURL,
                                 puHttpCommunique_MemoryRead& source, wxEvtHandler* evtTarget,
                                 const wxString& tid, const bool* pbInterrupt,
                                 puHttpCommunique_MemoryBlock& reply, double& speed_upload,
                                 double& total_time, wxString& strErr)
{
    // Progress is lent on every call, even with a null event target, so the interrupt flag is
    // always in the data given to the transfer-info callback.
    puHttpCommunique_ProgressData progress;
    progress.m_tid = tid;
    progress.m_pEvtTarget = evtTarget;
    progress.m_pbInterrupt = pbInterrupt;
    LentProgress lent(context, &progress);

    const int rc = HttpUpload_PrimitiveBlock(context, puHttpCommunique_ReadLocalMemory, &source,
                                             static_cast<curl_off_t>(source.GetByteCount()), strURL,
                                             reply, speed_upload, total_time, strErr);
    // A refused https-to-http redirect also ends with libcurl's "aborted by callback"; only the
    // caller's flag makes an abort.
    if (context.WasAborted() && !context.m_bRefusedHttpsToHttp)
        return 2;
    return rc;
}

// The memory upload with the reply left in `reply` as received.
static int HttpUploadDataBlock(puHttpContext& context, const wxString& strURL,
                               const wxString& strData, wxEvtHandler* evtTarget,
                               const wxString& tid, bool* pbInterrupt,
                               puHttpCommunique_MemoryBlock& reply, double& speed_upload,
                               double& total_time, wxString& strErr)
{
    // Empty data is refused before any buffer or connection is set up.
    if (strData.empty())
    {
        strErr = "Cannot upload empty data string";
        return 1;
    }
    puHttpCommunique_MemoryRead source;
    if (source.Initialize(strData, pbInterrupt))
    {
        strErr = wxString::Format("Could not initialize memory for reading (strData length: %zu)",
                                  strData.length());
        return 1;
    }
    return HttpUploadSourceBlock(context, strURL, source, evtTarget, tid, pbInterrupt, reply,
                                 speed_upload, total_time, strErr);
}

static int HttpUploadDataBody(puHttpContext& context, const wxString& strURL,
                              const wxString& strData, wxEvtHandler* evtTarget, const wxString& tid,
                              bool* pbInterrupt, wxString& strReturn, double& speed_upload,
                              double& total_time, wxString& strErr)
{
    puHttpCommunique_MemoryBlock reply;
    const int rc = HttpUploadDataBlock(context, strURL, strData, evtTarget, tid, pbInterrupt, reply,
                                       speed_upload, total_time, strErr);
    // On failure strReturn is left as the caller passed it.
    if (rc == 0)
        strReturn = BlockText(reply);
    return rc;
}

int puHttpSimpleSendBodyBytes(const wxString& strURL, const char* body, size_t length,
                              const bool* pbInterrupt, std::string& reply, wxString& strErr)
{
    return puHttpNoThrow(strErr,
                         [&]()
                         {
                             puHttpCommunique_MemoryRead source;
                             // The source is initialised from the caller's buffer and length; when
                             // that fails, nothing is sent.
                             if (source.InitializeBorrowed(body, length, pbInterrupt))
                             {
                                 strErr = "Cannot upload empty data string";
                                 return 1;
                             }
                             puHttpContext context;
                             puHttpCommunique_MemoryBlock block;
                             // The reply block gets PU_HTTP_MAX_EXCHANGE_REPLY as its limit, so a
                             // larger reply fails through CheckReplyLimit.
                             block.m_limit = PU_HTTP_MAX_EXCHANGE_REPLY;
                             double speed = 0;
                             double seconds = 0;
                             const int rc =
                                 HttpUploadSourceBlock(context, strURL, source, nullptr, wxString(),
                                                       pbInterrupt, block, speed, seconds, strErr);
                             if (rc == 0)
                                 reply.assign(block.m_memory ? block.m_memory : "", block.m_size);
                             return rc;
                         });
}

int puHttpUploadData(puHttpContext& context, const wxString& strURL, const wxString& strData,
                     wxEvtHandler* evtTarget, const wxString& tid, bool* pbInterrupt,
                     wxString& strReturn, double& speed_upload, double& total_time,
                     wxString& strErr)
{
    return puHttpNoThrow(strErr,
                         [&]()
                         {
                             return HttpUploadDataBody(context, strURL, strData, evtTarget, tid,
                                                       pbInterrupt, strReturn, speed_upload,
                                                       total_time, strErr);
                         });
}

static int HttpUpload_PrimitiveBlock(puHttpContext& context,
                                     size_t (*fn)(void*, size_t, size_t, void*), void* pParam,
                                     curl_off_t bytecount, const wxString& strURL,
                                     puHttpCommunique_MemoryBlock& reply, double& speed_upload,
                                     double& total_time, wxString& strErr)
{
    CallbackDataScope scope(context);
    puHttpCommunique_MemoryBlock debugBlock;
    if (!context.HasConnectivity(strErr) || context.SetUrl(strURL, strErr) ||
        context.SetReadFunction(fn, strErr) || context.SetReadData(pParam, strErr))
        return 1;

    curl_seek_callback seek = nullptr;
    // A seek callback is set only for the two known read callbacks. For any other `fn`, libcurl
    // has no way to rewind the upload if it has to send it again.
    if (fn == puHttpCommunique_ReadLocalMemory)
        seek = puHttpCommunique_SeekLocalMemory;
    else if (fn == puHttpCommunique_ReadLocalFile)
        seek = puHttpCommunique_SeekLocalFile;
    if (seek && (context.SetSeekFunction(seek, strErr) || context.SetSeekData(pParam, strErr)))
        return 1;

    // libcurl is given the upload size in bytes, then upload mode, then a memory sink for the
    // reply.
    if (context.SetFileSize(bytecount, strErr) || context.SetUpload(strErr) ||
        context.SetWriteFunction(puHttpCommunique_WriteMemoryCallback, strErr) ||
        context.SetWriteData(&reply, strErr))
        return 1;
    // The progress callback is installed only when a caller has lent data through LentProgress.
    if (context.m_pXferInfoData &&
        (context.SetProgressMeter(strErr) ||
         context.SetXferInfoFunction(puHttpCommunique_Progress, strErr) ||
         context.SetXferInfoData(context.m_pXferInfoData, strErr)))
        return 1;
    if (DebugSetup(context, debugBlock, strErr))
        return 1;

    const bool restart = context.IsFtpRestartEnabled();
    if (restart)
    {
        // A restart needs the context's read-file and header-text objects; with either missing,
        // the call fails before any transfer.
        if (!context.m_pReadFile || !context.m_pHeaderText)
        {
            strErr = "Configuration error: Transmit with restart requires file and header objects.";
            return 1;
        }
        // Headers are collected into m_pHeaderText during the transfer.
        if (context.SetHeaderFunction(puHttpCommunique_Headers, strErr) ||
            context.SetHeaderData(context.m_pHeaderText, strErr))
            return 1;
    }

    int rc = CheckReplyLimit(reply, context.Perform(strErr), strErr);
    if (restart)
    {
        wxString removeErr;
        // The header callback is removed whatever the outcome. A failure to remove it replaces the
        // error only when the transfer succeeded, so a transfer error is never hidden.
        if ((context.SetHeaderFunction(nullptr, removeErr) ||
             context.SetHeaderData(nullptr, removeErr)) &&
            rc == 0)
        {
            strErr = removeErr;
            rc = 1;
        }
    }
    // Debug messages are logged on failure as well, before the early return.
    DebugOutput(context, strURL, debugBlock);
    if (rc)
        return 1;

    // Speed and time are read only after a successful transfer.
    if (context.GetUploadSpeed(speed_upload, strErr) || context.GetUploadTime(total_time, strErr))
        return 1;
    return 0;
}

static int HttpUpload_PrimitiveBody(puHttpContext& context,
                                    size_t (*fn)(void*, size_t, size_t, void*), void* pParam,
                                    curl_off_t bytecount, const wxString& strURL,
                                    wxString& strReturn, double& speed_upload, double& total_time,
                                    wxString& strErr)
{
    puHttpCommunique_MemoryBlock reply;
    const int rc = HttpUpload_PrimitiveBlock(context, fn, pParam, bytecount, strURL, reply,
                                             speed_upload, total_time, strErr);
    // The reply text is copied only on success.
    if (rc == 0)
        strReturn = BlockText(reply);
    return rc;
}

int puHttpUpload_Primitive(puHttpContext& context, size_t (*fn)(void*, size_t, size_t, void*),
                           void* pParam, curl_off_t bytecount, const wxString& strURL,
                           wxString& strReturn, double& speed_upload, double& total_time,
                           wxString& strErr)
{
    return puHttpNoThrow(strErr,
                         [&]()
                         {
                             return HttpUpload_PrimitiveBody(context, fn, pParam, bytecount, strURL,
                                                             strReturn, speed_upload, total_time,
                                                             strErr);
                         });
}

static int HttpUploadFileMimeWithAccessCodeBody(const wxString& url, const pvSysFileAt& filename,
                                                const wxString& access_code, const wxString& cmd,
                                                const wxString& label, wxString& retstring,
                                                wxString& err, long* pResponseCode,
                                                long connectTimeoutSecs)
{
    // The response code is 0 until a transfer has run, so the early returns leave 0.
    if (pResponseCode)
        *pResponseCode = 0;
    puHttpContext context;
    if (!context.IsValid())
        return pvHttpErrorMsg(err, "pvHttpUploadFileMime: Could not get handle");
    // m_secsTimeout takes connectTimeoutSecs before any option is set on the handle.
    context.m_secsTimeout = connectTimeoutSecs;
    if (context.SetUrl(url, err))
        return 1;
    // CURL_REDIR_POST_ALL makes libcurl keep the POST and its body on 301, 302 and 303 redirects,
    // where it would otherwise switch to GET.
    if (curl_easy_setopt(context.GetHandle(), CURLOPT_POSTREDIR, (long)CURL_REDIR_POST_ALL) !=
        CURLE_OK)
        return pvHttpErrorMsg(err, "pvHttpUploadFileMime: Could not set POSTREDIR");
    if (curl_easy_setopt(context.GetHandle(), CURLOPT_MAXREDIRS, 50L) != CURLE_OK)
        return pvHttpErrorMsg(err, "pvHttpUploadFileMime: Could not set MAXREDIRS");
    // Verbose libcurl output is turned on only while the "http" trace mask is enabled.
    if (wxLog::IsAllowedTraceMask("http") && context.SetVerbose(err))
        return 1;

    if (context.InitMime(err))
        return 1;
    // The parts are added in a fixed order: "client_request" with `cmd`, then "access_code", then
    // the file under the name `label`.
    curl_mimepart* part = context.MimeAddPart(err);
    if (!part || context.MimeName(part, "client_request", err) || context.MimeData(part, cmd, err))
        return 1;
    part = context.MimeAddPart(err);
    if (!part || context.MimeName(part, "access_code", err) ||
        context.MimeData(part, access_code, err))
        return 1;
    part = context.MimeAddPart(err);
    if (!part || context.MimeName(part, label, err) || context.MimeFileData(part, filename, err))
        return 1;
    if (context.SetMimePost(err))
        return 1;

    puHttpCommunique_MemoryBlock reply;
    if (context.SetWriteFunction(puHttpCommunique_WriteMemoryCallback, err) ||
        context.SetWriteData(&reply, err))
        return 1;

    wxLogTrace("http", "pvHttpUploadFileMime: Starting upload to %s", puUrlForLog(url));
    const int rc = CheckReplyLimit(reply, context.Perform(err), err);
    wxLogTrace("http", "pvHttpUploadFileMime: perform done, return %d", rc);

    // Unlike the uploads above, the reply text is returned even when the transfer failed, unless
    // the reply passed its limit.
    retstring = reply.m_bOverLimit ? wxString() : BlockText(reply);
    wxLogTrace("http", "pvHttpUploadFileMime retstring:\n%s", retstring);
    if (wxLog::IsAllowedTraceMask("http"))
    {
        long code = 0;
        if (curl_easy_getinfo(context.GetHandle(), CURLINFO_RESPONSE_CODE, &code) == CURLE_OK)
            wxLogTrace("http", "pvHttpUploadFileMime: Last HTTP response code: %ld", code);
        else
            wxLogTrace("http", "%s", "pvHttpUploadFileMime: Could not get HTTP response code");
    }
    if (pResponseCode)
        *pResponseCode = LastResponseCode(context);
    // Any nonzero rc is folded to 1.
    return rc ? 1 : 0;
}

int pvHttpUploadFileMimeWithAccessCode(const wxString& url, const pvSysFileAt& filename,
                                       const wxString& access_code, const wxString& cmd,
                                       const wxString& label, wxString& retstring, wxString& err,
                                       long* pResponseCode, long connectTimeoutSecs)
{
    return puHttpNoThrow(err,
                         [&]()
                         {
                             return HttpUploadFileMimeWithAccessCodeBody(
                                 url, filename, access_code, cmd, label, retstring, err,
                                 pResponseCode, connectTimeoutSecs);
                         });
}

wxString puGetLibcurlVersion()
{
    // Age 10: the layout of libcurl 7.87 and later.
    const curl_version_info_data* info = curl_version_info(static_cast<CURLversion>(10));
    // A null field becomes empty text, so a missing library shows as, for example, "libssh=" with
    // nothing after it.
    auto text = [](const char* s) { return s ? wxString::FromUTF8(s) : wxString(); };
    wxString protocols;
    // The protocol names are joined with ", ", for example "http, https", inside
    // "protocols=(...)".
    if (info && info->protocols)
        for (const char* const* p = info->protocols; *p; ++p)
            protocols += (protocols.empty() ? "" : ", ") + text(*p);
    // A null info gives an empty string.
    if (!info)
        return wxString();
    return text(info->version) + " with host=" + text(info->host) +
           ", ssl=" + text(info->ssl_version) + ", libz=" + text(info->libz_version) +
           ", protocols=(" + protocols + "), libssh=" + text(info->libssh_version);
}

int GlobalHttpInit(wxString& strErr)
{
    // A peer closing its end while a transfer writes must end that transfer with an error, not
    // the process; libcurl cannot keep the signal away on every path of its TLS and SSH layers.
    signal(SIGPIPE, SIG_IGN);
    // CURL_GLOBAL_ALL sets up every subsystem libcurl has. libcurl requires this global setup
    // before handles are used, and it pairs with GlobalHttpTerminate.
    const CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc == CURLE_OK)
        return 0;
    strErr = wxString::Format("Failed to initialize internet library: %s",
                              wxString::FromUTF8(curl_easy_strerror(rc)));
    return 1;
}

void GlobalHttpTerminate()
{
    // libcurl expects this only after every handle is gone; no context may be used after it.
    curl_global_cleanup();
}

// Sets the error text and returns 1, so a caller can fail in a single return statement.
int pvHttpErrorMsg(wxString& err, const wxString& msg)
{
    err = msg;
    return 1;
}
