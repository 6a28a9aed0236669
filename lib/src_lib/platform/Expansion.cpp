#include "platform/Expansion.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace
{
wxString f_EnvironmentValue(const wxString& name, bool& found)
{
    found = false;
    const char* value = std::getenv(name.utf8_str());
    if (value)
    {
        found = true;
        return wxString::FromUTF8(value);
    }
    if (name == "ALLUSERSPROFILE")
    {
        found = true;
        return pvSysAllUsersProfileFolder();
    }
    if (name == "LOCALAPPDATA")
    {
        found = true;
        return pvSysLocalAppDataFolder();
    }
    return wxString();
}

wxString f_HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return wxString::FromUTF8(home);
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir)
        return wxString::FromUTF8(result->pw_dir);
    return wxString();
}
} // namespace

wxString pvSysAllUsersProfileFolder()
{
    if (const char* value = std::getenv("ALLUSERSPROFILE"); value && *value)
        return wxString::FromUTF8(value);
    return "/etc";
}

wxString pvSysLocalAppDataFolder()
{
    if (const char* value = std::getenv("LOCALAPPDATA"); value && *value)
        return wxString::FromUTF8(value);
    if (geteuid() == 0)
        return "/var/lib";
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return wxString::FromUTF8(xdg);
    return f_HomeFolder() + "/.local/share";
}

size_t pvSysExpandEnvironmentStrings(const wxString& in, wxString& out, size_t room)
{
    if (!in.empty() && in.utf8_str().length() == 0)
        return 0; // not representable as text
    wxString result;
    size_t pos = 0;
    while (pos < in.length())
    {
        const size_t open = in.find('%', pos);
        if (open == wxString::npos)
        {
            result += in.substr(pos);
            break;
        }
        const size_t close = in.find('%', open + 1);
        if (close == wxString::npos)
        {
            result += in.substr(pos);
            break;
        }
        result += in.substr(pos, open - pos);
        const wxString name = in.substr(open + 1, close - open - 1);
        bool found = false;
        const wxString value = name.empty() ? wxString() : f_EnvironmentValue(name, found);
        if (found)
        {
            result += value;
            pos = close + 1;
        }
        else
        {
            // Unknown: the first "%" stays as written and the closing one may open the next
            // reference.
            result += in.substr(open, close - open);
            pos = close;
        }
    }
    const size_t needed = result.length() + 1;
    if (needed <= room)
        out = result;
    return needed;
}
