// One advised payload on its way from the IPC connection (any thread) to the main window
// (GUI thread). The event owns a deep copy of the payload's maps, also when the event system
// clones it; rows the connection prepared for the model are shared by the copies.
#pragma once

#include <wx/event.h>

#include "data_structures/hash_map.h"
#include "model/advise_payload.h"

class pvIncorporateInfoEvent : public wxCommandEvent
{
public:
    pvIncorporateInfoEvent(wxEventType eventType = wxEVT_NULL, int id = 0);
    pvIncorporateInfoEvent(const pvIncorporateInfoEvent& other);

    wxEvent* Clone() const override { return new pvIncorporateInfoEvent(*this); }

    void SetData(const pvArrayHashMap& data) { m_data = data; }
    const pvAdvisePayload& GetData() const { return m_data; }
    // For filling the payload in place (a delivery index is large to copy), and for applying
    // its prepared rows.
    pvAdvisePayload& GetData() { return m_data; }

private:
    pvAdvisePayload m_data;
};

wxDECLARE_EVENT(EVT_INCORPORATE_INFO, pvIncorporateInfoEvent);
