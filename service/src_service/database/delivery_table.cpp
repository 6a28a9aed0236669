#include "database/delivery_table.h"

#include <wx/datetime.h>
#include <wx/log.h>

#include "database/tables_config.h"
#include "utilities/Utils.h"

namespace
{
const char* const f_trace_mask = "delivery_database_operation";

// The rows that need downloading. Kept exactly as the service has always selected them.
// clang-format off
const char* const f_sql_download_items =
    "SELECT * FROM delivery WHERE (download_begin_time IS NULL OR download_begin_time = '')OR (download_end_time IS NULL OR download_end_time = '')OR ((download_end_time IS NOT NULL AND download_end_time != '' )AND (server_download_start > download_end_time))ORDER BY dfid; ";
// clang-format on

const char* const f_savepoint = "pv_insert_item";

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t f_days_from_civil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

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
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 ||
        day > days_in_month[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 59)
    {
        return false;
    }
    utc_ms =
        (((f_days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * 60 + second) * 1000 +
        milli;
    return true;
}

wxString f_format_utc_seconds(int64_t utc_ms)
{
    return wxDateTime(wxLongLong(utc_ms)).Format("%Y-%m-%dT%H:%M:%S", wxDateTime::UTC) + "Z";
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Column lists

int pvDeliveryDatabase::GetFieldType(const wxString& key, pv_sqlite_type& type)
{
    type = pvDeliveryTableFieldType(key);
    return pvOK;
}

int pvDeliveryDatabase::HashMapToKeysValuesForInsert(const pvHashMap& hash, wxArrayString& keys,
                                                     wxArrayString& values,
                                                     wxString& key_value_string)
{
    return ColumnListsForInsert(hash, "DeliveryTable", keys, values, key_value_string);
}

int pvDeliveryDatabase::HashMapToKeysValuesForUpdate(const pvHashMap& hash, wxArrayString& keys,
                                                     wxArrayString& values,
                                                     wxString& key_value_string)
{
    return ColumnListsForUpdate(hash, "DeliveryTable", "dfid", keys, values, key_value_string);
}

// ---------------------------------------------------------------------------------------------
// Changes

int pvDeliveryDatabase::InsertItem(const pvDeliveryFile& df)
{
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
    if (ExecuteQuery(nested ? wxString("SAVEPOINT ") + f_savepoint + ";"
                            : wxString("BEGIN IMMEDIATE TRANSACTION;")) != pvOK)
    {
        PrependErrorMessage("BEGIN failed: ");
        return pvERROR;
    }
    if (InsertItemLocked(df) != pvOK)
    {
        const wxString reason = m_last_error_message;
        if (nested)
        {
            ExecuteQuery(wxString("ROLLBACK TO ") + f_savepoint + ";");
            ExecuteQuery(wxString("RELEASE ") + f_savepoint + ";");
        }
        else if (IsInTransaction())
        {
            ExecuteQuery("ROLLBACK;");
        }
        SetLastErrorMessage(reason);
        return pvERROR;
    }
    if (nested)
    {
        if (ExecuteQuery(wxString("RELEASE ") + f_savepoint + ";") != pvOK)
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

int pvDeliveryDatabase::InsertItemLocked(const pvDeliveryFile& df)
{
    const wxString file_name = df.GetFileName();
    const wxString new_dfid = df.GetDfidString();
    wxArrayString name_keys;
    wxArrayString name_values;
    name_keys.Add("file_name");
    name_values.Add(file_name);

    pvArrayHashMap same_name;
    if (ExecuteQuery("SELECT dfid FROM delivery WHERE file_name = ? COLLATE NOCASE;", name_keys,
                     name_values, same_name) != pvOK)
    {
        PrependErrorMessage("SELECT failed: ");
        return pvERROR;
    }
    if (!same_name.empty())
    {
        int32_t existing = 0;
        int32_t incoming = 0;
        if (!pvStringToInt32(same_name[0].get("dfid"), existing) ||
            !pvStringToInt32(new_dfid, incoming))
        {
            SetLastErrorMessage("InsertItem: Could not convert dfid(s) to integers.");
            return pvERROR;
        }
        if (existing >= incoming)
        {
            wxLogTrace(f_trace_mask, "Skipping insert: existing dfid (%ld) >= new dfid (%ld)",
                       static_cast<long>(existing), static_cast<long>(incoming));
            return pvOK;
        }
        if (ExecuteSql("DELETE FROM delivery WHERE file_name = ? COLLATE NOCASE;", name_keys,
                       name_values) != pvOK)
        {
            PrependErrorMessage("DELETE failed: ");
            return pvERROR;
        }
    }

    wxArrayString keys;
    wxArrayString values;
    wxString key_value_string;
    if (HashMapToKeysValuesForInsert(df.ToHashMap(), keys, values, key_value_string) != pvOK)
    {
        return pvERROR;
    }
    if (ExecuteSql("INSERT INTO delivery " + key_value_string + ";", keys, values) != pvOK)
    {
        PrependErrorMessage("INSERT failed: ");
        return pvERROR;
    }
    return pvOK;
}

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
    pvHashMap remote;
    for (const auto& entry : h)
    {
        if (pvIsValidDeliveryTableRemoteKey(entry.first))
        {
            remote[entry.first] = entry.second;
        }
    }
    return UpdateItem(remote);
}

int pvDeliveryDatabase::UpdateProgress(const wxString& dfid, int percent, bool& row_changed)
{
    row_changed = false;
    if (dfid.empty())
    {
        SetLastErrorMessage("pvDeliveryDatabase::UpdateProgress requested without dfid");
        return pvERROR;
    }
    const int clamped = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    wxArrayString keys;
    wxArrayString values;
    keys.Add("percent_complete");
    values.Add(wxString::Format("%d", clamped));
    keys.Add("dfid");
    values.Add(dfid);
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
    return ExecuteSql("UPDATE delivery SET " + set_list +
                          "WHERE download_end_time IS NULL OR download_end_time = '';",
                      keys, values);
}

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

int pvDeliveryDatabase::Vacuum()
{
    return ExecuteQuery("VACUUM;");
}

int pvDeliveryDatabase::DeleteItemsOlderThanDays(int days)
{
    return DeleteItemsOlderThanDays(days, wxDateTime::UNow().GetValue().GetValue());
}

int pvDeliveryDatabase::DeleteItemsOlderThanDays(int days, int64_t now_utc_ms)
{
    if (days < 0)
    {
        SetLastErrorMessage(
            "pvDeliveryDatabase::DeleteItemsOlderThanDays: days must be non-negative");
        return pvERROR;
    }
    const int64_t cutoff_ms = now_utc_ms - static_cast<int64_t>(days) * 24 * 60 * 60 * 1000;
    wxLogTrace(f_trace_mask,
               "pvDeliveryDatabase::DeleteItemsOlderThanDays: Deleting items older than %d days "
               "(cutoff: %s)",
               days, f_format_utc_seconds(cutoff_ms));

    pvArrayDeliveryFile all;
    if (GetAllDeliveries(all) != pvOK)
    {
        PrependErrorMessage(
            "pvDeliveryDatabase::DeleteItemsOlderThanDays GetAllDeliveries failed: ");
        return pvERROR;
    }
    // The deletions are one change: all of them or, after a failure, none.
    int deleted = 0;
    const int rc = RunAsOneChange(
        "pvDeliveryDatabase::DeleteItemsOlderThanDays: ",
        [&]()
        {
            for (size_t i = 0; i < all.size(); ++i)
            {
                const pvDeliveryFile& df = all[i];
                const wxString upload_time = df.GetFileUploadTime();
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
                if (upload_ms >= cutoff_ms)
                {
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
                    return pvERROR;
                }
                ++deleted;
            }
            return pvOK;
        });
    if (rc != pvOK)
    {
        return pvERROR;
    }
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::DeleteItemsOlderThanDays: Deleted %d items",
               deleted);
    return pvOK;
}

// ---------------------------------------------------------------------------------------------
// Reads

int pvDeliveryDatabase::GetAllDeliveries(pvArrayHashMap& ahm)
{
    return ExecuteQuery("SELECT * from delivery", ahm);
}

int pvDeliveryDatabase::ReadDeliveryFiles(const wxString& sql, const wxString& lookup_prefix,
                                          const wxString& conversion_prefix,
                                          pvArrayDeliveryFile& adf)
{
    pvArrayHashMap rows;
    if (ExecuteQuery(sql, rows) != pvOK)
    {
        PrependErrorMessage(lookup_prefix);
        return pvERROR;
    }
    if (adf.FromArrayHashMap(rows) != pvOK)
    {
        wxLogVerbose("%s", conversion_prefix + rows.format());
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

int pvDeliveryDatabase::GetDownloadItems(pvArrayDeliveryFile& adf)
{
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::GetDownloadItems begin");
    const int result = ReadDeliveryFiles(
        f_sql_download_items, "pvDeliveryDatabase::GetDownloadItems database lookup failed: ",
        "Conversion from ArrayHashMap failed: ", adf);
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::GetDownloadItems end");
    return result;
}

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

int pvDeliveryDatabase::GetAllDeliveriesAfterTimestamp(const wxString& timestamp,
                                                       pvArrayHashMap& ahm)
{
    wxArrayString keys;
    wxArrayString values;
    keys.Add("last_modified");
    values.Add(timestamp);
    return ExecuteQuery("SELECT * FROM delivery WHERE last_modified > ?;", keys, values, ahm);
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
    return QueryExists("SELECT EXISTS(SELECT 1 FROM delivery WHERE dfid = ?);", "dfid", dfid,
                       dfid_present);
}

// ---------------------------------------------------------------------------------------------
// Download-state marks. Each writes a change map into the row through UpdateItem (which also
// renews last_modified, so the next push carries the row).

int pvDeliveryDatabase::MarkItemUndownloaded(const wxString& dfid)
{
    pvHashMap hash;
    hash["dfid"] = dfid;
    hash["download_begin_time"] = "";
    hash["download_end_time"] = "";
    hash["percent_complete"] = PV_PERCENT_UNSTARTED_STRING;
    return UpdateItem(hash);
}

int pvDeliveryDatabase::MarkError(pvDeliveryFile& df, const wxString& msg)
{
    // The attempt was counted when the download began; counting it here again would make
    // every failed attempt count twice.
    pvHashMap hash;
    hash["dfid"] = df.GetDfidString();
    hash["has_error"] = "1";
    hash["error_message"] = msg;
    hash["percent_complete"] = PV_PERCENT_UNSTARTED_STRING;
    return UpdateItem(hash);
}

int pvDeliveryDatabase::MarkDownloadBegin(pvDeliveryFile& df)
{
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::MarkDownloadBegin begin");
    pvHashMap hash;
    hash["dfid"] = df.GetDfidString();
    hash["download_begin_time"] = pvGetDatabaseTimeNow();
    hash["attempts"] = wxString::Format("%ld", static_cast<long>(df.GetAttempts()) + 1);
    hash["percent_complete"] = "0";
    if (UpdateItem(hash) != pvOK)
    {
        PrependErrorMessage("pvDeliveryDatabase::MarkDownloadBegin UpdateItem failed: ");
        wxLogTrace(f_trace_mask, "%s", m_last_error_message + " for hash:\n" + hash.format());
        return pvERROR;
    }
    df.Update(hash);
    wxLogTrace(f_trace_mask, "pvDeliveryDatabase::MarkDownloadBegin end");
    return pvOK;
}

int pvDeliveryDatabase::MarkDownloadEnd(pvDeliveryFile& df)
{
    pvHashMap hash;
    hash["dfid"] = df.GetDfidString();
    hash["download_end_time"] = pvGetDatabaseTimeNow();
    hash["percent_complete"] = wxString::Format("%d", PV_PERCENT_CRC_CHECK);
    hash["has_error"] = "0";
    df.Update(hash);
    return UpdateItem(hash);
}

int pvDeliveryDatabase::MarkCrcOk(pvDeliveryFile& df, const wxString& path)
{
    pvHashMap hash;
    hash["dfid"] = df.GetDfidString();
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
    hash["download_success_history"] = df.AddDownloadSuccessHistory(now);
    df.Update(hash);
    return UpdateItem(hash);
}

int pvDeliveryDatabase::MarkRedownload(pvDeliveryFile& df)
{
    pvHashMap hash;
    hash["dfid"] = df.GetDfidString();
    hash["download_begin_time"] = "";
    hash["percent_complete"] = PV_PERCENT_UNSTARTED_STRING;
    df.Update(hash);
    return UpdateItem(hash);
}
