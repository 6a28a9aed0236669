#include "model/delivery_model.h"

#include <chrono>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/thread.h>

#include "connection/IpcChannel.h"
#include "include/Common.h"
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
    if (pvIsOptionPresent(payload[0].get(PV_OPTIONS_KEY), pvOPTIONS_REPLACE))
        DeleteAll();

    err.clear();
    int result = pvOK;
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
    pending.emptying = pvIsOptionPresent(payload[0].get(PV_OPTIONS_KEY), pvOPTIONS_REPLACE);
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
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(PV_MODEL_SLICE_MS);
    size_t rows = 0;
    size_t notices = 0;
    const auto sliceOver = [&]()
    {
        return notices >= PV_MODEL_SLICE_NOTICES || rows >= PV_MODEL_SLICE_ROWS ||
               Clock::now() >= end;
    };
    while (!m_pending.empty())
    {
        Pending& pending = m_pending.front();
        // "replace": every record removed first, one by one from the last, as DeleteAll does.
        while (pending.emptying && !m_root.IsEmpty())
        {
            Delete(wxDataViewItem(m_root.Last()));
            ++rows;
            ++notices;
            if (sliceOver())
                return true;
        }
        pending.emptying = false;
        const size_t count = pending.payload.GetPreparedRows().size();
        while (pending.next < count)
        {
            if (ApplyPreparedRow(pending.payload, pending.next++, pending.result, pending.err))
                ++notices;
            ++rows;
            if (pending.next < count && sliceOver())
                return true;
        }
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
    if (row.dfid.empty())
    {
        result = pvERROR;
        err += f_RowWithoutDfid(row.text);
        err += f_ElementWithoutDfid(i + 1, row.text);
        return false;
    }
    if (pvDeliveryFile* record = FindByDfid(row.dfid))
    {
        if (row.deleted)
        {
            Delete(wxDataViewItem(record));
            return true;
        }
        if (!record->TakeFields(*row.record, row.fields))
            return false;
        ItemChanged(wxDataViewItem(record));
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
    const auto named = m_filename_map.find(name);
    if (named != m_filename_map.end() && named->second)
    {
        if (named->second->GetDfid() < record->GetDfid())
        {
            Delete(wxDataViewItem(named->second));
        }
        else
        {
            delete record;
            return;
        }
    }
    m_root.Add(record);
    m_node_map[record->GetDfidString()] = record;
    m_filename_map[name] = record;
    m_indexed_name[record] = name;
    ItemAdded(wxDataViewItem(nullptr), wxDataViewItem(record));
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
        Delete(wxDataViewItem(record));
        return;
    }
    // The index re-sends every row; only a row that changes its record costs the view a
    // refresh.
    const pvDeliveryFile before(*record);
    record->Update(row);
    if (!record->bEq(before))
        ItemChanged(wxDataViewItem(record));
}

void pvDeliveryModel::Delete(const wxDataViewItem& item)
{
    if (!wxIsMainThread())
    {
        wxLogError("pvDeliveryModel::Delete not called from main thread.");
        return;
    }
    auto* record = static_cast<pvDeliveryFile*>(item.GetID());
    if (!record)
        return;
    // Out of the list and the indexes first, so that a view asking the model while it
    // handles the notification no longer finds the record; destroyed only after the view
    // has let go of it.
    if (!m_root.IsEmpty() && m_root.Last() == record)
        m_root.RemoveAt(m_root.GetCount() - 1);
    else
        m_root.Remove(record);
    const auto byDfid = m_node_map.find(record->GetDfidString());
    if (byDfid != m_node_map.end() && byDfid->second == record)
        m_node_map.erase(byDfid);
    const auto indexed = m_indexed_name.find(record);
    if (indexed != m_indexed_name.end())
    {
        const auto byName = m_filename_map.find(indexed->second);
        if (byName != m_filename_map.end() && byName->second == record)
            m_filename_map.erase(byName);
        m_indexed_name.erase(indexed);
    }
    ItemDeleted(wxDataViewItem(nullptr), item);
    delete record;
}

void pvDeliveryModel::DeleteAll()
{
    if (!wxIsMainThread())
    {
        wxLogError("pvDeliveryModel::DeleteAll not called from main thread.");
        return;
    }
    while (!m_root.IsEmpty())
        Delete(wxDataViewItem(m_root.Last()));
}

pvDeliveryFile* pvDeliveryModel::GetItem(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= m_root.GetCount())
        return nullptr;
    return m_root[static_cast<size_t>(index)];
}

pvDeliveryFile* pvDeliveryModel::FindByDfid(const wxString& dfid) const
{
    const auto found = m_node_map.find(dfid);
    return found == m_node_map.end() ? nullptr : found->second;
}

wxString pvDeliveryModel::GetStatus(const pvDeliveryFile* record)
{
    wxString status = record->HasError() ? "error_state " : "";
    switch (record->GetPercentComplete())
    {
    case PV_PERCENT_CRC_CHECK:
        return status + "crc_check";
    case PV_PERCENT_CRC_OK:
        return status + "moving_to_final_destination";
    case PV_PERCENT_FINAL_DESTINATION:
        return status + "downloaded";
    case PV_PERCENT_UNSTARTED:
        return status + "undownloaded";
    default:
        return status + record->GetPercentCompleteString();
    }
}

void pvDeliveryModel::GetValue(wxVariant& variant, const wxDataViewItem& item,
                               unsigned int col) const
{
    const auto* record = static_cast<const pvDeliveryFile*>(item.GetID());
    if (!record)
    {
        wxLogError("Calling for root node column value in pvDeliveryModel::GetValue");
        variant = wxString("root");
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
    {
        wxString shown;
        if (!pvTimeFormatLocalDisplay(shown, record->GetFileUploadTime()))
            shown = record->GetFileUploadTime();
        variant = shown;
        break;
    }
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

bool pvDeliveryModel::SetValue(const wxVariant&, const wxDataViewItem&, unsigned int)
{
    return false;
}

wxDataViewItem pvDeliveryModel::GetParent(const wxDataViewItem&) const
{
    return wxDataViewItem(nullptr);
}

bool pvDeliveryModel::IsContainer(const wxDataViewItem& item) const
{
    return IsRoot(item);
}

unsigned int pvDeliveryModel::GetChildren(const wxDataViewItem& parent,
                                          wxDataViewItemArray& array) const
{
    if (!IsRoot(parent))
        return 0;
    for (size_t i = 0; i < m_root.GetCount(); ++i)
        array.Add(wxDataViewItem(m_root[i]));
    return static_cast<unsigned int>(m_root.GetCount());
}

int pvDeliveryModel::Compare(const wxDataViewItem& item1, const wxDataViewItem& item2,
                             unsigned int column, bool ascending) const
{
    if (column != col_status)
        return wxDataViewModel::Compare(item1, item2, column, ascending);

    wxString s1 = GetStatus(static_cast<const pvDeliveryFile*>(item1.GetID()));
    wxString s2 = GetStatus(static_cast<const pvDeliveryFile*>(item2.GetID()));
    if (!ascending)
        std::swap(s1, s2);
    long n1 = 0;
    long n2 = 0;
    const bool number1 = s1.ToLong(&n1);
    const bool number2 = s2.ToLong(&n2);
    if (!number1 && !number2)
    {
        const int order = s1.Cmp(s2);
        return order != 0 ? (order < 0 ? -1 : 1)
                          : ComparePointers(item1.GetID(), item2.GetID(), ascending);
    }
    if (!number1)
        return -1;
    if (!number2)
        return 1;
    if (n1 != n2)
        return n1 < n2 ? -1 : 1;
    return ComparePointers(item1.GetID(), item2.GetID(), ascending);
}

int pvDeliveryModel::ComparePointers(const void* p1, const void* p2, bool ascending) const
{
    const wxString t1 = wxString::Format("%p", p1);
    const wxString t2 = wxString::Format("%p", p2);
    const int order = ascending ? t1.Cmp(t2) : t2.Cmp(t1);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}
