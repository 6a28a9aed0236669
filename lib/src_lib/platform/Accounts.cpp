/*
 * Reads account and group entries through the reentrant lookup calls, each into its own 16 KiB
 * buffer, so concurrent threads do not share the static results that the plain calls return.
 */
#include "platform/Accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

bool pvSysGetAccount(unsigned uid, pvSysAccount& account)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A failed call and a missing entry both give false, and null name or home fields become empty
    // strings.
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &found) != 0 ||
        !found)
        return false;
    account.name = found->pw_name ? found->pw_name : "";
    account.home = found->pw_dir ? found->pw_dir : "";
    account.gid = static_cast<unsigned>(found->pw_gid);
    return true;
}

wxString pvSysGetUserName()
{
    pvSysAccount account;
    if (!pvSysGetAccount(static_cast<unsigned>(geteuid()), account))
        return wxString();
    return wxString::FromUTF8(account.name.c_str());
}

wxString pvSysGetAccountName(unsigned uid)
{
    pvSysAccount account;
    // An unknown account or an empty name falls back to the decimal uid, for example "1001".
    if (!pvSysGetAccount(uid, account) || account.name.empty())
        return wxString::Format("%u", uid);
    return wxString::FromUTF8(account.name.c_str());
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
