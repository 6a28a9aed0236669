// One spot (1 GiB unless PALVANE_BENCH_SPOT_MIB says otherwise) delivered into two folders on
// one file system, end to end:
// - BM_Service: the real `service` against the delivery web service fixture, from the pull's
//   arrival at the web service (its own clock, the system's monotonic one) to both copies in
//   place under their final names (each is flushed to the disk before it takes its name);
// - BM_ShellTools: the same work done by the shell's tools against the same web service and
//   into the same file system: `curl -o` into a temporary folder, the CRC-32 checked (Python's
//   zlib, the library the service uses), `cp`, `cp` and `sync` of the two copies.
// The repetitions of both run interleaved in a random order; compare the medians (min and max
// beside them). Before each repetition the file system's dirty data is written out, untimed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchInterleave.h"
#include "BenchMain.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"
#include "platform/FileBytes.h"
#include "platform/FileNames.h"
#include "support/ChildProcess.h"

namespace
{
using namespace pvtest;

const char* const f_Spot = "spot.mxf";

// The CRC check of the shell run: exit 0 when the file's CRC-32 is the one given.
const char* const f_CrcCheck = "import sys, zlib\n"
                               "crc = 0\n"
                               "with open(sys.argv[1], 'rb') as f:\n"
                               "    for block in iter(lambda: f.read(1 << 20), b''):\n"
                               "        crc = zlib.crc32(block, crc)\n"
                               "sys.exit(0 if crc == int(sys.argv[2]) else 1)\n";

size_t SpotBytes()
{
    const char* mib = std::getenv("PALVANE_BENCH_SPOT_MIB");
    const long value = mib ? std::atol(mib) : 0;
    return static_cast<size_t>(value > 0 ? value : 1024) * 1024 * 1024;
}

double MonotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Writes out the dirty data of the file system that holds `path`, so that no repetition pays
// for the one before it.
void SettleFileSystem(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        syncfs(fd);
        close(fd);
    }
}

// Runs a program (its full path) without a shell; true when it exits with 0.
bool Run(const std::vector<std::string>& argv, const std::string& output)
{
    ChildProcess::Options options;
    options.outputFile = output;
    ChildProcess child(argv, options);
    const int status = child.Started() ? child.Wait(600000) : -1;
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The web service, its served spot and the spot's listing, made once for every repetition.
struct Peer
{
    DeliveryService web;
    std::string crc;
    std::string error;

    Peer()
    {
        if (!web.Start(error))
            return;
        const std::string path = web.FilesDir() + "/" + f_Spot;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<uint64_t> block(1024 * 1024 / sizeof(uint64_t));
        uint64_t x = 0x9E3779B97F4A7C15ULL;
        bool written = fd >= 0;
        for (size_t done = 0; written && done < SpotBytes(); done += block.size() * 8)
        {
            for (uint64_t& word : block)
            {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                word = x;
            }
            written = pvSysWriteAll(fd, block.data(), block.size() * 8);
        }
        if (fd >= 0)
            close(fd);
        if (!written)
        {
            error = "could not write the spot " + path;
            return;
        }
        // Listed once with what the web service computes, then with its CRC and size given,
        // so that no pull waits for the web service to read the file.
        FixtureDelivery spot = Listed(1, f_Spot, "east:west");
        if (!web.SetDeliveries({spot}))
        {
            error = "the web service refused the delivery list";
            return;
        }
        crc = web.Listed().ItemAt(0).Item("crc").AsString().utf8_string();
        spot.members = {{"crc", crc}, {"file_size", std::to_string(SpotBytes())}};
        if (!web.SetDeliveries({spot}))
            error = "the web service refused the delivery list";
    }
};

Peer& ThePeer()
{
    static Peer peer;
    return peer;
}

void BM_Service(benchmark::State& state)
{
    Peer& peer = ThePeer();
    if (!peer.error.empty())
    {
        state.SkipWithError(peer.error.c_str());
        return;
    }
    for (auto _ : state)
    {
        ServiceProcess service;
        const std::string east = service.Spot() + "/east/" + f_Spot;
        const std::string west = service.Spot() + "/west/" + f_Spot;
        SettleFileSystem(peer.web.FilesDir());
        peer.web.ClearRequests();
        ServiceProcess::Settings settings;
        settings.websiteAddress = peer.web.Address();
        settings.accessId = peer.web.AccessCode();
        std::string err;
        if (!service.Start(settings, err))
        {
            state.SkipWithError(err.c_str());
            return;
        }
        // Both copies are in place once both names exist: each is renamed after its flush.
        const double limit = MonotonicSeconds() + 600;
        while (!(Exists(east) && Exists(west)) && MonotonicSeconds() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double end = MonotonicSeconds();
        const std::vector<pvJsonValue> pulls = peer.web.Requests("pull");
        double start = 0;
        if (!Exists(east) || !Exists(west) || pulls.empty() ||
            !pulls[0].Item("time").AsDouble(start))
        {
            state.SkipWithError(("no delivery: " + service.Log()).c_str());
            return;
        }
        state.SetIterationTime(end - start);
        service.Stop();
    }
}

void BM_ShellTools(benchmark::State& state)
{
    Peer& peer = ThePeer();
    if (!peer.error.empty())
    {
        state.SkipWithError(peer.error.c_str());
        return;
    }
    const std::string url = peer.web.FileUrl(f_Spot);
    for (auto _ : state)
    {
        TempDir root;
        for (const char* folder : {"tmp", "east", "west"})
            mkdir(root.File(folder).c_str(), 0755);
        const std::string download = root.File("tmp/") + f_Spot;
        const std::string east = root.File("east/") + f_Spot;
        const std::string west = root.File("west/") + f_Spot;
        const std::string output = root.File("output.txt");
        SettleFileSystem(root.Path());
        const std::vector<std::vector<std::string>> steps = {
            {"/usr/bin/curl", "-s", "-f", "-o", download, url},
            {"/usr/bin/python3", "-c", f_CrcCheck, download, peer.crc},
            {"/usr/bin/cp", download, east},
            {"/usr/bin/cp", download, west},
            {"/usr/bin/sync", east, west},
        };
        const double start = MonotonicSeconds();
        size_t done = 0;
        while (done < steps.size() && Run(steps[done], output))
            ++done;
        const double end = MonotonicSeconds();
        if (done < steps.size())
        {
            state.SkipWithError(
                ("the shell run failed at " + steps[done][0] + ": " + ReadFile(output)).c_str());
            return;
        }
        state.SetIterationTime(end - start);
    }
}

BENCHMARK(BM_Service)->Apply(pvBenchByMedianOfManualTime);
BENCHMARK(BM_ShellTools)->Apply(pvBenchByMedianOfManualTime);

} // namespace

int main(int argc, char** argv)
{
    pvSysUseUtf8FileNames();
    std::vector<char*> args = pvBenchInterleavedArgs(argc, argv);
    return pvBenchMain(static_cast<int>(args.size()), args.data());
}
