/*
 * Fills buffers from getrandom, asking again after an interruption or a short read. It also
 * derives one process-wide run token, once, from ten such bytes, each mapped onto a 32-character
 * alphabet. When the random source fails, the token is made from bytes mixed from the process id
 * and the realtime clock.
 */
#include "platform/RandomSource.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

bool pvSysRandomBytes(void* buffer, size_t count)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (count > 0)
    {
        // getrandom may return fewer bytes than asked, so the pointer and the count move on by
        // what came back, and the loop asks for the rest.
        const ssize_t got = getrandom(bytes, count, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

wxString pvSysRunToken()
{
    static const std::string token = []
    {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
        unsigned char bytes[10];
        if (!pvSysRandomBytes(bytes, sizeof(bytes)))
        {
            // Never in practice; the process and the clock still tell runs apart.
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            uint64_t mix = (static_cast<uint64_t>(getpid()) << 32) ^
                           static_cast<uint64_t>(now.tv_sec) * 1000003u ^
                           static_cast<uint64_t>(now.tv_nsec);
            for (unsigned char& byte : bytes)
            {
                mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
                byte = static_cast<unsigned char>(mix >> 59);
            }
        }
        std::string text;
        for (unsigned char byte : bytes)
            text += alphabet[byte & 0x1F];
        return text;
    }();
    // A new text for each caller: threads never share one object's conversion buffers.
    return wxString::FromAscii(token.c_str());
}
