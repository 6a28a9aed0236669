// Accounts and groups of the machine, as its account and group databases name them: the
// process's own account, an account's name by its number, a group's number by its name.
#pragma once

#include <wx/string.h>

// The name of the account the process runs under; empty when it cannot be read.
wxString pvSysGetUserName();
// The name of the account `uid`, or its number when the system knows no name for it.
wxString pvSysGetAccountName(unsigned uid);

// The number of the group `name`. False when the system knows no such group.
bool pvSysGetGroupId(const wxString& name, unsigned& gid);
