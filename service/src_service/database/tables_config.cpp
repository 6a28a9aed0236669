/*
 * Holds the schema texts of the service's SQLite file, the column-name arrays with the sets and
 * binding-type lookups built from them, and the start-up step that brings a file up to the schema.
 * pvSchemaObjects pairs each CREATE text with its type, its table and the lead-in of its error
 * text. pvPrepareDatabaseFile sets an unusable file aside, creates a missing one through
 * pvDatabase::Initialize, or lets CompleteSchema add what an existing file lacks.
 * pvSqlStateTableVerify then seeds the push timestamp through a pvStateDatabase connection of its
 * own.
 */
#include "database/tables_config.h"

#include <iterator>

#include "data_structures/hash_map.h"
#include "database/state_table.h"

// The texts below are the file format: SQLite keeps each CREATE text, blanks included, in the
// file's schema table. Do not reflow them.
// clang-format off
wxString pvSqlSetModeRecursiveTrigger()
{
    // With recursive triggers off, the UPDATE of last_modified inside the delivery update trigger
    // does not fire that trigger again for the same row.
    return "PRAGMA recursive_triggers = false;";
}

wxString pvSqlSetModeAutovacuum()
{
    // SQLite takes auto_vacuum into account only before the first table is created, so this
    // setting must run ahead of the CREATE statements; FULL gives freed pages back to the file
    // system at each commit.
    return "PRAGMA auto_vacuum = FULL;";
}

wxString pvSqlDeliveryTableCreate()
{
    return "CREATE TABLE delivery(dfid INT PRIMARY         KEY      NOT NULL, file_name                TEXT     NOT NULL, file_upload_time         TEXT     NOT NULL, file_size                INT      NOT NULL, is_deleted               INT      NOT NULL, isci                     TEXT     NOT NULL, title                    TEXT     NOT NULL, advertiser               TEXT     NOT NULL, trt                      TEXT     NOT NULL, resolution               TEXT     NOT NULL, url                      TEXT     NOT NULL, full_path                TEXT, directory                TEXT, server_download_start    TEXT, server_download_attempts INT, download_begin_time      TEXT, percent_complete         INT,  download_end_time        TEXT, download_success_history TEXT, attempts                 INT,  crc                      INT      NOT NULL,has_error                INT,  error_message            TEXT,  last_modified            TEXT NOT NULL DEFAULT(STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW'))); ";
}

wxString pvSqlDeliveryTableUpdateTriggerCreate()
{
    return "CREATE TRIGGER delivery_item_last_modified_update AFTER UPDATE ON delivery FOR EACH ROW BEGIN    UPDATE delivery SET last_modified = STRFTIME('%Y-%m-%dT%H:%M:%fZ', 'NOW') WHERE dfid = old.dfid; END;";
}

wxString pvSqlDeliveryTableInsertTriggerCreate()
{
    return "CREATE TRIGGER delivery_item_last_modified_insert AFTER INSERT ON delivery FOR EACH ROW BEGIN    UPDATE delivery SET last_modified = STRFTIME('%Y-%m-%d %H:%M:%f', 'NOW') WHERE dfid = new.dfid; END;";
}

wxString pvSqlDeliveryTableIndexFileName()
{
    // NOCASE lets the index serve file_name comparisons that ignore ASCII case.
    return "CREATE INDEX idx_delivery_file_name ON delivery(file_name COLLATE NOCASE);";
}

wxString pvSqlUserMessageTableCreate()
{
    return "CREATE TABLE user_message(user_message_id  INT PRIMARY    KEY      NOT NULL, message          TEXT     NOT NULL, type             INT      NOT NULL, priority         INT      NOT NULL, time             TEXT); ";
}

wxString pvSqlStateTableCreate()
{
    // UNIQUE on key allows at most one row per key, and value may be NULL.
    return "CREATE TABLE state(key   TEXT NOT NULL UNIQUE,value TEXT);";
}

// clang-format on

const char* const NAMES_OF_DELIVERY_COLUMNS[24] = {
    "dfid",
    "file_name",
    "file_upload_time",
    "file_size",
    "is_deleted",
    "isci",
    "title",
    "advertiser",
    "trt",
    "resolution",
    "directory",
    "url",
    "crc",
    "server_download_start",
    "server_download_attempts",
    "full_path",
    "download_begin_time",
    "percent_complete",
    "download_end_time",
    "download_success_history",
    "attempts",
    "has_error",
    "error_message",
    "last_modified",
};

// A subset of the delivery columns, read by pvIsValidDeliveryTableRemoteKey; local columns such as
// full_path, percent_complete or has_error are not in it.
const char* const NAMES_OF_DELIVERY_REMOTE_COLUMNS[15] = {
    "dfid",
    "file_name",
    "file_upload_time",
    "file_size",
    "is_deleted",
    "isci",
    "title",
    "advertiser",
    "trt",
    "resolution",
    "directory",
    "url",
    "server_download_start",
    "server_download_attempts",
    "crc",
};

const char* const NAMES_OF_USER_MESSAGE_COLUMNS[5] = {"user_message_id", "message", "type",
                                                      "priority", "time"};

const char* const NAMES_OF_STATE_COLUMNS[2] = {"key", "value"};

const std::vector<pvSchemaObject>& pvSchemaObjects()
{
    // Built on the first call and kept; C++ makes that first initialisation safe when calls race.
    // The delivery table comes first because the triggers and the index after it name that table.
    static const std::vector<pvSchemaObject> objects = {
        {"table", "delivery", "delivery", pvSqlDeliveryTableCreate,
         "Failed to create delivery table: "},
        {"trigger", "delivery_item_last_modified_update", "delivery",
         pvSqlDeliveryTableUpdateTriggerCreate, "Failed to create delivery table update trigger: "},
        {"trigger", "delivery_item_last_modified_insert", "delivery",
         pvSqlDeliveryTableInsertTriggerCreate, "Failed to create delivery table insert trigger: "},
        {"index", "idx_delivery_file_name", "delivery", pvSqlDeliveryTableIndexFileName,
         "Failed to create file_name index: "},
        {"table", "user_message", "user_message", pvSqlUserMessageTableCreate,
         "Failed to create user_message table: "},
        {"table", "state", "state", pvSqlStateTableCreate, "Failed to create state table: "},
    };
    return objects;
}

std::vector<wxString> pvSchemaTableColumns(const wxString& table)
{
    // Exact, case-sensitive comparisons: "Delivery" or "State" get an empty list.
    if (table == "delivery")
        return {std::begin(NAMES_OF_DELIVERY_COLUMNS), std::end(NAMES_OF_DELIVERY_COLUMNS)};
    if (table == "user_message")
        return {std::begin(NAMES_OF_USER_MESSAGE_COLUMNS), std::end(NAMES_OF_USER_MESSAGE_COLUMNS)};
    if (table == "state")
        return {std::begin(NAMES_OF_STATE_COLUMNS), std::end(NAMES_OF_STATE_COLUMNS)};
    return {};
}

// These sets are filled during dynamic initialisation from arrays that are constant-initialised,
// so the arrays are ready first; a static initialiser in another file cannot count on the sets
// being filled yet.
const std::set<wxString> gDELIVERY_TABLE_FIELDS(std::begin(NAMES_OF_DELIVERY_COLUMNS),
                                                std::end(NAMES_OF_DELIVERY_COLUMNS));
const std::set<wxString> gDELIVERY_TABLE_REMOTE_FIELDS(std::begin(NAMES_OF_DELIVERY_REMOTE_COLUMNS),
                                                       std::end(NAMES_OF_DELIVERY_REMOTE_COLUMNS));
const std::set<wxString> gUSER_MESSAGE_TABLE_FIELDS(std::begin(NAMES_OF_USER_MESSAGE_COLUMNS),
                                                    std::end(NAMES_OF_USER_MESSAGE_COLUMNS));
const std::set<wxString> gSTATE_TABLE_FIELDS(std::begin(NAMES_OF_STATE_COLUMNS),
                                             std::end(NAMES_OF_STATE_COLUMNS));

pv_sqlite_type pvDeliveryTableFieldType(const wxString& key)
{
    // Wide literals: comparing with narrow ones would convert them through the locale on every
    // call, and this runs for every value of every statement.
    if (key == L"dfid")
    {
        return pv_sqlite_type_key;
    }
    // These checks come before the set lookup, so the four names bind as integers even though
    // gDELIVERY_TABLE_FIELDS holds them too. Example: "title" fails every check above, is in the
    // set, and binds as text; "Title" is in no set and gets pv_sqlite_type_none.
    if (key == L"is_deleted" || key == L"percent_complete" || key == L"attempts" ||
        key == L"has_error")
    {
        return pv_sqlite_type_int;
    }
    // file_size is the only column bound as a 64-bit integer, so sizes beyond the int range keep
    // their value.
    if (key == L"file_size")
    {
        return pv_sqlite_type_long_long;
    }
    if (gDELIVERY_TABLE_FIELDS.count(key) != 0)
    {
        return pv_sqlite_type_text;
    }
    return pv_sqlite_type_none;
}

bool pvIsValidDeliveryTableKey(const wxString& key)
{
    return gDELIVERY_TABLE_FIELDS.count(key) != 0;
}

bool pvIsValidDeliveryTableRemoteKey(const wxString& key)
{
    return gDELIVERY_TABLE_REMOTE_FIELDS.count(key) != 0;
}

pv_sqlite_type pvStateTableFieldType(const wxString& key)
{
    return gSTATE_TABLE_FIELDS.count(key) != 0 ? pv_sqlite_type_text : pv_sqlite_type_none;
}

bool pvIsStringStateTableField(const wxString& key)
{
    return gSTATE_TABLE_FIELDS.count(key) != 0;
}

int pvSqlStateTableVerify(wxString& error)
{
    const wxString key = "last_server_push_update";
    // A connection opened for this check alone.
    pvStateDatabase db;
    pvHashMap row;
    row["key"] = key;
    // This value is written only when the key has no row yet: a stored timestamp stays as it is
    // across restarts.
    row["value"] = pvGetDatabaseTimeNow();
    if (db.InsertUnlessKeyExists(row) != pvOK)
    {
        error = "InsertUnlessKeyExists failed for key " + key + ": " + db.GetLastErrorMessage();
        return pvERROR;
    }
    return pvOK;
}

int pvPrepareDatabaseFile(pvDatabaseFileCheck& check, wxString& err)
{
    // The struct is reset first, so a caller that reuses it never sees the reason, aside name or
    // created list of an earlier run.
    check = pvDatabaseFileCheck();
    wxString reason;
    if (pvDatabase::DoesFileExist() && pvDatabase::IsFileUnusable(reason))
    {
        // Kept for diagnosis; a new file takes its place and the next pull fills it again.
        check.unusable_reason = reason;
        wxString aside;
        // When the rename fails the step ends with pvERROR, the unusable file stays where it is,
        // and check.aside stays empty.
        if (pvDatabase::SetFileAside(aside, err) != pvOK)
            return pvERROR;
        check.aside = aside;
    }
    // This holds both for a file that never existed and for one just set aside; a fresh file gets
    // the whole schema, and check.created stays empty.
    if (!pvDatabase::DoesFileExist())
    {
        pvDatabase fresh;
        if (fresh.Initialize() != pvOK)
        {
            err = fresh.GetLastErrorMessage();
            return pvERROR;
        }
        return pvOK;
    }
    pvDatabase db;
    // CompleteSchema adds only the objects the file lacks and names them in check.created, and it
    // keeps the existing rows.
    if (db.CompleteSchema(check.created) != pvOK)
    {
        err = "Failed to complete the database schema: " + db.GetLastErrorMessage();
        return pvERROR;
    }
    return pvOK;
}
