// Who is at the other end of a loopback TCP connection, and whether that account may use the
// service's local channel.
#pragma once

#include <sys/types.h>

#include <wx/string.h>

// The group whose members may use the local channel besides root and the service's own
// account.
#define PALVANE_GROUP_NAME "palvane"

// The account that owns the peer socket of a connected loopback TCP socket `fd`, as the
// kernel reports it. False when it cannot be found.
bool pvSysGetLoopbackPeerUid(int fd, uid_t& uid);

// True for root, for the process's own effective account and for members of the group
// PALVANE_GROUP_NAME (primary or supplementary).
bool pvSysIsLocalChannelUserAllowed(uid_t uid);

// The account name of a uid, or its number as text when it has no name.
wxString pvSysUserNameOf(uid_t uid);
