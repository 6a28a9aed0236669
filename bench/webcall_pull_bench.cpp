// The pull of 10,000 delivery rows through the service's own pull code: the reply text parsed,
// its list converted and every row written (new rows, then the same list again as updates).
// Compare with BM_RawSqliteInsertOneTransaction of database_bench, the raw SQLite contender.
// Each iteration starts from a new database file in the temporary folder.
#include <unistd.h>

#include <cstdio>

#include <benchmark/benchmark.h>
#include <wx/init.h>

#include "data_structures/Settings.h"
#include "data_structures/delivery_file.h"
#include "database/sqlite3_wrapper.h"
#include "platform/KernelServices.h"
#include "service_utilities/webcall.h"
#include "utilities/Utils.h"
#include "utilities/json.h"

namespace
{
constexpr int f_ROWS = 10000;

wxString f_path;
wxString f_reply;

void MakeReply()
{
    const wxString now = pvGetDatabaseTimeNow();
    pvJsonValue list = pvJsonValue::Array();
    for (int i = 1; i <= f_ROWS; ++i)
    {
        pvJsonValue element = pvJsonValue::Object();
        element["dfid"] = i;
        element["file_name"] = wxString::Format("spot_%05d.mpg", i);
        element["file_upload_time"] = now;
        element["file_size"] = static_cast<int64_t>(17414816 + i);
        element["isci"] = wxString::Format("ISCI%05d", i);
        element["title"] = "Spring sale";
        element["advertiser"] = "Advertiser";
        element["trt"] = ":30";
        element["resolution"] = "1920x1080";
        element["url"] = wxString::Format("https://files.example/spots/spot_%05d.mpg", i);
        element["directory"] = "spots:archive";
        element["crc"] = static_cast<int64_t>(0x80000000LL + i);
        list.Append(element);
    }
    pvJsonValue reply = pvJsonValue::Object();
    reply["response"] = "ok";
    reply["delivery_files"] = list.ToCompactString();
    f_reply = reply.ToCompactString();
}

bool NewDatabase(benchmark::State& state)
{
    unlink(f_path.utf8_str());
    pvDatabase db;
    if (db.Initialize() != pvOK)
    {
        state.SkipWithError(db.GetLastErrorMessage().utf8_str().data());
        return false;
    }
    return true;
}

bool StoreReply(benchmark::State& state)
{
    pvWebCall webcall("sync");
    pvJsonValue reply;
    wxString err;
    if (pvJsonParse(f_reply, reply, err) != pvOK || webcall.StoreDeliveryList(reply, err) != pvOK)
    {
        state.SkipWithError(err.utf8_str().data());
        return false;
    }
    return true;
}

void BM_PullInsert(benchmark::State& state)
{
    for (auto _ : state)
    {
        state.PauseTiming();
        if (!NewDatabase(state))
            break;
        state.ResumeTiming();
        if (!StoreReply(state))
            break;
    }
    state.SetItemsProcessed(state.iterations() * f_ROWS);
}

void BM_PullUpdate(benchmark::State& state)
{
    for (auto _ : state)
    {
        state.PauseTiming();
        if (!NewDatabase(state) || !StoreReply(state))
            break;
        state.ResumeTiming();
        if (!StoreReply(state))
            break;
    }
    state.SetItemsProcessed(state.iterations() * f_ROWS);
}

BENCHMARK(BM_PullInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PullUpdate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
} // namespace

int main(int argc, char** argv)
{
    wxInitializer initializer;
    pvSysUseUtf8FileNames();
    benchmark::Initialize(&argc, argv);
    wxString folder;
    if (pvSysGetTempPath(folder, PV_SYS_MAX_PATH) == 0)
    {
        std::fprintf(stderr, "webcall_pull_bench: no temporary folder\n");
        return 1;
    }
    f_path = folder + "pvpullbench_" + GetRandomBase32(10) + ".db";
    gAppSettings.SetDatabaseFileName(f_path);
    // Nothing receives the clients' notices here.
    pvSetWebCallEventTarget(nullptr);
    MakeReply();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(f_path.utf8_str());
    return 0;
}
