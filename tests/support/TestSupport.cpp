/*
 * Implements the shared test helpers: wxString printing and UTF-8 conversion, scoped temporary
 * folders and environment variables, whole-file I/O, a recording log target, an inotify watch on a
 * folder, a CRC-32 suffix builder and polling loops. A CreatedNames object must be constructed
 * before the files it should report are made. Its Names call drains the inotify queue into a list
 * kept across calls. PumpPendingUntil builds on WaitUntil by running the application's pending
 * events before each check.
 */
#include "support/TestSupport.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <wx/app.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

void PrintTo(const wxString& text, std::ostream* os)
{
    *os << '"' << text.utf8_str().data() << '"';
}

namespace pvtest
{

std::vector<wxString> CapturingLog::Messages() const
{
    std::vector<wxString> texts;
    for (const auto& line : lines)
        texts.push_back(line.second);
    return texts;
}

bool CapturingLog::Contains(const wxString& part) const
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& line) { return line.second.Contains(part); });
}

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, which is
    // why the string's own writable buffer is passed.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pvtest_XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_path = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

EnvGuard::EnvGuard(const std::string& name, const std::optional<std::string>& value) : m_name(name)
{
    // The earlier value is read before any change, so destruction can restore it, or unset the
    // name if it had none.
    if (const char* old = std::getenv(name.c_str()))
        m_previous = old;
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

EnvGuard::~EnvGuard()
{
    if (m_previous)
        setenv(m_name.c_str(), m_previous->c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened yields an empty string rather than an exception.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> FolderNames(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no set order, so sorting makes results comparable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

CreatedNames::CreatedNames(const std::string& folder)
    : m_fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
{
    // IN_NONBLOCK lets Names read until the queue is empty. IN_MOVED_TO counts names renamed into
    // the folder as made.
    if (m_fd < 0 || inotify_add_watch(m_fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
        throw std::runtime_error("cannot watch " + folder);
}

CreatedNames::~CreatedNames()
{
    close(m_fd);
}

std::vector<std::string> CreatedNames::Names()
{
    // Aligned so each event header can be read in place from the buffer.
    alignas(inotify_event) char buffer[4096];
    for (;;)
    {
        const ssize_t n = read(m_fd, buffer, sizeof(buffer));
        // On the nonblocking descriptor an empty queue makes read return -1, which ends draining.
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events that carry no name (len 0) are skipped; the name is NUL-terminated within its
            // len bytes.
            if (event->len > 0)
                m_names.emplace_back(event->name);
            // Each record is the fixed header plus len bytes of padded name. For example, a
            // 16-byte header with len 16 advances 32 bytes.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    // m_names accumulates, so each call returns every name seen since construction, not just new
    // ones.
    return m_names;
}

std::string WithCrc32(const std::string& prefix, uint32_t crc)
{
    // CRC-32/ISO-HDLC: reflected polynomial 0xEDB88320, register from all ones, complemented.
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    // After the loop, reg is the register once the prefix is processed, before the final
    // complement.
    uint32_t reg = 0xFFFFFFFFu;
    for (const char byte : prefix)
        reg = table[(reg ^ static_cast<uint8_t>(byte)) & 0xFFu] ^ (reg >> 8);
    // Four steps back from the register the wanted CRC ends in: each table entry has its own
    // top byte, which tells the entry a step used.
    uint32_t wanted = ~crc;
    for (int step = 0; step < 4; ++step)
    {
        uint32_t index = 0;
        while ((table[index] >> 24) != (wanted >> 24))
            ++index;
        // This undoes one step of reg' = table[i] ^ (reg >> 8). Xoring table[i] out leaves reg's
        // upper 24 bits, shifted back into place, and i fills the low byte, standing for reg's low
        // byte xored with the data byte.
        wanted = ((wanted ^ table[index]) << 8) | index;
    }
    // After four steps the value is reg with the four data bytes xored in, lowest first, so xoring
    // reg out leaves exactly those bytes.
    const uint32_t tail = wanted ^ reg;
    std::string forged = prefix;
    for (int i = 0; i < 4; ++i)
        forged += static_cast<char>((tail >> (8 * i)) & 0xFFu);
    return forged;
}

std::vector<wxString> Texts(const wxArrayString& texts)
{
    return std::vector<wxString>(texts.begin(), texts.end());
}

wxString W(const std::string& text)
{
    return wxString::FromUTF8(text.c_str());
}

std::string U(const wxString& text)
{
    return std::string(text.utf8_str().data());
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int stepMs)
{
    // The steady clock is immune to wall-clock changes during a wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // The condition is checked before the deadline test, so it runs even with timeoutMs 0.
        // With 100 and a step of 50, the checks fall near 0, 50 and 100 ms before false.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
}

bool PumpPendingUntil(const std::function<bool()>& condition, int timeoutMs)
{
    return WaitUntil(
        [&]
        {
            // Handlers queued so far run on this thread before each check, so a handler that makes
            // the condition true is seen. wxTheApp must exist.
            wxTheApp->ProcessPendingEvents();
            return condition();
        },
        timeoutMs);
}

} // namespace pvtest
