// What libcurl calls back while a transfer runs, and the small objects those callbacks work on:
// a growable reply block, an in-memory upload source, a download file sink, a local-file upload
// source, a collector of header lines and the progress throttle. Private to the transfer client
// (HttpSimple*.cpp and its tests); callers use the operations of utilities/HttpSimple.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <wx/datetime.h>
#include <wx/event.h>
#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/string.h>

#include "platform/FileAt.h"
#include "utilities/HttpSimple.h"

// The most a reply (or a debug stream) collected in memory may hold: a server that never ends
// its reply must not exhaust the process's memory.
constexpr size_t PU_HTTP_MAX_MEMORY_REPLY = 64 * 1024 * 1024;
// The same for the reply of a web-service exchange, which lists every spot: some 80 MB for
// 200,000 spots.
constexpr size_t PU_HTTP_MAX_EXCHANGE_REPLY = 512 * 1024 * 1024;

// A byte block grown with the C allocator; always followed by one zero byte once something was
// appended, so it reads as a zero-terminated string. It never grows past m_limit bytes
// (PU_HTTP_MAX_MEMORY_REPLY unless set).
class puHttpCommunique_MemoryBlock
{
public:
    puHttpCommunique_MemoryBlock() = default;
    ~puHttpCommunique_MemoryBlock();
    puHttpCommunique_MemoryBlock(const puHttpCommunique_MemoryBlock&) = delete;
    puHttpCommunique_MemoryBlock& operator=(const puHttpCommunique_MemoryBlock&) = delete;

    size_t m_size = 0;         // bytes held, without the terminating zero
    char* m_memory = nullptr;  // null until the first append
    bool m_bOverLimit = false; // an append would have passed m_limit
    size_t m_limit = PU_HTTP_MAX_MEMORY_REPLY;
};

// `realloc` when `ptr` is set, else `malloc`; null when the allocator fails.
char* puHttpCommunique_Realloc(void* ptr, size_t size);

// Upload source over a text: its UTF-8 bytes followed by one zero byte, which is sent too; or
// over bytes the caller keeps.
class puHttpCommunique_MemoryRead
{
public:
    puHttpCommunique_MemoryRead() = default;

    // 1 when the text does not convert to UTF-8 or converts to nothing; nothing changes then.
    int Initialize(const wxString& strData, const bool* pbInterrupt);
    // The bytes sent as they are, without a copy: the caller keeps them unchanged until the
    // upload has ended. 1 when there are none.
    int InitializeBorrowed(const char* bytes, size_t length, const bool* pbInterrupt);
    size_t Read(void* buffer, size_t count);
    // Only an absolute seek (origin 0) to 0..m_size is accepted: 0; anything else -1.
    int Seek(curl_off_t offset, int origin);
    wxFileOffset GetByteCount() const { return static_cast<wxFileOffset>(m_size); }
    bool IsFinished() const { return m_nNextIndexToSend == m_size; }
    bool HasInterrupt() const { return puIsInterruptRaised(m_pbInterrupt); }

    // The text's own bytes (Initialize); the bytes sent are m_data's m_size.
    puHttpCommunique_MemoryBlock m_memblock;
    const char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_nNextIndexToSend = 0;
    const bool* m_pbInterrupt = nullptr;
};

// The stdio buffer of a download's file. libcurl hands a download over in chunks of 16 KiB;
// stdio's own buffer (4 KiB, the block size) would cut them into small writes.
constexpr size_t PU_HTTP_DOWNLOAD_FILE_BUFFER_SIZE = 1024 * 1024;

// Download sink over one local file. The file stays on disk whatever the outcome.
class puHttpCommunique_FileWrite
{
public:
    puHttpCommunique_FileWrite() = default;
    ~puHttpCommunique_FileWrite();
    puHttpCommunique_FileWrite(const puHttpCommunique_FileWrite&) = delete;
    puHttpCommunique_FileWrite& operator=(const puHttpCommunique_FileWrite&) = delete;

    // Creates `file` as a new file (mode 0600): anything already at the name, a symbolic link
    // too, is refused and left as it is. 0, or 1 when it cannot be created.
    int Initialize(const pvSysFileAt& file, const bool* pbInterrupt);
    // 0 without writing when the interrupt flag is set.
    size_t Write(void* buffer, size_t count);
    // Closes the file: 0, or 1 when the close (and with it the last flush) failed. Later calls
    // and the destructor close nothing more.
    int Finish();
    bool HasError();
    bool HasInterrupt() const { return puIsInterruptRaised(m_pbInterrupt); }
    bool isValid() const { return m_file.IsOpened(); }

    // Outlives the stream it buffers: declared before m_file, so destroyed after it.
    std::unique_ptr<char[]> m_buffer;
    wxFFile m_file;
    wxFileOffset m_llLastByteWritten = 0;
    const bool* m_pbInterrupt = nullptr;
    bool m_bError = false;
    bool m_bFinished = false;
    // Why the last write failed ("file write failed: " and the system's error), for the
    // transfer's own error text: libcurl only says that it failed.
    wxString m_writeError;
};

// Throttle state of the progress callback: at most one event every 900 ms, measured on the
// monotonic clock (a clock set back would hold every event, and the heartbeat they renew).
class puHttpCommunique_ProgressData
{
public:
    puHttpCommunique_ProgressData();

    bool HasInterrupt() const { return puIsInterruptRaised(m_pbInterrupt); }

    int64_t m_start_ms;
    int64_t m_last_update_ms;
    wxString m_tid;
    int64_t m_update_interval_ms = 900;
    const bool* m_pbInterrupt = nullptr;
    wxEvtHandler* m_pEvtTarget = nullptr;
    wxFileOffset m_llBytesTransferred = 0;
};

// Local-file source of an upload.
class puHttpCommunique_FileRead
{
public:
    puHttpCommunique_FileRead() = default;
    ~puHttpCommunique_FileRead();
    puHttpCommunique_FileRead(const puHttpCommunique_FileRead&) = delete;
    puHttpCommunique_FileRead& operator=(const puHttpCommunique_FileRead&) = delete;

    // Opens `path` with "rb": 0, or 1 when it cannot be opened.
    int Initialize(const wxString& path, bool* pbInterrupt);
    size_t Read(void* buffer, size_t count);
    bool Seek(wxFileOffset pos, wxSeekMode mode);
    wxFileOffset GetFileSize() const;
    bool HasError();
    bool HasInterrupt() const { return puIsInterruptRaised(m_pbInterrupt); }
    int Finish();
    bool isValid() const { return m_file.IsOpened(); }

    wxFFile m_file;
    wxFileOffset m_llLastByteSent = 0;
    bool* m_pbInterrupt = nullptr;
    bool m_bError = false;
    bool m_bFinished = false;
    // Why the last write failed ("file write failed: " and the system's error), for the
    // transfer's own error text: libcurl only says that it failed.
    wxString m_writeError;
};

// Collector of received header lines, each stored with an extra "\n".
class puHttpCommunique_HeaderData
{
public:
    puHttpCommunique_HeaderData() = default;
    ~puHttpCommunique_HeaderData() = default;

    void SetLength(wxFileOffset n) { m_length = n; }
    wxFileOffset GetLength() const { return m_length; }
    wxString GetLengthAsString() const;

    wxFileOffset m_length = 0;
    wxString m_Headers;
};

// libcurl callbacks; each takes the object the operation registered as the matching data, and
// none of them lets an exception out into libcurl. With no data (an operation has taken its
// objects back) the write and read callbacks end the transfer and the others do nothing.
size_t puHttpCommunique_WriteMemoryCallback(void* ptr, size_t size, size_t nmemb, void* data);
size_t puHttpCommunique_ReadLocalMemory(void* ptr, size_t size, size_t nmemb, void* stream);
int puHttpCommunique_SeekLocalMemory(void* stream, curl_off_t offset, int origin);
size_t puHttpCommunique_WriteLocalFile(void* ptr, size_t size, size_t nmemb, void* stream);
int puHttpCommunique_Progress(void* pClient, curl_off_t dltotal_expected, curl_off_t dlnow,
                              curl_off_t ultotal_expected, curl_off_t ulnow);
size_t puHttpCommunique_ReadLocalFile(void* ptr, size_t size, size_t nmemb, void* stream);
int puHttpCommunique_SeekLocalFile(void* stream, curl_off_t offset, int origin);
size_t puHttpCommunique_Headers(void* ptr, size_t size, size_t nmemb, void* p_in);
// libcurl's debug stream into a puHttpCommunique_MemoryBlock, each chunk behind a 7-character
// tag; TLS data and the request body (it carries the access code) are left out, the secrets of
// the outgoing and received headers are masked (puRedact*Headers) and URLs in libcurl's own texts
// lose their query and user information (puRedactUrlsInText). Always 0.
int puHttpCommunique_DebugWriteMemoryCallback(CURL* handle, curl_infotype infotype, char* msg,
                                              size_t nbytes, void* data);

// An outgoing header block (HTTP request headers or FTP commands) fit for a log: the request
// line loses its query, the values of "Authorization", "Proxy-Authorization" and "Cookie" and
// the argument of the FTP "PASS" command become "***". Line ends stay as they are.
std::string puRedactOutgoingHeaders(const char* text, size_t length);
// A received header block fit for a log: the target of "Location" as puUrlForLog shows it, the
// value of "Set-Cookie" as "***".
std::string puRedactIncomingHeaders(const char* text, size_t length);
// A text of libcurl's fit for a log: every URL in it as puUrlForLog shows it.
std::string puRedactUrlsInText(const char* text, size_t length);

// Runs an operation of the transfer client and turns an exception leaving it (memory exhausted,
// say) into failure 1 with an error text.
template <typename Operation> int puHttpNoThrow(wxString& strErr, Operation operation)
{
    try
    {
        return operation();
    }
    catch (const std::exception& e)
    {
        strErr = "Internet comm error: " + wxString::FromUTF8(e.what());
    }
    catch (...)
    {
        strErr = "Internet comm error: unexpected failure";
    }
    return 1;
}
