// CRC-32 of a 1 GiB file: the library's pvFileCrc32 (also with the progress hook the service
// gives it) against zlib's crc32 over the same file, read the same way (1 MiB blocks). The file is
// made once in the temporary folder and removed at the end; after its creation it sits in the page
// cache, so both measure the checksum and the reads, not the disk.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <wx/init.h>
#include <zlib.h>

#include "platform/FileAt.h"
#include "platform/FileNames.h"
#include "platform/TempFolder.h"
#include "utilities/Utils.h"

namespace
{
constexpr size_t f_FILE_SIZE = 1024ULL * 1024 * 1024;
constexpr size_t f_BLOCK = 1024 * 1024;

std::string f_path;

bool MakeFile()
{
    wxString folder;
    if (pvSysGetTempPath(folder, PV_SYS_MAX_PATH) == 0)
        return false;
    const wxString path = folder + "pvcrcbench_" + GetRandomBase32(10) + ".bin";
    const int fd = pvSysCreateExclusiveFile(path);
    if (fd < 0)
        return false;
    f_path = path.utf8_str().data();
    std::mt19937_64 generator(814);
    std::unique_ptr<uint64_t[]> block(new uint64_t[f_BLOCK / sizeof(uint64_t)]);
    bool ok = true;
    for (size_t written = 0; ok && written < f_FILE_SIZE; written += f_BLOCK)
    {
        for (size_t i = 0; i < f_BLOCK / sizeof(uint64_t); ++i)
            block[i] = generator();
        ok = write(fd, block.get(), f_BLOCK) == static_cast<ssize_t>(f_BLOCK);
    }
    return close(fd) == 0 && ok;
}

// The reference: zlib's crc32 over 1 MiB reads.
bool ZlibFileCrc(const char* name, uint32_t& crc)
{
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::unique_ptr<unsigned char[]> block(new unsigned char[f_BLOCK]);
    uLong value = crc32(0L, Z_NULL, 0);
    ssize_t got;
    while ((got = read(fd, block.get(), f_BLOCK)) > 0)
        value = crc32(value, block.get(), static_cast<uInt>(got));
    close(fd);
    crc = static_cast<uint32_t>(value);
    return got == 0;
}

void BM_pvFileCrc32(benchmark::State& state)
{
    const wxString path = wxString::FromUTF8(f_path.c_str());
    for (auto _ : state)
    {
        pvCrc32 crc = 0;
        wxString error;
        if (pvFileCrc32(path, crc, error) != pvOK)
        {
            state.SkipWithError(error.utf8_str().data());
            break;
        }
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f_FILE_SIZE);
}

// The same with the progress hook the service gives a CRC check: a heartbeat renewed per block.
void BM_pvFileCrc32WithProgress(benchmark::State& state)
{
    const wxString path = wxString::FromUTF8(f_path.c_str());
    std::atomic<int64_t> heartbeat{0};
    const pvProgressHook progress = [&heartbeat]
    {
        heartbeat.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    };
    for (auto _ : state)
    {
        pvCrc32 crc = 0;
        wxString error;
        if (pvFileCrc32(path, crc, error, progress) != pvOK)
        {
            state.SkipWithError(error.utf8_str().data());
            break;
        }
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f_FILE_SIZE);
}

void BM_ZlibCrc32(benchmark::State& state)
{
    for (auto _ : state)
    {
        uint32_t crc = 0;
        if (!ZlibFileCrc(f_path.c_str(), crc))
        {
            state.SkipWithError("zlib read failed");
            break;
        }
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f_FILE_SIZE);
}

BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_pvFileCrc32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_pvFileCrc32WithProgress)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    pvSysUseUtf8FileNames();
    benchmark::Initialize(&argc, argv);
    if (!MakeFile())
    {
        std::fprintf(stderr, "crc32_bench: could not create the 1 GiB test file\n");
        if (!f_path.empty())
            unlink(f_path.c_str());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(f_path.c_str());
    return 0;
}
