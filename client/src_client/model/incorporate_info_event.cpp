/*
 * Registers the advised-payload event type and its constructors; the copy constructor carries the
 * payload over to each clone.
 */
#include "model/incorporate_info_event.h"

wxDEFINE_EVENT(EVT_INCORPORATE_INFO, pvIncorporateInfoEvent);

pvIncorporateInfoEvent::pvIncorporateInfoEvent(wxEventType eventType, int id)
    : wxCommandEvent(eventType, id)
{
}

pvIncorporateInfoEvent::pvIncorporateInfoEvent(const pvIncorporateInfoEvent& other)
    : wxCommandEvent(other), m_data(other.m_data)
{
}
