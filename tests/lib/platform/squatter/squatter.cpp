// Another account at work in a folder it may write, as a test runs it (as that account): it
// watches the folder given as first argument and, each time an entry whose name begins with
// the second argument appears there, renames it away (to "<name>.moved") and puts a folder of
// its own, every account's to write, in its place. Prints "ready" once it watches and
// "replaced <name>" after each replacement; runs until it is stopped. Exits 2 on wrong
// arguments, 1 when it cannot watch.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string folder = argv[1];
    const std::string prefix = argv[2];
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
    {
        std::perror("inotify");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;)
    {
        const ssize_t n = read(watch, buffer, sizeof buffer);
        if (n <= 0)
            return 1;
        for (ssize_t at = 0; at < n;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const std::string name = event->len ? event->name : "";
            if (name.compare(0, prefix.size(), prefix) != 0 ||
                (name.size() > 6 && name.compare(name.size() - 6, 6, ".moved") == 0))
                continue;
            const std::string path = folder + "/" + name;
            if (rename(path.c_str(), (path + ".moved").c_str()) != 0 ||
                mkdir(path.c_str(), 0777) != 0 || chmod(path.c_str(), 0777) != 0)
                continue;
            std::printf("replaced %s\n", name.c_str());
            std::fflush(stdout);
        }
    }
}
