// puHttpContext: one libcurl easy handle for one transfer, its settings and its last outcome.
// A transfer operation (utilities/HttpSimple.h) makes a context, sets what it needs and calls
// Perform, which applies the TLS and CA rules, the time-out, the user agent and redirects on
// every transfer. libcurl must have been initialised globally before the first context.
//
// Every setter and query returns 0, or 1 with the caller's error text replaced by the step's
// prefix, libcurl's message and " (error <code>)". An HTTP status never fails Perform.
#pragma once

#include <cstdint>

#include <curl/curl.h>
#include <wx/string.h>

#include "platform/FileAt.h"

class puHttpCommunique_FileRead;
class puHttpCommunique_HeaderData;
class puHttpCommunique_ProgressData;

// How the FTP upload learns the remote file size.
enum puFtpConfirmationMethod : uint32_t
{
    puFtpConfirmationMethod_default = 0,
    puFtpConfirmationMethod_SIZE = 1,
    puFtpConfirmationMethod_MLSD = 2,
    puFtpConfirmationMethod_localfile = 3,
    puFtpConfirmationMethod_sftp = 4,
};

// Defaults every handle gets when it is made; an operation may set its own afterwards.
// libcurl follows redirects without end by default, so a loop would never finish.
constexpr long PU_HTTP_MAX_REDIRECTS = 30;
// A peer that moves less than this many bytes per second...
constexpr long PU_HTTP_LOW_SPEED_LIMIT = 1;
// ...for this many seconds ends the transfer with libcurl's time-out (28) instead of holding
// the thread forever; kept below the service's 300-second web-call watchdog.
constexpr long PU_HTTP_LOW_SPEED_TIME = 120;

// Bounds of the FTP upload's restart loop (utilities/HttpSimpleFtp.h). A refused upload must
// not be retried in a tight loop, while an upload over a poor link that keeps advancing may need
// many restarts.
// Attempts of one upload: the first one and every restart.
constexpr int PU_FTP_MAX_ATTEMPTS = 100;
// Restarts in a row after which the server's copy had not grown.
constexpr int PU_FTP_MAX_STALLED_RESTARTS = 3;
// Wait before a restart: the first step, doubled for every restart in a row without progress,
// up to the cap.
constexpr long PU_FTP_FIRST_BACKOFF_MS = 1000;
constexpr long PU_FTP_MAX_BACKOFF_MS = 30000;

struct puFtpRestartPolicy
{
    int m_maxAttempts = PU_FTP_MAX_ATTEMPTS;
    int m_maxStalledRestarts = PU_FTP_MAX_STALLED_RESTARTS;
    long m_firstBackoffMs = PU_FTP_FIRST_BACKOFF_MS;
    long m_maxBackoffMs = PU_FTP_MAX_BACKOFF_MS;
};

// The schemes a transfer may start with (libcurl's protocol list): the web by default, the FTP
// schemes for the FTP operations, and both for the upload of a local file. Redirects only ever
// go to the web.
constexpr const char PU_HTTP_PROTOCOLS[] = "http,https";
constexpr const char PU_FTP_PROTOCOLS[] = "ftp,ftps,sftp";
constexpr const char PU_UPLOAD_PROTOCOLS[] = "http,https,ftp,ftps,sftp";

// libcurl's error buffer size is 256; one more byte keeps a terminator in any case.
constexpr size_t PU_CURL_ERROR_MSG_SIZE = 257;

typedef size_t (*puCurlDataFunction)(void*, size_t, size_t, void*);

class puHttpContext
{
public:
    puHttpContext();
    ~puHttpContext();
    // The handle has exactly one owner, and libcurl keeps this object's address.
    puHttpContext(const puHttpContext&) = delete;
    puHttpContext& operator=(const puHttpContext&) = delete;

    void Close();
    bool IsValid() const { return m_handle != nullptr; }
    bool HasConnectivity(wxString& strErr);
    CURL* GetHandle() const { return m_handle; }
    void SetHandle(void* handle) { m_handle = static_cast<CURL*>(handle); }
    bool HasError() const { return m_retcode != CURLE_OK; }
    bool HasPerformError() const { return m_last_perform_retcode != CURLE_OK; }
    bool WasAborted() const { return m_retcode == CURLE_ABORTED_BY_CALLBACK; }
    bool IsFtpRestartEnabled() const { return m_bEnableFtpRestart; }
    bool AreDebugMessagesEnabled() const { return m_bEnableDebugMessages; }
    bool AreIncomingCookiesEnabled() const { return m_bEnableIncomingCookies; }
    void EnableIncomingCookies(bool enable) { m_bEnableIncomingCookies = enable; }
    void EnableDebugMessages() { m_bEnableDebugMessages = true; }
    void DisableDebugMessages() { m_bEnableDebugMessages = false; }
    void EnableFtpRestart() { m_bEnableFtpRestart = true; }
    void DisableFtpRestart() { m_bEnableFtpRestart = false; }
    const wxString& GetLastUrl() const { return m_lasturl; }
    void SetLastUrl(const wxString& url) { m_lasturl = url; }

    puHttpContext& CopyParameters(const puHttpContext& other);

    // Setters of libcurl options.
    int SetUrl(const wxString& strURL, wxString& strErr);
    int SetWriteFunction(puCurlDataFunction fn, wxString& strErr);
    int SetWriteData(void* pParam, wxString& strErr);
    int SetReadFunction(puCurlDataFunction fn, wxString& strErr);
    int SetReadData(void* pParam, wxString& strErr);
    int SetSeekFunction(curl_seek_callback fn, wxString& strErr);
    int SetSeekData(void* pParam, wxString& strErr);
    int SetDebugFunction(curl_debug_callback fn, wxString& strErr);
    int SetDebugData(void* pParam, wxString& strErr);
    int SetVerbose(wxString& strErr);
    int UnsetVerbose(wxString& strErr);
    int SetHeaderFunction(puCurlDataFunction fn, wxString& strErr);
    int SetHeaderData(void* pParam, wxString& strErr);
    int SetFileSize(long long filesize, wxString& strErr);
    int SetUpload(wxString& strErr);
    int UnsetUpload(wxString& strErr);
    int SetResumeUpload(wxString& strErr);
    int UnsetResumeUpload(wxString& strErr);
    int SetResumeFileByte(long long offset, wxString& strErr);
    int SetSshPrivateKeyfile(const wxString& keyfile, wxString& strErr);
    int SetSshKnownHosts(const wxString& file, wxString& strErr);
    int SetSshHostKeySha256(const wxString& fingerprint, wxString& strErr);
    int SetXferInfoFunction(curl_xferinfo_callback fn, wxString& strErr);
    int SetXferInfoData(void* pParam, wxString& strErr);
    int SetProgressMeter(wxString& strErr);
    int UnsetProgressMeter(wxString& strErr);
    int SetAgent(wxString& strErr);
    int SetTimeout(long seconds, wxString& strErr);
    int SetConnectionTimeout(long seconds, wxString& strErr);
    int SetFtpPort(const wxString& s, wxString& strErr);
    int ForcePortCmd(wxString& strErr);
    int FtpExplicitSSL(wxString& strErr);
    int SetFileTime(wxString& strErr);
    int UnsetFileTime(wxString& strErr);
    int SetFtpCustomRequest(const char* cmd, wxString& strErr);
    int UnsetCustomRequest(wxString& strErr);
    int SetHeadersOnly(wxString& strErr);
    int UnsetHeadersOnly(wxString& strErr);
    int SetCookies(const wxString& cookies, wxString& strErr);
    int SetHeaders(long iSet, wxString& strErr);
    int EnableIncomingCookies(wxString& strErr);
    int SetReferer(const wxString& strReferer, wxString& strErr);
    int SetSSLVerifyCallback(wxString& strErr);
    int SetMimePost(wxString& strErr);

    // Setters that only store; Perform applies them.
    int SetAllowSelfSigned(bool allow, wxString& strErr);
    int SetCAPath(const wxString& path, wxString& strErr);
    int SetClientCertificate(const wxString& cert, const wxString& key, const wxString& password,
                             wxString& strErr);

    // Information queries.
    int GetUploadSpeed(double& speed, wxString& strErr);
    int GetUploadTime(double& time, wxString& strErr);
    int GetDownloadSpeed(double& speed, wxString& strErr);
    int GetDownloadTime(double& time, wxString& strErr);

    // The MIME form of a multipart upload.
    int InitMime(wxString& strErr);
    curl_mimepart* MimeAddPart(wxString& strErr);
    int MimeData(curl_mimepart* part, const wxString& data, wxString& strErr);
    int MimeName(curl_mimepart* part, const wxString& name, wxString& strErr);
    // The part's data is the file `file` (a path, or a name in a held folder), opened here.
    int MimeFileData(curl_mimepart* part, const pvSysFileAt& file, wxString& strErr);
    void CleanupMime();

    // Applies the member settings and runs the transfer: 0 when libcurl reports success,
    // whatever the HTTP status; 1 with the error text otherwise.
    int Perform(wxString& strErr);
    wxString PerformErrorMessage(const char* prefix) const;
    wxString GetSSLErrorDetails(wxString& strErr);
    wxString Format() const;
    int PrintCookies(wxString& strCookies, wxString& strErr);

    CURL* m_handle = nullptr;
    CURLcode m_retcode = CURLE_OK;
    CURLcode m_last_perform_retcode = CURLE_OK;
    wxString m_lasturl;
    wxString m_currenturl;
    // libcurl writes these as its own `long`.
    long m_last_response_http_code = 0;
    long m_secsTimeout = -1;
    wxString m_strCookies;
    wxString m_strReferer;
    wxString m_strAgent;
    bool m_bEnableIncomingCookies = false;
    bool m_bEnableDebugMessages = false;
    bool m_bEnableFtpRestart = false;
    unsigned int m_nNumberOfRetries = 1;
    bool m_bForceFtpPortCmd = false;
    bool m_bFtpExplicitSSL = false;
    wxString m_ftp_port_spec;
    wxString m_ssh_private_keyfile;
    bool m_bEnableSSLVerification = true;
    bool m_bAllowSelfSignedCerts = false;
    wxString m_strCAPath;
    wxString m_strClientCert;
    wxString m_strClientKey;
    wxString m_strClientKeyPassword;
    puFtpConfirmationMethod m_ftp_confirmation_method = puFtpConfirmationMethod_default;
    puHttpCommunique_FileRead* m_pReadFile = nullptr;
    puHttpCommunique_HeaderData* m_pHeaderText = nullptr;
    puHttpCommunique_ProgressData* m_pXferInfoData = nullptr;
    curl_mime* m_mime = nullptr;
    char m_curl_error_msg[PU_CURL_ERROR_MSG_SIZE] = {0};

    // The SSH server's host key is always checked: against this known-hosts file (OpenSSH
    // format), or against this base64 SHA-256 fingerprint of the key. With neither, no host is
    // known and every SFTP or SCP connection is refused.
    wxString m_ssh_known_hosts;
    wxString m_ssh_host_key_sha256;
    puFtpRestartPolicy m_ftp_restart_policy;
    // The schemes the next Perform allows for its first URL (one of the lists above).
    const char* m_allowedProtocols = PU_HTTP_PROTOCOLS;

    // Redirect guard of the running transfer: a request over https was made, and a later
    // request of the same transfer to plain http was refused (its URL, without query and user
    // information). Reset by every Perform.
    bool m_bPassedHttps = false;
    bool m_bRefusedHttpsToHttp = false;
    wxString m_strRefusedUrl;

private:
    // curl_easy_setopt into m_retcode, then the error check with `prefix`.
    template <typename T>
    int Apply(CURLoption option, T value, const wxString& prefix, wxString& strErr);
    int ApplyText(CURLoption option, const wxString& value, const wxString& prefix,
                  wxString& strErr);
    int SetTlsOptions(wxString& strErr);
    int SetRedirectGuard(wxString& strErr);
    static int RedirectGuard(void* clientp, char* conn_primary_ip, char* conn_local_ip,
                             int conn_primary_port, int conn_local_port);
};

// The URL for logs and error texts: cut before its first "?" and without user information
// ("user:password@" before the host).
wxString puUrlForLog(const wxString& url);
