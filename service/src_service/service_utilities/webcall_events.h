// What the web-call workers hand to the main thread: the sync signals, the rows a pull
// changed and the request to resend the whole index. Workers never touch a client; they queue
// clones of these events to one event target, the application object unless another target
// was set, and the main thread's handlers advise the clients.
#pragma once

#include <cstddef>
#include <memory>

#include <wx/event.h>
#include <wx/string.h>

#include "data_structures/hash_map.h"

// The events are thread events: the service links wxBase only, where wxCommandEvent has no
// implementation, and a thread event copies its texts deeply when it is cloned.

// A sync signal: {"signal": "sync_start" or "sync_finished", "timestamp": local ISO time}.
class pveSignal : public wxThreadEvent
{
public:
    explicit pveSignal(const pvHashMap& hashmap = pvHashMap());
    pveSignal(const pveSignal& other);
    ~pveSignal() override;
    wxEvent* Clone() const override;

    const pvHashMap& GetHashMap() const { return m_hashmap; }

private:
    pvHashMap m_hashmap;
};

// A delivery-model advise payload: a header element followed by delivery rows.
class pveUpdateRemoteFiles : public wxThreadEvent
{
public:
    explicit pveUpdateRemoteFiles(const pvArrayHashMap& ahm = pvArrayHashMap());
    // Takes the maps over, moved rather than copied, and leaves `ahm` empty. The texts then
    // belong to the event alone (a wxString here is a std::wstring, never a shared buffer),
    // so the event can be queued as made, without a Clone.
    explicit pveUpdateRemoteFiles(pvArrayHashMap&& ahm);
    // The payload in byte form already, as the pull makes it: the main thread only sends it.
    pveUpdateRemoteFiles(std::shared_ptr<const char[]> bytes, size_t size);
    pveUpdateRemoteFiles(const pveUpdateRemoteFiles& other);
    ~pveUpdateRemoteFiles() override;
    wxEvent* Clone() const override;

    // The payload's maps (read from its bytes, the first time, when it came as bytes).
    const pvArrayHashMap& GetRemoteHashMap() const;
    // The payload's bytes, or null when it came as maps.
    const std::shared_ptr<const char[]>& GetRemoteBytes(size_t& size) const
    {
        size = m_size;
        return m_bytes;
    }

private:
    mutable pvArrayHashMap m_ahm;
    // Never changed once made, so that copies may share them.
    std::shared_ptr<const char[]> m_bytes;
    size_t m_size = 0;
};

wxDECLARE_EVENT(pvEVT_REMOTE_FILES_UPDATED, pveUpdateRemoteFiles);
wxDECLARE_EVENT(pvEVT_SIGNAL, pveSignal);
// The application's request to send the whole index to the advising clients, the options
// ("replace" after a rebuild) in the event's string. A plain wxThreadEvent.
wxDECLARE_EVENT(pvEVT_DO_CLIENT_NOTIFY, wxThreadEvent);

// Handlers take the class that is queued.
typedef void (wxEvtHandler::*pveSignalFunction)(pveSignal&);
typedef void (wxEvtHandler::*pveUpdateRemoteFilesFunction)(pveUpdateRemoteFiles&);
#define EVT_PV_SIGNAL(id, fn)                                                                      \
    wx__DECLARE_EVT1(pvEVT_SIGNAL, id, wxEVENT_HANDLER_CAST(pveSignalFunction, fn))
#define EVT_PV_REMOTE_FILES_UPDATED(id, fn)                                                        \
    wx__DECLARE_EVT1(pvEVT_REMOTE_FILES_UPDATED, id,                                               \
                     wxEVENT_HANDLER_CAST(pveUpdateRemoteFilesFunction, fn))

// The handler that receives the workers' events. Until one is set, the application object
// (wxTheApp) receives them; the application clears it before it is destroyed, and a null
// target drops events. Tests set a handler of their own.
void pvSetWebCallEventTarget(wxEvtHandler* target);
// Queues `event` (taking ownership) to the target; false when there is none (event deleted).
bool pvQueueWebCallEvent(wxEvent* event);
