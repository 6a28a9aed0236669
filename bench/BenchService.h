// The real service program against the delivery web service fixture, for benchmarks of the
// running program.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "connection/IpcTransport.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"
#include "support/TestSupport.h"

// Starts `web` with an empty delivery list, then `service` against it with the further
// environment entries `environment`, and waits for the service's first pull. `program`: another
// build of the service (empty: the one built here). False with the reason in `err`.
inline bool pvBenchStartService(pvtest::DeliveryService& web, pvtest::ServiceProcess& service,
                                const std::vector<std::string>& environment, std::string& err,
                                const std::string& program = std::string())
{
    if (!web.Start(err) || !web.SetDeliveries({}))
    {
        err = "delivery web service: " + err;
        return false;
    }
    pvtest::ServiceProcess::Settings settings;
    settings.websiteAddress = web.Address();
    settings.accessId = web.AccessCode();
    settings.environment = environment;
    settings.program = program;
    if (!service.Start(settings, err) || !web.WaitForRequests("pull", 1, 60000))
    {
        err = "service: " + err;
        return false;
    }
    return true;
}

// Fills the delivery table of the database `file` (the schema made by the service) with `rows`
// delivered rows, as another process would, beside the running service.
inline bool pvBenchFillDeliveredTable(const std::string& file, int rows)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
    {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 10000);
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(
                   db,
                   "INSERT INTO delivery(dfid, file_name, file_upload_time, file_size, is_deleted, "
                   "isci, title, advertiser, trt, resolution, url, full_path, directory, "
                   "server_download_start, server_download_attempts, download_begin_time, "
                   "percent_complete, download_end_time, download_success_history, attempts, crc, "
                   "has_error, error_message) VALUES(?, ?, strftime('%Y-%m-%dT%H:%M:%SZ','now'), "
                   "52428800, 0, ?, 'Spring campaign 30s', 'Advertiser Inc', '00:00:30', "
                   "'1920x1080', ?, ?, '', '', 0, '2026-12-14T10:00:00Z', 401, "
                   "'2026-12-14T10:01:00Z', '2026-12-14T10:01:00Z', 1, 123456789, 0, '')",
                   -1, &insert, nullptr) == SQLITE_OK;
    for (int i = 1; ok && i <= rows; ++i)
    {
        const std::string name = "SPOT_" + std::to_string(100000 + i) + "_HD.mxf";
        const std::string isci = "ABCD" + std::to_string(100000 + i);
        const std::string url = "https://cdn.example/files/" + name;
        const std::string path = "/srv/spots/" + name;
        sqlite3_bind_int(insert, 1, i);
        sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, isci.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, path.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// The service's shell command `line` on a connection of the bench's own.
inline bool pvBenchServiceCommand(const pvtest::ServiceProcess& service, const wxString& line)
{
    pvTCPClient client;
    std::unique_ptr<pvTCPConnection> connection;
    pvtest::WaitUntil(
        [&]
        {
            connection.reset(client.MakeConnection(
                "localhost", wxString::Format("%u", service.IpcPort()), "pvIpc_bench"));
            return connection != nullptr;
        },
        20000);
    size_t size = 0;
    const bool answered =
        connection && connection->Request("shell_command " + line, &size, wxIPC_PRIVATE);
    if (connection)
        connection->Disconnect();
    return answered;
}

// Waits until the service (its trace mask "ipc_connection" on) has sent the index `times`
// times since the client `pid` started its advise, looking at the log from `from` on.
inline bool pvBenchWaitIndexSent(const pvtest::ServiceProcess& service, pid_t pid, int times,
                                 size_t from = 0)
{
    const std::string advise = "OnStartAdvise topic = pvIpc" + std::to_string(pid) + "_";
    const std::string sent = "DoClientNotify() done";
    return pvtest::WaitUntil(
        [&]
        {
            const std::string log = service.Log();
            size_t at = log.find(advise, from);
            int count = 0;
            for (; at != std::string::npos && count < times; ++count)
                at = log.find(sent, at + 1);
            return at != std::string::npos;
        },
        180000, 500);
}

// The CPU time (user and system) the process `pid` has used, in clock ticks; -1 when unknown.
inline long pvBenchCpuTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long ticks = 0;
    // utime and stime are fields 14 and 15 (the state is field 3).
    for (int i = 3; i <= 15 && fields >> field; ++i)
    {
        if (i == 14 || i == 15)
            ticks += std::stol(field);
    }
    return ticks;
}
