// Preloaded into a program (LD_PRELOAD), takes the kernel's sock_diag netlink interface away
// from it: such sockets fail as on a kernel built without it, and every other socket is made
// as ever. The service then finds its peers' accounts through /proc/net/tcp.
#include <dlfcn.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int socket(int domain, int type, int protocol)
{
    using Socket = int (*)(int, int, int);
    static const Socket real = reinterpret_cast<Socket>(dlsym(RTLD_NEXT, "socket"));
    if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG)
    {
        errno = EPROTONOSUPPORT;
        return -1;
    }
    return real ? real(domain, type, protocol) : (errno = ENOSYS, -1);
}
