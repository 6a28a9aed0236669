/*
 * Turns an advised payload's rows, every element after the header at index 0, into prepared rows
 * (dfid, deleted and named flags, a delivery record with a bit per field set) while the header
 * stays a map. PrepareRows converts maps already read, ReadPrepared prepares rows straight from
 * the pairs as they are read without building their maps, and AppendRowsOf moves another payload's
 * prepared rows onto this one. Assigning maps drops any prepared rows.
 */
#include "model/advise_payload.h"

const wxString gRowDfidKey("dfid");
const wxString gRowFileNameKey("file_name");
const wxString gRowIsDeletedKey("is_deleted");

pvAdvisePayload& pvAdvisePayload::operator=(const pvArrayHashMap& maps)
{
    pvArrayHashMap::operator=(maps);
    // Prepared rows from before would no longer match the new maps.
    m_rows.reset();
    return *this;
}

namespace
{
// A row made ready from its map.
pvPreparedRow f_PrepareRow(const pvHashMap& map)
{
    pvPreparedRow row;
    row.dfid = map.get(gRowDfidKey);
    // Without a dfid the row keeps only its map's formatted text and gets no record.
    if (row.dfid.empty())
        row.text = map.format();
    else
    {
        row.deleted = pvDeliveryFile::GetBooleanValueFromString(map.get(gRowIsDeletedKey));
        row.named = !map.get(gRowFileNameKey).empty();
        row.record = std::make_unique<pvDeliveryFile>();
        row.record->Update(map, row.fields);
    }
    return row;
}

// A row made ready from its pairs as read, as from its map but without making the map; a row
// whose map would tell more (one without dfid, whose text is its map's, or one naming a key
// twice, of which the map keeps the later value) is made from its map.
pvPreparedRow f_PrepareRow(const pvHashMapPairs& pairs)
{
    using Text = pvHashMapPairs::Text;
    const Text* values[pvDeliveryFile::KEY_COUNT] = {};
    bool twice = false;
    for (const auto& pair : pairs.pairs)
    {
        const int field = pvDeliveryFile::KeyIndex(pair.first.text, pair.first.length);
        if (field < 0)
            continue;
        // Keys KeyIndex does not know were skipped above, so only a known key seen twice sets
        // this.
        twice |= values[field] != nullptr;
        values[field] = &pair.second;
    }
    const Text* dfid = values[pvDeliveryFile::KeyIndex(gRowDfidKey)];
    // The map path handles both cases: it keeps a repeated key's later value and formats a
    // dfid-less row.
    if (twice || !dfid || dfid->length == 0)
    {
        pvHashMap map;
        pairs.AddTo(map);
        return f_PrepareRow(map);
    }
    const auto text = [](const Text* value) { return wxString(value->text, value->length); };
    pvPreparedRow row;
    row.dfid = text(dfid);
    const Text* deleted = values[pvDeliveryFile::KeyIndex(gRowIsDeletedKey)];
    row.deleted = deleted && pvDeliveryFile::GetBooleanValueFromString(text(deleted));
    const Text* name = values[pvDeliveryFile::KeyIndex(gRowFileNameKey)];
    row.named = name && name->length > 0;
    row.record = std::make_unique<pvDeliveryFile>();
    for (int field = 0; field < pvDeliveryFile::KEY_COUNT; ++field)
    {
        // A field's bit is set only when its value is non-empty and the record accepts it; field 3
        // accepted sets 1u << 3, that is 8.
        if (values[field] && values[field]->length > 0 &&
            row.record->SetFromKeyValueAt(field, text(values[field])) == pvOK)
            row.fields |= 1u << field;
    }
    return row;
}
} // namespace

void pvAdvisePayload::PrepareRows()
{
    auto rows = std::make_shared<pvPreparedRows>();
    const size_t count = GetCount();
    // Element 0 is the header, so a count of 5 reserves 4 rows.
    rows->reserve(count > 0 ? count - 1 : 0);
    for (size_t i = 1; i < count; ++i)
        rows->push_back(f_PrepareRow(Item(i)));
    // Afterwards the array holds just the header; the rows live in m_rows.
    if (count > 1)
        RemoveAt(1, count - 1);
    m_rows = std::move(rows);
}

int pvAdvisePayload::ReadPrepared(const char* src, size_t& byte_count, wxString& err)
{
    auto rows = std::make_shared<pvPreparedRows>();
    const int rc = pvReadHashMapArray(src, byte_count, err,
                                      [&](size_t index, const pvHashMapPairs& pairs)
                                      {
                                          if (index == 0)
                                          {
                                              auto header = std::make_unique<pvHashMap>();
                                              pairs.AddTo(*header);
                                              Add(header.release());
                                          }
                                          else
                                              rows->push_back(f_PrepareRow(pairs));
                                          return pvOK;
                                      });
    // The prepared rows are taken only when the whole read succeeded.
    if (rc == pvOK)
        m_rows = std::move(rows);
    return rc;
}

void pvAdvisePayload::AppendRowsOf(pvAdvisePayload& other)
{
    // Both sides are prepared first so that rows can be moved; other keeps its header and ends
    // with no rows.
    if (!other.HasPreparedRows())
        other.PrepareRows();
    if (!m_rows)
        PrepareRows();
    pvPreparedRows& rows = *m_rows;
    pvPreparedRows& more = *other.m_rows;
    rows.reserve(rows.size() + more.size());
    for (pvPreparedRow& row : more)
        rows.push_back(std::move(row));
    more.clear();
}
