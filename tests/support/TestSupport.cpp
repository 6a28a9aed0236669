#include "support/TestSupport.h"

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
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pvtest_XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

EnvGuard::EnvGuard(const std::string& name, const std::optional<std::string>& value) : m_name(name)
{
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
    std::sort(names.begin(), names.end());
    return names;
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
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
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
            wxTheApp->ProcessPendingEvents();
            return condition();
        },
        timeoutMs);
}

} // namespace pvtest
