#include "utilities/HttpSimpleContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <wx/log.h>

#include "include/Version.h"
#include "platform/FileAt.h"
#include "platform/SystemError.h"
#include "utilities/File.h"
#include "utilities/HttpSimpleCallbacks.h"
#include "utilities/Utils.h"

namespace
{

wxString curlErrorMessage(const wxString& prependstr, CURLcode errnum)
{
    return prependstr + wxString::FromUTF8(curl_easy_strerror(errnum)) +
           wxString::Format(" (error %d)", static_cast<int>(errnum));
}

int curlErrorCheck(CURLcode code, const wxString& prependstr, wxString& strErr)
{
    if (code == CURLE_OK)
        return 0;
    strErr = curlErrorMessage(prependstr, code);
    return 1;
}

// Text for libcurl is UTF-8, as file names are on this system; libcurl copies what it keeps.
wxCharBuffer ToCurl(const wxString& text)
{
    return text.utf8_str();
}

wxString FromCurl(const char* text)
{
    return text ? wxString::FromUTF8(text) : wxString();
}

const char* TrueFalse(bool b)
{
    return b ? "true" : "false";
}

// ---------------------------------------------------------------------------------------------
// Certificate-verification callbacks, installed only through SetSSLVerifyCallback. They add
// logging to OpenSSL's own verification and accept exactly what it accepts.

wxString NameLine(X509_NAME* name)
{
    char buffer[256] = {0};
    if (name)
        X509_NAME_oneline(name, buffer, sizeof buffer);
    return wxString::FromUTF8(buffer);
}

int puHttpCommunique_X509VerifyCallback(X509_STORE_CTX* ctx, void* /*arg*/)
{
    // Called in place of the chain verification, before it runs: the certificate to verify is
    // the peer's own one, not yet a "current" one.
    X509* cert = X509_STORE_CTX_get0_cert(ctx);
    if (!cert)
    {
        wxLogTrace("http", "%s", "SSL Verify: No certificate found in context");
        return 0;
    }
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    if (wxLog::IsAllowedTraceMask("http"))
        wxLogTrace("http", "SSL Certificate (depth %d): Subject=%s, Issuer=%s", depth,
                   NameLine(X509_get_subject_name(cert)), NameLine(X509_get_issuer_name(cert)));
    if (X509_verify_cert(ctx) == 1)
        return 1;
    const int err = X509_STORE_CTX_get_error(ctx);
    X509* failed = X509_STORE_CTX_get_current_cert(ctx);
    if (!failed)
        failed = cert;
    wxLogError("SSL Certificate verification failed (depth %d): %s",
               X509_STORE_CTX_get_error_depth(ctx),
               wxString::FromUTF8(X509_verify_cert_error_string(err)));
    wxLogError("%s", "  Subject: " + NameLine(X509_get_subject_name(failed)));
    wxLogError("%s", "  Issuer: " + NameLine(X509_get_issuer_name(failed)));
    return 0;
}

CURLcode puHttpCommunique_SSLCtxCallback(CURL* /*curl*/, void* ssl_ctx, void* userptr)
{
    if (!ssl_ctx)
    {
        wxLogTrace("http", "%s", "SSL CTX callback: NULL SSL_CTX received");
        return CURLE_SSL_CERTPROBLEM;
    }
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx),
                                     puHttpCommunique_X509VerifyCallback, userptr);
    wxLogTrace("http", "%s", "SSL CTX callback: installed custom X509 verify callback");
    return CURLE_OK;
}

// True when the bundle holds at least one certificate and nothing OpenSSL cannot read: the
// same load libcurl would make, which fails every TLS transfer when the file is bad.
bool IsUsableCaBundle(const wxString& path)
{
    X509_STORE* store = X509_STORE_new();
    if (!store)
        return false;
    const bool ok = X509_STORE_load_file(store, path.fn_str()) == 1;
    X509_STORE_free(store);
    ERR_clear_error();
    return ok;
}

// The folder of hashed system certificates: libcurl's built-in one, else OpenSSL's.
wxString SystemCaFolder(CURL* handle)
{
    char* path = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &path) == CURLE_OK && path && *path)
        return FromCurl(path);
    return FromCurl(X509_get_default_cert_dir());
}

} // namespace

wxString puUrlForLog(const wxString& url)
{
    wxString out = url.BeforeFirst('?');
    // "scheme://user:password@host/..." loses "user:password@".
    const size_t scheme = out.find("://");
    const size_t start = scheme == wxString::npos ? 0 : scheme + 3;
    size_t end = out.find('/', start);
    if (end == wxString::npos)
        end = out.length();
    const size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != wxString::npos && at >= start && at < end)
        out.erase(start, at + 1 - start);
    return pvBoundedText(out);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

puHttpContext::puHttpContext()
{
    m_handle = curl_easy_init();
    if (!m_handle)
    {
        wxLogError("%s", "Could not get internet connection: bad handle");
        return;
    }
    // Defaults of every handle: no signals from libcurl (it runs on worker threads), a bounded
    // redirect chain and an end to stalled transfers. An operation may set its own afterwards.
    wxString err;
    if (Apply(CURLOPT_NOSIGNAL, 1L, "Could not set NOSIGNAL: ", err) ||
        Apply(CURLOPT_MAXREDIRS, PU_HTTP_MAX_REDIRECTS, "Could not set MAXREDIRS: ", err) ||
        Apply(CURLOPT_LOW_SPEED_LIMIT, PU_HTTP_LOW_SPEED_LIMIT,
              "Could not set LOW_SPEED_LIMIT: ", err) ||
        Apply(CURLOPT_LOW_SPEED_TIME, PU_HTTP_LOW_SPEED_TIME,
              "Could not set LOW_SPEED_TIME: ", err))
        wxLogError("%s", err);
}

puHttpContext::~puHttpContext()
{
    Close();
}

void puHttpContext::Close()
{
    CleanupMime();
    if (m_handle)
        curl_easy_cleanup(m_handle);
    m_handle = nullptr;
}

bool puHttpContext::HasConnectivity(wxString& strErr)
{
    if (IsValid())
        return true;
    strErr = "Could not get internet connection: bad handle";
    return false;
}

puHttpContext& puHttpContext::CopyParameters(const puHttpContext& other)
{
    m_retcode = other.m_retcode;
    m_last_perform_retcode = other.m_last_perform_retcode;
    m_lasturl = other.m_lasturl;
    m_secsTimeout = other.m_secsTimeout;
    m_strCookies = other.m_strCookies;
    m_strReferer = other.m_strReferer;
    m_strAgent = other.m_strAgent;
    m_bEnableIncomingCookies = other.m_bEnableIncomingCookies;
    m_bEnableDebugMessages = other.m_bEnableDebugMessages;
    m_bEnableFtpRestart = other.m_bEnableFtpRestart;
    m_nNumberOfRetries = other.m_nNumberOfRetries;
    m_bForceFtpPortCmd = other.m_bForceFtpPortCmd;
    m_bFtpExplicitSSL = other.m_bFtpExplicitSSL;
    m_ftp_port_spec = other.m_ftp_port_spec;
    m_ssh_private_keyfile = other.m_ssh_private_keyfile;
    m_bEnableSSLVerification = other.m_bEnableSSLVerification;
    m_bAllowSelfSignedCerts = other.m_bAllowSelfSignedCerts;
    m_strCAPath = other.m_strCAPath;
    m_strClientCert = other.m_strClientCert;
    m_strClientKey = other.m_strClientKey;
    m_strClientKeyPassword = other.m_strClientKeyPassword;
    m_ftp_confirmation_method = other.m_ftp_confirmation_method;
    m_pReadFile = other.m_pReadFile;
    m_pHeaderText = other.m_pHeaderText;
    m_pXferInfoData = other.m_pXferInfoData;
    m_ssh_known_hosts = other.m_ssh_known_hosts;
    m_ssh_host_key_sha256 = other.m_ssh_host_key_sha256;
    m_ftp_restart_policy = other.m_ftp_restart_policy;
    m_allowedProtocols = other.m_allowedProtocols;
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Setters

template <typename T>
int puHttpContext::Apply(CURLoption option, T value, const wxString& prefix, wxString& strErr)
{
    m_retcode = curl_easy_setopt(m_handle, option, value);
    return curlErrorCheck(m_retcode, prefix, strErr);
}

int puHttpContext::ApplyText(CURLoption option, const wxString& value, const wxString& prefix,
                             wxString& strErr)
{
    return Apply(option, ToCurl(value).data(), prefix, strErr);
}

int puHttpContext::SetUrl(const wxString& strURL, wxString& strErr)
{
    m_currenturl = strURL;
    return ApplyText(CURLOPT_URL, strURL, "Could not set URL " + puUrlForLog(strURL), strErr);
}

int puHttpContext::SetWriteFunction(puCurlDataFunction fn, wxString& strErr)
{
    return Apply(CURLOPT_WRITEFUNCTION, fn, "Could not set write function: ", strErr);
}

int puHttpContext::SetWriteData(void* pParam, wxString& strErr)
{
    return Apply(CURLOPT_WRITEDATA, pParam, "Could not set writedata block: ", strErr);
}

int puHttpContext::SetReadFunction(puCurlDataFunction fn, wxString& strErr)
{
    return Apply(CURLOPT_READFUNCTION, fn, "Could not set readfile function: ", strErr);
}

int puHttpContext::SetReadData(void* pParam, wxString& strErr)
{
    return Apply(CURLOPT_READDATA, pParam, "Could not set readdata: ", strErr);
}

int puHttpContext::SetSeekFunction(curl_seek_callback fn, wxString& strErr)
{
    return Apply(CURLOPT_SEEKFUNCTION, fn, "Could not set seek function: ", strErr);
}

int puHttpContext::SetSeekData(void* pParam, wxString& strErr)
{
    return Apply(CURLOPT_SEEKDATA, pParam, "Could not set seekdata: ", strErr);
}

int puHttpContext::SetDebugFunction(curl_debug_callback fn, wxString& strErr)
{
    if (Apply(CURLOPT_VERBOSE, 1L, "Could not set debug verbose option: ", strErr))
        return 1;
    return Apply(CURLOPT_DEBUGFUNCTION, fn, "Could not set debug function: ", strErr);
}

int puHttpContext::SetDebugData(void* pParam, wxString& strErr)
{
    return Apply(CURLOPT_DEBUGDATA, pParam, "Could not set debugdata: ", strErr);
}

int puHttpContext::SetVerbose(wxString& strErr)
{
    return Apply(CURLOPT_VERBOSE, 1L, "Could not set debug verbose option: ", strErr);
}

int puHttpContext::UnsetVerbose(wxString& strErr)
{
    return Apply(CURLOPT_VERBOSE, 0L, "Could not unset debug verbose option: ", strErr);
}

int puHttpContext::SetHeaderFunction(puCurlDataFunction fn, wxString& strErr)
{
    return Apply(CURLOPT_HEADERFUNCTION, fn, "Could not set header function option: ", strErr);
}

int puHttpContext::SetHeaderData(void* pParam, wxString& strErr)
{
    return Apply(CURLOPT_HEADERDATA, pParam, "Could not set header data: ", strErr);
}

int puHttpContext::SetFileSize(long long filesize, wxString& strErr)
{
    return Apply(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(filesize),
                 "Could not set upload file size: ", strErr);
}

int puHttpContext::SetUpload(wxString& strErr)
{
    return Apply(CURLOPT_UPLOAD, 1L, "Could not set UPLOAD param: ", strErr);
}

int puHttpContext::UnsetUpload(wxString& strErr)
{
    return Apply(CURLOPT_UPLOAD, 0L, "Could not set UPLOAD param: ", strErr);
}

int puHttpContext::SetResumeUpload(wxString& strErr)
{
    return Apply(CURLOPT_APPEND, 1L, "Could not set Resume Upload: ", strErr);
}

int puHttpContext::UnsetResumeUpload(wxString& strErr)
{
    return Apply(CURLOPT_APPEND, 0L, "Could not unset Resume Upload: ", strErr);
}

int puHttpContext::SetResumeFileByte(long long offset, wxString& strErr)
{
    return Apply(CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset),
                 "Could not set resume file byte: ", strErr);
}

int puHttpContext::SetSshPrivateKeyfile(const wxString& keyfile, wxString& strErr)
{
    return Apply(CURLOPT_SSH_PRIVATE_KEYFILE, keyfile.fn_str().data(),
                 "Could not set ssh private keyfile: ", strErr);
}

int puHttpContext::SetSshKnownHosts(const wxString& file, wxString& strErr)
{
    return Apply(CURLOPT_SSH_KNOWNHOSTS, file.fn_str().data(),
                 "Could not set ssh known hosts: ", strErr);
}

int puHttpContext::SetSshHostKeySha256(const wxString& fingerprint, wxString& strErr)
{
    return ApplyText(CURLOPT_SSH_HOST_PUBLIC_KEY_SHA256, fingerprint,
                     "Could not set ssh host key fingerprint: ", strErr);
}

int puHttpContext::SetXferInfoFunction(curl_xferinfo_callback fn, wxString& strErr)
{
    return Apply(CURLOPT_XFERINFOFUNCTION, fn, "Could not set progress function: ", strErr);
}

int puHttpContext::SetXferInfoData(void* pParam, wxString& strErr)
{
    return Apply(CURLOPT_XFERINFODATA, pParam, "Could not set progress data: ", strErr);
}

int puHttpContext::SetProgressMeter(wxString& strErr)
{
    return Apply(CURLOPT_NOPROGRESS, 0L, "Could not turn on progress meter: ", strErr);
}

int puHttpContext::UnsetProgressMeter(wxString& strErr)
{
    return Apply(CURLOPT_NOPROGRESS, 1L, "Could not turn off progress meter: ", strErr);
}

int puHttpContext::SetAgent(wxString& strErr)
{
    return ApplyText(CURLOPT_USERAGENT, m_strAgent.empty() ? pvGetSoftwareId() : m_strAgent,
                     "Could not set user agent: ", strErr);
}

int puHttpContext::SetTimeout(long seconds, wxString& strErr)
{
    return Apply(CURLOPT_TIMEOUT, seconds, "Could not set timeout: ", strErr);
}

int puHttpContext::SetConnectionTimeout(long seconds, wxString& strErr)
{
    return Apply(CURLOPT_CONNECTTIMEOUT, seconds, "Could not set connection timeout: ", strErr);
}

int puHttpContext::SetFtpPort(const wxString& s, wxString& strErr)
{
    return ApplyText(CURLOPT_FTPPORT, s, "Could not set FTP port: ", strErr);
}

int puHttpContext::ForcePortCmd(wxString& strErr)
{
    return Apply(CURLOPT_FTP_USE_EPRT, m_bForceFtpPortCmd ? 0L : 1L,
                 "Could not force FTP PORT command: ", strErr);
}

int puHttpContext::FtpExplicitSSL(wxString& strErr)
{
    if (Apply(CURLOPT_SSL_VERIFYHOST, 1L, "Could not set SSL VERIFYHOST: ", strErr))
        return 1;
    // Login and data go over TLS or not at all: a server without TLS must not get the
    // password in clear text.
    return Apply(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL),
                 "Could not force FTPES: ", strErr);
}

int puHttpContext::SetFileTime(wxString& strErr)
{
    return Apply(CURLOPT_FILETIME, 1L, "Could not set FILETIME: ", strErr);
}

int puHttpContext::UnsetFileTime(wxString& strErr)
{
    return Apply(CURLOPT_FILETIME, 0L, "Could not unset FILETIME: ", strErr);
}

int puHttpContext::SetFtpCustomRequest(const char* cmd, wxString& strErr)
{
    return Apply(CURLOPT_CUSTOMREQUEST, cmd,
                 wxString::Format("Could not set FTP CUSTOMREQUEST %s: ", FromCurl(cmd)), strErr);
}

int puHttpContext::UnsetCustomRequest(wxString& strErr)
{
    return Apply(CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr),
                 "Could not unset CUSTOMREQUEST: ", strErr);
}

int puHttpContext::SetHeadersOnly(wxString& strErr)
{
    if (Apply(CURLOPT_NOBODY, 1L, "Could not set Headers Only part1: ", strErr))
        return 1;
    return Apply(CURLOPT_HEADER, 1L, "Could not set Headers Only: ", strErr);
}

int puHttpContext::UnsetHeadersOnly(wxString& strErr)
{
    if (Apply(CURLOPT_NOBODY, 0L, "Could not unset Headers Only part1: ", strErr))
        return 1;
    return Apply(CURLOPT_HEADER, 0L, "Could not unset Headers Only: ", strErr);
}

int puHttpContext::SetCookies(const wxString& cookies, wxString& strErr)
{
    return ApplyText(CURLOPT_COOKIE, cookies, "Could not set cookies: ", strErr);
}

int puHttpContext::SetHeaders(long iSet, wxString& strErr)
{
    return Apply(CURLOPT_HEADER, iSet, "Could not set Headers ", strErr);
}

int puHttpContext::EnableIncomingCookies(wxString& strErr)
{
    return Apply(CURLOPT_COOKIEFILE, "", "Could not enable incoming cookies: ", strErr);
}

int puHttpContext::SetReferer(const wxString& strReferer, wxString& strErr)
{
    return ApplyText(CURLOPT_REFERER, strReferer, "Could not set referer: ", strErr);
}

int puHttpContext::SetSSLVerifyCallback(wxString& strErr)
{
    m_retcode =
        curl_easy_setopt(m_handle, CURLOPT_SSL_CTX_FUNCTION, puHttpCommunique_SSLCtxCallback);
    if (m_retcode == CURLE_NOT_BUILT_IN || m_retcode == CURLE_UNKNOWN_OPTION)
    {
        wxLogTrace("http", "%s",
                   "CURLOPT_SSL_CTX_FUNCTION not supported by this SSL backend, skipping");
        m_retcode = CURLE_OK;
        return 0;
    }
    return curlErrorCheck(m_retcode, "Could not set SSL verify callback: ", strErr);
}

int puHttpContext::SetMimePost(wxString& strErr)
{
    if (!m_mime)
    {
        strErr = "MIME object not initialized. Call InitMime() first.";
        return 1;
    }
    return Apply(CURLOPT_MIMEPOST, m_mime, "Failed to set MIME POST: ", strErr);
}

int puHttpContext::SetAllowSelfSigned(bool allow, wxString& /*strErr*/)
{
    m_bAllowSelfSignedCerts = allow;
    return 0;
}

int puHttpContext::SetCAPath(const wxString& path, wxString& /*strErr*/)
{
    m_strCAPath = path;
    return 0;
}

int puHttpContext::SetClientCertificate(const wxString& cert, const wxString& key,
                                        const wxString& password, wxString& /*strErr*/)
{
    m_strClientCert = cert;
    m_strClientKey = key;
    m_strClientKeyPassword = password;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Information queries

int puHttpContext::GetUploadSpeed(double& speed, wxString& strErr)
{
    curl_off_t value = 0;
    m_retcode = curl_easy_getinfo(m_handle, CURLINFO_SPEED_UPLOAD_T, &value);
    if (curlErrorCheck(m_retcode, "Could not get upload speed measurement: ", strErr))
        return 1;
    speed = static_cast<double>(value);
    return 0;
}

int puHttpContext::GetUploadTime(double& time, wxString& strErr)
{
    m_retcode = curl_easy_getinfo(m_handle, CURLINFO_TOTAL_TIME, &time);
    return curlErrorCheck(m_retcode, "Could not get upload time measurement: ", strErr);
}

int puHttpContext::GetDownloadSpeed(double& speed, wxString& strErr)
{
    curl_off_t value = 0;
    m_retcode = curl_easy_getinfo(m_handle, CURLINFO_SPEED_DOWNLOAD_T, &value);
    if (curlErrorCheck(m_retcode, "Could not get download speed measurement: ", strErr))
        return 1;
    speed = static_cast<double>(value);
    return 0;
}

int puHttpContext::GetDownloadTime(double& time, wxString& strErr)
{
    m_retcode = curl_easy_getinfo(m_handle, CURLINFO_TOTAL_TIME, &time);
    return curlErrorCheck(m_retcode, "Could not get download time measurement: ", strErr);
}

// ---------------------------------------------------------------------------------------------
// MIME form

int puHttpContext::InitMime(wxString& strErr)
{
    CleanupMime();
    m_mime = curl_mime_init(m_handle);
    if (!m_mime)
    {
        strErr = "Out of memory for MIME init";
        return 1;
    }
    return 0;
}

curl_mimepart* puHttpContext::MimeAddPart(wxString& strErr)
{
    if (!m_mime)
    {
        strErr = "MIME object not initialized. Call InitMime() first.";
        return nullptr;
    }
    curl_mimepart* part = curl_mime_addpart(m_mime);
    if (!part)
        strErr = "Out of memory for MIME part";
    return part;
}

int puHttpContext::MimeData(curl_mimepart* part, const wxString& data, wxString& strErr)
{
    if (!part)
    {
        strErr = "Invalid MIME part";
        return 1;
    }
    const CURLcode rc = curl_mime_data(part, ToCurl(data).data(), CURL_ZERO_TERMINATED);
    if (rc == CURLE_OK)
        return 0;
    strErr = "Failed to set MIME data: " + FromCurl(curl_easy_strerror(rc));
    return 1;
}

int puHttpContext::MimeName(curl_mimepart* part, const wxString& name, wxString& strErr)
{
    if (!part)
    {
        strErr = "Invalid MIME part";
        return 1;
    }
    const CURLcode rc = curl_mime_name(part, ToCurl(name).data());
    if (rc == CURLE_OK)
        return 0;
    strErr = "Failed to set MIME name: " + FromCurl(curl_easy_strerror(rc));
    return 1;
}

namespace
{
// A file uploaded as a MIME part, read from the descriptor opened when the part was made.
size_t f_MimeRead(char* buffer, size_t size, size_t count, void* arg)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (;;)
    {
        const ssize_t n = read(fd, buffer, size * count);
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            return CURL_READFUNC_ABORT;
    }
}

int f_MimeSeek(void* arg, curl_off_t offset, int origin)
{
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    return lseek(fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL
                                                             : CURL_SEEKFUNC_OK;
}

void f_MimeClose(void* arg)
{
    close(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}
} // namespace

int puHttpContext::MimeFileData(curl_mimepart* part, const pvSysFileAt& file, wxString& strErr)
{
    const wxString filename = file.Path();
    if (!part)
    {
        strErr = "Invalid MIME part";
        return 1;
    }
    // Opened here, as the service's other files are (a copy in its temporary folder through
    // that folder's descriptor, never through a link at its name), rather than by libcurl at
    // its path when the request is sent.
    const int fd = pvSysOpenFile(file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        const int code = fd < 0 || errno != 0 ? errno : EINVAL;
        if (fd >= 0)
            close(fd);
        strErr = "Failed to set MIME file data: " + filename + ": " +
                 pvGetStringForErrorCode(static_cast<unsigned long>(code ? code : EINVAL));
        return 1;
    }
    CURLcode rc =
        curl_mime_data_cb(part, static_cast<curl_off_t>(st.st_size), f_MimeRead, f_MimeSeek,
                          f_MimeClose, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    if (rc != CURLE_OK)
        close(fd);
    else
        rc = curl_mime_filename(part, filename.AfterLast('/').utf8_str().data());
    if (rc == CURLE_OK)
        return 0;
    strErr = "Failed to set MIME file data: " + FromCurl(curl_easy_strerror(rc));
    return 1;
}

void puHttpContext::CleanupMime()
{
    if (m_mime)
        curl_mime_free(m_mime);
    m_mime = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Transfer

int puHttpContext::SetTlsOptions(wxString& strErr)
{
    // Applied whatever the scheme: a TLS connection reached through a redirect is verified too.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const wxString backend = FromCurl(info ? info->ssl_version : nullptr);
    wxLogTrace("http", "%s", "SSL verification enabled");
    wxLogTrace("http", "libcurl SSL backend: %s", backend);
    wxLogTrace("http", "libcurl version: %s", FromCurl(info ? info->version : nullptr));

    if (!backend.Contains("Schannel"))
    {
        wxLogTrace("http", "%s", "Attempting to use Schannel backend for Windows compatibility");
        m_retcode = curl_easy_setopt(m_handle, CURLOPT_SSL_OPTIONS, (long)CURLSSLOPT_NATIVE_CA);
        if (m_retcode != CURLE_OK)
        {
            wxLogTrace("http", "%s",
                       "Could not set native CA option, continuing with current backend");
            m_retcode = CURLE_OK;
        }
    }

    if (m_strCAPath.empty())
    {
        wxLogTrace("http", "%s", "Using Windows Certificate Store for SSL verification");
        wxString bundle = "$exedir/cacert.pem";
        wxString err;
        if (ReplaceExedirToken(bundle, err) == pvOK && pvDoesFileExist(bundle))
        {
            wxLogTrace("http", "Also loading CA bundle file: %s", bundle);
            // The bundle adds to the system store, which stays in use through its folder. A
            // bundle libcurl could not load would fail every TLS transfer, so it is left out.
            const wxString refused =
                "Could not set CA bundle to " + bundle + ", using system certificate store only";
            if (!IsUsableCaBundle(bundle))
                wxLogTrace("http", "%s", refused);
            else
            {
                const wxString folder = SystemCaFolder(m_handle);
                m_retcode = curl_easy_setopt(m_handle, CURLOPT_CAINFO, bundle.fn_str().data());
                if (m_retcode == CURLE_OK && !folder.empty())
                    m_retcode = curl_easy_setopt(m_handle, CURLOPT_CAPATH, folder.fn_str().data());
                if (m_retcode != CURLE_OK)
                {
                    curl_easy_setopt(m_handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
                    wxLogTrace("http", "%s", refused);
                    m_retcode = CURLE_OK;
                }
            }
        }
        else
            wxLogTrace("http", "%s",
                       "No cacert.pem found, relying on CURLSSLOPT_NATIVE_CA / system store");
    }
    else
    {
        wxLogTrace("http", "Using specified CA bundle file: %s", m_strCAPath);
        if (Apply(CURLOPT_CAINFO, m_strCAPath.fn_str().data(),
                  "Error setting CA path to " + m_strCAPath, strErr))
            return 1;
    }

    if (!m_strClientCert.empty() &&
        Apply(CURLOPT_SSLCERT, m_strClientCert.fn_str().data(),
              "Error setting client certificate to " + m_strClientCert, strErr))
        return 1;
    if (!m_strClientKey.empty() && Apply(CURLOPT_SSLKEY, m_strClientKey.fn_str().data(),
                                         "Error setting client key to " + m_strClientKey, strErr))
        return 1;
    if (!m_strClientKeyPassword.empty() && ApplyText(CURLOPT_KEYPASSWD, m_strClientKeyPassword,
                                                     "Error setting client key password", strErr))
        return 1;
    return 0;
}

int puHttpContext::RedirectGuard(void* clientp, char* /*conn_primary_ip*/, char* /*conn_local_ip*/,
                                 int /*conn_primary_port*/, int /*conn_local_port*/)
{
    // Runs before each request of a transfer, redirects included, with the URL about to be
    // requested as the effective one.
    auto* context = static_cast<puHttpContext*>(clientp);
    char* url = nullptr;
    if (curl_easy_getinfo(context->m_handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
        return CURL_PREREQFUNC_OK;
    const wxString current = FromCurl(url);
    const wxString scheme = current.BeforeFirst(':').Lower();
    if (scheme == "https")
        context->m_bPassedHttps = true;
    else if (context->m_bPassedHttps)
    {
        // The access code and uploaded files must not leave TLS on the way.
        context->m_bRefusedHttpsToHttp = true;
        context->m_strRefusedUrl = puUrlForLog(current);
        wxLogTrace("http", "%s",
                   "Refused redirect from https to http: " + context->m_strRefusedUrl);
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

int puHttpContext::SetRedirectGuard(wxString& strErr)
{
    m_bPassedHttps = false;
    m_bRefusedHttpsToHttp = false;
    m_strRefusedUrl.clear();
    if (Apply(CURLOPT_REDIR_PROTOCOLS_STR, "http,https",
              "Error setting redirect protocols: ", strErr))
        return 1;
    if (Apply(CURLOPT_PREREQFUNCTION, &puHttpContext::RedirectGuard,
              "Error setting redirect check: ", strErr))
        return 1;
    return Apply(CURLOPT_PREREQDATA, static_cast<void*>(this),
                 "Error setting redirect check: ", strErr);
}

int puHttpContext::Perform(wxString& strErr)
{
    m_curl_error_msg[0] = 0;
    if (Apply(CURLOPT_ERRORBUFFER, m_curl_error_msg, "Error setting message buffer: ", strErr))
        return 1;
    if (SetTlsOptions(strErr))
        return 1;
    if (m_secsTimeout > 0 && SetConnectionTimeout(m_secsTimeout, strErr))
        return 1;

    if (!m_ftp_port_spec.empty() && SetFtpPort(m_ftp_port_spec, strErr))
        return 1;
    if (m_bForceFtpPortCmd && ForcePortCmd(strErr))
        return 1;
    if (m_bFtpExplicitSSL && FtpExplicitSSL(strErr))
        return 1;
    if (!m_ssh_private_keyfile.empty() && SetSshPrivateKeyfile(m_ssh_private_keyfile, strErr))
        return 1;
    if (!m_ssh_host_key_sha256.empty() && SetSshHostKeySha256(m_ssh_host_key_sha256, strErr))
        return 1;
    // libcurl accepts any SSH host key unless told what to expect; an empty list knows no host.
    if (!m_ssh_known_hosts.empty() && SetSshKnownHosts(m_ssh_known_hosts, strErr))
        return 1;
    if (m_ssh_known_hosts.empty() && m_ssh_host_key_sha256.empty() &&
        SetSshKnownHosts("/dev/null", strErr))
        return 1;
    if (m_bEnableIncomingCookies && EnableIncomingCookies(strErr))
        return 1;
    if (!m_strCookies.empty() && SetCookies(m_strCookies, strErr))
        return 1;
    if (!m_strReferer.empty() && SetReferer(m_strReferer, strErr))
        return 1;
    if (SetAgent(strErr))
        return 1;

    // A URL of any other scheme (file://, say) is never fetched, whoever gave it.
    if (Apply(CURLOPT_PROTOCOLS_STR, m_allowedProtocols, "Error setting protocols: ", strErr))
        return 1;
    if (Apply(CURLOPT_FOLLOWLOCATION, 1L, "Error setting follow redirects: ", strErr))
        return 1;
    if (SetRedirectGuard(strErr))
        return 1;

    wxLogTrace("http", "%s", "Setting SSL verification: VERIFYPEER=1, VERIFYHOST=2");
    if (Apply(CURLOPT_SSL_VERIFYPEER, 1L, "Error setting VERIFYPEER: ", strErr))
        return 1;
    if (Apply(CURLOPT_SSL_VERIFYHOST, 2L, "Error setting VERIFYHOST: ", strErr))
        return 1;

    if (wxLog::IsAllowedTraceMask("http"))
        wxLogTrace("http", "puHttpContext::Perform - URL: %s", puUrlForLog(m_currenturl));
    if (wxLog::IsAllowedTraceMask("http_context"))
        wxLogTrace("http_context", "%s", Format());
    wxLogTrace("http", "%s", "puHttpContext::Perform - setup done, start perform");

    m_retcode = curl_easy_perform(m_handle);
    m_last_perform_retcode = m_retcode;
    wxLogTrace("http", "puHttpContext::Perform - perform done, return %d",
               static_cast<int>(m_retcode));

    switch (m_retcode)
    {
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    {
        wxString ignored;
        wxLogError("SSL Error Details: %s", GetSSLErrorDetails(ignored));
        break;
    }
    default:
        break;
    }

    if (m_retcode != CURLE_OK)
    {
        if (m_bRefusedHttpsToHttp)
            strErr =
                "Internet comm error: Redirect from https to http refused: " + m_strRefusedUrl +
                wxString::Format(" (error %d)", static_cast<int>(m_retcode));
        else
            strErr = curlErrorMessage("Internet comm error: ", m_retcode);
        return 1;
    }

    char* effective = nullptr;
    m_retcode = curl_easy_getinfo(m_handle, CURLINFO_EFFECTIVE_URL, &effective);
    if (curlErrorCheck(m_retcode, "Could not get last url ", strErr))
        return 1;
    m_lasturl = FromCurl(effective);
    long code = 0;
    m_retcode = curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &code);
    if (curlErrorCheck(m_retcode, "Could not get last response code ", strErr))
        return 1;
    m_last_response_http_code = code;
    wxLogTrace("http", "puHttpContext::Perform - Last HTTP response code: %ld",
               m_last_response_http_code);
    return 0;
}

wxString puHttpContext::PerformErrorMessage(const char* prefix) const
{
    wxString text = curlErrorMessage(FromCurl(prefix), m_last_perform_retcode) + "\n" +
                    "more info: " + FromCurl(m_curl_error_msg);
    if (m_pHeaderText)
    {
        text += "\nHeaders during perform = " + m_pHeaderText->m_Headers;
        m_pHeaderText->m_Headers.clear();
        text += "\nlen = " + m_pHeaderText->GetLengthAsString();
    }
    return text + "\n";
}

wxString puHttpContext::GetSSLErrorDetails(wxString& /*strErr*/)
{
    long result = 0;
    if (curl_easy_getinfo(m_handle, CURLINFO_SSL_VERIFYRESULT, &result) != CURLE_OK)
        return "Unable to retrieve SSL verification result";
    static const char* const texts[] = {
        "SSL certificate verification successful",
        nullptr,
        "SSL certificate verification failed: unable to get issuer certificate",
        "SSL certificate verification failed: unable to get certificate CRL",
        "SSL certificate verification failed: unable to decrypt certificate signature",
        "SSL certificate verification failed: unable to decrypt CRL signature",
        "SSL certificate verification failed: unable to decode issuer public key",
        "SSL certificate verification failed: certificate signature failure",
        "SSL certificate verification failed: CRL signature failure",
        "SSL certificate verification failed: certificate is not yet valid",
        "SSL certificate verification failed: certificate has expired",
    };
    if (result >= 0 && result <= 10 && texts[result])
        return texts[result];
    return wxString::Format("SSL certificate verification failed with error code: %ld", result);
}

wxString puHttpContext::Format() const
{
    wxString s = "puHttpContext state:\n";
    s += wxString::Format("  m_handle: %p\n", static_cast<void*>(m_handle));
    s += wxString::Format("  m_retcode: %d\n", static_cast<int>(m_retcode));
    s += wxString::Format("  m_last_perform_retcode: %d\n",
                          static_cast<int>(m_last_perform_retcode));
    s += "  m_lasturl: " + puUrlForLog(m_lasturl) + "\n";
    s += "  m_currenturl: " + puUrlForLog(m_currenturl) + "\n";
    s += wxString::Format("  m_last_response_http_code: %ld\n", m_last_response_http_code);
    s += wxString::Format("  m_secsTimeout: %ld\n", m_secsTimeout);
    s += wxString("  m_strCookies: ") + (m_strCookies.empty() ? "(empty)" : "(set)") + "\n";
    s += "  m_strReferer: " + m_strReferer + "\n";
    s += "  m_strAgent: " + m_strAgent + "\n";
    s += wxString::Format("  m_bEnableIncomingCookies: %s\n", TrueFalse(m_bEnableIncomingCookies));
    s += wxString::Format("  m_bEnableDebugMessages: %s\n", TrueFalse(m_bEnableDebugMessages));
    s += wxString::Format("  m_bEnableFtpRestart: %s\n", TrueFalse(m_bEnableFtpRestart));
    s += wxString::Format("  m_nNumberOfRetries: %u\n", m_nNumberOfRetries);
    s += wxString::Format("  m_bForceFtpPortCmd: %s\n", TrueFalse(m_bForceFtpPortCmd));
    s += wxString::Format("  m_bFtpExplicitSSL: %s\n", TrueFalse(m_bFtpExplicitSSL));
    s += "  m_ftp_port_spec: " + m_ftp_port_spec + "\n";
    s += "  m_ssh_private_keyfile: " + m_ssh_private_keyfile + "\n";
    s += wxString::Format("  m_bEnableSSLVerification: %s\n", TrueFalse(m_bEnableSSLVerification));
    s += wxString::Format("  m_bAllowSelfSignedCerts: %s\n", TrueFalse(m_bAllowSelfSignedCerts));
    s += "  m_strCAPath: " + m_strCAPath + "\n";
    s += "  m_strClientCert: " + m_strClientCert + "\n";
    s += "  m_strClientKey: " + m_strClientKey + "\n";
    s += wxString("  m_strClientKeyPassword: ") +
         (m_strClientKeyPassword.empty() ? "(empty)" : "(set)") + "\n";
    s += wxString::Format("  m_ftp_confirmation_method: %d\n",
                          static_cast<int>(m_ftp_confirmation_method));
    s += wxString::Format("  m_pReadFile: %p\n", static_cast<void*>(m_pReadFile));
    s += wxString::Format("  m_pHeaderText: %p\n", static_cast<void*>(m_pHeaderText));
    s += wxString::Format("  m_pXferInfoData: %p\n", static_cast<void*>(m_pXferInfoData));
    if (m_curl_error_msg[0])
        s += "  m_curl_error_msg: " + wxString::FromUTF8(m_curl_error_msg) + "\n";
    return s;
}

int puHttpContext::PrintCookies(wxString& strCookies, wxString& strErr)
{
    curl_slist* cookies = nullptr;
    m_retcode = curl_easy_getinfo(m_handle, CURLINFO_COOKIELIST, &cookies);
    if (m_retcode != CURLE_OK)
    {
        strCookies = wxString::Format("Curl curl_easy_getinfo failed: %s\n",
                                      FromCurl(curl_easy_strerror(m_retcode)));
        strErr = strCookies;
        return 1;
    }
    strCookies = "Cookies, curl knows:\n";
    if (!cookies)
        strCookies += "(none)\n";
    int i = 1;
    for (curl_slist* each = cookies; each; each = each->next)
        strCookies += wxString::Format("[%d]: %s\n", i++, FromCurl(each->data));
    curl_slist_free_all(cookies);
    return 0;
}
