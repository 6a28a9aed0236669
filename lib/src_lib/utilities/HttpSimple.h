// The transfer client: GET into memory, download of a URL into a file with throttled progress
// events and an interrupt flag, upload of a text body as an HTTP PUT (the transport of every
// web-service exchange), multipart upload of a file with the access code, and the libcurl
// version text. Each operation runs on one puHttpContext (utilities/HttpSimpleContext.h).
//
// Operations return 0, or 1 with the caller's error text replaced by the failing step's text
// ("Internet comm error: <libcurl's message> (error <code>)" for the transfer itself); the
// memory upload returns 2 when its interrupt flag stopped it. An HTTP error status fails only
// the file download; the other operations hand back the reply whatever its status.
#pragma once

#include <string>

#include <curl/curl.h>
#include <wx/event.h>
#include <wx/longlong.h>
#include <wx/string.h>

#include "platform/FileAt.h"
#include "utilities/HttpSimpleContext.h"

// ---------------------------------------------------------------------------------------------
// Progress event

// Totals of a running transfer, queued from the transferring thread to an event handler at most
// once every 900 ms.
class pveUpdateFileProgress : public wxEvent
{
public:
    pveUpdateFileProgress();
    explicit pveUpdateFileProgress(int id);
    pveUpdateFileProgress(const pveUpdateFileProgress& other);
    // wxEvent copies go through Clone and Copy.
    pveUpdateFileProgress& operator=(const pveUpdateFileProgress&) = delete;

    void Init();
    // `tid` is deep-copied, so the event shares no string buffer with the sending thread.
    void Init(wxLongLong total, wxLongLong now, double secs, const wxString& tid);
    virtual pveUpdateFileProgress& Copy(const pveUpdateFileProgress& other);
    wxEvent* Clone() const override;

    // now / total * 100 truncated, held to 0..100; 0 while the total is at most 1 byte.
    int GetPercentComplete() const;
    wxString GetPercentCompleteString() const;
    // Bits per second over the whole transfer so far; 0 before a whole second has passed.
    double GetAggregateSpeed() const;
    // A multi-line dump for traces.
    wxString Format() const;

    wxLongLong m_total;
    wxLongLong m_now;
    double m_secs_from_start = 0.0;
    wxString m_tid;

private:
    wxDECLARE_DYNAMIC_CLASS(pveUpdateFileProgress);
};

wxDECLARE_EVENT(pvEVT_PV_UPDATE_FILE_PROGRESS, pveUpdateFileProgress);

typedef void (wxEvtHandler::*pveUpdateFileProgressEventFunction)(pveUpdateFileProgress&);

#define EVT_PV_UPDATE_FILE_PROGRESS(id, fn)                                                        \
    wx__DECLARE_EVT1(pvEVT_PV_UPDATE_FILE_PROGRESS, id,                                            \
                     wxEVENT_HANDLER_CAST(pveUpdateFileProgressEventFunction, fn))

// ---------------------------------------------------------------------------------------------
// Operations

// Last argument of puHttpGet: decode the reply as UTF-8, or with the locale's conversion.
#define PUHTTPGET_CONVERT true
#define PUHTTPGET_NOCONVERT false

// An interrupt flag is raised by another thread while the transfer's callbacks read it without a
// lock; both sides go through these so the plain bool is accessed atomically.
inline bool puIsInterruptRaised(const bool* pbInterrupt)
{
    return pbInterrupt && __atomic_load_n(pbInterrupt, __ATOMIC_RELAXED);
}
inline void puRaiseInterrupt(bool& flag)
{
    __atomic_store_n(&flag, true, __ATOMIC_RELAXED);
}

// GET of `strURL`; the body into `strReturn`, also after a failed transfer. 0, or 1.
int puHttpGet(puHttpContext& context, const wxString& strURL, wxString& strReturn, wxString& strErr,
              bool bConvertUTF8);

// GET of `strURL` (http or https only) into the file `pathDownload` (a path, or a name in a
// held folder), created (mode 0600) exclusively first; a folder that does not exist, anything
// at the name, or a symbolic link there, fails before any request. `evtTarget` (may be null)
// receives pveUpdateFileProgress events carrying `tid`; `pbInterrupt` (may be null) stops the
// transfer when it becomes true. An HTTP status of 400 or more fails the transfer before any byte
// of the error page is written. On success the average speed in bytes per second and the total time
// in seconds. The file is closed before the return and never deleted here.
int puHttpDownloadFile(puHttpContext& context, const wxString& strURL,
                       const pvSysFileAt& pathDownload, wxEvtHandler* evtTarget,
                       const bool* pbInterrupt, const wxString& tid, double& speed_download,
                       double& total_time, wxString& strErr);

// PUT of `strData` as UTF-8 followed by one zero byte on a context of its own; the reply body
// into `strReturn`. `pResponseCode`, when given, receives the reply's HTTP status.
int puHttpSimpleSendData(const wxString& strURL, const wxString& strData, wxEvtHandler* evtTarget,
                         const wxString& tid, bool* pbInterrupt, wxString& strReturn,
                         double& speed_upload, double& total_time, wxString& strErr,
                         long* pResponseCode = nullptr);

// A PUT of `length` bytes at `body` sent as they are (a web-service request brings its own
// zero byte), read where they are: a body of hundreds of megabytes is not copied. The reply is
// the bytes received, never widened into a wxString (four bytes a character), so bytes that are
// not UTF-8 reach the caller as they came; up to PU_HTTP_MAX_EXCHANGE_REPLY bytes (a list of
// every spot). `pbInterrupt` (may be null) ends the
// transfer at any point, also while the reply is awaited: 2 then.
int puHttpSimpleSendBodyBytes(const wxString& strURL, const char* body, size_t length,
                              const bool* pbInterrupt, std::string& reply, wxString& strErr);

// The same PUT on the caller's context. 0, 1, or 2 when the interrupt flag stopped it.
int puHttpUploadData(puHttpContext& context, const wxString& strURL, const wxString& strData,
                     wxEvtHandler* evtTarget, const wxString& tid, bool* pbInterrupt,
                     wxString& strReturn, double& speed_upload, double& total_time,
                     wxString& strErr);

// The upload shared by the memory upload and the FTP upload: `fn` reads `bytecount` bytes from
// `pParam`.
int puHttpUpload_Primitive(puHttpContext& context, size_t (*fn)(void*, size_t, size_t, void*),
                           void* pParam, curl_off_t bytecount, const wxString& strURL,
                           wxString& strReturn, double& speed_upload, double& total_time,
                           wxString& strErr);

// Multipart POST to `url` of the parts "client_request" (`cmd`), "access_code" and the file
// `filename` (a path, or a name in a held folder) under the name `label`; POST is kept across up to
// 50 redirects. The reply body into `retstring` whenever the transfer ran. `pResponseCode`, when
// given, receives the reply's HTTP status. `connectTimeoutSecs` > 0 bounds the connection like a
// context's m_secsTimeout.
int pvHttpUploadFileMimeWithAccessCode(const wxString& url, const pvSysFileAt& filename,
                                       const wxString& access_code, const wxString& cmd,
                                       const wxString& label, wxString& retstring, wxString& err,
                                       long* pResponseCode = nullptr, long connectTimeoutSecs = -1);

// libcurl's version, host, TLS, zlib, protocol and SSH texts on one line.
wxString puGetLibcurlVersion();

// libcurl's global start and end.
int GlobalHttpInit(wxString& strErr);
void GlobalHttpTerminate();

// `err` = `msg`; returns 1.
int pvHttpErrorMsg(wxString& err, const wxString& msg);
