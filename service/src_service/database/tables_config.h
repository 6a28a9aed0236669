// The format of the service's database file (the schema statements, whose texts SQLite keeps
// in the file) and the tables of column names and binding types the table classes use.
#pragma once

#include <set>

#include <wx/string.h>

#include "database/sqlite3_wrapper.h"

// Schema statements, run in this order by pvDatabase::Initialize.
wxString pvSqlSetModeRecursiveTrigger();
wxString pvSqlSetModeAutovacuum();
wxString pvSqlDeliveryTableCreate();
wxString pvSqlDeliveryTableUpdateTriggerCreate();
wxString pvSqlDeliveryTableInsertTriggerCreate();
wxString pvSqlDeliveryTableIndexFileName();
wxString pvSqlUserMessageTableCreate();
wxString pvSqlStateTableCreate();

// Column names; the sets serve membership tests (exact, case-sensitive).
extern const char* const NAMES_OF_DELIVERY_COLUMNS[24];
extern const char* const NAMES_OF_DELIVERY_REMOTE_COLUMNS[15];
extern const char* const NAMES_OF_USER_MESSAGE_COLUMNS[5];
extern const char* const NAMES_OF_STATE_COLUMNS[2];
extern const std::set<wxString> gDELIVERY_TABLE_FIELDS;
// The fields the web service owns and sends for every delivery file.
extern const std::set<wxString> gDELIVERY_TABLE_REMOTE_FIELDS;
extern const std::set<wxString> gUSER_MESSAGE_TABLE_FIELDS;
extern const std::set<wxString> gSTATE_TABLE_FIELDS;

// How a delivery key binds; pv_sqlite_type_none for a name that is no delivery column.
pv_sqlite_type pvDeliveryTableFieldType(const wxString& key);
bool pvIsValidDeliveryTableKey(const wxString& key);
bool pvIsValidDeliveryTableRemoteKey(const wxString& key);

// Text for "key" and "value", none for anything else.
pv_sqlite_type pvStateTableFieldType(const wxString& key);
bool pvIsStringStateTableField(const wxString& key);

// Seeds "last_server_push_update" with the current UTC time unless the state table has it.
// pvOK, or pvERROR with the reason in `error` (untouched on success).
int pvSqlStateTableVerify(wxString& error);

// What the database step of the service's start found and did to the configured file.
struct pvDatabaseFileCheck
{
    // Why the file could not serve as the service's; it was renamed to `aside`, or, when that
    // failed, left alone (`aside` empty).
    wxString unusable_reason;
    wxString aside;
};

// The database step of the service's start: a file that cannot serve as ours is set aside and
// a missing one is created with the schema. pvERROR with the reason in `err` when the file
// could not be set aside or created.
int pvPrepareDatabaseFile(pvDatabaseFileCheck& check, wxString& err);
