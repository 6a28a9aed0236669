// What the client tests against the real `service` program share: the delivery web service
// fixture, and the program's settings pointing at it with a free channel port that the
// client's own settings name too. The program itself is started by each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "data_structures/Settings.h"
#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"
#include "ipc/ipc_client.h"
#include "support/PeerSupport.h"

namespace pvtest
{

class ClientServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_savedPort = gAppSettings.GetIpcPortNumber();
        gExiting = false;
        std::string err;
        ASSERT_TRUE(m_web.Start(err)) << err;
        m_settings.websiteAddress = m_web.Address();
        m_settings.accessId = m_web.AccessCode();
        m_settings.ipcPort = FreeLoopbackPort();
        ASSERT_NE(m_settings.ipcPort, 0);
        gAppSettings.SetIpcPortNumber(static_cast<int>(m_settings.ipcPort));
    }
    void TearDown() override
    {
        gAppSettings.SetIpcPortNumber(m_savedPort);
        m_service.Stop();
    }

    DeliveryService m_web;
    ServiceProcess m_service;
    ServiceProcess::Settings m_settings;
    int m_savedPort = 0;
};

} // namespace pvtest
