// The state table: a few key/value rows the service keeps across runs (the time of the last
// push to the web service, the last failed web call), and the free functions that read and
// write those two values, each on a connection of its own.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include "data_structures/hash_map.h"
#include "database/sqlite3_wrapper.h"

class pvStateDatabase : public pvDatabase
{
public:
    // Rows travel as maps holding "key" and "value".
    int InsertItem(const pvHashMap& hash);
    // pvOK without writing when a row has the map's key already.
    int InsertUnlessKeyExists(const pvHashMap& hash);
    // The map must hold exactly "key" and "value"; a key without a row updates nothing.
    int UpdateItem(const pvHashMap& hash);
    int UpdateItem(const wxString& key, const wxString& value);
    int GetAll(pvArrayHashMap& ahm);
    // An absent key is no failure: pvOK with key_present false and value unchanged.
    int GetItem(const wxString& key, wxString& value, bool& key_present);
    // pvERROR also for an absent key (value and the last error text unchanged then).
    int GetItem(const wxString& key, wxString& value);
    // Key from the map's "key"; the stored value goes into the map's "value".
    int GetItem(pvHashMap& hash);
    int DoesItemExist(const wxString& key, bool& item_found);
    // Update when the key has a row, else insert.
    int SetItem(const pvHashMap& hash);
    int SetItem(const wxString& key, const wxString& value);

protected:
    int GetFieldType(const wxString& key, pv_sqlite_type& type) override;
    int HashMapToKeysValuesForInsert(const pvHashMap& hash, wxArrayString& keys,
                                     wxArrayString& values, wxString& key_value_string);
    int HashMapToKeysValuesForUpdate(const pvHashMap& hash, wxArrayString& keys,
                                     wxArrayString& values, wxString& key_value_string);
};

// "last_server_push_update": read before each push, written after each accepted one.
int pvLastServerPushUpdate_GetTimestamp(wxString& timestamp, wxString& error);
int pvLastServerPushUpdate_SetTimestamp(const wxString& timestamp, wxString& error);
// "last_webcall_error": stores now, ": " and the text; on failure the text is replaced by
// the reason.
int pvSetLastWebcallError(wxString& error);
int pvGetLastWebcallError(wxString& error);
