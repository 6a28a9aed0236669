// The service's only door to SQLite: one object owns one connection to the configured
// database file and a small cache of its prepared statements. Row queries come back as maps of
// text; the last failure is kept in the object. The table classes derive from it and say, through
// GetFieldType, how each named value is bound.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <wx/arrstr.h>
#include <wx/string.h>

#include "data_structures/hash_map.h"
#include "include/Common.h"
#include "platform/FileAt.h"

// Every time the database stores: UTC with milliseconds, e.g. 2024-03-18T17:37:54.140Z.
#define PV_DB_TIME_FORMAT_STRING "%Y-%m-%dT%H:%M:%S.%lZ"

// How long a connection waits for another connection's lock before it gives up with
// "database is locked". Several connections (web call, client index, progress updates,
// shell commands) meet on the file all the time; without a wait every meeting drops a change.
constexpr int PV_DB_BUSY_TIMEOUT_MS = 5000;

// How many prepared statements a connection keeps for reuse, keyed by their SQL text. The
// least recently used one is finalised when a new one needs the room.
constexpr size_t PV_DB_STATEMENT_CACHE_SIZE = 16;

// How a named value is bound to a statement parameter.
enum pv_sqlite_type : unsigned
{
    pv_sqlite_type_key = 0,       // primary-key column, a 32-bit integer
    pv_sqlite_type_int = 1,       // 32-bit integer
    pv_sqlite_type_long_long = 2, // 64-bit integer
    pv_sqlite_type_text = 3,      // UTF-8 text
    pv_sqlite_type_none = 4,      // not a column of the table; cannot be bound
};

// Bounds of the texts of rows read into byte form: a text longer than its column's `bound`
// (UTF-8 bytes; 0 for none) is cut to the whole characters within it, and `cut` is told, with
// the row's text in `key_column`, the column and the text's length in bytes before the cut.
struct pvRowTextBounds
{
    std::function<size_t(const wxString& column)> bound;
    wxString key_column;
    std::function<void(const wxString& key, const wxString& column, size_t bytes)> cut;
};

struct pvSysFileIdentity;

// The enumerator's own name, for trace lines; "unknown pv_sqlite_type_none!" otherwise.
wxString pvDatabaseFieldTypeToString(pv_sqlite_type t);

// The current UTC time as PV_DB_TIME_FORMAT_STRING text.
wxString pvGetDatabaseTimeNow();

class pvHeldDatabaseFolder;

class pvDatabase
{
public:
    // Opens the file that gAppSettings names now (created when missing). A failed open leaves
    // no connection and "database open failed: " with SQLite's text as the last error.
    pvDatabase();
    virtual ~pvDatabase();
    pvDatabase(const pvDatabase&) = delete;
    pvDatabase& operator=(const pvDatabase&) = delete;

    // Whether a file exists at the configured database path; opens nothing.
    static bool DoesFileExist();
    // Whether the configured database file can be opened for reading and writing (made when
    // missing), as every connection opens it: false with the reason (a link at its name that
    // is not root's in a folder no other account may write, a folder at its name, a file that
    // can only be read, ...). What the file holds is not judged.
    static bool CanBeOpened(wxString& reason);

    // True when the configured database file cannot serve as the service's, with the reason:
    // it is no SQLite database ("file is not a database"), a damaged one ("database disk image
    // is malformed", or the quick check's first finding), one without the delivery table ("no
    // such table: delivery"), or one where a name of the schema belongs to something else (an
    // object of another kind or on another table, a table whose columns are not ours). Objects
    // of the schema that are merely missing are no reason. A file that cannot be read now
    // (locked, no access, an I/O error) is not judged. The file is only read. Not `whole`, only
    // its layout is judged (its pages are not read through).
    static bool IsFileUnusable(wxString& reason, bool whole = true);
    // Renames the configured database file aside, kept, under its name with the local time
    // (and a number when that name is taken), its journal beside it; `aside` the new path.
    static int SetFileAside(wxString& aside, wxString& err);

    // Deletes the database file and creates it anew with the schema, all its objects in one
    // transaction. Afterwards this object holds no connection. A failure after the file was
    // created removes the file.
    int Initialize();
    // Creates, in one transaction, every object of the schema (tables, index, triggers) that
    // the file lacks, compared by name with sqlite_master; what is there, rows included, is
    // left as it is. `created` names the objects made (none when nothing was missing).
    int CompleteSchema(wxArrayString& created);

    // A consistent copy of the database (SQLite's online backup, taken under the write lock)
    // in a new file of the temporary folder, held since it was chosen, named
    // <base>_backup_copy_<local time>_<8 random base-32 characters>.sqlite and written without a
    // journal: `out_copy` names it in that folder. The caller deletes the copy. On failure
    // `err` holds the reason and no copy is left.
    int SafeCopy(pvSysFileAt& out_copy, wxString& err);

    wxString GetLastErrorMessage() const { return m_last_error_message; }
    // True while the object holds a connection.
    bool IsOpen() const { return m_db != nullptr; }

    // What the admin is told about the database file while the service runs: that connections
    // to it cannot be opened any more, in the words the start refuses it with ("The database
    // file <path> cannot be opened: <why>", a way that became unsafe among them), or that the
    // file cannot serve as the service's any more (FileServesAfterFailure); and that it serves
    // again. Each change is told once, however many connections meet it.
    using NoticeHook = void (*)(const wxString& notice, bool failed);
    static void SetNoticeHook(NoticeHook hook);
    // True while a failure of the file has been told and not its end.
    static bool IsFailureTold();
    // After an operation failed on an open connection: false, told once, when the file cannot
    // serve as the service's (IsFileUnusable); true otherwise.
    static bool FileServesAfterFailure();
    // Before a reading of the whole table for the clients: false, with the text told (once, as
    // FileServesAfterFailure tells it) in `told`, when the file cannot serve as the service's:
    // its layout (tables, columns, the other names of the schema) is not the service's, as in
    // a file of an older layout put in place, judged without reading its pages through, cheap
    // enough for every reading of a table that `changed` (the layout changes only with it); or a
    // failure told before still holds, judged whole again. True otherwise, also where the file
    // cannot be read now (the reading then says why).
    static bool ServesForReading(wxString& told, bool changed);
    // Whether a failure told by FileServesAfterFailure still holds: the file is judged again,
    // and its end told once when it serves again. False while no such failure is told.
    static bool IsUnusableFileStillFailing();

    // SQLite's data version of this connection: it changes whenever another connection has
    // committed a change to the file, and with nothing else. A connection that only watches
    // tells this way, without reading a row, whether the tables changed. It sees nothing of a
    // file put at the database's name after the connection opened its own, nor of one copied
    // over it with the same change counter: FileIdentity tells those.
    int GetDataVersion(int64_t& version);
    // The identity of the file at the configured database's name now (device, inode, size,
    // times; through root's link, the file it leads to), as the next connection would open
    // it. 0, or the error number.
    static int FileIdentity(pvSysFileIdentity& identity);

    // Groups many changes into one commit: BEGIN IMMEDIATE takes the write lock at once (a
    // deferred transaction could not wait for it later). A failed commit rolls back, so no
    // transaction is ever left open.
    int BeginTransaction();
    int CommitTransaction();
    int RollbackTransaction();

    // The busy time-out given to connections opened from now on (PV_DB_BUSY_TIMEOUT_MS unless
    // changed; tests lower it).
    static void SetBusyTimeout(int milliseconds);
    static int GetBusyTimeout();

protected:
    // Finalises every cached statement, then closes the connection.
    int Close();
    // Makes the statement of `sql` the current one: the cached one (reset, its bindings
    // cleared) or a newly prepared one that joins the cache. The previous current statement is
    // reset first, so it holds no read or write open.
    int PrepareStatement(const wxString& sql);
    // Resets the current statement and leaves none current; it stays in the cache.
    int FinalizeStatement();
    bool IsValid();
    bool IsValidStatement();
    int VerifyState();
    // True while the connection is inside an explicit transaction.
    bool IsInTransaction() const;
    // Runs `change` (a change made of several statements) in one BEGIN IMMEDIATE transaction,
    // or inside the caller's when one is open: all of it is committed, or after a failure
    // none of it, and the failure's text is kept. `context` prefixes a failed begin or commit.
    int RunAsOneChange(const wxString& context, const std::function<int()>& change);

    void SetLastErrorMessage(const wxString& msg) { m_last_error_message = msg; }
    void PrependErrorMessage(const wxString& msg)
    {
        m_last_error_message = msg + m_last_error_message;
    }

    // One step of a statement without parameters that returns no rows.
    int ExecuteQuery(const wxString& sql);
    // Row queries: every row is appended to ahm as a map from column name to text.
    int ExecuteQuery(const wxString& sql, pvArrayHashMap& ahm);
    int ExecuteQuery(const wxString& sql, const wxArrayString& keys, const wxArrayString& values,
                     pvArrayHashMap& ahm);
    // Row queries read without maps: `row` gets the column names and each row's texts (the
    // texts the maps would hold, in the statement's column order; it may move them away).
    // A result other than pvOK from `row` ends the query with it, its error text kept.
    using RowTextsReader =
        std::function<int(const std::vector<wxString>& names, std::vector<wxString>& texts)>;
    int ExecuteQuery(const wxString& sql, const RowTextsReader& row);
    // Row queries written straight into byte form: each row as the map ExecuteQuery appends
    // for it, without the map. When the writer fails (a text too long for the byte form),
    // `write_err` holds its text besides the last error. A `cancel` that turns true ends the
    // query with pvERROR.
    int ExecuteQuery(const wxString& sql, pvArrayHashMapWriter& out,
                     const std::atomic<bool>* cancel, wxString& write_err);
    // Every row of `table` written into byte form as ExecuteQuery writes "SELECT * FROM
    // table", in rowid order, read `rows_per_step` rows a statement: each statement holds the
    // file's read lock only while its rows are read, so that a writer on another connection
    // waits for a few rows at most, never for the whole table (a waiting writer also keeps the
    // next step from starting before it). The rows are therefore no single snapshot: a row
    // changed meanwhile is read whole, as it was or as it became.
    int ReadTableInSteps(const wxString& table, size_t rows_per_step, pvArrayHashMapWriter& out,
                         const std::atomic<bool>* cancel, wxString& write_err,
                         const pvRowTextBounds* bounds = nullptr);
    // The rows of `table` that `condition` selects (an SQL condition whose one parameter, ?3, is
    // bound to the text `value`), in rowid order, read `rows_per_step` rows a statement as
    // ReadTableInSteps reads them: `row` gets each row's column names and texts as the row
    // queries' RowTextsReader does, the rowid left out. `cancelled`, asked before each step,
    // ends the read with pvERROR when it returns true.
    int ReadRowTextsInSteps(const wxString& table, const wxString& condition, const wxString& value,
                            size_t rows_per_step, const RowTextsReader& row,
                            const std::function<bool()>& cancelled);
    // One step of a statement with bound values.
    int ExecuteSql(const wxString& sql, const wxArrayString& keys, const wxArrayString& values);
    // A "SELECT EXISTS(...)" query with one bound value: `present` from its single answer,
    // "1" or "0"; no row, several rows or any other answer fail.
    int QueryExists(const wxString& sql, const wxString& key, const wxString& value, bool& present);

    // Binds to the current statement straight, for callers that fix their column order; `key`
    // only names the value in the error text.
    int BindTextAt(int one_based_index, const wchar_t* key, const wxString& value);
    int BindInt64At(int one_based_index, const wchar_t* key, int64_t value);
    // One step of the prepared and bound current statement, which returns no rows; a failure
    // is kept as ExecuteSql keeps it.
    int StepDone();

    int BindValues(const wxArrayString& keys, const wxArrayString& values);
    int BindInt(size_t one_based_index, const wxString& key, const wxString& value);
    int BindInt64(size_t one_based_index, const wxString& key, const wxString& value);
    int BindText(size_t one_based_index, const wxString& key, const wxString& value);

    virtual int GetFieldType(const wxString& key, pv_sqlite_type& type);
    // The column lists of an insert ("(a, b) VALUES (?, ?)") and of an update
    // ("a = ?, b = ?", leaving out `skipped_key`) from a row, with keys and values in the same
    // order. A key that is no column of the table (GetFieldType) fails with
    // "unknown <table> key(s):" and every such key.
    int ColumnListsForInsert(const pvHashMap& hash, const wxString& table, wxArrayString& keys,
                             wxArrayString& values, wxString& key_value_string);
    int ColumnListsForUpdate(const pvHashMap& hash, const wxString& table,
                             const wxString& skipped_key, wxArrayString& keys,
                             wxArrayString& values, wxString& key_value_string);
    // The row's keys that are columns of the table, less `skipped_key`, appended with their
    // values; pvERROR naming every other key.
    int KnownColumns(const pvHashMap& hash, const wxString& table, const wxString& skipped_key,
                     wxArrayString& keys, wxArrayString& values);

    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
    wxString m_last_error_message;

private:
    struct CachedStatement
    {
        wxString sql;
        sqlite3_stmt* stmt;
    };

    int ReadRows(const wxString& sql, pvArrayHashMap& ahm);
    // One step of a row query: true with a row to read; false at its end (`result` pvOK) or
    // after a failure (`result` pvERROR, the error kept and the statement reset).
    bool NextRow(const wxString& sql, size_t rows, int& result);
    // The failure of a column that holds neither a number nor a text (logged too).
    int UnknownValueType(int type);
    int ReadRowTexts(const wxString& sql, const RowTextsReader& row);
    // The pairs of every row in byte form come in the order of a row's map (the same keys, set
    // the same way, give the same order): the column and the key's UTF-8 form of each pair.
    // Worked out from the first row's column names, unless already known.
    struct RowBytesLayout
    {
        std::vector<int> columns;
        std::vector<std::string> keys;
        // With bounds: each pair's bound (0: none), and the column of the row's key.
        std::vector<size_t> bounds;
        int key_column = -1;
    };
    // With `row_key`, the statement's first column is the row's key: it is not written, and
    // the last row's key is left in it. `rows_read`: the rows written.
    int ReadRowBytes(const wxString& sql, pvArrayHashMapWriter& out,
                     const std::atomic<bool>* cancel, wxString& write_err, RowBytesLayout& layout,
                     sqlite3_int64* row_key = nullptr, size_t* rows_read = nullptr,
                     const pvRowTextBounds* bounds = nullptr);
    // The column names of the current statement's row; pvERROR with the last error set when
    // one is missing or empty.
    int ReadColumnNames(std::vector<wxString>& names);
    // The steps the number binds share: the state check, the result of the caller's conversion
    // (`converted`), then binding `number`. `name` and `type_text` go into the error texts,
    // which are built only on failure.
    int BindNumber(const wchar_t* name, const wchar_t* type_text, bool converted,
                   size_t one_based_index, const wxString& key, const wxString& value,
                   int64_t number);
    void FinalizeCachedStatements();
    // Resets the statement after a failed step so that no read or write stays open.
    void ResetStatement();
    // Copies the database into the new file `copy_name` of the held temporary folder `folder`.
    int CopyDatabaseTo(const pvSysHeldFolder& folder, const wxString& copy_name, wxString& err);
    // Creates each object of the schema that sqlite_master does not name; `made` gets their
    // names.
    int CreateMissingObjects(wxArrayString& made);

    // Most recently used first.
    std::vector<CachedStatement> m_statements;
    // The folder the connection's files are kept in, held since its way was judged.
    std::unique_ptr<pvHeldDatabaseFolder> m_held;

    static std::atomic<int> s_busy_timeout_ms;
};
