/*
 * Reads and writes the key/value rows of the state table through pvDatabase, with each row passed
 * as a map of its two columns, "key" and "value". Column checks go through GetFieldType, and every
 * statement is bound rather than spliced. SetItem and InsertUnlessKeyExists put the existence
 * check and the write into one transaction, so another connection cannot add the same key between
 * them. The free functions at the end each open their own pvStateDatabase for a single read or
 * write of a fixed key. On failure they pass its last error back through `error`.
 */
#include "database/state_table.h"

#include <wx/log.h>

#include "database/tables_config.h"
#include "utilities/Utils.h"

namespace
{
const char* const f_trace_mask = "state_database_operation";
const char* const f_key_last_push = "last_server_push_update";
const char* const f_key_last_webcall_error = "last_webcall_error";

pvHashMap f_key_value_map(const wxString& key, const wxString& value)
{
    pvHashMap hash;
    hash["key"] = key;
    hash["value"] = value;
    return hash;
}
} // namespace

int pvStateDatabase::GetFieldType(const wxString& key, pv_sqlite_type& type)
{
    // This always returns pvOK. Rejecting a key that is no column is left to ColumnListsForInsert
    // and ColumnListsForUpdate, which judge the type given here.
    type = pvStateTableFieldType(key);
    return pvOK;
}

int pvStateDatabase::HashMapToKeysValuesForInsert(const pvHashMap& hash, wxArrayString& keys,
                                                  wxArrayString& values, wxString& key_value_string)
{
    return ColumnListsForInsert(hash, "StateTable", keys, values, key_value_string);
}

int pvStateDatabase::HashMapToKeysValuesForUpdate(const pvHashMap& hash, wxArrayString& keys,
                                                  wxArrayString& values, wxString& key_value_string)
{
    // The skipped key is empty, so "key" itself also lands in the SET list and is set to the value
    // it is matched on.
    return ColumnListsForUpdate(hash, "StateTable", wxString(), keys, values, key_value_string);
}

int pvStateDatabase::InsertItem(const pvHashMap& hash)
{
    wxArrayString keys;
    wxArrayString values;
    wxString key_value_string;
    if (HashMapToKeysValuesForInsert(hash, keys, values, key_value_string) != pvOK)
    {
        return pvERROR;
    }
    return ExecuteSql("INSERT INTO state " + key_value_string + ";", keys, values);
}

int pvStateDatabase::InsertUnlessKeyExists(const pvHashMap& hash)
{
    // The look-up and the insert are one change, so no other connection slips in between.
    return RunAsOneChange("pvStateDatabase::InsertUnlessKeyExists: ",
                          [&]()
                          {
                              bool found = false;
                              if (DoesItemExist(hash.get("key"), found) != pvOK)
                              {
                                  return pvERROR;
                              }
                              // An existing key makes this a successful no-op that keeps the
                              // stored value; only a missing key is inserted.
                              return found ? pvOK : InsertItem(hash);
                          });
}

int pvStateDatabase::UpdateItem(const pvHashMap& hash)
{
    // Only the size is checked here. Which keys they are is judged by ColumnListsForUpdate, so
    // {key, value} passes, while a map with a third entry fails before any SQL runs.
    if (hash.size() != 2)
    {
        wxLogError(
            "pvStateDatabase::UpdateItem called with key-value hash with size %d (should be 2)",
            static_cast<int>(hash.size()));
        return pvERROR;
    }
    wxArrayString keys;
    wxArrayString values;
    wxString set_list;
    if (HashMapToKeysValuesForUpdate(hash, keys, values, set_list) != pvOK)
    {
        return pvERROR;
    }
    // The key is appended after the SET values so that it lines up with the last placeholder, the
    // WHERE clause's.
    keys.Add("key");
    values.Add(hash.get("key"));
    return ExecuteSql("UPDATE state SET " + set_list + " WHERE key = ?;", keys, values);
}

int pvStateDatabase::UpdateItem(const wxString& key, const wxString& value)
{
    return UpdateItem(f_key_value_map(key, value));
}

int pvStateDatabase::GetAll(pvArrayHashMap& ahm)
{
    return ExecuteQuery("SELECT * from state", ahm);
}

int pvStateDatabase::GetItem(const wxString& key, wxString& value, bool& key_present)
{
    wxLogTrace(f_trace_mask, "pvStateDatabase::GetItem begin");
    key_present = false;
    wxArrayString keys;
    wxArrayString values;
    keys.Add("key");
    values.Add(key);
    pvArrayHashMap rows;
    if (ExecuteQuery("SELECT * FROM state WHERE key = ?;", keys, values, rows) != pvOK)
    {
        return pvERROR;
    }
    // Several rows are logged but still return pvOK, with key_present false and `value` left
    // untouched.
    if (rows.size() > 1)
    {
        wxLogError("%s", "db returned multiple entries for key " + key);
    }
    else if (rows.size() == 1)
    {
        key_present = true;
        value = rows[0].get("value");
    }
    wxLogTrace(f_trace_mask, "pvStateDatabase::GetItem end");
    return pvOK;
}

int pvStateDatabase::GetItem(const wxString& key, wxString& value)
{
    bool present = false;
    // Unlike the three-argument form, an absent key is a failure here.
    if (GetItem(key, value, present) != pvOK || !present)
    {
        return pvERROR;
    }
    return pvOK;
}

int pvStateDatabase::GetItem(pvHashMap& hash)
{
    // operator[] adds an empty "key" when the map has none, so such a map queries the empty key
    // and fails as not present.
    wxString& key = hash["key"];
    wxString value;
    bool present = false;
    if (GetItem(wxString(key), value, present) != pvOK || !present)
    {
        return pvERROR;
    }
    hash["value"] = value;
    return pvOK;
}

int pvStateDatabase::DoesItemExist(const wxString& key, bool& item_found)
{
    item_found = false;
    // An empty key is refused before any query, so SetItem and InsertUnlessKeyExists on a map
    // without a key fail here inside their transaction, which then commits nothing.
    if (key.empty())
    {
        SetLastErrorMessage("pvStateDatabase::DoesItemExist requested without key");
        return pvERROR;
    }
    return QueryExists("SELECT EXISTS(SELECT 1 FROM state WHERE key = ?);", "key", key, item_found);
}

int pvStateDatabase::SetItem(const pvHashMap& hash)
{
    return RunAsOneChange("pvStateDatabase::SetItem: ",
                          [&]()
                          {
                              bool found = false;
                              if (DoesItemExist(hash.get("key"), found) != pvOK)
                              {
                                  return pvERROR;
                              }
                              // This makes SetItem an insert-or-update keyed by "key".
                              return found ? UpdateItem(hash) : InsertItem(hash);
                          });
}

int pvStateDatabase::SetItem(const wxString& key, const wxString& value)
{
    return SetItem(f_key_value_map(key, value));
}

// ---------------------------------------------------------------------------------------------

int pvLastServerPushUpdate_GetTimestamp(wxString& timestamp, wxString& error)
{
    // The connection opens here and lives only for this one read.
    pvStateDatabase db;
    wxString value;
    if (db.GetItem(f_key_last_push, value) != pvOK)
    {
        error = "pvGetTimestamp_LastServerPushUpdate failed: " + db.GetLastErrorMessage();
        return pvERROR;
    }
    timestamp = value;
    return pvOK;
}

int pvLastServerPushUpdate_SetTimestamp(const wxString& timestamp, wxString& error)
{
    pvStateDatabase db;
    if (db.SetItem(f_key_last_push, timestamp) != pvOK)
    {
        error = "pvSetTimestamp_LastServerPushUpdate failed: " + db.GetLastErrorMessage();
        return pvERROR;
    }
    return pvOK;
}

int pvSetLastWebcallError(wxString& error)
{
    pvStateDatabase db;
    // The stored text is prefixed with the UTC time, e.g. "2024-03-18T17:37:54.140Z: <error>". The
    // argument is overwritten only when the write fails.
    if (db.SetItem(f_key_last_webcall_error, pvGetDatabaseTimeNow() + ": " + error) != pvOK)
    {
        error = "pvSetLastWebcallError failed: " + db.GetLastErrorMessage();
        return pvERROR;
    }
    return pvOK;
}

int pvGetLastWebcallError(wxString& error)
{
    pvStateDatabase db;
    wxString value;
    if (db.GetItem(f_key_last_webcall_error, value) != pvOK)
    {
        error = "pvGetLastWebcallError failed: " + db.GetLastErrorMessage();
        return pvERROR;
    }
    // On success the caller's argument receives the stored text, time prefix included.
    error = value;
    return pvOK;
}
