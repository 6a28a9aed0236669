// A folder of the benchmark's own in the temporary folder, for its database files: the service
// keeps a database only in a folder no other account may write, which /tmp is not. Removed with
// what is in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <wx/string.h>

#include "platform/FileNames.h"
#include "platform/TempFolder.h"

class pvBenchPrivateFolder
{
public:
    pvBenchPrivateFolder() = default;
    pvBenchPrivateFolder(const pvBenchPrivateFolder&) = delete;
    pvBenchPrivateFolder& operator=(const pvBenchPrivateFolder&) = delete;
    ~pvBenchPrivateFolder()
    {
        if (!m_path.empty())
        {
            std::error_code ignored;
            std::filesystem::remove_all(m_path.utf8_string(), ignored);
        }
    }

    // Makes the folder "<temporary folder><prefix>XXXXXX" (mode 0700): false when it cannot be.
    bool Make(const char* prefix)
    {
        wxString temp;
        if (pvSysGetTempPath(temp, PV_SYS_MAX_PATH) == 0)
            return false;
        std::string pattern = temp.utf8_string() + prefix + "XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data()))
            return false;
        m_path = wxString::FromUTF8(name.data()) + "/";
        return true;
    }

    // The folder's path, ending in "/".
    const wxString& Path() const { return m_path; }

private:
    wxString m_path;
};
