// The common base of both ends of the local channel: one trace of every inter-process call
// and its payload under the trace mask "ipc_connection_base", and the names of the data
// formats.
#pragma once

#include <cstddef>

#include <wx/string.h>

#include "connection/IpcTransport.h"
#include "data_structures/hash_map.h"

#define PV_TRACE_IPC_CONNECTION_BASE "ipc_connection_base"

class pvConnectionBase : public pvTCPConnection
{
public:
    pvConnectionBase();
    ~pvConnectionBase() override;

protected:
    // Writes two trace lines for a call: the data format, then the call with its topic, item
    // and payload. Nothing is built while the trace mask is off. Private-format payloads are
    // decoded as a string map, and as an array of maps for advises.
    void Log(const wxString& command, const wxString& topic, const wxString& item, const void* data,
             size_t size, wxIPCFormat format);
    wxString wxIPCFormat_to_wxString(wxIPCFormat format) const;

    // The map with its "access_id" value masked, and the access code masked in every other
    // value (pvMaskAccessCodeIn), for traces.
    static pvHashMap MaskedMap(const pvHashMap& map);
};
