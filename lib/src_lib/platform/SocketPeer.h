// Who is at the other end of a loopback TCP connection, and whether that account may use the
// service's local channel.
#pragma once

#include <sys/types.h>

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <vector>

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

// The bytes the process at the other end of the connected loopback TCP socket `fd` has read
// from its socket so far (what it received less what waits unread), as the kernel tells it
// through sock_diag: a peer that reads, however slowly, moves it on even while the kernel,
// waiting for room at that end, moves nothing more from this one. False where it cannot be
// told.
bool pvSysGetLoopbackPeerBytesRead(int fd, uint64_t& bytesRead);

// One question of pvSysGetLoopbackPeerUids: the connected loopback TCP socket `fd`, and the
// answer as pvSysGetLoopbackPeerUid gives it.
struct pvSysPeerQuery
{
    int fd = -1;
    bool mayBeUnaccepted = false;
    bool found = false;
    uid_t uid = 0;
    wxString why;
    // Without `readTable`: the answer needs a read of /proc/net/tcp, not made.
    bool needsTable = false;
};

// The same for several sockets at once: where the kernel answers only through /proc/net/tcp
// (no sock_diag), the table is read once for all of them rather than once for each, so that a
// flood of connections accepted together costs one read (whose cost grows with the kernel's
// whole socket hash, milliseconds on a large machine). Without `readTable` the table is not
// read: the queries that need it say so, for a caller that reads it for many at a time.
void pvSysGetLoopbackPeerUids(std::vector<pvSysPeerQuery>& queries, bool readTable = true);

// Answers the queries that pvSysGetLoopbackPeerUids left needing /proc/net/tcp, for a thread
// of their own, so that a read (the walk of the kernel's whole socket hash, milliseconds on a
// large machine) holds up no one else. Before each chunk of a read, `take` appends the queries
// that came meanwhile: they join the read under way, looked for in the rows it makes from
// then on, and where not seen there, in the next read, which begins at once: a read stops as
// soon as the queries asked from its start are answered. Each answer goes to `answered` as soon
// as its row is read, those not in a whole read as not found. Returns once a read begins with nothing asked; when `take`
// returns false, at once, each query still unanswered given to `answered` as not found.
void pvSysAnswerFromTable(const std::function<bool(std::vector<pvSysPeerQuery>&)>& take,
                          const std::function<void(pvSysPeerQuery&)>& answered);

// True for root, for the process's own effective account (pvSysIsTrustedOwner, which is also
// whom a client accepts as the service: the service run unprivileged by the same user, as in
// tests) and for the accounts the group
// database lists in the group PALVANE_GROUP_NAME (as their primary group or as a member), as
// the database stands now. Only the account is judged, never a process: the groups a session
// holds of its own (newgrp or sg with the group's password, setpriv) do not count, since any
// process that holds a socket (a setuid program it was handed to, or none while the socket is
// in flight) could be made to stand for it.
bool pvSysIsLocalChannelUserAllowed(uid_t uid);

// Who holds the TCP port `port` of this machine's IPv4 addresses, in words for a failure to
// listen there: "a program listening there, <name> (pid <n>, user <account>)" where the system
// shows the process to this one, "a program of user <account>" where it shows the account
// alone, "connections of a program that has ended, which the system keeps for up to a
// minute" when only closed connections remain; empty when nothing is seen.
wxString pvSysDescribePortHolder(int port);

// Ends the closed connections (TIME_WAIT) the system still keeps on the loopback TCP port
// `port`: those of a program that held the port without reusing its address keep any other
// listener off it for a minute. It carries no data and no process holds it. Needs the right to
// administer the network (root); true when any was ended.
bool pvSysEndClosedConnectionsOnPort(int port);
