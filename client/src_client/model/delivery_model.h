// The client's delivery list: one flat list model of delivery records, fed only by the
// service's delivery-model advises and shown by the transfer list. Records are looked up by
// their dfid text and by file name without regard to case; among records of one name only the
// one with the largest dfid is kept.
//
// The records are held in the order the list shows them, and a row's item is its place in that
// order: the toolkit finds a row's place from its item at once, where for items that name
// records it searches the list from the top for every row it draws. The model sorts its rows
// itself, in the order a view that listens to it is sorted by.
//
// The model changes only on the GUI thread: its mutators refuse calls from any other.
//
// A slice of a payload applied at a time ends after PV_MODEL_SLICE_MS, or after
// PV_MODEL_SLICE_NOTICES rows that the view is told of (each costs the view far more than the
// model's own work), or after PV_MODEL_SLICE_ROWS rows.
//
// Comparing records allocates nothing: a sort compares some n log n pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <wx/dataview.h>
#include <wx/string.h>

#include "data_structures/delivery_file.h"
#include "data_structures/hash_map.h"
#include "model/advise_payload.h"

#define PV_TRACE_DELIVERY_MODEL "delivery_model"

constexpr int PV_MODEL_SLICE_MS = 12;
constexpr size_t PV_MODEL_SLICE_NOTICES = 500;
constexpr size_t PV_MODEL_SLICE_ROWS = 5000;
// A payload of at least this many rows adds its rows "many at once".
constexpr size_t PV_MODEL_MANY_ROWS = 16;

// Told when a payload is about to add many rows, and when it has been applied: the toolkit's
// sorted list sorts all of its rows again for each row it is told of, so a sorted view may
// leave its rows unsorted meanwhile and sort once after. BeforeManyAdded comes before the
// first row a slice adds, in each slice that adds rows; AfterManyAdded once the payload has
// been applied (or dropped), to those told before.
//
// Told as well before and after the rows that leave the list in one payload are taken from the
// views, all in one change: a view whose selection loses rows hears of it once, not once a row.
// BeforeRowsRemoved comes while the model still lists them, with the rows that leave.
//
// The model's rows are sorted in the order a listener shows (ShownOrder: the column, and
// whether ascending; false when the view is not sorted); RowsReordered tells each listener the
// rows' new order after a sort: `from[i]` is the place row i had before.
class pvManyRowsListener
{
public:
    virtual ~pvManyRowsListener() = default;
    virtual void BeforeManyAdded() = 0;
    virtual void AfterManyAdded() = 0;
    virtual void BeforeRowsRemoved(const wxDataViewItemArray& /*leaving*/) {}
    virtual void AfterRowsRemoved() {}
    virtual bool ShownOrder(unsigned int& /*column*/, bool& /*ascending*/) const { return false; }
    virtual void RowsReordered(const std::vector<int>& /*from*/) {}
};

class pvDeliveryModel : public wxDataViewVirtualListModel
{
public:
    enum
    {
        col_status = 0,
        col_filename,
        col_upload_time,
        col_advertiser,
        col_isci,
        col_title,
        col_trt,
        col_count
    };

    pvDeliveryModel();
    ~pvDeliveryModel() override;

    // Applies one delivery-model payload: element 0 is the header, the rest are rows. A whole
    // index (its header's "index" says "last") or a payload whose "options" hold "replace"
    // makes the list exactly its rows, as if it had been emptied first: the records it lists
    // are updated in place (every field as the row has it), the others leave, all in one
    // change, so that the rows that stay keep their place and their selection. Any other
    // payload adds and updates rows. pvERROR when any row failed, with their texts in `err`.
    int IncorporateInfo(const pvArrayHashMap& payload, wxString& err);
    // True for a payload that the list becomes exactly (see above), by its header.
    static bool IsWholeList(const pvHashMap& header);

    // The same for a payload whose rows were prepared off the GUI thread (its rows are
    // prepared here when they were not): the same changes, notifications and texts, with the
    // rows read already. A large payload is applied a slice at a time, so that it never holds
    // the GUI thread long: a slice now, the rest by ApplyPending in the following turns of the
    // main loop, and every payload after it waits its turn. `finished` gets the result and the
    // error text (as the form above gives them) once the whole payload has been applied. The
    // records and texts are taken from the prepared rows.
    using pvIncorporated = std::function<void(int result, const wxString& err)>;
    void IncorporateInfo(pvAdvisePayload& payload, pvIncorporated finished);
    // True while a payload waits to be applied (GUI thread only).
    bool IsApplying() const { return !m_pending.empty(); }
    // Applies one slice of what waits; true when more remains for another turn.
    bool ApplyPending();
    // Applies all that waits.
    void FinishPending();
    // Drops what waits, unapplied.
    void DropPending();

    void GetValueByRow(wxVariant& variant, unsigned int row, unsigned int col) const override;
    bool SetValueByRow(const wxVariant& variant, unsigned int row, unsigned int col) override;
    unsigned int GetChildren(const wxDataViewItem& parent,
                             wxDataViewItemArray& array) const override;
    // The records' order (CompareRecords) of the items' records.
    int Compare(const wxDataViewItem& item1, const wxDataViewItem& item2, unsigned int column,
                bool ascending) const override;
    // Sorts the rows in the order the listening view shows, and tells the views.
    void Resort() override;
    unsigned int GetColumnCount() const override { return col_count; }
    wxString GetColumnType(unsigned int) const override { return "string"; }

    bool IsRoot(const wxDataViewItem& item) const { return !item.IsOk(); }
    // The record at `index` of the list (its row), or null.
    pvDeliveryFile* GetItem(int index) const;
    // The record an item shows, or null (the root, or a row no longer listed).
    pvDeliveryFile* GetRecord(const wxDataViewItem& item) const;
    // The item of a record the list holds, else the null item.
    wxDataViewItem ItemOf(const pvDeliveryFile* record) const;
    // The item of a row, else the null item.
    wxDataViewItem ItemAt(size_t row) const;
    // The record held under a dfid text, or null.
    pvDeliveryFile* FindByDfid(const wxString& dfid) const;
    // The row of the first record, in the order the list shows them, whose shown file name
    // begins with `prefix` without regard to case; -1 when none does. Reads the records
    // themselves, allocating nothing, so that a search at every typed letter stays quick.
    int FindFirstByName(const wxString& prefix) const;
    // The records' order in a list sorted by `column`: the column's texts, then the records'
    // dfids (a strict order: the list holds one record per dfid). -1, 0 or 1 for the status
    // column; for the others any negative, zero or positive number.
    virtual int CompareRecords(const pvDeliveryFile* record1, const pvDeliveryFile* record2,
                               unsigned int column, bool ascending) const;
    static wxString GetStatus(const pvDeliveryFile* record);
    // The order of the two records' dfids (reversed when not ascending), which breaks the
    // ties of every column: -1, 0 or 1.
    static int CompareDfids(const pvDeliveryFile* record1, const pvDeliveryFile* record2,
                            bool ascending);

    // Listeners (the model does not own them): each view that shows the model may be one.
    void AddManyRowsListener(pvManyRowsListener* listener);
    void RemoveManyRowsListener(pvManyRowsListener* listener);

    // Removes every record (GUI thread only).
    void DeleteAll();

private:
    int IncorporateInfo(const pvHashMap& row, wxString& err);
    void Add(pvDeliveryFile* record);
    void Add(const pvHashMap& row);
    void Update(pvDeliveryFile* record, const pvHashMap& row);
    // The record leaves the list: out of the indexes at once, so that the rows after it no
    // longer find it; out of the list and the views with every other record that leaves it in
    // the same payload, by RemoveLeaving.
    void Delete(pvDeliveryFile* record);
    // Takes the records that have left the list out of it and out of the views in one change,
    // then destroys them.
    void RemoveLeaving();
    // The upload time's shown text kept for Compare: made when the record is added and again
    // when its time changes.
    void KeepShownTime(const pvDeliveryFile* record);
    // Whether the rows about to be applied are many: the listeners are told before the first
    // row added from here on.
    void ExpectManyRows(bool many);
    // Tells the listeners told before that the rows have been added.
    void ManyRowsAdded();
    // The order the listening views show, when they are sorted.
    bool ShownOrder(unsigned int& column, bool& ascending) const;
    // Sorts the rows by `column` and tells the views of the new order.
    void SortRows(unsigned int column, bool ascending);
    // The place a record would take in rows sorted by `column`.
    size_t SortedPlace(const pvDeliveryFile* record, unsigned int column, bool ascending) const;
    // Tells the views that a record's row has changed.
    void RowOfRecordChanged(const pvDeliveryFile* record);
    // Applies prepared row `i` of `payload`; true when the view was told of a change.
    bool ApplyPreparedRow(pvAdvisePayload& payload, size_t i, int& result, wxString& err);
    // A whole list's row for a record the list holds: the record becomes the row's.
    bool ReplaceRecord(pvDeliveryFile* record, pvDeliveryFile& prepared);
    // Ends a whole list: the records it did not list leave.
    void EndWholeList();

    // A payload being applied a slice at a time, and where it stands.
    struct Pending
    {
        pvAdvisePayload payload;
        pvIncorporated finished;
        bool whole = false;    // the list becomes exactly its rows
        size_t next = 0;       // the next prepared row
        int result = 0;
        wxString err;
    };
    std::deque<Pending> m_pending;

    // The record a file name (without regard to case) is indexed under, or null.
    pvDeliveryFile* FindByName(const wxString& name) const;
    // The name a record was indexed under: its own, or the one it had before it changed.
    const wxString& IndexedName(const pvDeliveryFile* record) const;
    // The record's entry under the name it was indexed under goes.
    void ForgetIndexedName(const pvDeliveryFile* record);
    // After a change that may have renamed the record from `before`: it keeps its name's entry
    // under the name it was indexed under.
    void KeepIndexedName(const pvDeliveryFile* record, const wxString& before);

    // The indexes refer to the records rather than copying their texts: a list of many rows
    // holds each row's text once. The records in the order the list shows them.
    pvDeliveryFilePtrArray m_root;
    // Each record's row, made again when asked after the rows have moved.
    mutable std::unordered_map<const pvDeliveryFile*, unsigned int> m_rows;
    mutable bool m_rows_known = true;
    std::unordered_map<int32_t, pvDeliveryFile*> m_node_map;
    // By the hash of the indexed name without regard to case.
    std::unordered_multimap<size_t, pvDeliveryFile*> m_filename_map;
    // The name a record was indexed under, for the few whose name has changed since (a record
    // keeps its entry when its name changes).
    std::unordered_map<const pvDeliveryFile*, wxString> m_renamed;
    // Each record's upload time as shown, in UTF-8.
    std::unordered_map<const pvDeliveryFile*, std::string> m_shown_time;
    // The records that have left the list in the payload being applied, still shown until it
    // has been applied.
    std::unordered_set<const pvDeliveryFile*> m_leaving;
    // While a whole list is applied: the records it has listed so far. A record it has not
    // listed yet gives way to one of its rows of the same file name.
    bool m_whole = false;
    std::unordered_set<const pvDeliveryFile*> m_listed;

    std::vector<pvManyRowsListener*> m_many_rows_listeners;
    bool m_many_rows_expected = false;
    bool m_many_rows_announced = false;
    // The listeners told of the rows being added, to be told when they have been.
    std::vector<pvManyRowsListener*> m_many_rows_told;
};

// The client's one model. It lives on the heap from pvCreateDeliveryModel to
// pvDestroyDeliveryModel, both called on the GUI thread; the transfer list holds counted
// references of its own while it exists.
extern pvDeliveryModel* gDeliveryModel;
void pvCreateDeliveryModel();
// Empties the model and lets go of the program's reference.
void pvDestroyDeliveryModel();
