// The dispatch of one advised payload by the "signal" of its header element, on the GUI
// thread: delivery rows go into the model, the sync signals set the main window's two sync
// fields that its menus read.
#pragma once

#include <wx/datetime.h>

#include "data_structures/hash_map.h"
#include "model/advise_payload.h"
#include "model/delivery_model.h"

void pvDispatchAdvise(const pvArrayHashMap& payload, pvDeliveryModel& model, bool& syncInProgress,
                      wxDateTime& syncTimestamp);
// The same for a payload whose rows may have been prepared off the GUI thread; the model takes
// from its prepared rows.
void pvDispatchAdvise(pvAdvisePayload& payload, pvDeliveryModel& model, bool& syncInProgress,
                      wxDateTime& syncTimestamp);
