// The demo as scripts/run runs it: the real service against the demo web service, with the
// arrivals reader beside it. Its lines name each folder a delivered file was placed in, and the
// demo web service's lines are marked as its own, without its start-up handshake.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"
#include "support/ChildProcess.h"
#include "support/PeerSupport.h"

namespace
{
using namespace pvtest;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

TEST(Demo, NamesEveryFolderADeliveredFileLandsInAndMarksTheWebServicesLines)
{
    DeliveryService web;
    DeliveryService::Options options;
    options.demo = true;
    std::string err;
    ASSERT_TRUE(web.Start(err, options)) << err;
    ServiceProcess service;
    ServiceProcess::Settings settings;
    settings.websiteAddress = web.Address();
    settings.accessId = web.AccessCode();
    ASSERT_TRUE(service.Start(settings, err)) << err;
    ChildProcess arrivals({Python3(), PALVANE_SOURCE_FOLDER "/scripts/demo-arrivals",
                           service.DatabaseFile(), service.Spot()});
    ASSERT_TRUE(arrivals.Started());
    ASSERT_TRUE(web.WaitForRequests("push", 1, 60000)) << service.Log();

    // What the table says was delivered, and where: a file for several folders in each.
    std::vector<std::string> expected;
    for (const std::string& row :
         service.Query("SELECT file_name, directory FROM delivery WHERE percent_complete = 401"))
    {
        const std::string name = row.substr(0, row.find('|'));
        std::istringstream folders(row.substr(row.find('|') + 1));
        std::string folder;
        bool any = false;
        while (std::getline(folders, folder, ':'))
        {
            any = true;
            expected.push_back("[demo] arrived: " + name + " in " + service.Spot() + "/" + folder);
        }
        if (!any)
            expected.push_back("[demo] arrived: " + name + " in " + service.Spot());
    }
    // The demo's list: three files delivered, one of them to three folders.
    EXPECT_EQ(expected.size(), 5u);
    std::vector<std::string> said;
    std::string line;
    while (said.size() < expected.size() && arrivals.ReadLine(line, 20000))
        said.push_back(line);
    std::sort(expected.begin(), expected.end());
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said, expected);
    EXPECT_EQ(service.Stop(), 0) << service.Output();

    const std::vector<std::string> served = Lines(web.Output());
    ASSERT_FALSE(served.empty());
    for (const std::string& shown : served)
    {
        EXPECT_EQ(shown.rfind("[demo web service] ", 0), 0u) << shown;
        EXPECT_EQ(shown.find("PORTS"), std::string::npos) << shown;
    }
    EXPECT_NE(std::find(served.begin(), served.end(), "[demo web service] push: 4 rows"),
              served.end())
        << web.Output();
}

} // namespace
