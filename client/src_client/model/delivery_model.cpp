#include "model/delivery_model.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/thread.h>

#include "connection/IpcChannel.h"
#include "include/Common.h"
#include "platform/MonotonicClock.h"
#include "utilities/Utils.h"

pvDeliveryModel* gDeliveryModel = nullptr;

namespace
{
// The texts of a row without dfid: the row's own, and the payload's for its element.
wxString f_RowWithoutDfid(const wxString& rowText)
{
    return "pvDeliveryModel::IncorporateInfo hash info has no dfid: " + rowText;
}

wxString f_ElementWithoutDfid(size_t element, const wxString& rowText)
{
    return wxString::Format("pvDeliveryModel::IncorporateInfo hash array element %zu: "
                            "has no dfid: ",
                            element) +
           rowText;
}

// A row that cannot stand as a record of its own (a progress row for a file this model has
// not been told about) would show as a nameless line.
void f_TraceRowWithoutName(const wxString& dfid)
{
    wxLogTrace(PV_TRACE_DELIVERY_MODEL, "%s",
               "pvDeliveryModel::IncorporateInfo no record for dfid " + dfid +
                   ", row without file name ignored");
}

// The word the status column shows for a percent code, null for a number shown as it is.
const char* f_StatusWord(int32_t percent)
{
    switch (percent)
    {
    case PV_PERCENT_CRC_CHECK:
        return "crc_check";
    case PV_PERCENT_CRC_OK:
        return "moving_to_final_destination";
    case PV_PERCENT_FINAL_DESTINATION:
        return "downloaded";
    case PV_PERCENT_UNSTARTED:
        return "undownloaded";
    default:
        return nullptr;
    }
}

// The status column's text as GetStatus gives it, made on the stack: its number when the
// text is one (a download under way without error), else the text itself.
struct StatusKey
{
    bool number = false;
    long value = 0;
    char text[48];
};

void f_ReadStatus(const pvDeliveryFile* record, StatusKey& key)
{
    const int32_t percent = record->GetPercentComplete();
    const char* word = f_StatusWord(percent);
    if (!record->HasError() && !word)
    {
        key.number = true;
        key.value = percent;
        return;
    }
    key.number = false;
    char* out = key.text;
    if (record->HasError())
    {
        static const char prefix[] = "error_state ";
        std::memcpy(out, prefix, sizeof(prefix) - 1);
        out += sizeof(prefix) - 1;
    }
    if (word)
    {
        const size_t length = std::strlen(word);
        std::memcpy(out, word, length);
        out += length;
    }
    else
    {
        // The decimal digits, as the record's percent text has them.
        char digits[12];
        char* p = digits + sizeof(digits);
        uint32_t magnitude =
            percent < 0 ? 0u - static_cast<uint32_t>(percent) : static_cast<uint32_t>(percent);
        do
        {
            *--p = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (percent < 0)
            *out++ = '-';
        const size_t length = static_cast<size_t>(digits + sizeof(digits) - p);
        std::memcpy(out, p, length);
        out += length;
    }
    *out = '\0';
}

// -1, 0 or 1 as wxString::Cmp orders the two texts (character codes, then length).
int f_CompareTexts(const wchar_t* a, size_t aLength, const wchar_t* b, size_t bLength)
{
    const int order = std::char_traits<wchar_t>::compare(a, b, std::min(aLength, bLength));
    if (order != 0)
        return order < 0 ? -1 : 1;
    return aLength == bLength ? 0 : (aLength < bLength ? -1 : 1);
}

int f_CompareTexts(const wxString& a, const wxString& b)
{
    return f_CompareTexts(a.wx_str(), a.length(), b.wx_str(), b.length());
}

// The file column's text: what follows the last "/" (wxFileName's full name of the path).
void f_NameTail(const wxString& path, const wchar_t*& start, size_t& length)
{
    start = path.wx_str();
    length = path.length();
    for (size_t i = length; i > 0; --i)
    {
        if (start[i - 1] == L'/')
        {
            start += i;
            length -= i;
            return;
        }
    }
}

int f_CompareFileNames(const wxString& a, const wxString& b)
{
    const wchar_t* aStart = nullptr;
    const wchar_t* bStart = nullptr;
    size_t aLength = 0;
    size_t bLength = 0;
    f_NameTail(a, aStart, aLength);
    f_NameTail(b, bStart, bLength);
    return f_CompareTexts(aStart, aLength, bStart, bLength);
}

// A character as a search compares it: lower case (ASCII without asking the locale).
wchar_t f_Folded(wchar_t c)
{
    if (c < 0x80)
        return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

// The upload time as the list shows it: the local display time, or the text as it came.
wxString f_ShownTime(const pvDeliveryFile* record)
{
    wxString shown;
    if (!pvTimeFormatLocalDisplay(shown, record->GetFileUploadTime()))
        shown = record->GetFileUploadTime();
    return shown;
}

// The hash of a file name without regard to case, under which the model indexes it.
size_t f_NameHash(const wxString& name)
{
    return wxStringHash()(name.Lower());
}

// The dfid a text is the text form of (the decimal a record's dfid text has), if it is one.
bool f_ReadDfid(const wxString& text, int32_t& dfid)
{
    long long value = 0;
    if (!text.ToLongLong(&value) || value < INT32_MIN || value > INT32_MAX ||
        wxString::Format("%lld", value) != text)
        return false;
    dfid = static_cast<int32_t>(value);
    return true;
}

// -1, 0 or 1 as f_CompareTexts orders the wide texts the UTF-8 ones hold: UTF-8 bytes order as
// the characters they encode.
int f_CompareUtf8(const std::string& a, const std::string& b)
{
    const int order = a.compare(b);
    return order == 0 ? 0 : (order < 0 ? -1 : 1);
}

// The record's field number of a column's text (the status column has none).
int f_ColumnField(unsigned int column)
{
    const auto field = [](const wchar_t* key)
    { return pvDeliveryFile::KeyIndex(key, std::char_traits<wchar_t>::length(key)); };
    static const int fields[pvDeliveryModel::col_count] = {-1,
                                                           field(L"file_name"),
                                                           field(L"file_upload_time"),
                                                           field(L"advertiser"),
                                                           field(L"isci"),
                                                           field(L"title"),
                                                           field(L"trt")};
    return column < pvDeliveryModel::col_count ? fields[column] : -1;
}
} // namespace

void pvCreateDeliveryModel()
{
    if (!gDeliveryModel)
        gDeliveryModel = new pvDeliveryModel();
}

void pvDestroyDeliveryModel()
{
    if (!gDeliveryModel)
        return;
    gDeliveryModel->DropPending();
    gDeliveryModel->DeleteAll();
    gDeliveryModel->DecRef();
    gDeliveryModel = nullptr;
}

pvDeliveryModel::pvDeliveryModel() = default;

pvDeliveryModel::~pvDeliveryModel()
{
    // The last reference may go on another thread; the records go with the model all the
    // same, without telling views (none holds the model any more).
    for (size_t i = 0; i < m_root.GetCount(); ++i)
        delete m_root[i];
}

int pvDeliveryModel::IncorporateInfo(const pvArrayHashMap& payload, wxString& err)
{
    if (!wxIsMainThread())
    {
        wxLogError("pvDeliveryModel::IncorporateInfo(ahm) not called from main thread.");
        return pvERROR;
    }
    if (payload.IsEmpty())
    {
        wxLogError("pvDeliveryModel::IncorporateInfo(ahm) missing options (first element).");
        return pvERROR;
    }
    // Payloads that came before it first.
    FinishPending();
    if (IsWholeList(payload[0]))
    {
        // Applied as an advise is, at once.
        pvAdvisePayload whole;
        whole = payload;
        int result = pvOK;
        IncorporateInfo(whole,
                        [&](int rowsResult, const wxString& rowsErr)
                        {
                            result = rowsResult;
                            err = rowsErr;
                        });
        FinishPending();
        return result;
    }

    err.clear();
    int result = pvOK;
    ExpectManyRows(payload.GetCount() > PV_MODEL_MANY_ROWS);
    for (size_t i = 1; i < payload.GetCount(); ++i)
    {
        wxString rowErr;
        if (IncorporateInfo(payload[i], rowErr) != pvOK)
        {
            result = pvERROR;
            err += rowErr;
            err += f_ElementWithoutDfid(i, payload[i].format());
        }
    }
    RemoveLeaving();
    ExpectManyRows(false);
    ManyRowsAdded();
    return result;
}

void pvDeliveryModel::IncorporateInfo(pvAdvisePayload& payload, pvIncorporated finished)
{
    if (!wxIsMainThread())
    {
        wxLogError("pvDeliveryModel::IncorporateInfo(ahm) not called from main thread.");
        if (finished)
            finished(pvERROR, wxString());
        return;
    }
    if (payload.IsEmpty())
    {
        wxLogError("pvDeliveryModel::IncorporateInfo(ahm) missing options (first element).");
        if (finished)
            finished(pvERROR, wxString());
        return;
    }
    if (!payload.HasPreparedRows())
        payload.PrepareRows();
    Pending pending;
    pending.payload = payload;
    pending.finished = std::move(finished);
    // A copy of an event applied before (its rows taken) lists nothing any more: it takes
    // nothing away either.
    const pvPreparedRows& rows = payload.GetPreparedRows();
    pending.whole = IsWholeList(payload[0]) && (rows.empty() || !rows.front().applied);
    m_pending.push_back(std::move(pending));
    // A payload behind another waits for the next turn: one slice a turn.
    if (m_pending.size() == 1)
        ApplyPending();
}

bool pvDeliveryModel::ApplyPending()
{
    if (!wxIsMainThread())
    {
        wxLogError("pvDeliveryModel::IncorporateInfo(ahm) not called from main thread.");
        return false;
    }
    const int64_t end = pvSysMonotonicMs() + PV_MODEL_SLICE_MS;
    size_t rows = 0;
    size_t notices = 0;
    const auto sliceOver = [&]() {
        return notices >= PV_MODEL_SLICE_NOTICES || rows >= PV_MODEL_SLICE_ROWS ||
               pvSysMonotonicMs() >= end;
    };
    // Each slice of a payload of many rows tells the listeners again before its first added
    // row: a view may have been sorted in the turns between.
    struct SliceEnd
    {
        pvDeliveryModel& model;
        ~SliceEnd() { model.ExpectManyRows(false); }
    } sliceEnd{*this};
    while (!m_pending.empty())
    {
        Pending& pending = m_pending.front();
        m_whole = pending.whole;
        const size_t count = pending.payload.GetPreparedRows().size();
        ExpectManyRows(count >= PV_MODEL_MANY_ROWS);
        while (pending.next < count)
        {
            if (ApplyPreparedRow(pending.payload, pending.next++, pending.result, pending.err))
                ++notices;
            ++rows;
            if (pending.next < count && sliceOver())
                return true;
        }
        if (m_whole)
            EndWholeList();
        RemoveLeaving();
        ManyRowsAdded();
        const pvIncorporated finished = std::move(pending.finished);
        const int result = pending.result;
        const wxString err = std::move(pending.err);
        m_pending.pop_front();
        if (finished)
            finished(result, err);
        if (!m_pending.empty() && sliceOver())
            return true;
    }
    return false;
}

void pvDeliveryModel::FinishPending()
{
    while (ApplyPending())
    {
    }
}

void pvDeliveryModel::DropPending()
{
    m_pending.clear();
    // A whole list cut short takes nothing away.
    m_whole = false;
    m_listed.clear();
    RemoveLeaving();
    ManyRowsAdded();
}

bool pvDeliveryModel::ApplyPreparedRow(pvAdvisePayload& payload, size_t i, int& result,
                                       wxString& err)
{
    // As the single row's IncorporateInfo and Update apply a map; element i + 1 of the payload
    // is prepared row i.
    pvPreparedRow& row = payload.GetPreparedRows()[i];
    // Its record and texts may have been taken: a row applies once, even when a copy of its
    // event comes again.
    if (row.applied)
        return false;
    row.applied = true;
    // The row's record stays with the payload unless the model keeps it, and goes with the
    // whole payload once it has been applied: the texts a record takes from it are then made
    // beside one another, not each in the hole the row before left, where they would keep the
    // payload's memory from going back.
    pvDeliveryFile* prepared = row.record.get();
    if (row.dfid.empty())
    {
        result = pvERROR;
        err += f_RowWithoutDfid(row.text);
        err += f_ElementWithoutDfid(i + 1, row.text);
        return false;
    }
    if (pvDeliveryFile* record = FindByDfid(row.dfid))
    {
        // The view hears of it with the payload's other removals.
        if (row.deleted)
        {
            Delete(record);
            return false;
        }
        if (m_whole)
            return ReplaceRecord(record, *prepared);
        const auto differs = [&](int field) {
            return (row.fields & (1u << field)) &&
                   prepared->GetTextAt(field) != record->GetTextAt(field);
        };
        const int name = f_ColumnField(col_filename);
        const int time = f_ColumnField(col_upload_time);
        const bool renamed = differs(name);
        const bool retimed = differs(time);
        const wxString before = renamed ? record->GetTextAt(name) : wxString();
        if (!record->TakeFields(*prepared, row.fields))
            return false;
        if (renamed)
            KeepIndexedName(record, before);
        if (retimed)
            KeepShownTime(record);
        RowOfRecordChanged(record);
        return true;
    }
    if (!row.named)
    {
        f_TraceRowWithoutName(row.dfid);
        return false;
    }
    Add(row.record.release());
    return true;
}

bool pvDeliveryModel::IsWholeList(const pvHashMap& header)
{
    return header.get(PV_INDEX_KEY) == PV_INDEX_LAST ||
           pvIsOptionPresent(header.get(PV_OPTIONS_KEY), pvOPTIONS_REPLACE);
}

bool pvDeliveryModel::ReplaceRecord(pvDeliveryFile* record, pvDeliveryFile& prepared)
{
    m_listed.insert(record);
    const int name = f_ColumnField(col_filename);
    const int time = f_ColumnField(col_upload_time);
    // A row that could not be added on its own does not stay either.
    wxString invalid;
    if (prepared.GetTextAt(name).empty() || !prepared.IsValid(invalid))
    {
        Delete(record);
        return false;
    }
    const bool retimed = prepared.GetTextAt(time) != record->GetTextAt(time);
    // Every field as the row has it: one the row leaves empty is emptied too.
    const bool changed = record->TakeFields(prepared, (1u << pvDeliveryFile::KEY_COUNT) - 1);
    const wxString& shown = record->GetTextAt(name);
    if (IndexedName(record) != shown)
    {
        // Listed under its name as it is now, weighed against the rows of that name as a row
        // added to an empty list would be.
        ForgetIndexedName(record);
        if (pvDeliveryFile* other = FindByName(shown))
        {
            if (m_listed.count(other) != 0 && other->GetDfid() > record->GetDfid())
            {
                Delete(record);
                return false;
            }
            Delete(other);
        }
        m_filename_map.emplace(f_NameHash(shown), record);
    }
    if (retimed)
        KeepShownTime(record);
    if (!changed)
        return false;
    RowOfRecordChanged(record);
    return true;
}

void pvDeliveryModel::EndWholeList()
{
    for (size_t i = 0; i < m_root.GetCount(); ++i)
    {
        if (m_listed.count(m_root[i]) == 0)
            Delete(m_root[i]);
    }
    m_listed.clear();
    m_whole = false;
}

int pvDeliveryModel::IncorporateInfo(const pvHashMap& row, wxString& err)
{
    if (!wxIsMainThread())
    {
        wxLogError("pvDeliveryModel::IncorporateInfo(hash) not called from main thread.");
        return pvERROR;
    }
    const wxString dfid = row.get(gRowDfidKey);
    if (dfid.empty())
    {
        err = f_RowWithoutDfid(row.format());
        return pvERROR;
    }
    if (pvDeliveryFile* record = FindByDfid(dfid))
    {
        Update(record, row);
        return pvOK;
    }
    if (row.get(gRowFileNameKey).empty())
    {
        f_TraceRowWithoutName(dfid);
        return pvOK;
    }
    Add(row);
    return pvOK;
}

void pvDeliveryModel::Add(const pvHashMap& row)
{
    Add(new pvDeliveryFile(row));
}

void pvDeliveryModel::Add(pvDeliveryFile* record)
{
    if (!wxIsMainThread())
    {
        wxLogError("pvDeliveryModel::Add not called from main thread.");
        delete record;
        return;
    }
    wxString why;
    if (!record->IsValid(why))
    {
        wxLogError("%s", "Attempt to add invalid node: " + why);
        delete record;
        return;
    }
    if (record->IsDeleted())
    {
        delete record;
        return;
    }
    const wxString name = record->GetFileName();
    if (name.empty())
    {
        wxLogTrace(PV_TRACE_DELIVERY_MODEL, "%s",
                   "pvDeliveryModel::Add record without file name dropped, dfid " +
                       record->GetDfidString());
        delete record;
        return;
    }
    if (pvDeliveryFile* named = FindByName(name))
    {
        // In a whole list, a record it has not listed (yet) gives way: the list is as if it
        // had been emptied first.
        if (named->GetDfid() < record->GetDfid() || (m_whole && m_listed.count(named) == 0))
        {
            Delete(named);
        }
        else
        {
            delete record;
            return;
        }
    }
    if (m_whole)
        m_listed.insert(record);
    m_node_map[record->GetDfid()] = record;
    m_filename_map.emplace(f_NameHash(name), record);
    KeepShownTime(record);
    if (m_many_rows_expected && !m_many_rows_announced)
    {
        m_many_rows_announced = true;
        for (pvManyRowsListener* listener : m_many_rows_listeners)
        {
            if (std::find(m_many_rows_told.begin(), m_many_rows_told.end(), listener) ==
                m_many_rows_told.end())
                m_many_rows_told.push_back(listener);
            listener->BeforeManyAdded();
        }
    }
    // In its place in a sorted list; at the end of one that is not (a list that will be sorted
    // once all of many rows have come is not sorted meanwhile).
    unsigned int column = col_count;
    bool ascending = true;
    const size_t count = m_root.GetCount();
    const size_t place =
        ShownOrder(column, ascending) ? SortedPlace(record, column, ascending) : count;
    if (place == count)
    {
        m_root.Add(record);
        if (m_rows_known)
            m_rows[record] = static_cast<unsigned int>(place);
        RowAppended();
    }
    else
    {
        m_root.Insert(record, place);
        m_rows_known = false;
        RowInserted(static_cast<unsigned int>(place));
    }
}

void pvDeliveryModel::Update(pvDeliveryFile* record, const pvHashMap& row)
{
    if (!wxIsMainThread())
    {
        wxLogError("pvDeliveryModel::Update not called from main thread.");
        return;
    }
    if (pvDeliveryFile::GetBooleanValueFromString(row.get(gRowIsDeletedKey)))
    {
        Delete(record);
        return;
    }
    // The index re-sends every row; only a row that changes its record costs the view a
    // refresh.
    const pvDeliveryFile before(*record);
    record->Update(row);
    KeepIndexedName(record, before.GetFileName());
    if (!record->bEq(before))
    {
        if (before.GetFileUploadTime() != record->GetFileUploadTime())
            KeepShownTime(record);
        RowOfRecordChanged(record);
    }
}

void pvDeliveryModel::Delete(pvDeliveryFile* record)
{
    if (!wxIsMainThread())
    {
        wxLogError("pvDeliveryModel::Delete not called from main thread.");
        return;
    }
    if (!record || m_leaving.count(record) != 0)
        return;
    const auto byDfid = m_node_map.find(record->GetDfid());
    if (byDfid != m_node_map.end() && byDfid->second == record)
        m_node_map.erase(byDfid);
    ForgetIndexedName(record);
    m_leaving.insert(record);
}

void pvDeliveryModel::RemoveLeaving()
{
    if (m_leaving.empty())
        return;
    // The views hear of them by their rows, top to bottom, while the model still lists them.
    wxDataViewItemArray leaving;
    wxArrayInt rows;
    leaving.reserve(m_leaving.size());
    rows.reserve(m_leaving.size());
    std::vector<pvDeliveryFile*> records;
    records.reserve(m_leaving.size());
    for (size_t i = 0; i < m_root.GetCount(); ++i)
    {
        if (m_leaving.count(m_root[i]) != 0)
        {
            leaving.push_back(ItemAt(i));
            rows.push_back(static_cast<int>(i));
            records.push_back(m_root[i]);
        }
    }
    const std::vector<pvManyRowsListener*> listeners = m_many_rows_listeners;
    for (pvManyRowsListener* listener : listeners)
        listener->BeforeRowsRemoved(leaving);
    // Out of the list, in one pass, before the views are told, so that a view asking the model
    // meanwhile no longer finds them; destroyed only after every view has let go of them.
    const size_t count = m_root.GetCount();
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i)
    {
        if (m_leaving.count(m_root[i]) == 0)
            m_root[kept++] = m_root[i];
    }
    m_root.RemoveAt(kept, count - kept);
    m_leaving.clear();
    m_rows.clear();
    m_rows_known = kept == 0;
    // An emptied list is told so at once rather than row by row: the views let go of the
    // rows and read the empty list again.
    if (kept == 0)
        Reset(0);
    else
        RowsDeleted(rows);
    for (pvManyRowsListener* listener : listeners)
        listener->AfterRowsRemoved();
    for (pvDeliveryFile* record : records)
    {
        m_shown_time.erase(record);
        delete record;
    }
}

void pvDeliveryModel::DeleteAll()
{
    if (!wxIsMainThread())
    {
        wxLogError("pvDeliveryModel::DeleteAll not called from main thread.");
        return;
    }
    for (size_t i = 0; i < m_root.GetCount(); ++i)
        Delete(m_root[i]);
    RemoveLeaving();
}

pvDeliveryFile* pvDeliveryModel::GetItem(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= m_root.GetCount())
        return nullptr;
    return m_root[static_cast<size_t>(index)];
}

pvDeliveryFile* pvDeliveryModel::GetRecord(const wxDataViewItem& item) const
{
    if (!item.IsOk())
        return nullptr;
    return GetItem(static_cast<int>(GetRow(item)));
}

wxDataViewItem pvDeliveryModel::ItemAt(size_t row) const
{
    // The toolkit's own numbering of the rows of a list model: the row and one.
    return row < m_root.GetCount() ? wxDataViewItem(wxUIntToPtr(row + 1)) : wxDataViewItem();
}

wxDataViewItem pvDeliveryModel::ItemOf(const pvDeliveryFile* record) const
{
    if (!record)
        return wxDataViewItem();
    if (!m_rows_known)
    {
        m_rows.clear();
        m_rows.reserve(m_root.GetCount());
        for (size_t i = 0; i < m_root.GetCount(); ++i)
            m_rows.emplace(m_root[i], static_cast<unsigned int>(i));
        m_rows_known = true;
    }
    const auto found = m_rows.find(record);
    return found == m_rows.end() ? wxDataViewItem() : ItemAt(found->second);
}

void pvDeliveryModel::RowOfRecordChanged(const pvDeliveryFile* record)
{
    const wxDataViewItem item = ItemOf(record);
    if (item.IsOk())
        RowChanged(GetRow(item));
}

pvDeliveryFile* pvDeliveryModel::FindByDfid(const wxString& dfid) const
{
    int32_t number = 0;
    if (!f_ReadDfid(dfid, number))
        return nullptr;
    const auto found = m_node_map.find(number);
    return found == m_node_map.end() ? nullptr : found->second;
}

pvDeliveryFile* pvDeliveryModel::FindByName(const wxString& name) const
{
    const auto named = m_filename_map.equal_range(f_NameHash(name));
    for (auto entry = named.first; entry != named.second; ++entry)
    {
        if (IndexedName(entry->second).CmpNoCase(name) == 0)
            return entry->second;
    }
    return nullptr;
}

const wxString& pvDeliveryModel::IndexedName(const pvDeliveryFile* record) const
{
    const auto renamed = m_renamed.find(record);
    return renamed != m_renamed.end() ? renamed->second
                                      : record->GetTextAt(f_ColumnField(col_filename));
}

void pvDeliveryModel::ForgetIndexedName(const pvDeliveryFile* record)
{
    const auto named = m_filename_map.equal_range(f_NameHash(IndexedName(record)));
    for (auto entry = named.first; entry != named.second; ++entry)
    {
        if (entry->second == record)
        {
            m_filename_map.erase(entry);
            break;
        }
    }
    m_renamed.erase(record);
}

void pvDeliveryModel::KeepIndexedName(const pvDeliveryFile* record, const wxString& before)
{
    if (m_renamed.count(record) == 0 && record->GetTextAt(f_ColumnField(col_filename)) != before)
        m_renamed.emplace(record, before);
}

int pvDeliveryModel::FindFirstByName(const wxString& prefix) const
{
    if (prefix.empty())
        return -1;
    std::vector<wchar_t> folded;
    folded.reserve(prefix.length());
    for (const wxUniChar c : prefix)
        folded.push_back(f_Folded(static_cast<wchar_t>(c.GetValue())));
    const int field = f_ColumnField(col_filename);
    // The rows are held in the order the list shows them: the first found is it.
    for (size_t i = 0; i < m_root.GetCount(); ++i)
    {
        const pvDeliveryFile* record = m_root[i];
        // Leaving the list once the payload has been applied.
        if (!m_leaving.empty() && m_leaving.count(record) != 0)
            continue;
        const wchar_t* name = nullptr;
        size_t length = 0;
        f_NameTail(record->GetTextAt(field), name, length);
        if (length < folded.size())
            continue;
        size_t matched = 0;
        while (matched < folded.size() && f_Folded(name[matched]) == folded[matched])
            ++matched;
        if (matched == folded.size())
            return static_cast<int>(i);
    }
    return -1;
}

wxString pvDeliveryModel::GetStatus(const pvDeliveryFile* record)
{
    const wxString status = record->HasError() ? "error_state " : "";
    const char* word = f_StatusWord(record->GetPercentComplete());
    return status + (word ? wxString(word) : record->GetPercentCompleteString());
}

void pvDeliveryModel::GetValueByRow(wxVariant& variant, unsigned int row, unsigned int col) const
{
    // The root item's row reads as none.
    if (row == static_cast<unsigned int>(-1))
    {
        wxLogError("Calling for root node column value in pvDeliveryModel::GetValue");
        variant = wxString("root");
        return;
    }
    // A row that has just left the list, while the views are still being told.
    const pvDeliveryFile* record = GetItem(static_cast<int>(row));
    if (!record)
    {
        variant = wxString();
        return;
    }
    switch (col)
    {
    case col_status:
        variant = GetStatus(record);
        break;
    case col_filename:
        variant = wxFileName(record->GetFileName()).GetFullName();
        break;
    case col_upload_time:
        variant = f_ShownTime(record);
        break;
    case col_advertiser:
        variant = record->GetAdvertiser();
        break;
    case col_isci:
        variant = record->GetIsci();
        break;
    case col_title:
        variant = record->GetTitle();
        break;
    case col_trt:
        variant = record->GetTrt();
        break;
    default:
        wxLogError("pvDeliveryModel::GetValue wrong column %d", static_cast<int>(col));
        break;
    }
}

bool pvDeliveryModel::SetValueByRow(const wxVariant&, unsigned int, unsigned int)
{
    return false;
}

unsigned int pvDeliveryModel::GetChildren(const wxDataViewItem& parent,
                                          wxDataViewItemArray& array) const
{
    if (!IsRoot(parent))
        return 0;
    array.reserve(array.size() + m_root.GetCount());
    for (size_t i = 0; i < m_root.GetCount(); ++i)
        array.Add(ItemAt(i));
    return static_cast<unsigned int>(m_root.GetCount());
}

int pvDeliveryModel::Compare(const wxDataViewItem& item1, const wxDataViewItem& item2,
                             unsigned int column, bool ascending) const
{
    const pvDeliveryFile* record1 = GetRecord(item1);
    const pvDeliveryFile* record2 = GetRecord(item2);
    if (!record1 || !record2 || column >= col_count)
        return wxDataViewVirtualListModel::Compare(item1, item2, column, ascending);
    return CompareRecords(record1, record2, column, ascending);
}

int pvDeliveryModel::CompareRecords(const pvDeliveryFile* record1, const pvDeliveryFile* record2,
                                    unsigned int column, bool ascending) const
{
    if (column >= col_count)
        return CompareDfids(record1, record2, ascending);

    if (column == col_status)
    {
        // The status texts: those that are no number first, by their text; then the numbers.
        StatusKey key1;
        StatusKey key2;
        f_ReadStatus(ascending ? record1 : record2, key1);
        f_ReadStatus(ascending ? record2 : record1, key2);
        if (!key1.number && !key2.number)
        {
            const int order = std::strcmp(key1.text, key2.text);
            return order != 0 ? (order < 0 ? -1 : 1) : CompareDfids(record1, record2, ascending);
        }
        if (!key1.number)
            return -1;
        if (!key2.number)
            return 1;
        if (key1.value != key2.value)
            return key1.value < key2.value ? -1 : 1;
        return CompareDfids(record1, record2, ascending);
    }

    // The texts the list shows, as wxDataViewModel::Compare orders them.
    const int field = f_ColumnField(column);
    int order = 0;
    if (column == col_filename)
        order = f_CompareFileNames(record1->GetTextAt(field), record2->GetTextAt(field));
    else if (column == col_upload_time)
    {
        const auto shown1 = m_shown_time.find(record1);
        const auto shown2 = m_shown_time.find(record2);
        if (shown1 == m_shown_time.end() || shown2 == m_shown_time.end())
            order = f_CompareTexts(f_ShownTime(record1), f_ShownTime(record2));
        else
            order = f_CompareUtf8(shown1->second, shown2->second);
    }
    else
        order = f_CompareTexts(record1->GetTextAt(field), record2->GetTextAt(field));
    if (order != 0)
        return ascending ? order : -order;
    return CompareDfids(record1, record2, ascending);
}

bool pvDeliveryModel::ShownOrder(unsigned int& column, bool& ascending) const
{
    for (const pvManyRowsListener* listener : m_many_rows_listeners)
    {
        if (listener->ShownOrder(column, ascending) && column < col_count)
            return true;
    }
    return false;
}

void pvDeliveryModel::Resort()
{
    if (!wxIsMainThread())
    {
        wxLogError("pvDeliveryModel::Resort not called from main thread.");
        return;
    }
    unsigned int column = col_count;
    bool ascending = true;
    if (ShownOrder(column, ascending))
        SortRows(column, ascending);
    // The views draw their rows again.
    wxDataViewVirtualListModel::Resort();
}

void pvDeliveryModel::SortRows(unsigned int column, bool ascending)
{
    const size_t count = m_root.GetCount();
    std::vector<int> from(count);
    for (size_t i = 0; i < count; ++i)
        from[i] = static_cast<int>(i);
    const auto before = [&](int a, int b)
    { return CompareRecords(m_root[a], m_root[b], column, ascending) < 0; };
    if (std::is_sorted(from.begin(), from.end(), before))
        return;
    std::sort(from.begin(), from.end(), before);
    std::vector<pvDeliveryFile*> sorted(count);
    for (size_t i = 0; i < count; ++i)
        sorted[i] = m_root[static_cast<size_t>(from[i])];
    for (size_t i = 0; i < count; ++i)
        m_root[i] = sorted[i];
    m_rows_known = false;
    const std::vector<pvManyRowsListener*> listeners = m_many_rows_listeners;
    for (pvManyRowsListener* listener : listeners)
        listener->RowsReordered(from);
}

size_t pvDeliveryModel::SortedPlace(const pvDeliveryFile* record, unsigned int column,
                                    bool ascending) const
{
    // After the rows it does not come before: among equals, the newest last.
    size_t low = 0;
    size_t high = m_root.GetCount();
    while (low < high)
    {
        const size_t middle = low + (high - low) / 2;
        if (CompareRecords(record, m_root[middle], column, ascending) < 0)
            high = middle;
        else
            low = middle + 1;
    }
    return low;
}

int pvDeliveryModel::CompareDfids(const pvDeliveryFile* record1, const pvDeliveryFile* record2,
                                  bool ascending)
{
    // The list holds one record per dfid, so equal texts still have one order, the same
    // wherever the records happen to lie in memory and for as long as both are listed.
    const int32_t dfid1 = record1->GetDfid();
    const int32_t dfid2 = record2->GetDfid();
    const int order = dfid1 == dfid2 ? 0 : (dfid1 < dfid2 ? -1 : 1);
    return ascending ? order : -order;
}

void pvDeliveryModel::KeepShownTime(const pvDeliveryFile* record)
{
    m_shown_time[record] = f_ShownTime(record).ToStdString(wxConvUTF8);
}

void pvDeliveryModel::AddManyRowsListener(pvManyRowsListener* listener)
{
    if (listener && std::find(m_many_rows_listeners.begin(), m_many_rows_listeners.end(),
                              listener) == m_many_rows_listeners.end())
        m_many_rows_listeners.push_back(listener);
}

void pvDeliveryModel::RemoveManyRowsListener(pvManyRowsListener* listener)
{
    m_many_rows_listeners.erase(
        std::remove(m_many_rows_listeners.begin(), m_many_rows_listeners.end(), listener),
        m_many_rows_listeners.end());
    m_many_rows_told.erase(std::remove(m_many_rows_told.begin(), m_many_rows_told.end(), listener),
                           m_many_rows_told.end());
}

void pvDeliveryModel::ExpectManyRows(bool many)
{
    m_many_rows_expected = many;
    m_many_rows_announced = false;
}

void pvDeliveryModel::ManyRowsAdded()
{
    const std::vector<pvManyRowsListener*> told = std::move(m_many_rows_told);
    m_many_rows_told.clear();
    for (pvManyRowsListener* listener : told)
        listener->AfterManyAdded();
}
