// The real service program against the delivery web service fixture, for benchmarks of the
// running program.
#pragma once

#include <string>
#include <vector>

#include "fixtures/DeliveryService.h"
#include "fixtures/ServiceProcess.h"

// Starts `web` with an empty delivery list, then `service` against it with the further
// environment entries `environment`, and waits for the service's first pull. False with the
// reason in `err`.
inline bool pvBenchStartService(pvtest::DeliveryService& web, pvtest::ServiceProcess& service,
                                const std::vector<std::string>& environment, std::string& err)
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
    if (!service.Start(settings, err) || !web.WaitForRequests("pull", 1, 60000))
    {
        err = "service: " + err;
        return false;
    }
    return true;
}
