#include "utilities/HttpSimpleCallbacks.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <wx/log.h>

#include "platform/FileAt.h"
#include "platform/MonotonicClock.h"
#include "utilities/HttpSimple.h"
#include "utilities/Utils.h"

// ---------------------------------------------------------------------------------------------
// Memory block

puHttpCommunique_MemoryBlock::~puHttpCommunique_MemoryBlock()
{
    if (m_memory)
        free(m_memory);
}

char* puHttpCommunique_Realloc(void* ptr, size_t size)
{
    return static_cast<char*>(ptr ? realloc(ptr, size) : malloc(size));
}

size_t puHttpCommunique_WriteMemoryCallback(void* ptr, size_t size, size_t nmemb, void* data)
{
    const size_t realsize = size * nmemb;
    auto* block = static_cast<puHttpCommunique_MemoryBlock*>(data);
    if (!block)
        return 0;
    if (realsize > block->m_limit - std::min(block->m_limit, block->m_size))
    {
        // libcurl ends the transfer with its write error; the operation reports the limit.
        block->m_bOverLimit = true;
        return 0;
    }
    char* grown = puHttpCommunique_Realloc(block->m_memory, block->m_size + realsize + 1);
    if (!grown)
        return 0; // libcurl ends the transfer with its write error; the block stays as it was
    block->m_memory = grown;
    memcpy(block->m_memory + block->m_size, ptr, realsize);
    block->m_size += realsize;
    block->m_memory[block->m_size] = 0;
    return realsize;
}

// ---------------------------------------------------------------------------------------------
// Upload source in memory

int puHttpCommunique_MemoryRead::Initialize(const wxString& strData, const bool* pbInterrupt)
{
    const wxCharBuffer utf8 = strData.utf8_str();
    const size_t n = utf8.length();
    if (n == 0)
        return 1;
    char* grown = puHttpCommunique_Realloc(m_memblock.m_memory, n + 1);
    if (!grown)
        return 1;
    m_memblock.m_memory = grown;
    memcpy(m_memblock.m_memory, utf8.data(), n);
    m_memblock.m_memory[n] = 0;
    // The zero byte is part of what is sent: the web service reads the body as a C string.
    m_memblock.m_size = n + 1;
    m_data = m_memblock.m_memory;
    m_size = m_memblock.m_size;
    m_pbInterrupt = pbInterrupt;
    return 0;
}

int puHttpCommunique_MemoryRead::InitializeBorrowed(const char* bytes, size_t length,
                                                    const bool* pbInterrupt)
{
    if (!bytes || length == 0)
        return 1;
    m_data = bytes;
    m_size = length;
    m_nNextIndexToSend = 0;
    m_pbInterrupt = pbInterrupt;
    return 0;
}

size_t puHttpCommunique_MemoryRead::Read(void* buffer, size_t count)
{
    if (IsFinished())
        return 0;
    const size_t n = std::min(count, m_size - m_nNextIndexToSend);
    memcpy(buffer, m_data + m_nNextIndexToSend, n);
    m_nNextIndexToSend += n;
    return n;
}

int puHttpCommunique_MemoryRead::Seek(curl_off_t offset, int origin)
{
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > m_size)
        return -1;
    m_nNextIndexToSend = static_cast<size_t>(offset);
    return 0;
}

size_t puHttpCommunique_ReadLocalMemory(void* ptr, size_t size, size_t nmemb, void* stream)
{
    if (!ptr || !stream)
    {
        wxLogError("puHttpCommunique_ReadLocalMemory: Invalid parameters (ptr=%p, stream=%p)", ptr,
                   stream);
        return CURL_READFUNC_ABORT;
    }
    auto* source = static_cast<puHttpCommunique_MemoryRead*>(stream);
    if (source->HasInterrupt())
        return CURL_READFUNC_ABORT;
    if (!source->m_data || source->m_size == 0)
    {
        wxLogError("puHttpCommunique_ReadLocalMemory: Invalid memory block (memory=%p, size=%zu)",
                   static_cast<const void*>(source->m_data), source->m_size);
        return CURL_READFUNC_ABORT;
    }
    const size_t n = source->Read(ptr, size * nmemb);
    if (n != 0)
        return n;
    if (!source->IsFinished())
        wxLogError("puHttpCommunique_ReadLocalMemory: Read returned 0 but not finished (size=%zu, "
                   "nextIndex=%zu)",
                   source->m_size, source->m_nNextIndexToSend);
    return 0;
}

int puHttpCommunique_SeekLocalMemory(void* stream, curl_off_t offset, int origin)
{
    if (!stream)
        return CURL_SEEKFUNC_FAIL;
    auto* source = static_cast<puHttpCommunique_MemoryRead*>(stream);
    return source->Seek(offset, origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// ---------------------------------------------------------------------------------------------
// Download sink

puHttpCommunique_FileWrite::~puHttpCommunique_FileWrite()
{
    if (!m_bFinished)
        Finish();
}

int puHttpCommunique_FileWrite::Initialize(const pvSysFileAt& file, const bool* pbInterrupt)
{
    const wxString path = file.Path();
    m_pbInterrupt = pbInterrupt;
    // The service downloads into its temporary folder as root: the file is a new one of its
    // own (never one another account made first at the name, nor reached through a planted
    // symbolic link), only root may read it, and no child process inherits it.
    const int fd = pvSysCreateExclusiveFile(file);
    FILE* fp = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (fp)
    {
        // glibc sizes a buffer it allocates itself by the block size whatever it is asked for.
        m_buffer.reset(new char[PU_HTTP_DOWNLOAD_FILE_BUFFER_SIZE]);
        setvbuf(fp, m_buffer.get(), _IOFBF, PU_HTTP_DOWNLOAD_FILE_BUFFER_SIZE);
        m_file.Attach(fp, path);
        wxLogTrace("http", "%s", "puHttpCommunique_FileWrite opening file for write: " + path);
        return 0;
    }
    if (fd >= 0)
        close(fd);
    wxLogTrace("http", "%s", "puHttpCommunique_FileWrite failed to open file for write: " + path);
    return 1;
}

size_t puHttpCommunique_FileWrite::Write(void* buffer, size_t count)
{
    if (HasInterrupt())
        return 0;
    // stdio directly: wxFFile would log the failure itself and change errno on the way.
    const size_t n = fwrite(buffer, 1, count, m_file.fp());
    m_llLastByteWritten += static_cast<wxFileOffset>(n);
    return n;
}

int puHttpCommunique_FileWrite::Finish()
{
    m_bFinished = true;
    if (!m_file.IsOpened())
        return 0;
    // fclose flushes what stdio still buffers: a full disk shows here, and errno tells why.
    return fclose(m_file.Detach()) == 0 ? 0 : 1;
}

bool puHttpCommunique_FileWrite::HasError()
{
    if (!isValid() || m_file.Error())
        m_bError = true;
    return m_bError;
}

size_t puHttpCommunique_WriteLocalFile(void* ptr, size_t size, size_t nmemb, void* stream)
{
    const size_t realsize = size * nmemb;
    auto* sink = static_cast<puHttpCommunique_FileWrite*>(stream);
    if (!sink)
        return size == 0 ? 1 : 0;
    if (sink->HasInterrupt() || sink->HasError())
        return size == 0 ? 1 : 0; // any count but the chunk's is a write failure for libcurl
    if (realsize == 0)
        return 0;
    // A short count fails the transfer as no count does: stdio takes part of a chunk into its
    // buffer before the flush that makes room fails.
    const size_t n = sink->Write(ptr, realsize);
    if (n == realsize)
        return n;
    sink->m_writeError =
        "file write failed: " + (sink->HasError() ? pvGetLastSystemError() : wxString("nomsg"));
    wxLogError("%s", sink->m_writeError);
    return n;
}

// ---------------------------------------------------------------------------------------------
// Progress throttle

puHttpCommunique_ProgressData::puHttpCommunique_ProgressData()
    : m_start_ms(pvSysMonotonicMs()), m_last_update_ms(m_start_ms)
{
}

int puHttpCommunique_Progress(void* pClient, curl_off_t dltotal_expected, curl_off_t dlnow,
                              curl_off_t ultotal_expected, curl_off_t ulnow)
try
{
    // Every path returns 0 to go on: libcurl's "continue" value would make it draw its own
    // meter on standard error.
    auto* progress = static_cast<puHttpCommunique_ProgressData*>(pClient);
    if (!progress)
        return 0;
    // Also a transfer nobody watches ends when its flag is raised (a web call at the stop).
    if (progress->HasInterrupt())
        return CURLE_ABORTED_BY_CALLBACK;
    if (!progress->m_pEvtTarget)
        return 0;
    const int64_t now = pvSysMonotonicMs();
    if (now - progress->m_last_update_ms < progress->m_update_interval_ms)
        return 0;
    progress->m_last_update_ms = now;
    // Whole seconds, as the event has always carried them.
    const double secs = static_cast<double>((now - progress->m_start_ms) / 1000);

    curl_off_t total = 0;
    curl_off_t current = 0;
    if (dlnow > 0)
    {
        total = dltotal_expected;
        current = dlnow;
    }
    else if (ulnow > 0)
    {
        total = ultotal_expected;
        current = ulnow;
    }
    else
        return 0;
    progress->m_llBytesTransferred = current;

    auto* event = new pveUpdateFileProgress();
    event->Init(wxLongLong(total), wxLongLong(current), secs, progress->m_tid);
    wxQueueEvent(progress->m_pEvtTarget, event);
    return 0;
}
catch (...)
{
    return 0; // a lost progress event is no reason to end the transfer
}

// ---------------------------------------------------------------------------------------------
// Upload source from a local file

puHttpCommunique_FileRead::~puHttpCommunique_FileRead()
{
    if (!m_bFinished)
        Finish();
}

int puHttpCommunique_FileRead::Initialize(const wxString& path, bool* pbInterrupt)
{
    m_pbInterrupt = pbInterrupt;
    wxLogNull quiet;
    if (m_file.Open(path, "rb"))
    {
        wxLogTrace("http", "%s", "puHttpCommunique_FileRead opened file for read: " + path);
        return 0;
    }
    wxLogTrace("http", "%s", "puHttpCommunique_FileRead failed to open file for read: " + path);
    return 1;
}

size_t puHttpCommunique_FileRead::Read(void* buffer, size_t count)
{
    const size_t n = fread(buffer, 1, count, m_file.fp());
    m_llLastByteSent += static_cast<wxFileOffset>(n);
    return n;
}

bool puHttpCommunique_FileRead::Seek(wxFileOffset pos, wxSeekMode mode)
{
    if (!m_file.Seek(pos, mode))
        return false;
    if (mode == wxFromStart)
        m_llLastByteSent = pos;
    else
    {
        const wxFileOffset at = m_file.Tell();
        if (at != wxInvalidOffset)
            m_llLastByteSent = at;
    }
    return true;
}

wxFileOffset puHttpCommunique_FileRead::GetFileSize() const
{
    const wxFileOffset length = m_file.Length();
    return length == wxInvalidOffset ? -1 : length;
}

bool puHttpCommunique_FileRead::HasError()
{
    if (!isValid() || m_file.Error())
        m_bError = true;
    return m_bError;
}

int puHttpCommunique_FileRead::Finish()
{
    if (!m_file.IsOpened())
        return 0;
    return m_file.Close() ? 0 : 1;
}

size_t puHttpCommunique_ReadLocalFile(void* ptr, size_t size, size_t nmemb, void* stream)
{
    auto* source = static_cast<puHttpCommunique_FileRead*>(stream);
    if (!source || source->HasInterrupt() || source->HasError())
        return CURL_READFUNC_ABORT;
    const size_t n = source->Read(ptr, size * nmemb);
    if (n > 0)
        return n;
    if (source->HasError())
        wxLogError("%s", "file read failed: " + pvGetLastSystemError());
    else if (!source->m_file.Eof())
        wxLogError("%s", "file read failed: nomsg");
    return 0;
}

int puHttpCommunique_SeekLocalFile(void* stream, curl_off_t offset, int origin)
{
    if (!stream)
        return CURL_SEEKFUNC_FAIL;
    wxSeekMode mode;
    switch (origin)
    {
    case SEEK_SET:
        mode = wxFromStart;
        break;
    case SEEK_CUR:
        mode = wxFromCurrent;
        break;
    case SEEK_END:
        mode = wxFromEnd;
        break;
    default:
        return CURL_SEEKFUNC_FAIL;
    }
    auto* source = static_cast<puHttpCommunique_FileRead*>(stream);
    return source->Seek(static_cast<wxFileOffset>(offset), mode) ? CURL_SEEKFUNC_OK
                                                                 : CURL_SEEKFUNC_FAIL;
}

// ---------------------------------------------------------------------------------------------
// Header lines

wxString puHttpCommunique_HeaderData::GetLengthAsString() const
{
    return wxString::Format("%lld", static_cast<long long>(m_length));
}

size_t puHttpCommunique_Headers(void* ptr, size_t size, size_t nmemb, void* p_in)
try
{
    const size_t realsize = size * nmemb;
    auto* headers = static_cast<puHttpCommunique_HeaderData*>(p_in);
    if (!headers)
        return realsize;
    std::vector<char> line(realsize + 1, 0);
    memcpy(line.data(), ptr, realsize);
    wxString text = wxString::FromUTF8(line.data());
    if (text.empty() && line[0] != 0)
        text = wxString(line.data(), wxConvISO8859_1); // not UTF-8: keep the bytes as they are
    headers->m_Headers += text + "\n";
    long long length = 0;
    if (sscanf(line.data(), "Content-Length: %lld\n", &length) == 1)
        headers->SetLength(static_cast<wxFileOffset>(length));
    return realsize;
}
catch (...)
{
    return 0; // libcurl ends the transfer with its write error
}

// ---------------------------------------------------------------------------------------------
// Debug stream

namespace
{
bool f_StartsWithNoCase(const std::string& line, const char* prefix)
{
    const size_t n = strlen(prefix);
    return line.size() >= n && strncasecmp(line.c_str(), prefix, n) == 0;
}

// One outgoing line without its line end, fit for a log.
std::string f_RedactOutgoingLine(const std::string& line)
{
    for (const char* name : {"Authorization:", "Proxy-Authorization:", "Cookie:"})
    {
        if (f_StartsWithNoCase(line, name))
            return line.substr(0, strlen(name)) + " ***";
    }
    if (f_StartsWithNoCase(line, "PASS "))
        return line.substr(0, 5) + "***";
    // "METHOD target HTTP/x": the target keeps its path only.
    const size_t first = line.find(' ');
    const size_t last = line.rfind(' ');
    if (first != std::string::npos && last > first && line.compare(last + 1, 5, "HTTP/") == 0)
    {
        const size_t query = line.find('?', first + 1);
        if (query != std::string::npos && query < last)
            return line.substr(0, query) + line.substr(last);
    }
    return line;
}

// One received header line without its line end, fit for a log: a redirect's target keeps no
// query or user information, and cookies the server sets are not shown.
std::string f_RedactIncomingLine(const std::string& line)
{
    if (f_StartsWithNoCase(line, "Set-Cookie:"))
        return line.substr(0, 11) + " ***";
    if (f_StartsWithNoCase(line, "Location:"))
    {
        const wxCharBuffer shown =
            puUrlForLog(pvTrimWhitespace(wxString::FromUTF8(line.substr(9)))).utf8_str();
        return line.substr(0, 9) + " " + std::string(shown.data(), shown.length());
    }
    return line;
}

// Each line of a header block through `redact`; line ends stay as they are.
std::string f_RedactLines(const char* text, size_t length,
                          std::string (*redact)(const std::string& line))
{
    std::string out;
    out.reserve(length);
    size_t start = 0;
    while (start < length)
    {
        const char* eol = static_cast<const char*>(memchr(text + start, '\n', length - start));
        const size_t end = eol ? static_cast<size_t>(eol - text) + 1 : length;
        size_t body = end;
        while (body > start && (text[body - 1] == '\n' || text[body - 1] == '\r'))
            --body;
        out += redact(std::string(text + start, body - start));
        out.append(text + body, end - body);
        start = end;
    }
    return out;
}
} // namespace

std::string puRedactUrlsInText(const char* text, size_t length)
{
    const std::string in(text, length);
    std::string out;
    out.reserve(length);
    size_t done = 0;
    for (size_t mark = in.find("://"); mark != std::string::npos; mark = in.find("://", done))
    {
        size_t start = mark;
        while (start > done &&
               (isalnum(static_cast<unsigned char>(in[start - 1])) || in[start - 1] == '+' ||
                in[start - 1] == '-' || in[start - 1] == '.'))
            --start;
        size_t end = in.find_first_of(" '\"<>\r\n", mark);
        if (end == std::string::npos)
            end = in.size();
        out.append(in, done, start - done);
        const wxString url = wxString::FromUTF8(in.data() + start, end - start);
        const wxCharBuffer shown = puUrlForLog(url).utf8_str();
        out.append(shown.data(), shown.length());
        done = end;
    }
    out.append(in, done, std::string::npos);
    return out;
}

std::string puRedactOutgoingHeaders(const char* text, size_t length)
{
    return f_RedactLines(text, length, f_RedactOutgoingLine);
}

std::string puRedactIncomingHeaders(const char* text, size_t length)
{
    return f_RedactLines(text, length, f_RedactIncomingLine);
}

int puHttpCommunique_DebugWriteMemoryCallback(CURL* /*handle*/, curl_infotype infotype, char* msg,
                                              size_t nbytes, void* data)
try
{
    const char* tag = nullptr;
    switch (infotype)
    {
    case CURLINFO_TEXT:
        tag = "TEXT : ";
        break;
    case CURLINFO_HEADER_IN:
        tag = "HD_RX: ";
        break;
    case CURLINFO_HEADER_OUT:
        tag = "HD_TX: ";
        break;
    case CURLINFO_DATA_IN:
        tag = "DT_RX: ";
        break;
    default:
        return 0; // TLS data in and out, and the data sent
    }
    auto* block = static_cast<puHttpCommunique_MemoryBlock*>(data);
    if (!block)
        return 0;
    std::string redacted;
    if (infotype != CURLINFO_DATA_IN)
    {
        // libcurl's own texts name the URL of a redirect's next request.
        if (infotype == CURLINFO_HEADER_OUT)
            redacted = puRedactOutgoingHeaders(msg, nbytes);
        else if (infotype == CURLINFO_HEADER_IN)
            redacted = puRedactIncomingHeaders(msg, nbytes);
        else
            redacted = puRedactUrlsInText(msg, nbytes);
        msg = redacted.data();
        nbytes = redacted.size();
    }
    constexpr size_t tagLength = 7;
    // Past the limit the rest of the stream is left out.
    if (nbytes + tagLength > PU_HTTP_MAX_MEMORY_REPLY - block->m_size)
    {
        block->m_bOverLimit = true;
        return 0;
    }
    char* grown = puHttpCommunique_Realloc(block->m_memory, block->m_size + nbytes + tagLength + 1);
    if (!grown)
        return 0;
    block->m_memory = grown;
    memcpy(block->m_memory + block->m_size, tag, tagLength);
    memcpy(block->m_memory + block->m_size + tagLength, msg, nbytes);
    block->m_size += nbytes + tagLength;
    block->m_memory[block->m_size] = 0;
    return 0;
}
catch (...)
{
    return 0;
}
