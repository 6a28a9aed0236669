#include "ipc/ipc_client.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <system_error>

#include <wx/log.h>
#include <wx/time.h>

#include "data_structures/Settings.h"
#include "include/Common.h"
#include "model/incorporate_info_event.h"
#include "utilities/Utils.h"

std::atomic<bool> gExiting{false};
pvIpcClient* gIpcClient = nullptr;

namespace
{
// True when the payload's header element (element 0) carries the delivery-model signal, with
// what its "index" says in `index`; only the header is decoded.
bool IsModelPayload(const char* bytes, size_t size, wxString& index)
{
    if (size < 8 || std::all_of(bytes, bytes + 8, [](char b) { return b == 0; }))
        return false;
    pvHashMap header;
    size_t used = size - 8;
    wxString err;
    if (header.deserialize(bytes + 8, used, err) != pvOK ||
        header.get(PV_SIGNAL_KEY) != PV_SIGNAL_DELIVERY_MODEL)
        return false;
    index = header.get(PV_INDEX_KEY);
    return true;
}

// Reads one payload into `payload`, a delivery model's rows prepared off the GUI thread; the
// trace shows the maps.
int f_ReadPayload(const char* bytes, size_t& used, bool model, pvAdvisePayload& payload,
                  wxString& err)
{
    const bool traced = wxLog::IsAllowedTraceMask(PV_TRACE_SERVICE_CONNECTION);
    if ((model && !traced ? payload.ReadPrepared(bytes, used, err)
                          : payload.deserialize(bytes, used, err)) != pvOK)
        return pvERROR;
    if (traced)
    {
        wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "%s", "From Advise:" + payload.format());
        if (model)
            payload.PrepareRows();
    }
    return pvOK;
}

// A payload of the header alone that tells the operator the list could not be received.
std::unique_ptr<pvIncorporateInfoEvent> f_ListNotReceived(const wxString& why)
{
    auto event = std::make_unique<pvIncorporateInfoEvent>(EVT_INCORPORATE_INFO, 0);
    pvAdvisePayload& payload = event->GetData();
    payload.Add(pvHashMap());
    payload[0][PV_SIGNAL_KEY] = PV_SIGNAL_DELIVERY_MODEL;
    payload[0][PV_OPTIONS_KEY] = pvOPTIONS_NONE;
    payload[0][PV_INDEX_KEY] = PV_INDEX_FAILED;
    payload[0][PV_INDEX_ERROR_KEY] = why;
    return event;
}
} // namespace

// ---------------------------------------------------------------------------------------
// pvClientConnection

pvClientConnection::pvClientConnection(pvIpcClient* parent) : m_parent(parent) {}

pvClientConnection::~pvClientConnection()
{
    // Ends the reading thread before the members it reads go.
    Disconnect();
    m_parent = nullptr;
}

const void* pvClientConnection::Request(const wxString& item, size_t* size, wxIPCFormat format)
{
    return Request(item, size, format, 0);
}

const void* pvClientConnection::Request(const wxString& item, size_t* size, wxIPCFormat format,
                                        int replyTimeoutMs)
{
    wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "pvClientConnection::Request begin");
    size_t replySize = 0;
    const void* reply = pvTCPConnection::Request(item, &replySize, format, replyTimeoutMs);
    wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "pvClientConnection::Request returned");
    if (size)
        *size = replySize;
    Log("Request", wxString(), item, reply, size ? replySize : static_cast<size_t>(-1), format);
    wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "pvClientConnection::Request end");
    return reply;
}

bool pvClientConnection::OnAdvise(const wxString& topic, const wxString& item, const void* data,
                                  size_t size, wxIPCFormat format)
{
    wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "pvClientConnection::OnAdvise begin");
    if (topic != m_ipc_identifier)
    {
        wxLogDebug("%s", "pvClientConnection::OnAdvise, NOT OUR TOPIC: " + topic);
        return false;
    }
    Log("OnAdvise", topic, item, data, size, format);
    if (item != PV_IPC_ADVISE_DELIVERY)
    {
        wxLogDebug("%s", "pvClientConnection::OnAdvise, NOT OUR ITEM: " + item);
        return false;
    }
    if (!data)
    {
        wxLogWarning("%s", "Error during deserialization: ");
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    pvPayloadDigest digest;
    wxString index;
    const bool model = IsModelPayload(bytes, size, index);
    const bool part = model && index == PV_INDEX_PART;
    const bool last = model && index == PV_INDEX_LAST;
    // An index this end could not take: the operator is told, and the connection is made
    // again, so that the service sends the whole list anew (it takes the list as sent).
    const auto listLost = [this](const wxString& why)
    {
        m_indexParts.reset();
        if (m_parent)
        {
            m_parent->PostAdvise(f_ListNotReceived(why), nullptr);
            m_parent->ConnectionLost(this);
        }
    };
    if (m_indexParts && !part && !last)
    {
        // The parts of an index come one after the other: one cut short is no list.
        listLost("the service's list was cut short by another payload.");
        return false;
    }
    if (model)
    {
        digest.size = size;
        digest.hash = std::hash<std::string_view>()(std::string_view(bytes, size));
        if (!part && !m_indexParts && m_parent && m_parent->IsLastModelPayload(digest))
        {
            wxLogTrace(PV_TRACE_SERVICE_CONNECTION,
                       "pvClientConnection::OnAdvise end, index unchanged size=%zu", size);
            return true;
        }
    }
    std::unique_ptr<pvIncorporateInfoEvent> event;
    size_t used = size;
    wxString err;
    if (m_indexParts)
    {
        // The next part of the index: its rows after those before it.
        pvAdvisePayload more;
        if (f_ReadPayload(bytes, used, model, more, err) != pvOK)
        {
            listLost("it could not be read: " + err);
            return false;
        }
        m_indexParts->GetData().AppendRowsOf(more);
        m_indexDigest.size += digest.size;
        m_indexDigest.hash = m_indexDigest.hash * 1000003u ^ digest.hash;
        if (part)
            return true;
        event = std::move(m_indexParts);
        // The first part's header, now of the whole index.
        event->GetData()[0][PV_INDEX_KEY] = PV_INDEX_LAST;
        digest = m_indexDigest;
        if (m_parent && m_parent->IsLastModelPayload(digest))
        {
            wxLogTrace(PV_TRACE_SERVICE_CONNECTION,
                       "pvClientConnection::OnAdvise end, index unchanged size=%zu", digest.size);
            return true;
        }
    }
    else
    {
        event = std::make_unique<pvIncorporateInfoEvent>(EVT_INCORPORATE_INFO, 0);
        if (f_ReadPayload(bytes, used, model, event->GetData(), err) != pvOK)
        {
            if (part || last)
                listLost("it could not be read: " + err);
            else
                wxLogWarning("%s", "Error during deserialization: " + err);
            return false;
        }
        if (part)
        {
            // The first part of an index: the rest follow, and the list is applied whole.
            m_indexParts = std::move(event);
            m_indexDigest = digest;
            return true;
        }
    }
    if (m_parent)
        m_parent->PostAdvise(std::move(event), model ? &digest : nullptr);
    wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "pvClientConnection::OnAdvise end size=%zu", used);
    return true;
}

bool pvClientConnection::OnDisconnect()
{
    wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "pvClientConnection::OnDisconnect begin");
    if (m_parent)
        m_parent->ConnectionLost(this);
    return true;
}

// ---------------------------------------------------------------------------------------
// pvIpcClient

pvIpcClient::pvIpcClient() = default;

pvIpcClient::~pvIpcClient()
{
    // A connection attempt under way takes no connection any more, and a connect that waits
    // for the service ends at once; its start of the advise is ended with the requests below.
    m_closing = true;
    AbortConnects();
    wxString err;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Stopping the advise would wait behind a request in progress; closing ends it anyway.
        if (m_connection && m_requests.count(m_connection) == 0 &&
            StopFeedAdviseDelivery(err) != pvOK)
            wxLogError("%s", "Error in IPC Client shutdown: " + err);
    }
    std::vector<pvClientConnection*> connections;
    {
        std::unique_lock<std::recursive_mutex> lock(m_lock);
        connections.swap(m_forgotten);
        connections.insert(connections.end(), m_retired.begin(), m_retired.end());
        m_retired.clear();
        if (m_connection)
            connections.push_back(m_connection);
        m_connection = nullptr;
        m_advise_in_progress = false;
        // A request still waiting for its reply fails once its link is closed.
        for (const auto& busy : m_requests)
            busy.first->Disconnect();
        m_requestsDone.wait(lock, [this] { return m_requests.empty(); });
    }
    if (m_connectThread.joinable())
        m_connectThread.join();
    // Closing stops their reading threads, so nothing calls back into this object afterwards.
    for (pvClientConnection* connection : connections)
        delete connection;
    SetAdviseTarget(nullptr);
}

void pvIpcClient::SetAdviseTarget(wxEvtHandler* target)
{
    std::lock_guard<std::mutex> lock(m_targetLock);
    m_adviseTarget = target;
    m_haveModelDigest = false; // a new target has applied nothing yet
}

pvTCPConnection* pvIpcClient::OnMakeConnection()
{
    auto* connection = new pvClientConnection(this);
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Known before the first byte is read, so that the reading thread never sees it change.
    connection->SetIpcIdentifier(m_nextIdentifier);
    // Its link may be lost before the connect takes it.
    m_connecting[connection] = false;
    return connection;
}

int pvIpcClient::ServiceConnect()
{
    wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "pvIpcClient::ServiceConnect begin");
    wxString identifier;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_connection)
        {
            wxLogDebug("ServiceConnect() already connected, exiting");
            return pvOK;
        }
        if (m_closing)
            return pvERROR;
        m_advise_in_progress = false;
        identifier =
            wxString::Format("%s%lu_%p", PV_IPC_TOPIC_PREFIX, static_cast<unsigned long>(getpid()),
                             static_cast<void*>(this));
        wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "%s", "ipc_identifier = " + identifier);
        m_nextIdentifier = identifier;
    }
    const wxString port = gAppSettings.GetIpcPortNumberString();
    // Without the lock: the wait for a service that does not answer holds up no one else.
    auto* connection = static_cast<pvClientConnection*>(MakeConnection(IPC_HOST, port, identifier));
    // What stands afterwards: this connection, one that another connect made meanwhile, or
    // none (its link was lost meanwhile, or the client is going).
    pvClientConnection* standing = nullptr;
    if (connection)
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        const auto making = m_connecting.find(connection);
        const bool lost = making != m_connecting.end() && making->second;
        if (making != m_connecting.end())
            m_connecting.erase(making);
        if (!m_connection && !lost && !m_closing)
            m_connection = connection;
        standing = m_closing ? nullptr : m_connection;
    }
    if (connection && standing != connection)
        delete connection;
    if (!standing)
    {
        wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "%s",
                   wxString::Format(
                       "pvIpcClient::ServiceConnect Failed to connect: Host=%s, Port=%s, IPCID=%s",
                       IPC_HOST, port, identifier));
        return pvERROR;
    }
    if (standing != connection)
        return pvOK;
    {
        // The service sends the whole index again on a new advise: it is applied once more.
        std::lock_guard<std::mutex> targetLock(m_targetLock);
        m_haveModelDigest = false;
    }
    wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "%s",
               "pvIpcClient::ServiceConnect Connection with GetIpcIdentifier() = " + identifier);
    return pvOK;
}

void pvIpcClient::ServiceDisconnect()
{
    wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "pvIpcClient::ServiceDisconnect() start");
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // A forgotten connection may still be open; it stays this client's to destroy.
        if (m_connection)
            m_forgotten.push_back(m_connection);
        m_connection = nullptr;
        m_advise_in_progress = false;
    }
    if (!gExiting && m_host)
    {
        wxLogTrace(PV_TRACE_SERVICE_CONNECTION,
                   "pvClientConnection::OnDisconnect, reconnect started");
        m_host->RestartServiceFeed();
    }
    wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "pvIpcClient::ServiceDisconnect() end");
}

void pvIpcClient::CloseLinks()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::vector<pvClientConnection*> open = m_forgotten;
    open.insert(open.end(), m_retired.begin(), m_retired.end());
    if (m_connection)
        open.push_back(m_connection);
    for (pvClientConnection* connection : open)
        connection->Disconnect();
}

int pvIpcClient::StartFeedAdviseDelivery(wxString& err)
{
    wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "pvIpcClient::StartFeedAdviseDelivery start");
    if (m_advise_in_progress)
    {
        wxLogWarning("pvIpcClient::StartFeedAdviseDelivery already in progress");
        return pvOK;
    }
    pvClientConnection* connection = nullptr;
    if ((!IsConnected() && ServiceConnect() != pvOK) || !(connection = PinConnection()))
    {
        wxLogTrace(PV_TRACE_SERVICE_CONNECTION,
                   "pvIpcClient::StartFeedAdviseDelivery failed ServiceConnect()");
        err = "Could not connect to service.";
        return pvERROR;
    }
    // Pinned rather than under the lock: the wait for the service's answer holds up no one
    // else, and a close of the client ends it.
    bool started = connection->StartAdvise(PV_IPC_ADVISE_DELIVERY);
    const wxString identifier = connection->GetIpcIdentifier();
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // An advise on a connection lost meanwhile feeds nothing.
        started = started && m_connection == connection;
        if (m_connection == connection)
            m_advise_in_progress = started;
    }
    UnpinConnection(connection);
    if (started)
    {
        wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "%s",
                   "pvIpcClient::StartFeedAdviseDelivery advise_delivery started, "
                   "GetIpcIdentifier() = " +
                       identifier);
        return pvOK;
    }
    wxLogTrace(PV_TRACE_SERVICE_CONNECTION, "%s",
               "pvIpcClient::StartFeedAdviseDelivery advise_delivery failed, "
               "GetIpcIdentifier() = " +
                   identifier);
    err = "Service refused to start advise_delivery.";
    return pvERROR;
}

bool pvIpcClient::StartConnectAttempt(pvConnectDone done)
{
    if (m_connectThread.joinable() || m_closing)
        return false;
    m_connectDone = std::move(done);
    try
    {
        m_connectThread = std::thread([this] { RunConnectAttempt(); });
    }
    catch (const std::system_error& e)
    {
        wxLogError("%s", wxString("Could not start the connection to the service: ") + e.what());
        m_connectDone = nullptr;
        return false;
    }
    return true;
}

void pvIpcClient::RunConnectAttempt()
{
    pvConnectAttempt attempt;
    const wxLongLong began = wxGetLocalTimeMillis();
    attempt.connectRc = ServiceConnect();
    attempt.connectMs = static_cast<long>((wxGetLocalTimeMillis() - began).GetValue());
    if (attempt.connectRc != pvOK)
        attempt.refusal = GetLastRefusal().Clone(); // no text shared with this thread
    if (attempt.connectRc == pvOK)
    {
        wxString err;
        attempt.adviseRc = StartFeedAdviseDelivery(err);
        attempt.adviseErr = err.Clone(); // no text shared with this thread
    }
    if (!m_closing)
        CallAfter([this, attempt]() { ConnectAttemptDone(attempt); });
}

void pvIpcClient::ConnectAttemptDone(const pvConnectAttempt& attempt)
{
    // The thread has handed this over and is ending.
    if (m_connectThread.joinable())
        m_connectThread.join();
    const pvConnectDone done = std::move(m_connectDone);
    m_connectDone = nullptr;
    if (done)
        done(attempt);
}

int pvIpcClient::StopFeedAdviseDelivery(wxString& err)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_advise_in_progress || !m_connection)
        return pvOK;
    if (m_connection->StopAdvise(PV_IPC_ADVISE_DELIVERY))
    {
        m_advise_in_progress = false;
        return pvOK;
    }
    err = "Service refused to stop advise_delivery.";
    return pvERROR;
}

bool pvIpcClient::IsConnected() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_connection != nullptr;
}

pvClientConnection* pvIpcClient::GetConnection() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_connection;
}

wxString pvIpcClient::GetIpcIdentifier() const
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_connection ? m_connection->GetIpcIdentifier() : wxString();
}

int pvIpcClient::RequestReply(const wxString& item, wxCharBuffer& reply, size_t& size,
                              wxString& err, int replyTimeoutMs)
{
    size = 0;
    pvClientConnection* connection = PinConnection();
    if (!connection)
    {
        err = "Not connected to service.";
        return pvNOT_FOUND;
    }
    // The connection takes one exchange at a time; the reply buffer is this thread's.
    size_t replySize = 0;
    const void* data = connection->Request(item, &replySize, wxIPC_PRIVATE, replyTimeoutMs);
    int rc = pvOK;
    if (!data)
    {
        err = "No reply from service.";
        rc = pvERROR;
        if (pvTCPConnection::LastCallTimedOut())
            rc = pvABORT;
        else if (!connection->IsConnected())
        {
            // The service went, or the link broke, before the reply: the operator hears that,
            // not that a reply was empty.
            err = "The connection to the service was lost.";
            rc = pvABORT;
        }
    }
    else
    {
        reply.extend(replySize);
        if (replySize)
            memcpy(reply.data(), data, replySize);
        size = replySize;
    }
    UnpinConnection(connection);
    return rc;
}

pvClientConnection* pvIpcClient::PinConnection()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_connection)
        ++m_requests[m_connection];
    return m_connection;
}

void pvIpcClient::UnpinConnection(pvClientConnection* connection)
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (--m_requests[connection] == 0)
    {
        m_requests.erase(connection);
        const auto retired = std::find(m_retired.begin(), m_retired.end(), connection);
        if (retired != m_retired.end())
        {
            m_retired.erase(retired);
            delete connection;
        }
        m_requestsDone.notify_all();
    }
}

void pvIpcClient::ConnectionLost(pvClientConnection* lost)
{
    CallAfter([this, lost]() { HandleConnectionLost(lost); });
}

wxString pvIpcClient::TakeDisconnectReason()
{
    wxString reason;
    reason.swap(m_disconnectReason);
    return reason;
}

void pvIpcClient::HandleConnectionLost(pvClientConnection* lost)
{
    bool current = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        current = m_connection == lost;
        if (current)
        {
            m_disconnectReason = lost->GetDisconnectReason();
            m_connection = nullptr;
            m_advise_in_progress = false;
        }
        else
        {
            const auto making = m_connecting.find(lost);
            if (making != m_connecting.end())
            {
                making->second = true; // its connect destroys it
                return;
            }
            const auto forgotten = std::find(m_forgotten.begin(), m_forgotten.end(), lost);
            if (forgotten == m_forgotten.end())
                return; // destroyed already
            m_forgotten.erase(forgotten);
        }
        DestroyConnection(lost);
    }
    if (current)
        ServiceDisconnect();
}

void pvIpcClient::DestroyConnection(pvClientConnection* connection)
{
    if (m_requests.count(connection))
        m_retired.push_back(connection);
    else
        delete connection;
}

bool pvIpcClient::IsLastModelPayload(const pvPayloadDigest& digest)
{
    std::lock_guard<std::mutex> lock(m_targetLock);
    return m_adviseTarget && m_haveModelDigest && m_modelDigest == digest;
}

void pvIpcClient::PostAdvise(std::unique_ptr<pvIncorporateInfoEvent> event,
                             const pvPayloadDigest* modelDigest)
{
    // Nothing of the payload is kept here once it has been handed over: the model takes the
    // rows' records and lets go of the rest as it applies them.
    std::lock_guard<std::mutex> lock(m_targetLock);
    if (!m_adviseTarget || gExiting)
        return;
    m_adviseTarget->QueueEvent(event.release());
    if (modelDigest)
    {
        m_haveModelDigest = true;
        m_modelDigest = *modelDigest;
    }
}
