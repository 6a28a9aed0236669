/*
 * Reads and writes the rows of the SQLite delivery table for pvDeliveryDatabase, one row per
 * delivery file keyed by dfid. Inserts go through a name lookup that keeps only the row with the
 * highest dfid for a case-insensitive file name, inside a transaction or a savepoint. Server-owned
 * columns are written through a cached statement that can also mark an already downloaded row for
 * download again. The download-state marks write small change maps through UpdateItem and mirror
 * them into the caller's pvDeliveryFile. The reads turn each result row straight into a
 * pvDeliveryFile through ReadDeliveryFiles, and large reads go in steps of f_rows_per_read rows.
 */
#include "database/delivery_table.h"

#include <algorithm>
#include <vector>

#include <wx/datetime.h>
#include <wx/log.h>

#include "database/tables_config.h"
#include "utilities/Utils.h"

namespace
{
// Trace mask shared by every wxLogTrace call in this file, so all of these traces are switched on
// or off together.
const wxString f_trace_mask(L"delivery_database_operation");
// Rows of the whole table read under one read lock (see GetAllDeliveries).
constexpr size_t f_rows_per_read = 256;

// The rows that need downloading: as the service has always selected them, and every row whose
// work ended short of its delivery (a failure, or a stop in the middle of it).
// clang-format off
const char* const f_sql_download_items =
    "SELECT * FROM delivery WHERE (download_begin_time IS NULL OR download_begin_time = '')OR (download_end_time IS NULL OR download_end_time = '')OR ((download_end_time IS NOT NULL AND download_end_time != '' )AND (server_download_start > download_end_time))OR (percent_complete IS NOT 401) ORDER BY dfid; ";
// clang-format on

const wchar_t* const f_sql_savepoint = L"SAVEPOINT pv_insert_item;";
// Both savepoint statements name the same savepoint as f_sql_savepoint, so they act on the one
// InsertItem opened.
const wchar_t* const f_sql_rollback_to_savepoint = L"ROLLBACK TO pv_insert_item;";
const wchar_t* const f_sql_release_savepoint = L"RELEASE pv_insert_item;";
// COLLATE NOCASE makes names that differ only in letter case count as the same file, both here and
// in the DELETE of InsertItemLocked.
const wchar_t* const f_sql_same_name =
    L"SELECT dfid FROM delivery WHERE file_name = ? COLLATE NOCASE;";

// The columns the insert writes, in the record's field order, and its statement.
const wxString& f_sql_insert()
{
    // Built once on first use from the record's key list. With two keys a and b the text would be
    // "INSERT INTO delivery (a, b) VALUES (?, ?);", so parameter i+1 is field i.
    static const wxString sql = []
    {
        wxString names;
        wxString marks;
        for (int i = 0; i < pvDeliveryFile::KEY_COUNT; ++i)
        {
            // The first name gets no leading comma; each later one is joined with ", ".
            names += (i ? L", " : L"") + wxString(pvDeliveryFile::KeyAt(i));
            marks += i ? L", ?" : L"?";
        }
        return L"INSERT INTO delivery (" + names + L") VALUES (" + marks + L");";
    }();
    return sql;
}

// The server-owned columns the update sets, in their fixed order (dfid, the row's key, is
// left out), and the record's field number of each.
struct RemoteColumn
{
    wxString name;
    // Field number from pvDeliveryFile::KeyIndex, used to read the value from a record and to get
    // its value type.
    int field;
};

// The list is built once and its elements never move afterwards, so the pointers kept by
// UpdateWithRemoteDatabaseInfo and f_sql_remote_update stay valid.
const std::vector<RemoteColumn>& f_remote_columns()
{
    static const std::vector<RemoteColumn> columns = []
    {
        std::vector<RemoteColumn> list;
        for (const char* name : NAMES_OF_DELIVERY_REMOTE_COLUMNS)
        {
            const wxString column = wxString::FromAscii(name);
            // dfid is left out of the SET list because it is bound last, in the WHERE clause.
            if (column != L"dfid")
            {
                list.push_back(RemoteColumn{column, pvDeliveryFile::KeyIndex(column)});
            }
        }
        return list;
    }();
    return columns;
}

// The update of the given server-owned columns, each bound in order, then the dfid.
// A server_download_start later than the one stored is a new request of the web service to
// download the file again: a row whose download has ended is marked for download as the
// redownload command marks it. Both values are the web service's own times, so the request is
// honoured once whatever this machine's clock says; the end time alone, a local time, cannot
// tell a request made just after a download from one answered by it while the clock runs
// ahead. The SET expressions read the row's values from before the update.
wxString f_sql_remote_update_of(const std::vector<const RemoteColumn*>& columns)
{
    // Each column adds "name = ?". Unnumbered SQLite parameters take the next number in order, so
    // column i is parameter i+1.
    wxString set_list;
    wxString request;
    for (size_t i = 0; i < columns.size(); ++i)
    {
        set_list += (set_list.empty() ? L"" : L", ") + columns[i]->name + L" = ?";
        if (columns[i]->name == L"server_download_start")
        {
            // A numbered parameter reuses the value already bound for server_download_start. If
            // that column is second, the text is "?2", and both CASE expressions compare the same
            // bound value.
            request = wxString::Format(L"?%zu", i + 1);
        }
    }
    // When server_download_start is not among the columns, nothing can be asked again, so the
    // row's begin time and percentage are left as they are.
    if (!request.empty())
    {
        const wxString asked_again =
            L"CASE WHEN " + request + L" > COALESCE(server_download_start, '') AND " +
            L"download_end_time IS NOT NULL AND download_end_time != '' THEN ";
        set_list += L", download_begin_time = " + asked_again +
                    L"'' ELSE download_begin_time END, percent_complete = " + asked_again +
                    PV_PERCENT_UNSTARTED_STRING + L" ELSE percent_complete END";
    }
    // The final unnumbered "?" takes one more than the highest number used so far. The ?N inside
    // the CASE is never above the column count, so the dfid is always parameter columns.size()+1.
    return L"UPDATE delivery SET " + set_list + L" WHERE dfid = ?;";
}

// Statement for the full column list, built once. The subset statement for fewer columns is built
// each time it is needed.
const wxString& f_sql_remote_update()
{
    static const wxString sql = []
    {
        std::vector<const RemoteColumn*> columns;
        for (const RemoteColumn& column : f_remote_columns())
        {
            columns.push_back(&column);
        }
        return f_sql_remote_update_of(columns);
    }();
    return sql;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t f_days_from_civil(int64_t y, int64_t m, int64_t d)
{
    // Worked example for 1970-01-01: m is 1, so y becomes 1969, era 4, yoe 369, doy 306, doe
    // 135080. Then 4*146097 + 135080 - 719468 gives 0. January and February count as the end of
    // the year before, so leap days fall at the end of the counted year.
    y -= m <= 2 ? 1 : 0;
    // Rounds the era down for negative years too. Plain division would round toward zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Reads count decimal digits from position pos. The caller has already checked the text length, so
// pos+count stays inside the text. Any non-digit gives false, and out then holds only a partial
// value.
bool f_read_digits(const wxString& text, size_t pos, size_t count, int64_t& out)
{
    out = 0;
    for (size_t i = pos; i < pos + count; ++i)
    {
        const wxUniChar c = text[i];
        if (c < '0' || c > '9')
        {
            return false;
        }
        out = out * 10 + (c.GetValue() - '0');
    }
    return true;
}

// A stored time text, "YYYY-MM-DDTHH:MM:SS.mmmZ", read as UTC into milliseconds since the
// epoch. Anything after the "Z" is not looked at. False for any other form or an invalid date.
bool f_parse_database_time(const wxString& text, int64_t& utc_ms)
{
    // The length and separator checks come first, so every digit read after them stays inside the
    // text.
    if (text.length() < 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.' || text[23] != 'Z')
    {
        return false;
    }
    int64_t year, month, day, hour, minute, second, milli;
    if (!f_read_digits(text, 0, 4, year) || !f_read_digits(text, 5, 2, month) ||
        !f_read_digits(text, 8, 2, day) || !f_read_digits(text, 11, 2, hour) ||
        !f_read_digits(text, 14, 2, minute) || !f_read_digits(text, 17, 2, second) ||
        !f_read_digits(text, 20, 3, milli))
    {
        return false;
    }
    static const int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: every fourth year is a leap year, except a year divisible by 100, unless it
    // is also divisible by 400.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Hours, minutes and seconds cannot be negative, because they are read from digits only. So
    // only their upper bounds are checked, and a leap second of 60 is refused.
    if (month < 1 || month > 12 || day < 1 ||
        day > days_in_month[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 59)
    {
        return false;
    }
    // Worked example: "1970-01-02T00:00:01.500Z" gives 1 day, so 86401 seconds, times 1000, plus
    // 500, which is 86401500.
    utc_ms =
        (((f_days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * 60 + second) * 1000 +
        milli;
    return true;
}

wxString f_format_utc_seconds(int64_t utc_ms)
{
    // Used only for trace output. The milliseconds are dropped and the time is shown in UTC with a
    // trailing Z.
    return wxDateTime(wxLongLong(utc_ms)).Format("%Y-%m-%dT%H:%M:%S", wxDateTime::UTC) + "Z";
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Column lists

int pvDeliveryDatabase::GetFieldType(const wxString& key, pv_sqlite_type& type)
{
    // The type comes from the table's column list, and the call always reports pvOK.
    type = pvDeliveryTableFieldType(key);
    return pvOK;
}

int pvDeliveryDatabase::HashMapToKeysValuesForInsert(const pvHashMap& hash, wxArrayString& keys,
                                                     wxArrayString& values,
                                                     wxString& key_value_string)
{
    // Passes "DeliveryTable" so the shared helper can look up this table's columns when building
    // the lists.
    return ColumnListsForInsert(hash, "DeliveryTable", keys, values, key_value_string);
}

int pvDeliveryDatabase::HashMapToKeysValuesForUpdate(const pvHashMap& hash, wxArrayString& keys,
                                                     wxArrayString& values,
                                                     wxString& key_value_string)
{
    // "dfid" is named as the key column, and UpdateItem binds it separately in the WHERE clause.
    return ColumnListsForUpdate(hash, "DeliveryTable", "dfid", keys, values, key_value_string);
}

// ---------------------------------------------------------------------------------------------
// Changes

int pvDeliveryDatabase::InsertItem(const pvDeliveryFile& df)
{
    // An empty name is refused before any transaction starts, so nothing needs rolling back.
    if (df.GetFileName().empty())
    {
        SetLastErrorMessage("pvDeliveryDatabase::InsertItem missing file_name");
        return pvERROR;
    }
    if (!IsValid())
    {
        PrependErrorMessage("SELECT failed: ");
        return pvERROR;
    }
    // Another connection must not change the rows of this name between the lookup and the
    // insert, and a failed insert must not leave the older row deleted: one write transaction,
    // or a savepoint inside the caller's own transaction.
    const bool nested = IsInTransaction();
    // A savepoint nests inside the caller's transaction. Committing here instead would end the
    // caller's transaction early.
    if ((nested ? ExecuteQuery(f_sql_savepoint) : BeginTransaction()) != pvOK)
    {
        PrependErrorMessage("BEGIN failed: ");
        return pvERROR;
    }
    if (InsertItemLocked(df) != pvOK)
    {
        // The reason is saved first, because the rollback statements can replace the last error
        // message.
        const wxString reason = m_last_error_message;
        if (nested)
        {
            // Rolling back to the savepoint does not remove it. The release that follows takes it
            // off the stack, so the caller's transaction goes on without it.
            ExecuteQuery(f_sql_rollback_to_savepoint);
            ExecuteQuery(f_sql_release_savepoint);
        }
        else if (IsInTransaction())
        {
            // Checked first because a failed BEGIN or an earlier error may already have ended the
            // transaction.
            ExecuteQuery("ROLLBACK;");
        }
        SetLastErrorMessage(reason);
        return pvERROR;
    }
    if (nested)
    {
        // Releasing the savepoint keeps its changes inside the caller's transaction. They are
        // committed only when the caller commits.
        if (ExecuteQuery(f_sql_release_savepoint) != pvOK)
        {
            PrependErrorMessage("COMMIT failed: ");
            return pvERROR;
        }
        return pvOK;
    }
    if (CommitTransaction() != pvOK)
    {
        PrependErrorMessage("COMMIT failed: ");
        return pvERROR;
    }
    return pvOK;
}

// Inside a caller's transaction no savepoint is opened. A failure between the DELETE and the
// INSERT is then left for the caller's transaction to undo. Outside one, this does the same as
// InsertItem.
int pvDeliveryDatabase::InsertItemInTransaction(const pvDeliveryFile& df)
{
    if (!IsInTransaction())
    {
        return InsertItem(df);
    }
    if (df.GetFileName().empty())
    {
        SetLastErrorMessage("pvDeliveryDatabase::InsertItem missing file_name");
        return pvERROR;
    }
    return InsertItemLocked(df);
}

int pvDeliveryDatabase::InsertItemLocked(const pvDeliveryFile& df)
{
    // Reads the name through the record's field index, the same value the insert binds.
    const wxString& file_name = df.GetTextAt(pvDeliveryFile::KeyIndex(L"file_name"));
    bool same_name = false;
    int32_t existing = 0;
    if (PrepareStatement(f_sql_same_name) != pvOK || BindTextAt(1, L"file_name", file_name) != pvOK)
    {
        PrependErrorMessage(L"SELECT failed: ");
        return pvERROR;
    }
    // Only the first row is read. If several rows share the name, the others still go in the
    // DELETE below.
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
    {
        // Of several rows of the name the first decides, as it always has.
        same_name = true;
        const int type = sqlite3_column_type(m_stmt, 0);
        const sqlite3_int64 stored = sqlite3_column_int64(m_stmt, 0);
        // An integer dfid is accepted only if it fits in 32 bits. A text dfid is parsed. NULL,
        // real or blob values, or text that does not parse, fail the insert.
        bool converted = type == SQLITE_INTEGER && stored >= INT32_MIN && stored <= INT32_MAX;
        if (converted)
        {
            existing = static_cast<int32_t>(stored);
        }
        else if (type == SQLITE_TEXT)
        {
            converted = pvStringToInt32(
                wxString::FromUTF8(reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, 0))),
                existing);
        }
        if (!converted)
        {
            FinalizeStatement();
            SetLastErrorMessage(L"InsertItem: Could not convert dfid(s) to integers.");
            return pvERROR;
        }
    }
    else if (rc != SQLITE_DONE)
    {
        SetLastErrorMessage(wxString::Format(L"SELECT failed: sqlite row read returned %d: ", rc) +
                            wxString::FromUTF8(sqlite3_errstr(rc)) + L"\nfor query: " +
                            f_sql_same_name);
        FinalizeStatement();
        return pvERROR;
    }
    FinalizeStatement();
    if (same_name)
    {
        const int32_t incoming = df.GetDfid();
        // The stored row wins when its dfid is equal or higher. For example, stored 12 and
        // incoming 10 skips the insert and reports pvOK with nothing changed, while incoming 15
        // replaces the row.
        if (existing >= incoming)
        {
            wxLogTrace(f_trace_mask, "Skipping insert: existing dfid (%ld) >= new dfid (%ld)",
                       static_cast<long>(existing), static_cast<long>(incoming));
            return pvOK;
        }
        // Removes every row of the name, in any letter case, so after the insert only the incoming
        // dfid remains for that name.
        if (PrepareStatement(L"DELETE FROM delivery WHERE file_name = ? COLLATE NOCASE;") != pvOK ||
            BindTextAt(1, L"file_name", file_name) != pvOK || StepDone() != pvOK)
        {
            PrependErrorMessage(L"DELETE failed: ");
            return pvERROR;
        }
    }

    // Every field straight from the record, in its own order.
    if (PrepareStatement(f_sql_insert()) != pvOK)
    {
        PrependErrorMessage(L"INSERT failed: ");
        return pvERROR;
    }
    for (int i = 0; i < pvDeliveryFile::KEY_COUNT; ++i)
    {
        // Each field is bound by its value type to the parameter in the same place in
        // f_sql_insert's column list.
        const int rc_bind = pvDeliveryFile::ValueTypeAt(i) == pv_delivery_file_text
                                ? BindTextAt(i + 1, pvDeliveryFile::KeyAt(i), df.GetTextAt(i))
                                : BindInt64At(i + 1, pvDeliveryFile::KeyAt(i), df.GetNumberAt(i));
        if (rc_bind != pvOK)
        {
            PrependErrorMessage(L"INSERT failed: ");
            return pvERROR;
        }
    }
    if (StepDone() != pvOK)
    {
        PrependErrorMessage(L"INSERT failed: ");
        return pvERROR;
    }
    return pvOK;
}

// Deletes by the record's dfid only, whatever its other fields hold. A dfid with no row changes
// nothing and is not an error.
int pvDeliveryDatabase::DeleteItem(const pvDeliveryFile& df)
{
    wxArrayString keys;
    wxArrayString values;
    keys.Add("dfid");
    values.Add(df.GetDfidString());
    return ExecuteSql("DELETE FROM delivery WHERE dfid = ?;", keys, values);
}

int pvDeliveryDatabase::UpdateItem(const pvHashMap& hash)
{
    // The dfid goes only in the WHERE clause. It is appended after the SET values so the last
    // parameter matches it.
    const wxString dfid = hash.get("dfid");
    if (dfid.empty())
    {
        SetLastErrorMessage("UPDATE of delivery table requested without dfid");
        return pvERROR;
    }
    wxArrayString keys;
    wxArrayString values;
    wxString set_list;
    if (HashMapToKeysValuesForUpdate(hash, keys, values, set_list) != pvOK)
    {
        return pvERROR;
    }
    keys.Add("dfid");
    values.Add(dfid);
    return ExecuteSql("UPDATE delivery SET " + set_list + " WHERE dfid = ?;", keys, values);
}

// The statement has no WHERE clause, so it changes every row of the table.
int pvDeliveryDatabase::UpdateAllItems(const pvHashMap& hash)
{
    wxArrayString keys;
    wxArrayString values;
    wxString set_list;
    if (HashMapToKeysValuesForUpdate(hash, keys, values, set_list) != pvOK)
    {
        return pvERROR;
    }
    return ExecuteSql("UPDATE delivery SET " + set_list + ";", keys, values);
}

int pvDeliveryDatabase::UpdateWithRemoteDatabaseInfo(const pvHashMap& h)
{
    // The dfid is required and must not be empty. Without it the update could not name its row.
    const auto dfid = h.find(L"dfid");
    if (dfid == h.end() || dfid->second.empty())
    {
        SetLastErrorMessage(L"UPDATE of delivery table requested without dfid");
        return pvERROR;
    }
    // The server-owned keys the map holds, in the fixed order: one statement text per set of
    // keys, so the statement is prepared once.
    std::vector<const RemoteColumn*> columns;
    std::vector<const wxString*> values;
    columns.reserve(f_remote_columns().size());
    values.reserve(f_remote_columns().size());
    // Follows the fixed column order, not the map's order, so the same set of keys always gives
    // the same statement text.
    for (const RemoteColumn& column : f_remote_columns())
    {
        const auto entry = h.find(column.name);
        if (entry != h.end())
        {
            columns.push_back(&column);
            values.push_back(&entry->second);
        }
    }
    const wxString* sql = &f_sql_remote_update();
    wxString subset_sql;
    // The cached full statement is used only when the map holds every server-owned column.
    // Otherwise a statement for just the present columns is built here.
    if (columns.size() != f_remote_columns().size())
    {
        subset_sql = f_sql_remote_update_of(columns);
        sql = &subset_sql;
    }
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::UpdateWithRemoteDatabaseInfo: %s", *sql);
    if (PrepareStatement(*sql) != pvOK)
    {
        return pvERROR;
    }
    for (size_t i = 0; i < columns.size(); ++i)
    {
        const int index = static_cast<int>(i + 1);
        int rc = pvERROR;
        // The bind call is chosen by the column's table type. Any type other than text or 64-bit
        // integer is bound as an int.
        switch (pvDeliveryTableFieldType(columns[i]->name))
        {
        case pv_sqlite_type_text:
            rc = BindText(index, columns[i]->name, *values[i]);
            break;
        case pv_sqlite_type_long_long:
            rc = BindInt64(index, columns[i]->name, *values[i]);
            break;
        default:
            rc = BindInt(index, columns[i]->name, *values[i]);
            break;
        }
        if (rc != pvOK)
        {
            return pvERROR;
        }
    }
    // Bound at columns.size()+1, the number the trailing unnumbered parameter receives in
    // f_sql_remote_update_of.
    if (BindInt(columns.size() + 1, L"dfid", dfid->second) != pvOK)
    {
        return pvERROR;
    }
    return StepDone();
}

// Writes every server-owned column from the record, in the same order as f_sql_remote_update, so
// parameter index and column stay in step.
int pvDeliveryDatabase::UpdateWithRemoteDatabaseInfo(const pvDeliveryFile& df)
{
    if (PrepareStatement(f_sql_remote_update()) != pvOK)
    {
        return pvERROR;
    }
    int index = 1;
    for (const RemoteColumn& column : f_remote_columns())
    {
        const wchar_t* key = pvDeliveryFile::KeyAt(column.field);
        const int rc = pvDeliveryFile::ValueTypeAt(column.field) == pv_delivery_file_text
                           ? BindTextAt(index, key, df.GetTextAt(column.field))
                           : BindInt64At(index, key, df.GetNumberAt(column.field));
        if (rc != pvOK)
        {
            return pvERROR;
        }
        ++index;
    }
    // After the loop, index is one past the last column, matching the statement's final dfid
    // parameter.
    if (BindInt64At(index, L"dfid", df.GetDfid()) != pvOK)
    {
        return pvERROR;
    }
    return StepDone();
}

int pvDeliveryDatabase::UpdateWithRemoteDatabaseInfo(const pvDeliveryFile& df, bool& found)
{
    // found stays false when the update fails, as well as when no row has the record's dfid.
    found = false;
    if (UpdateWithRemoteDatabaseInfo(df) != pvOK)
        return pvERROR;
    // Rows of the statement itself; the triggers' own changes are not counted.
    found = sqlite3_changes(m_db) > 0;
    return pvOK;
}

int pvDeliveryDatabase::UpdateProgress(const wxString& dfid, int percent, bool& row_changed)
{
    row_changed = false;
    if (dfid.empty())
    {
        SetLastErrorMessage("pvDeliveryDatabase::UpdateProgress requested without dfid");
        return pvERROR;
    }
    // Values are clamped into the range before writing. For example, 150 is written as 100 and -5
    // as 0.
    const int clamped = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    wxArrayString keys;
    wxArrayString values;
    keys.Add("percent_complete");
    values.Add(wxString::Format("%d", clamped));
    keys.Add("dfid");
    values.Add(dfid);
    // Only rows whose stored percentage is already within 0 to 100 are changed. A row in any state
    // stored outside that range is left alone, and row_changed stays false for it.
    if (ExecuteSql("UPDATE delivery SET percent_complete = ? WHERE dfid = ? AND "
                   "percent_complete BETWEEN 0 AND 100;",
                   keys, values) != pvOK)
    {
        return pvERROR;
    }
    // Changes of the statement itself; the trigger's own update is not counted.
    row_changed = sqlite3_changes(m_db) > 0;
    return pvOK;
}

// Only rows with no end time are reset. Their begin time, error text and error flag are cleared,
// and they are marked unstarted.
int pvDeliveryDatabase::ResetUndownloadedItems()
{
    pvHashMap hash;
    hash["download_begin_time"] = "";
    hash["error_message"] = "";
    hash["percent_complete"] = PV_PERCENT_UNSTARTED_STRING;
    hash["has_error"] = "0";
    wxArrayString keys;
    wxArrayString values;
    wxString set_list;
    if (HashMapToKeysValuesForUpdate(hash, keys, values, set_list) != pvOK)
    {
        return pvERROR;
    }
    // The filter keeps rows whose download has ended and changes only those that never finished.
    return ExecuteSql("UPDATE delivery SET " + set_list +
                          "WHERE download_end_time IS NULL OR download_end_time = '';",
                      keys, values);
}

// Clears both times and marks every row unstarted, with no filter.
int pvDeliveryDatabase::MarkAllItemsUndownloaded()
{
    pvHashMap hash;
    hash["download_begin_time"] = "";
    hash["download_end_time"] = "";
    hash["percent_complete"] = PV_PERCENT_UNSTARTED_STRING;
    return UpdateAllItems(hash);
}

int pvDeliveryDatabase::DeleteAllItems()
{
    return ExecuteQuery("DELETE FROM delivery;");
}

// VACUUM rebuilds the whole database file, not just this table.
int pvDeliveryDatabase::Vacuum()
{
    return ExecuteQuery("VACUUM;");
}

// Uses the current UTC time in milliseconds and passes it to the overload, which can also be
// called with a fixed time.
int pvDeliveryDatabase::DeleteItemsOlderThanDays(int days, std::vector<int32_t>* deleted,
                                                 const std::vector<int32_t>* listed)
{
    return DeleteItemsOlderThanDays(days, wxDateTime::UNow().GetValue().GetValue(), deleted,
                                    listed);
}

int pvDeliveryDatabase::DeleteItemsOlderThanDays(int days, int64_t now_utc_ms,
                                                 std::vector<int32_t>* deleted_dfids,
                                                 const std::vector<int32_t>* listed)
{
    // A negative day count is refused. With 0 days the cutoff is the given time itself.
    if (days < 0)
    {
        SetLastErrorMessage(
            "pvDeliveryDatabase::DeleteItemsOlderThanDays: days must be non-negative");
        return pvERROR;
    }
    // For example, 7 days gives a cutoff of now_utc_ms minus 604800000.
    const int64_t cutoff_ms = now_utc_ms - static_cast<int64_t>(days) * 24 * 60 * 60 * 1000;
    wxLogTrace(f_trace_mask,
               "pvDeliveryDatabase::DeleteItemsOlderThanDays: Deleting items older than %d days "
               "(cutoff: %s)",
               days, f_format_utc_seconds(cutoff_ms));

    // Only the two columns the rule looks at.
    pvArrayDeliveryFile all;
    // The rows are read before the deletion change begins, so only the deletions run inside it.
    if (ReadDeliveryFiles("SELECT dfid, file_upload_time FROM delivery",
                          "pvDeliveryDatabase::GetAllDeliveries database lookup failed: ",
                          "pvDeliveryDatabase::GetAllDeliveries: Conversion from ArrayHashMap "
                          "failed: ",
                          all) != pvOK)
    {
        PrependErrorMessage(
            "pvDeliveryDatabase::DeleteItemsOlderThanDays GetAllDeliveries failed: ");
        return pvERROR;
    }
    // The deletions are one change: all of them or, after a failure, none.
    int deleted = 0;
    std::vector<int32_t> dfids;
    const int rc = RunAsOneChange(
        "pvDeliveryDatabase::DeleteItemsOlderThanDays: ",
        [&]()
        {
            for (size_t i = 0; i < all.size(); ++i)
            {
                const pvDeliveryFile& df = all[i];
                const wxString upload_time = df.GetFileUploadTime();
                // Rows with an empty or unparsable upload time are kept, not deleted.
                if (upload_time.empty())
                {
                    wxLogTrace(f_trace_mask,
                               "pvDeliveryDatabase::DeleteItemsOlderThanDays: Skipping item with "
                               "empty file_upload_time (dfid: %s)",
                               df.GetDfidString());
                    continue;
                }
                int64_t upload_ms = 0;
                if (!f_parse_database_time(upload_time, upload_ms))
                {
                    wxLogTrace(f_trace_mask,
                               "pvDeliveryDatabase::DeleteItemsOlderThanDays: Failed to parse "
                               "file_upload_time '%s' for dfid %s",
                               upload_time, df.GetDfidString());
                    continue;
                }
                // Rows uploaded at the cutoff or later are kept. Only strictly older rows are
                // candidates.
                if (upload_ms >= cutoff_ms)
                {
                    continue;
                }
                // listed must be sorted in ascending order for binary_search to find its dfids.
                if (listed && std::binary_search(listed->begin(), listed->end(), df.GetDfid()))
                {
                    wxLogTrace(f_trace_mask,
                               "pvDeliveryDatabase::DeleteItemsOlderThanDays: Keeping listed "
                               "item (dfid: %s, upload_time: %s)",
                               df.GetDfidString(), upload_time);
                    continue;
                }
                wxLogTrace(f_trace_mask,
                           "pvDeliveryDatabase::DeleteItemsOlderThanDays: Deleting old item (dfid: "
                           "%s, upload_time: %s)",
                           df.GetDfidString(), upload_time);
                if (DeleteItem(df) != pvOK)
                {
                    PrependErrorMessage(
                        "pvDeliveryDatabase::DeleteItemsOlderThanDays DeleteItem failed: ");
                    // Returning an error here ends the loop, and RunAsOneChange then leaves none
                    // of the deletions in place.
                    return pvERROR;
                }
                ++deleted;
                dfids.push_back(df.GetDfid());
            }
            return pvOK;
        });
    if (rc != pvOK)
    {
        return pvERROR;
    }
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::DeleteItemsOlderThanDays: Deleted %d items",
               deleted);
    // The deleted dfids are handed back only after the whole change has succeeded.
    if (deleted_dfids)
        *deleted_dfids = std::move(dfids);
    return pvOK;
}

// ---------------------------------------------------------------------------------------------
// Reads

int pvDeliveryDatabase::GetAllDeliveries(pvArrayHashMap& ahm)
{
    // Reads every column of every row into maps in one query, with no step limits.
    return ExecuteQuery("SELECT * from delivery", ahm);
}

int pvDeliveryDatabase::GetAllDeliveries(pvArrayHashMapWriter& out, const std::atomic<bool>* cancel,
                                         wxString& write_err, const TextCut& cut)
{
    pvRowTextBounds bounds;
    // Each column's text is limited by the record's bound for that field. The dfid column is named
    // as the row's key.
    bounds.bound = [](const wxString& column)
    { return pvDeliveryFile::TextBoundAt(pvDeliveryFile::KeyIndex(column)); };
    bounds.key_column = "dfid";
    bounds.cut = cut;
    // A few hundred rows a read: the whole table at 50,000 rows holds the read lock for a
    // tenth of a second or more, and a progress update or a command on the main thread
    // waits for it.
    return ReadTableInSteps("delivery", f_rows_per_read, out, cancel, write_err, &bounds);
}

int pvDeliveryDatabase::ReadDeliveryFiles(const wxString& sql, const wxString& lookup_prefix,
                                          const wxString& conversion_prefix,
                                          pvArrayDeliveryFile& adf)
{
    // Each row goes straight into its record, as pvDeliveryFile::FromHashMap would take it
    // from the row's map (empty texts left out); no map is built for rows that convert.
    const size_t first = adf.GetCount();
    std::vector<int> fields;
    pvArrayHashMap failed;
    const int rc =
        ExecuteQuery(sql,
                     [&](const std::vector<wxString>& names, std::vector<wxString>& texts)
                     {
                         // The column-to-field map is built from the first row's names and reused
                         // for every later row. An unknown column gives a negative index and is
                         // skipped.
                         if (fields.empty())
                         {
                             for (const wxString& name : names)
                             {
                                 fields.push_back(pvDeliveryFile::KeyIndex(name));
                             }
                         }
                         pvDeliveryFile* record = new pvDeliveryFile;
                         bool converted = true;
                         for (size_t c = 0; c < texts.size(); ++c)
                         {
                             // A text is moved into the record; a number is read from its
                             // text, which stays.
                             if (fields[c] >= 0 && !texts[c].empty() &&
                                 record->SetFromKeyValueAt(fields[c], std::move(texts[c])) !=
                                     pvOK)
                             {
                                 converted = false;
                             }
                         }
                         if (converted)
                         {
                             adf.Add(record);
                             return pvOK;
                         }
                         pvHashMap row;
                         // A number's text was only read, never moved, so it is still in texts. A
                         // text field was moved into the record and has to be read back from it.
                         for (size_t c = 0; c < names.size(); ++c)
                         {
                             // The texts moved into the record are taken back from it.
                             row[names[c]] =
                                 fields[c] >= 0 && pvDeliveryFile::ValueTypeAt(fields[c]) ==
                                                       pv_delivery_file_text
                                     ? record->GetTextAt(fields[c])
                                     : texts[c];
                         }
                         delete record;
                         failed.Add(row);
                         return pvOK;
                     });
    if (rc != pvOK)
    {
        // A failed read adds nothing.
        if (adf.GetCount() > first)
            adf.RemoveAt(first, adf.GetCount() - first);
        PrependErrorMessage(lookup_prefix);
        return pvERROR;
    }
    // Rows that failed to convert are logged and the call returns pvERROR. The rows that did
    // convert stay in adf.
    if (!failed.empty())
    {
        wxLogVerbose("%s", conversion_prefix + failed.format());
        return pvERROR;
    }
    return pvOK;
}

int pvDeliveryDatabase::GetAllDeliveries(pvArrayDeliveryFile& adf)
{
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::GetAllDeliveries begin");
    const int result = ReadDeliveryFiles(
        "SELECT * from delivery", "pvDeliveryDatabase::GetAllDeliveries database lookup failed: ",
        "pvDeliveryDatabase::GetAllDeliveries: Conversion from ArrayHashMap failed: ", adf);
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::GetAllDeliveries end");
    return result;
}

// An empty list runs no query and returns pvOK.
int pvDeliveryDatabase::GetDeliveriesOfDfids(const std::vector<int32_t>& dfids,
                                             pvArrayDeliveryFile& adf)
{
    // The dfids are numbers of this program's own, written into the statement as digits; a
    // few hundred a statement.
    for (size_t first = 0; first < dfids.size(); first += f_rows_per_read)
    {
        // For example, 600 dfids run three statements of 256, 256 and 88. A failure stops the
        // loop, and rows from earlier batches stay in adf.
        const size_t end = std::min(dfids.size(), first + f_rows_per_read);
        std::string list;
        for (size_t i = first; i < end; ++i)
            list += (i == first ? "" : ",") + std::to_string(dfids[i]);
        if (ReadDeliveryFiles("SELECT * FROM delivery WHERE dfid IN (" +
                                  wxString::FromAscii(list.c_str()) + ")",
                              "pvDeliveryDatabase::GetDeliveriesOfDfids database lookup failed: ",
                              "pvDeliveryDatabase::GetDeliveriesOfDfids: Conversion from "
                              "ArrayHashMap failed: ",
                              adf) != pvOK)
            return pvERROR;
    }
    return pvOK;
}

// Unlike GetAllDownloadItems, only the rows chosen by f_sql_download_items are read, ordered by
// dfid.
int pvDeliveryDatabase::GetDownloadItems(pvArrayDeliveryFile& adf)
{
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::GetDownloadItems begin");
    const int result = ReadDeliveryFiles(
        f_sql_download_items, "pvDeliveryDatabase::GetDownloadItems database lookup failed: ",
        "Conversion from ArrayHashMap failed: ", adf);
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::GetDownloadItems end");
    return result;
}

// Reads every row, whatever its download state.
int pvDeliveryDatabase::GetAllDownloadItems(pvArrayDeliveryFile& adf)
{
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::GetAllDownloadItems begin");
    const int result =
        ReadDeliveryFiles("SELECT * from delivery",
                          "pvDeliveryDatabase::GetAllDownloadItems database lookup failed: ",
                          "Conversion from ArrayHashMap failed: ", adf);
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::GetAllDownloadItems end");
    return result;
}

int pvDeliveryDatabase::TakeFutureEndTimesAsNow(const wxString& now, int& taken)
{
    taken = 0;
    wxArrayString keys;
    wxArrayString values;
    // Four values in the order of the update's four placeholders: the begin-time comparison, its
    // replacement, the new end time, and the end-time comparison in rows.
    for (const char* key :
         {"download_begin_time", "download_begin_time", "download_end_time", "download_end_time"})
    {
        keys.Add(key);
        values.Add(now);
    }
    // An end time equal to the row's server_download_start answered that request under a
    // clock behind the web service's: it stays, or the request would be answered again.
    const wxString rows = "FROM delivery WHERE download_end_time > ? AND (server_download_start "
                          "IS NULL OR download_end_time > server_download_start)";
    // Looked for first: the update takes the database's write lock even when it changes
    // nothing, and it has nothing to change but after a step back of the clock.
    wxArrayString first_key;
    first_key.Add("download_end_time");
    wxArrayString first_value;
    first_value.Add(now);
    pvArrayHashMap found;
    if (ExecuteQuery("SELECT dfid " + rows + " LIMIT 1;", first_key, first_value, found) != pvOK)
    {
        PrependErrorMessage("pvDeliveryDatabase::TakeFutureEndTimesAsNow: ");
        return pvERROR;
    }
    if (found.empty())
        return pvOK;
    // A begin time later than now is also set to now, so it does not stay after the end time. An
    // earlier begin time is kept.
    if (ExecuteSql("UPDATE delivery SET download_begin_time = CASE WHEN download_begin_time > ? "
                   "THEN ? ELSE download_begin_time END, download_end_time = ? WHERE dfid IN "
                   "(SELECT dfid " +
                       rows + ");",
                   keys, values) != pvOK)
    {
        PrependErrorMessage("pvDeliveryDatabase::TakeFutureEndTimesAsNow: ");
        return pvERROR;
    }
    // The count of rows this UPDATE changed, reported back through taken.
    taken = sqlite3_changes(m_db);
    return pvOK;
}

int pvDeliveryDatabase::GetAllDeliveriesAfterTimestamp(const wxString& timestamp,
                                                       pvArrayHashMap& ahm)
{
    wxArrayString keys;
    wxArrayString values;
    keys.Add("last_modified");
    values.Add(timestamp);
    // Timestamps are compared as text, and the comparison is strict: a row whose last_modified
    // equals the timestamp is not returned.
    return ExecuteQuery("SELECT * FROM delivery WHERE last_modified > ?;", keys, values, ahm);
}

int pvDeliveryDatabase::CountDeliveriesAfterTimestamp(const wxString& timestamp, int64_t& count)
{
    count = 0;
    if (PrepareStatement("SELECT COUNT(*) FROM delivery WHERE last_modified > ?;") != pvOK ||
        BindTextAt(1, L"last_modified", timestamp) != pvOK)
    {
        return pvERROR;
    }
    // COUNT(*) always yields one row, so anything other than SQLITE_ROW is an error. count stays 0
    // in that case.
    const int rc = sqlite3_step(m_stmt);
    if (rc != SQLITE_ROW)
    {
        SetLastErrorMessage(
            wxString::Format("SELECT COUNT failed: sqlite row read returned %d: ", rc) +
            wxString::FromUTF8(sqlite3_errstr(rc)));
        FinalizeStatement();
        return pvERROR;
    }
    count = sqlite3_column_int64(m_stmt, 0);
    FinalizeStatement();
    return pvOK;
}

int pvDeliveryDatabase::ReadDeliveriesAfterTimestamp(const wxString& timestamp,
                                                     const RowRecord& row,
                                                     const std::function<bool()>& cancelled)
{
    // As in ReadDeliveryFiles, the field map is built from the first row's column names and
    // reused.
    std::vector<int> fields;
    return ReadRowTextsInSteps(
        "delivery", "last_modified > ?3", timestamp, f_rows_per_read,
        [&](const std::vector<wxString>& names, std::vector<wxString>& texts)
        {
            if (fields.empty())
            {
                for (const wxString& name : names)
                    fields.push_back(pvDeliveryFile::KeyIndex(name));
            }
            // As FromHashMap takes the row's map: empty texts and other columns left out.
            pvDeliveryFile record;
            bool converted = true;
            for (size_t c = 0; c < texts.size(); ++c)
            {
                if (fields[c] >= 0 && !texts[c].empty() &&
                    record.SetFromKeyValueAt(fields[c], std::move(texts[c])) != pvOK)
                    converted = false;
            }
            return row(record, converted);
        },
        cancelled);
}

int pvDeliveryDatabase::GetItem(const wxString& dfid, pvDeliveryFile& df, bool& dfid_present)
{
    dfid_present = false;
    if (dfid.empty())
    {
        SetLastErrorMessage("pvDeliveryDatabase::GetItem request without dfid");
        return pvERROR;
    }
    wxArrayString keys;
    wxArrayString values;
    keys.Add("dfid");
    values.Add(dfid);
    pvArrayHashMap rows;
    if (ExecuteQuery("SELECT * FROM delivery WHERE dfid = ?;", keys, values, rows) != pvOK)
    {
        return pvERROR;
    }
    // More than one row for a dfid is logged, not reported as a failure. dfid_present stays false
    // and df is left unchanged.
    if (rows.size() > 1)
    {
        wxLogError("%s", "db returned multiple entries for dfid " + dfid);
        return pvOK;
    }
    if (rows.size() == 1)
    {
        dfid_present = true;
        df.FromHashMap(rows[0]);
    }
    return pvOK;
}

int pvDeliveryDatabase::DoesItemExist(const wxString& dfid, bool& dfid_present)
{
    dfid_present = false;
    if (dfid.empty())
    {
        SetLastErrorMessage("pvDatabaseDeliveryTableExists requested without dfid");
        return pvERROR;
    }
    // EXISTS always returns one row holding 0 or 1, so a missing dfid gives false, not an error.
    return QueryExists("SELECT EXISTS(SELECT 1 FROM delivery WHERE dfid = ?);", "dfid", dfid,
                       dfid_present);
}

// ---------------------------------------------------------------------------------------------
// Download-state marks. Each writes a change map into the row through UpdateItem (which also
// renews last_modified, so the next push carries the row).

int pvDeliveryDatabase::MarkItemUndownloaded(const wxString& dfid)
{
    // The same as the two-argument form, with whether a row changed thrown away.
    bool found = false;
    return MarkItemUndownloaded(dfid, found);
}

int pvDeliveryDatabase::MarkItemUndownloaded(const wxString& dfid, bool& found)
{
    found = false;
    pvHashMap hash;
    hash["dfid"] = dfid;
    hash["download_begin_time"] = "";
    hash["download_end_time"] = "";
    // Clears both times and marks the row unstarted, keeping any error fields.
    hash["percent_complete"] = PV_PERCENT_UNSTARTED_STRING;
    if (UpdateItem(hash) != pvOK)
        return pvERROR;
    // Rows of the statement itself; the triggers' own changes are not counted.
    found = sqlite3_changes(m_db) > 0;
    return pvOK;
}

int pvDeliveryDatabase::MarkError(pvDeliveryFile& df, const wxString& msg)
{
    // The attempt was counted when the download began; counting it here again would make
    // every failed attempt count twice.
    pvHashMap hash;
    hash["dfid"] = df.GetDfidString();
    hash["has_error"] = "1";
    // A failure's text holds outside text (a reply, a name, a path): kept within the bound of
    // any text of a row, with a note of its length when cut.
    const size_t bytes = msg.length() * 4 > PV_DELIVERY_TEXT_MAX_BYTES ? pvUtf8Length(msg) : 0;
    hash["error_message"] =
        bytes > PV_DELIVERY_TEXT_MAX_BYTES
            ? msg.Left(pvUtf8HeadLength(msg, PV_DELIVERY_TEXT_MAX_BYTES - 64)) + pvCutNote(bytes)
            : msg;
    hash["percent_complete"] = PV_PERCENT_UNSTARTED_STRING;
    return UpdateItem(hash);
}

int pvDeliveryDatabase::MarkDownloadBegin(pvDeliveryFile& df)
{
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::MarkDownloadBegin begin");
    pvHashMap hash;
    hash["dfid"] = df.GetDfidString();
    hash["download_begin_time"] = pvGetDatabaseTimeNow();
    // The attempt count is raised here, once per download start, from the record's current value.
    hash["attempts"] = wxString::Format("%ld", static_cast<long>(df.GetAttempts()) + 1);
    hash["percent_complete"] = "0";
    if (UpdateItem(hash) != pvOK)
    {
        PrependErrorMessage("pvDeliveryDatabase::MarkDownloadBegin UpdateItem failed: ");
        wxLogTrace(f_trace_mask, "%s", m_last_error_message + " for hash:\n" + hash.format());
        return pvERROR;
    }
    // The record is updated only after the database write succeeds.
    df.Update(hash);
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::MarkDownloadBegin end");
    return pvOK;
}

int pvDeliveryDatabase::MarkDownloadEnd(pvDeliveryFile& df)
{
    return MarkDownloadEnd(df, wxString());
}

int pvDeliveryDatabase::MarkDownloadEnd(pvDeliveryFile& df, const wxString& path)
{
    // Compared as the selection compares them: as texts, each taken only in the database's
    // time form.
    wxString end = pvGetDatabaseTimeNow();
    int64_t parsed_ms = 0;
    // The end time is never earlier, as text, than the begin time or server_download_start when
    // either has the database's time form. An end earlier than server_download_start would make
    // the download selection pick the row again.
    for (const wxString& later : {df.GetDownloadBeginTime(), df.GetServerDownloadStart()})
        if (later > end && f_parse_database_time(later, parsed_ms))
            end = later;
    pvHashMap hash;
    hash["dfid"] = df.GetDfidString();
    hash["download_end_time"] = end;
    // The row moves to the CRC-check stage, and its error flag is cleared.
    hash["percent_complete"] = wxString::Format("%d", PV_PERCENT_CRC_CHECK);
    hash["has_error"] = "0";
    // The path is written only when one is given. The one-argument form leaves full_path as it is.
    if (!path.empty())
        hash["full_path"] = path;
    df.Update(hash);
    return UpdateItem(hash);
}

int pvDeliveryDatabase::MarkCrcOk(pvDeliveryFile& df, const wxString& path)
{
    pvHashMap hash;
    hash["dfid"] = df.GetDfidString();
    // Records the CRC-passed stage together with the path the file was checked at.
    hash["percent_complete"] = wxString::Format("%d", PV_PERCENT_CRC_OK);
    hash["full_path"] = path;
    df.Update(hash);
    return UpdateItem(hash);
}

int pvDeliveryDatabase::MarkFinalDestination(pvDeliveryFile& df, const wxString& path)
{
    const wxString now = pvGetDatabaseTimeNow();
    pvHashMap hash;
    hash["dfid"] = df.GetDfidString();
    hash["percent_complete"] = wxString::Format("%d", PV_PERCENT_FINAL_DESTINATION);
    hash["full_path"] = path;
    // The success time is added to the record's history, and the returned history text is what
    // gets stored.
    hash["download_success_history"] = df.AddDownloadSuccessHistory(now);
    df.Update(hash);
    return UpdateItem(hash);
}

int pvDeliveryDatabase::MarkRedownload(pvDeliveryFile& df)
{
    pvHashMap hash;
    hash["dfid"] = df.GetDfidString();
    // Only the begin time is cleared and the end time is kept. The download selection picks the
    // row again because its begin time is empty.
    hash["download_begin_time"] = "";
    hash["percent_complete"] = PV_PERCENT_UNSTARTED_STRING;
    df.Update(hash);
    return UpdateItem(hash);
}
