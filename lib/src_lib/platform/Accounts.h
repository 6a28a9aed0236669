// Accounts and groups of the machine, as its account and group databases name them: an
// account's entry by its number (its name, home folder and group), a group's number by its name.
#pragma once

#include <string>

#include <wx/string.h>

// What the account database holds of an account.
struct pvSysAccount
{
    std::string name; // bytes, as the database holds it
    std::string home; // its home folder; may be empty
    unsigned gid = 0; // its primary group
};
// The entry of the account `uid`. False when the database knows no such account.
bool pvSysGetAccount(unsigned uid, pvSysAccount& account);

// The name of the account the process runs under; empty when it cannot be read.
wxString pvSysGetUserName();
// The name of the account `uid`, or its number when the system knows no name for it.
wxString pvSysGetAccountName(unsigned uid);

// The number of the group `name`. False when the system knows no such group.
bool pvSysGetGroupId(const wxString& name, unsigned& gid);
