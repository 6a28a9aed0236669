// Helpers shared by the test suites: a private temporary folder per test and a guard that
// sets an environment variable for the length of a scope.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <wx/arrstr.h>
#include <wx/log.h>
#include <wx/string.h>

// Failure messages show wxString values as text, not as arrays of code points.
void PrintTo(const wxString& text, std::ostream* os);

namespace pvtest
{

// A fresh folder under the system temporary folder, removed with all it holds on
// destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder without a trailing separator.
    const std::string& Path() const { return m_path; }
    // The folder joined with a relative name.
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Sets (or, with std::nullopt, unsets) an environment variable and restores the earlier
// state on destruction.
class EnvGuard
{
public:
    EnvGuard(const std::string& name, const std::optional<std::string>& value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};

// Collects the log records written while it is the active target (on the main thread).
class CapturingLog : public wxLog
{
public:
    CapturingLog() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~CapturingLog() override { wxLog::SetActiveTarget(m_previous); }
    CapturingLog(const CapturingLog&) = delete;
    CapturingLog& operator=(const CapturingLog&) = delete;

    std::vector<std::pair<wxLogLevel, wxString>> lines;
    // The texts alone, in order.
    std::vector<wxString> Messages() const;
    // True when a text holds `part`.
    bool Contains(const wxString& part) const;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override
    {
        lines.emplace_back(level, msg);
    }

private:
    wxLog* m_previous;
};

// Checks `condition` every `stepMs` until it holds; false after `timeoutMs`.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int stepMs = 50);

// Runs the queued events of a program without a main loop (handlers queued by other threads,
// the callbacks of a channel server) until `condition` holds; false after `timeoutMs`.
bool PumpPendingUntil(const std::function<bool()>& condition, int timeoutMs);

// Runs `call` on a thread of its own while this one runs the queued events (the callbacks of
// a channel peer played by the test); its result.
template <typename Call> auto OffTheMainThread(Call call) -> decltype(call())
{
    auto result = std::async(std::launch::async, call);
    PumpPendingUntil(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        15000);
    return result.get();
}

// Whole-file helpers for fixtures.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// The names in a folder, sorted.
std::vector<std::string> FolderNames(const std::string& folder);

// The names made in a folder (created or renamed into it) from its construction on, as inotify
// reports them: a name that came and went meanwhile is among them.
class CreatedNames
{
public:
    explicit CreatedNames(const std::string& folder);
    ~CreatedNames();
    CreatedNames(const CreatedNames&) = delete;
    CreatedNames& operator=(const CreatedNames&) = delete;
    // Every name made so far, in order.
    std::vector<std::string> Names();

private:
    int m_fd;
    std::vector<std::string> m_names;
};

// `prefix` followed by the four bytes that give the whole the CRC-32 `crc`: any content can be
// made to pass a CRC-32 check, as another account can do with a file it plants.
std::string WithCrc32(const std::string& prefix, uint32_t crc);

// The texts of a wxArrayString, for comparisons that show them.
std::vector<wxString> Texts(const wxArrayString& texts);

// UTF-8 text (a test's paths) as a wxString.
wxString W(const std::string& text);
// A wxString as UTF-8 text.
std::string U(const wxString& text);

} // namespace pvtest
