#include "platform/Expansion.h"

#include <cstdlib>

#include "platform/OwnFolders.h"

namespace
{
// What %`name`% stands for, with `found` false for a name that stays as written.
wxString f_EnvironmentValue(const wxString& name, bool& found)
{
    found = false;
    const bool allUsers = name == "ALLUSERSPROFILE";
    if (allUsers || name == "LOCALAPPDATA")
    {
        // The very folders the settings, the log and the database are kept in.
        wxString base;
        wxString why;
        found = pvSysGetDataFolderBase(
                    allUsers ? pvSysDataFolder::settings : pvSysDataFolder::local, base, why) == 0;
        return base;
    }
    const char* value = std::getenv(name.utf8_str());
    if (!value)
        return wxString();
    found = true;
    return wxString::FromUTF8(value);
}
} // namespace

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
