#include "model/advise_payload.h"

const wxString gRowDfidKey("dfid");
const wxString gRowFileNameKey("file_name");
const wxString gRowIsDeletedKey("is_deleted");

pvAdvisePayload& pvAdvisePayload::operator=(const pvArrayHashMap& maps)
{
    pvArrayHashMap::operator=(maps);
    m_rows.reset();
    return *this;
}

void pvAdvisePayload::PrepareRows()
{
    auto rows = std::make_shared<pvPreparedRows>();
    const size_t count = GetCount();
    rows->reserve(count > 0 ? count - 1 : 0);
    for (size_t i = 1; i < count; ++i)
    {
        const pvHashMap& map = Item(i);
        pvPreparedRow row;
        row.dfid = map.get(gRowDfidKey);
        if (row.dfid.empty())
            row.text = map.format();
        else
        {
            row.deleted = pvDeliveryFile::GetBooleanValueFromString(map.get(gRowIsDeletedKey));
            row.named = !map.get(gRowFileNameKey).empty();
            row.record = std::make_unique<pvDeliveryFile>();
            row.record->Update(map, row.fields);
        }
        rows->push_back(std::move(row));
    }
    if (count > 1)
        RemoveAt(1, count - 1);
    m_rows = std::move(rows);
}
