// The delivery table: one row per delivery file, keyed by its dfid, with the file's download
// state. Every read and write of the table goes through this class, the marks that move a
// row through the download states among them.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <wx/arrstr.h>
#include <wx/string.h>

#include "data_structures/delivery_file.h"
#include "data_structures/hash_map.h"
#include "database/sqlite3_wrapper.h"

class pvDeliveryDatabase : public pvDatabase
{
public:
    // Inserts the record. Of two files with one name (compared case-insensitively) the higher
    // dfid wins: a stored row with a lower dfid is replaced, one with an equal or higher dfid
    // stays and the insert is skipped (pvOK). Lookup, replacement and insert form one
    // transaction, so a failed insert never loses the older row.
    int InsertItem(const pvDeliveryFile& df);
    // InsertItem for a caller inside its own transaction that rolls all of it back after any
    // failure, as the pull does with each batch: the same rule without InsertItem's savepoint,
    // whose statement journal would copy every page each insert changes. Outside a
    // transaction it is InsertItem.
    int InsertItemInTransaction(const pvDeliveryFile& df);
    int DeleteItem(const pvDeliveryFile& df);
    // Sets the named columns of the row whose dfid is the map's "dfid"; pvOK also when no row
    // has it.
    int UpdateItem(const pvHashMap& hash);
    int UpdateAllItems(const pvHashMap& hash);
    // UpdateItem with only the server-owned keys of the map.
    int UpdateWithRemoteDatabaseInfo(const pvHashMap& h);
    // The same with every server-owned field of the record, bound straight from it.
    int UpdateWithRemoteDatabaseInfo(const pvDeliveryFile& df);
    // The same; `found` says whether a row has the record's dfid (none changes nothing and is
    // no error), so that a caller adds the row without asking first.
    int UpdateWithRemoteDatabaseInfo(const pvDeliveryFile& df, bool& found);
    // Progress of a running download: percent_complete becomes `percent` (held to 0..100) only
    // while the row is downloading (0 to 100), so a late progress event never undoes an ended,
    // checked or delivered download. `row_changed` says whether a row took the value.
    int UpdateProgress(const wxString& dfid, int percent, bool& row_changed);

    // Reads append to the caller's array and never clear it.
    int GetAllDeliveries(pvArrayHashMap& ahm);
    // The same rows appended to byte form, as the maps above would be written (see
    // pvDatabase::ExecuteQuery for `cancel` and `write_err`), except that a text longer than
    // its field's bound (pvDeliveryFile::TextBoundAt) is cut to it, and `cut`, when given, is
    // told of it with the row's dfid, the column and the text's length in bytes.
    using TextCut = std::function<void(const wxString& dfid, const wxString& column, size_t bytes)>;
    int GetAllDeliveries(pvArrayHashMapWriter& out, const std::atomic<bool>* cancel,
                         wxString& write_err, const TextCut& cut = TextCut());

    int GetAllDeliveries(pvArrayDeliveryFile& adf);
    // The rows of the dfids given (any number; none for a dfid without a row), appended in the
    // table's order.
    int GetDeliveriesOfDfids(const std::vector<int32_t>& dfids, pvArrayDeliveryFile& adf);
    int GetAllDeliveriesAfterTimestamp(const wxString& timestamp, pvArrayHashMap& ahm);
    // The same rows, in the same order, each converted as pvDeliveryFile::FromHashMap converts
    // the row's map and handed to `row` with whether every value converted, without holding
    // them: a few hundred rows are read a statement, so that a writer on another connection
    // waits for a few rows at most. pvERROR when the read fails (the last error), when `row`
    // returns pvERROR, or when `cancelled` returns true before a step.
    using RowRecord = std::function<int(const pvDeliveryFile& record, bool converted)>;
    // How many rows ReadDeliveriesAfterTimestamp would hand over now.
    int CountDeliveriesAfterTimestamp(const wxString& timestamp, int64_t& count);
    int ReadDeliveriesAfterTimestamp(const wxString& timestamp, const RowRecord& row,
                                     const std::function<bool()>& cancelled);
    int GetItem(const wxString& dfid, pvDeliveryFile& df, bool& dfid_present);
    int DoesItemExist(const wxString& dfid, bool& dfid_present);
    // The rows that need downloading (never begun, never ended, asked for again by the web
    // service, or not delivered: failed, or left in the middle of their work), in dfid order.
    int GetDownloadItems(pvArrayDeliveryFile& adf);
    int GetAllDownloadItems(pvArrayDeliveryFile& adf);
    // Takes as `now` (the database's time form) every download end time later than `now` and
    // than the row's server_download_start: the clock was set back since that download ended,
    // and an end time ahead of every request of the web service would leave its next requests
    // unanswered. A begin time later than `now` is taken as `now` with it. `taken` receives the
    // number of rows changed.
    int TakeFutureEndTimesAsNow(const wxString& now, int& taken);

    int ResetUndownloadedItems();
    int MarkAllItemsUndownloaded();
    int DeleteAllItems();
    // Deletes the rows whose upload time (UTC) is earlier than now minus `days` days; `deleted`,
    // when given, receives their dfids (after the deletion took place). The rows of `listed`
    // (dfids in ascending order), when given, stay whatever their upload time: the web service
    // has just listed them, so they are not old to it, whatever this machine's clock says.
    int DeleteItemsOlderThanDays(int days, std::vector<int32_t>* deleted = nullptr,
                                 const std::vector<int32_t>* listed = nullptr);
    int Vacuum();

    // Download-state marks.
    int MarkItemUndownloaded(const wxString& dfid);
    // The same; `found` says whether a row has the dfid (none changes nothing and is no error).
    int MarkItemUndownloaded(const wxString& dfid, bool& found);
    int MarkError(pvDeliveryFile& df, const wxString& msg);
    int MarkDownloadBegin(pvDeliveryFile& df);
    // The end time written is now, or the download's begin time or the server_download_start
    // it answered where either is later: an end never comes before its begin (a clock set back
    // during the download), nor before the request it answered (a clock behind the web
    // service's, which would select the row again at every cycle).
    int MarkDownloadEnd(pvDeliveryFile& df);
    // The same, and full_path = `path`, the downloaded file, so that a later cycle finds it.
    int MarkDownloadEnd(pvDeliveryFile& df, const wxString& path);
    int MarkCrcOk(pvDeliveryFile& df, const wxString& path);
    int MarkFinalDestination(pvDeliveryFile& df, const wxString& path);
    int MarkRedownload(pvDeliveryFile& df);

protected:
    int GetFieldType(const wxString& key, pv_sqlite_type& type) override;
    int HashMapToKeysValuesForInsert(const pvHashMap& hash, wxArrayString& keys,
                                     wxArrayString& values, wxString& key_value_string);
    int HashMapToKeysValuesForUpdate(const pvHashMap& hash, wxArrayString& keys,
                                     wxArrayString& values, wxString& key_value_string);
    // The retention rule with the cut-off counted back from `now_utc_ms` (milliseconds since
    // the epoch).
    int DeleteItemsOlderThanDays(int days, int64_t now_utc_ms,
                                 std::vector<int32_t>* deleted = nullptr,
                                 const std::vector<int32_t>* listed = nullptr);

private:
    int InsertItemLocked(const pvDeliveryFile& df);
    int ReadDeliveryFiles(const wxString& sql, const wxString& lookup_prefix,
                          const wxString& conversion_prefix, pvArrayDeliveryFile& adf);
};
