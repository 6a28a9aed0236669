#include "platform/Accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

wxString pvSysGetUserName()
{
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) != 0 || !result ||
        !result->pw_name)
        return wxString();
    return wxString::FromUTF8(result->pw_name);
}

wxString pvSysGetAccountName(unsigned uid)
{
    struct passwd pw;
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &result) != 0 ||
        !result || !result->pw_name || !*result->pw_name)
        return wxString::Format("%u", uid);
    return wxString::FromUTF8(result->pw_name);
}

bool pvSysGetGroupId(const wxString& name, unsigned& gid)
{
    std::vector<char> buffer(16384);
    struct group entry;
    struct group* found = nullptr;
    if (getgrnam_r(name.utf8_str().data(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        !found)
        return false;
    gid = static_cast<unsigned>(found->gr_gid);
    return true;
}
