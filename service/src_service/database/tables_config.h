// The format of the service's database file (the schema statements, whose texts SQLite keeps
// in the file) and the tables of column names and binding types the table classes use.
#pragma once

#include <set>
#include <vector>

#include <wx/arrstr.h>
#include <wx/string.h>

#include "database/sqlite3_wrapper.h"

// Schema statements: the two settings of the creating connection, then the objects.
wxString pvSqlSetModeRecursiveTrigger();
wxString pvSqlSetModeAutovacuum();
wxString pvSqlDeliveryTableCreate();
wxString pvSqlDeliveryTableUpdateTriggerCreate();
wxString pvSqlDeliveryTableInsertTriggerCreate();
wxString pvSqlDeliveryTableIndexFileName();
wxString pvSqlUserMessageTableCreate();
wxString pvSqlStateTableCreate();

// One object of the schema as sqlite_master knows it.
struct pvSchemaObject
{
    const char* type;  // "table", "index" or "trigger"
    const char* name;  // SQLite compares names without regard to ASCII case
    const char* table; // the table it belongs to; a table's own name
    wxString (*create)();
    const char* lead_in; // the start of a failed creation's error text
};
// The objects in the order they are created.
const std::vector<pvSchemaObject>& pvSchemaObjects();
// The columns of the schema's table `table` (exact names); empty for any other name.
std::vector<wxString> pvSchemaTableColumns(const wxString& table);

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
    // The objects of the schema that the file lacked and that were created in it.
    wxArrayString created;
};

// The database step of the service's start: a file that cannot serve as ours is set aside, a
// missing one is created with the schema, and one that lacks objects of the schema (a first
// start cut short) gets them, its rows kept. pvERROR with the reason in `err` when the file
// could not be set aside, created or completed.
int pvPrepareDatabaseFile(pvDatabaseFileCheck& check, wxString& err);
