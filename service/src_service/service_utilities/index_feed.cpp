#include "service_utilities/index_feed.h"

#include <wx/log.h>

#include "connection/IpcChannel.h"
#include "controllers/delivery_controller.h"
#include "ipc/ipc_server.h"
#include "platform/KernelServices.h"

pvIndexFeed::pvIndexFeed(pvIpcServer& server) : m_server(server) {}

pvIndexFeed::~pvIndexFeed() = default;

void pvIndexFeed::Notify(const wxString& options)
{
    wxString err;
    pvDeliveryController controller;
    // The version is taken before the rows are read: a change in between makes the next tick
    // read them again.
    int64_t version = -1;
    bool reusable = false;
    if (options.empty())
    {
        if (!m_watch)
            m_watch = std::make_unique<pvDatabase>();
        reusable = m_watch->GetDataVersion(version) == pvOK;
        if (!reusable)
        {
            // Versions of two connections do not compare (a new one starts again at 1): the
            // kept index goes with the connection that read its version.
            m_watch.reset();
            m_bytes.reset();
        }
    }
    if (reusable && m_bytes && version == m_version)
    {
        if (m_server.AdviseAllShared(PV_IPC_ADVISE_DELIVERY, m_bytes, m_size, wxIPC_PRIVATE))
            wxLogTrace(PV_TRACE_IPC_CONNECTION,
                       "PalvaneServiceApp::DoClientNotify() done (unchanged)");
        else
            wxLogTrace(PV_TRACE_IPC_CONNECTION,
                       "PalvaneServiceApp::DoClientNotify(), AdviseAll returned FALSE");
        return;
    }
    pvArrayHashMap index;
    if (controller.Index(options, index, err) != 0)
    {
        wxLogError("%s", err);
        return;
    }
    if (!index.empty())
        index[0][PV_SIGNAL_KEY] = PV_SIGNAL_DELIVERY_MODEL;
    char* bytes = nullptr;
    size_t size = 0;
    if (index.serialize(&bytes, size, err) != pvOK)
    {
        delete[] bytes;
        wxLogError("%s", err);
        return;
    }
    std::shared_ptr<const char[]> owned(bytes);
    if (m_server.AdviseAllShared(PV_IPC_ADVISE_DELIVERY, owned, size, wxIPC_PRIVATE))
        wxLogTrace(PV_TRACE_IPC_CONNECTION, "PalvaneServiceApp::DoClientNotify() done");
    else
        wxLogTrace(PV_TRACE_IPC_CONNECTION,
                   "PalvaneServiceApp::DoClientNotify(), AdviseAll returned FALSE");
    index.Clear();
    pvSysReleaseFreeMemory();
    if (reusable)
    {
        m_version = version;
        m_bytes = std::move(owned);
        m_size = size;
    }
}
