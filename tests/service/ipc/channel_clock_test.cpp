// The real service's channel while its wall clock is stepped (NTP correcting a fast clock, a
// restored snapshot, an admin setting the time), the clock shifted for the service alone: a
// client too slow to take a long index at once still gets all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../windows_service/ServiceTestSupport.h"
#include "IpcServerTestSupport.h"
#include "connection/IpcChannel.h"
#include "fixtures/ServiceProcess.h"

namespace
{
using namespace pvtest;

// A client that takes the index slowly: each part is decoded, then held for as long as its
// bytes take at `bytesPerSecond`, so that the service's queue for it fills and the rest of the
// index waits its turn in the service.
class SlowIndexReader : public pvTCPConnection
{
public:
    static constexpr size_t kBytesPerSecond = 16 * 1024 * 1024;

    bool OnAdvise(const wxString&, const wxString& item, const void* data, size_t size,
                  wxIPCFormat) override
    {
        pvArrayHashMap payload;
        size_t count = size;
        wxString err;
        if (item == PV_IPC_ADVISE_DELIVERY &&
            payload.deserialize(static_cast<const char*>(data), count, err) == pvOK &&
            !payload.empty())
        {
            const wxString index = payload[0].get(PV_INDEX_KEY);
            if (index == PV_INDEX_PART || index == PV_INDEX_LAST)
                m_parts++;
            if (index == PV_INDEX_LAST)
                m_lasts++;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(size * 1000000 / kBytesPerSecond));
        return true;
    }
    bool OnDisconnect() override
    {
        m_disconnected = true;
        return true; // the test owns the object
    }

    std::atomic<int> m_parts{0};
    std::atomic<int> m_lasts{0};
    std::atomic<bool> m_disconnected{false};
};

class SlowIndexClient : public pvTCPClient
{
public:
    pvTCPConnection* OnMakeConnection() override { return new SlowIndexReader(); }
};

class ChannelClockTest : public ServiceWithWebServiceTest
{
protected:
    void SetUp() override
    {
        ServiceWithWebServiceTest::SetUp();
        ASSERT_FALSE(ShiftedClock::Library().empty())
            << "libfaketime is not installed (scripts/install-deps --tests)";
    }
};

// An index of more than the service queues for a client at once, to a client that takes it
// slowly: the clock is set back an hour while the rest waits in the service, and the index
// still arrives whole, its last part included; so does the next client's.
TEST_F(ChannelClockTest, ASlowClientsIndexCompletesAcrossAnHourStepBack)
{
    ShiftedClock clock;
    std::vector<std::string> environment = clock.Environment();
    environment.push_back("PALVANE_WEBCALL_PERIOD_MS=600000");
    ServiceProcess service;
    std::string err;
    ASSERT_TRUE(service.Start(Settings(environment), err)) << err;
    {
        RecorderClient ready;
        ASSERT_TRUE(ConnectWhenListening(ready, service.IpcPort(), "pvIpcReady")) << service.Log();
    }
    ASSERT_TRUE(service.Change(DeliveredRowsSql(1, 150000)));

    for (int round = 0; round < 2; ++round)
    {
        SlowIndexClient client;
        std::unique_ptr<pvTCPConnection> connection =
            ConnectWhenListening(client, service.IpcPort(), "pvIpcSlow");
        ASSERT_TRUE(connection) << service.Log();
        auto* reader = static_cast<SlowIndexReader*>(connection.get());
        ASSERT_TRUE(connection->StartAdvise(PV_IPC_ADVISE_DELIVERY));
        ASSERT_TRUE(WaitUntil([&] { return reader->m_parts > 0; }, 60000)) << round;
        // The first part is in: the others wait in the service for the client's queue to go
        // down when the clock is set back.
        clock.Set(round == 0 ? "-1h" : "-2h");
        EXPECT_TRUE(WaitUntil([&] { return reader->m_lasts > 0 || reader->m_disconnected; },
                              120000))
            << round << ": " << reader->m_parts << " parts arrived, not the last";
        EXPECT_FALSE(reader->m_disconnected) << round;
        EXPECT_GT(reader->m_parts, 1) << round;
        connection->Disconnect();
    }
    EXPECT_TRUE(ExitedCleanly(service.Stop()));
}

} // namespace
