// Who is at the other end of a loopback TCP connection, and whether that account may use the
// service's local channel.
#pragma once

#include <sys/types.h>

#include <wx/string.h>

// The group whose members may use the local channel besides root and the service's own
// account.
#define PALVANE_GROUP_NAME "palvane"

// The account that owns the socket at the other end of the connected loopback TCP socket `fd`,
// as the kernel reports it for this very connection (both endpoints). That socket must be in
// the established state: a peer that has closed or is closing is "not found", since the
// kernel no longer reports its owner (a closed socket shows as root). With
// `mayBeUnaccepted`, the other end may still wait in its listener's queue (no descriptor yet,
// the listener's owner); otherwise it must be a socket some process holds open. False with the
// reason in `why` when the owner cannot be told.
bool pvSysGetLoopbackPeerUid(int fd, bool mayBeUnaccepted, uid_t& uid, wxString& why);
// The same, with the inode of the peer's socket (0 while it waits unaccepted).
bool pvSysGetLoopbackPeerUid(int fd, bool mayBeUnaccepted, uid_t& uid, unsigned long& inode,
                             wxString& why);

// True for root, for the process's own effective account and for members of the group
// PALVANE_GROUP_NAME (primary or supplementary).
bool pvSysIsLocalChannelUserAllowed(uid_t uid);

// True when every process that holds the socket `inode` open (one at least) runs as root, as
// the process's own effective account or with the group PALVANE_GROUP_NAME among its effective
// or supplementary groups, as the kernel reports them for that process now: a session that
// took the group with newgrp or sg, or an account added to the group since it logged in, counts
// as the group. False with the reason in `why` otherwise.
bool pvSysAreSocketHoldersAllowed(unsigned long inode, wxString& why);

// True for the accounts a client accepts as the service's: root, or the client's own
// effective account (the service run unprivileged by the same user, as in tests).
bool pvSysIsServiceUser(uid_t uid);

// The account name of a uid, or its number as text when it has no name.
wxString pvSysUserNameOf(uid_t uid);
