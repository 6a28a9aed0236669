// One advised payload on its way from the IPC connection (any thread) to the main window
// (GUI thread). The event owns a deep copy of the payload, also when the event system
// clones it.
#pragma once

#include <wx/event.h>

#include "data_structures/hash_map.h"

class pvIncorporateInfoEvent : public wxCommandEvent
{
public:
    pvIncorporateInfoEvent(wxEventType eventType = wxEVT_NULL, int id = 0);
    pvIncorporateInfoEvent(const pvIncorporateInfoEvent& other);

    wxEvent* Clone() const override { return new pvIncorporateInfoEvent(*this); }

    void SetData(const pvArrayHashMap& data) { m_data = data; }
    const pvArrayHashMap& GetData() const { return m_data; }
    // For filling the payload in place (a delivery index is large to copy).
    pvArrayHashMap& GetData() { return m_data; }

private:
    pvArrayHashMap m_data;
};

wxDECLARE_EVENT(EVT_INCORPORATE_INFO, pvIncorporateInfoEvent);
