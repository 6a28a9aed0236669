#include "database/sqlite3_wrapper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>

#include <wx/datetime.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "data_structures/Settings.h"
#include "database/held_folder_vfs.h"
#include "database/tables_config.h"
#include "platform/FileIdentity.h"
#include "platform/FolderAt.h"
#include "platform/MonotonicClock.h"
#include "platform/OwnFolders.h"
#include "utilities/File.h"
#include "utilities/Logging.h"
#include "utilities/Utils.h"

namespace
{
// A wxString once, not a conversion of a narrow text at every trace.
const wxString f_trace_mask(L"database_operation");

// A text of the file or of SQLite: bytes that are not UTF-8 (a row written by another program)
// show as U+FFFD rather than emptying the text.
wxString f_sqlite_text(const char* text)
{
    return text ? pvFromUtf8Lenient(text, std::strlen(text)) : wxString();
}

// Leading white space as strtol skips it, then the range-checked decimal of the utilities.
wxString f_skip_leading_white(const wxString& value)
{
    size_t i = 0;
    while (i < value.length() && (value[i] == L' ' || value[i] == L'\t' || value[i] == L'\n' ||
                                  value[i] == L'\v' || value[i] == L'\f' || value[i] == L'\r'))
    {
        ++i;
    }
    return i == 0 ? value : value.Mid(i);
}
// A row as the row queries give it: a map from column name to text, the columns set in their
// order (of two columns of one name the later one's text stays).
pvHashMap f_row_map(const std::vector<wxString>& names, std::vector<wxString>& texts)
{
    pvHashMap row;
    row.reserve(names.size());
    for (size_t c = 0; c < names.size(); ++c)
    {
        row[names[c]] = std::move(texts[c]);
    }
    return row;
}

// "%lld" digits without a formatted print: this runs for every cell.
size_t f_integer_digits(sqlite3_int64 value, char (&digits)[24])
{
    return static_cast<size_t>(std::to_chars(digits, digits + sizeof(digits), value).ptr - digits);
}

// The rows of a check on a raw connection, each column's text. False for a file that cannot be
// read now (a lock, an I/O error); a file that is no database or a damaged one gives SQLite's
// message in `fault` instead.
bool f_check_rows(sqlite3* db, const char* sql, const char* bound,
                  std::vector<std::vector<wxString>>& rows, wxString& fault)
{
    rows.clear();
    sqlite3_stmt* stmt = nullptr;
    int code = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (code == SQLITE_OK && bound)
        code = sqlite3_bind_text(stmt, 1, bound, -1, SQLITE_STATIC);
    while (code == SQLITE_OK || code == SQLITE_ROW)
    {
        code = sqlite3_step(stmt);
        if (code != SQLITE_ROW)
            break;
        std::vector<wxString> row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c)
            row.push_back(
                f_sqlite_text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c))));
        rows.push_back(row);
    }
    if ((code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT)
        fault = f_sqlite_text(sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return code == SQLITE_DONE || !fault.empty();
}

// Whether the file's layout is ours, its pages not read through: `why` stays empty when it is,
// else says what is wrong. False when the file could not be read.
bool f_judge_layout(sqlite3* db, wxString& why)
{
    std::vector<std::vector<wxString>> rows;
    // Only a file that holds our delivery table is ours to complete. A name of the schema
    // taken by something else is not changed: the file goes aside whole.
    for (const pvSchemaObject& object : pvSchemaObjects())
    {
        const wxString name = object.name;
        if (!f_check_rows(db,
                          "SELECT type, tbl_name FROM sqlite_master WHERE name = ?1 "
                          "COLLATE NOCASE;",
                          object.name, rows, why))
            return false;
        if (!why.empty())
            return true;
        if (rows.empty())
        {
            if (name == "delivery")
            {
                why = "no such table: delivery";
                return true;
            }
            continue;
        }
        for (const std::vector<wxString>& row : rows)
        {
            if (row[0] != object.type)
            {
                why = name + " is a " + row[0] + ", not a " + object.type;
                return true;
            }
            if (!row[1].IsSameAs(object.table, false))
            {
                why = wxString(object.type) + " " + name + " is on " + row[1] + ", not on " +
                      object.table;
                return true;
            }
        }
        if (wxString(object.type) != "table")
            continue;
        // The service reads whole rows by column name and writes only its own columns, so a
        // missing column fails its statements and an unknown one would be NULL in its rows.
        if (!f_check_rows(db, "SELECT name FROM pragma_table_info(?1);", object.name, rows, why))
            return false;
        if (!why.empty())
            return true;
        const std::vector<wxString> ours = pvSchemaTableColumns(name);
        std::set<wxString> present;
        for (const std::vector<wxString>& row : rows)
            present.insert(row[0]);
        for (const wxString& column : ours)
        {
            if (present.count(column) == 0)
            {
                why = "table " + name + " lacks the column " + column;
                return true;
            }
        }
        for (const wxString& column : present)
        {
            if (std::find(ours.begin(), ours.end(), column) == ours.end())
            {
                why = "table " + name + " has the unknown column " + column;
                return true;
            }
        }
    }
    return true;
}

// Whether the file can serve as ours: `why` stays empty when it can, else says what is wrong.
// False when the file could not be read through.
bool f_judge_file(sqlite3* db, wxString& why)
{
    std::vector<std::vector<wxString>> rows;
    if (!f_check_rows(db, "PRAGMA quick_check;", nullptr, rows, why))
        return false;
    if (!why.empty())
        return true;
    if (rows.empty() || rows[0].empty() || rows[0][0] != "ok")
    {
        why = rows.empty() || rows[0].empty() ? wxString("quick check gave no answer") : rows[0][0];
        return true;
    }
    return f_judge_layout(db, why);
}

bool f_is_ascii(const char* text, size_t length)
{
    unsigned char high = 0;
    for (size_t i = 0; i < length; ++i)
        high |= static_cast<unsigned char>(text[i]);
    return high < 0x80;
}
} // namespace

std::atomic<int> pvDatabase::s_busy_timeout_ms{PV_DB_BUSY_TIMEOUT_MS};

wxString pvDatabaseFieldTypeToString(pv_sqlite_type t)
{
    switch (t)
    {
    case pv_sqlite_type_key:
        return "pv_sqlite_type_key";
    case pv_sqlite_type_int:
        return "pv_sqlite_type_int";
    case pv_sqlite_type_long_long:
        return "pv_sqlite_type_long_long";
    case pv_sqlite_type_text:
        return "pv_sqlite_type_text";
    case pv_sqlite_type_none:
        return "pv_sqlite_type_none";
    }
    return "unknown pv_sqlite_type_none!";
}

wxString pvGetDatabaseTimeNow()
{
    return wxDateTime::UNow().Format(PV_DB_TIME_FORMAT_STRING, wxDateTime::UTC);
}

// ---------------------------------------------------------------------------------------------
// Connection

namespace
{
// Holds the folder of the configured database file, its way judged as the data folders' (a link
// at its name followed only where it is root's in a folder no other account may write: the rows
// would otherwise go wherever another account points them): what SQLite makes, opens and removes
// for it from then on stays in that folder (held_folder_vfs.h). SQLite's result code, with `err`
// for a way refused before SQLite is asked.
int f_hold_database(pvHeldDatabaseFolder& held, wxString& err)
{
    wxString why;
    const int code = held.HoldDataFile(gAppSettings.GetDatabaseFileName(), why);
    if (code == 0)
        return SQLITE_OK;
    // A folder that is missing is what SQLite would find too, in its own words.
    err = code == ENOENT ? f_sqlite_text(sqlite3_errstr(SQLITE_CANTOPEN)) : why;
    return SQLITE_CANTOPEN;
}

// Opens the configured database file with `flags` through the folder `held` holds for it (held
// here); SQLite's result code, with `err` saying why it failed.
int f_open_database(pvHeldDatabaseFolder& held, int flags, sqlite3*& db, wxString& err)
{
    db = nullptr;
    const int held_rc = f_hold_database(held, err);
    if (held_rc != SQLITE_OK)
        return held_rc;
    wxLogTrace(f_trace_mask, "pvDatabase: opening %s", held.Path());
    const int rc = held.Open(flags, db, err);
    struct stat st;
    if (rc != SQLITE_OK && held.Stat(st) == 0 && S_ISDIR(st.st_mode))
        err += ": " + pvEscapeControlCharacters(held.Path()) + " is a folder";
    return rc;
}

// The database file's connection for reading and writing, made when missing.
constexpr int f_open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
} // namespace

// ---------------------------------------------------------------------------------------------
// What the admin is told about the file while the service runs

namespace
{
enum f_failure : int
{
    f_failure_none = 0,
    f_failure_open = 1,     // connections cannot be opened
    f_failure_unusable = 2, // the file opens but cannot serve as the service's
};

std::atomic<pvDatabase::NoticeHook> f_notice_hook{nullptr};
std::mutex f_notice_lock;
// The failure told last and its text; read without the lock on every open.
std::atomic<int> f_told_kind{f_failure_none};
wxString f_told_text;

wxString f_shown_database_file()
{
    return pvEscapeControlCharacters(gAppSettings.GetDatabaseFileName());
}

// Failures that begin again and again (another account that swaps the folder on the way to
// the file with a link, many times a second, can make each connection fail or serve in turn):
// the first of a burst is told, the others counted and summed up at most once a minute.
pvLogSummary f_failures;
// Whether the failure under way was told one by one (its end is told then too).
bool f_failure_told_alone = false;
// When the summary of the failures counted is due; -1 while none is.
std::atomic<int64_t> f_summary_due{-1};

// The summary of `more` failures counted in the last minute (none: empty), with the failure
// under way where that one was only counted (its end is told then too). Under f_notice_lock.
wxString f_summary_text(uint64_t more)
{
    if (more == 0)
        return wxString();
    wxString summary =
        wxString::Format("The database file %s failed %llu more times in the last "
                         "minute; those failures were counted, not told one by "
                         "one.",
                         f_shown_database_file(), static_cast<unsigned long long>(more));
    if (f_told_kind.load() != f_failure_none && !f_failure_told_alone)
    {
        summary += " Now: " + f_told_text;
        f_failure_told_alone = true;
    }
    return summary;
}

// The summary that is due at `now`, if any. Under f_notice_lock.
wxString f_due_summary(int64_t now)
{
    const uint64_t more = f_failures.TakeDue(now);
    f_summary_due = f_failures.NextDueMs();
    return f_summary_text(more);
}

void f_notify(const wxString& notice, bool failed)
{
    if (const pvDatabase::NoticeHook hook = f_notice_hook.load())
        hook(notice, failed);
}

// Tells the failure `text` of `kind` once, or with f_failure_none the end of the failure of
// `ended` told before (nothing when another one is told, or none).
void f_tell(int kind, const wxString& text, int ended = f_failure_none)
{
    wxString notice;
    wxString summary;
    {
        std::lock_guard<std::mutex> lock(f_notice_lock);
        const int told = f_told_kind.load();
        const int64_t now = pvSysMonotonicMs();
        if (kind == f_failure_none)
        {
            if (told == f_failure_none || told != ended)
                return;
            if (f_failure_told_alone)
                notice = "The database file " + f_shown_database_file() +
                         (told == f_failure_open ? " can be opened again." : " serves again.");
            f_told_kind = f_failure_none;
            f_told_text.clear();
        }
        else if (told == kind && f_told_text == text)
        {
            // The same failure again: only a summary that is due.
            summary = f_due_summary(now);
        }
        else
        {
            const uint64_t more = f_failures.TakeDue(now);
            f_failure_told_alone = f_failures.Occurred(now);
            f_summary_due = f_failures.NextDueMs();
            f_told_kind = kind;
            f_told_text = text;
            if (f_failure_told_alone)
                notice = text;
            summary = f_summary_text(more);
        }
    }
    if (!summary.empty())
        f_notify(summary, true);
    if (!notice.empty())
        f_notify(notice, kind != f_failure_none);
}

// The summary of failures counted, once it is due; cheap while none is.
void f_tell_due_summary()
{
    const int64_t due = f_summary_due.load();
    const int64_t now = pvSysMonotonicMs();
    if (due < 0 || now < due)
        return;
    wxString summary;
    {
        std::lock_guard<std::mutex> lock(f_notice_lock);
        summary = f_due_summary(now);
    }
    if (!summary.empty())
        f_notify(summary, true);
}
} // namespace

void pvDatabase::SetNoticeHook(NoticeHook hook)
{
    f_notice_hook.store(hook);
}

bool pvDatabase::IsFailureTold()
{
    return f_told_kind.load() != f_failure_none;
}

namespace
{
wxString f_unusable_text(const wxString& reason)
{
    return "The database file " + f_shown_database_file() + " cannot be used (" +
           pvBoundedText(reason) +
           "): nothing is downloaded until it can; restarted, the service sets it aside and "
           "makes a new one.";
}
} // namespace

bool pvDatabase::FileServesAfterFailure()
{
    wxString reason;
    if (!IsFileUnusable(reason))
        return true;
    f_tell(f_failure_unusable, f_unusable_text(reason));
    return false;
}

bool pvDatabase::ServesForReading(wxString& told, bool changed)
{
    // A file told unusable is judged whole again; its end is told as a cycle would tell it.
    if (f_told_kind.load() == f_failure_unusable)
    {
        wxString reason;
        if (IsFileUnusable(reason))
        {
            told = f_unusable_text(reason);
            f_tell(f_failure_unusable, told);
            return false;
        }
        f_tell(f_failure_none, wxString(), f_failure_unusable);
    }
    wxString why;
    if (!changed || !IsFileUnusable(why, false))
        return true;
    told = f_unusable_text(why);
    f_tell(f_failure_unusable, told);
    return false;
}

bool pvDatabase::IsUnusableFileStillFailing()
{
    if (f_told_kind.load() != f_failure_unusable)
        return false;
    wxString reason;
    if (IsFileUnusable(reason))
        return true;
    f_tell(f_failure_none, wxString(), f_failure_unusable);
    return false;
}

// ---------------------------------------------------------------------------------------------

pvDatabase::pvDatabase()
    : m_db(nullptr), m_stmt(nullptr), m_held(std::make_unique<pvHeldDatabaseFolder>())
{
    sqlite3* db = nullptr;
    wxString err;
    if (f_open_database(*m_held, f_open_flags, db, err) != SQLITE_OK)
    {
        m_held->Release();
        SetLastErrorMessage("database open failed: " + err);
        f_tell(f_failure_open,
               "The database file " + f_shown_database_file() + " cannot be opened: " + err);
        return;
    }
    m_db = db;
    sqlite3_busy_timeout(m_db, s_busy_timeout_ms.load());
    if (f_told_kind.load() == f_failure_open)
        f_tell(f_failure_none, wxString(), f_failure_open);
    f_tell_due_summary();
}

bool pvDatabase::CanBeOpened(wxString& reason)
{
    pvHeldDatabaseFolder held;
    if (f_hold_database(held, reason) != SQLITE_OK)
        return false;
    // A file made only to be tried is removed again: a start finds none and makes the schema.
    struct stat st;
    const bool existed = held.Stat(st) != ENOENT;
    sqlite3* db = nullptr;
    if (held.Open(f_open_flags, db, reason) != SQLITE_OK)
    {
        if (held.Stat(st) == 0 && S_ISDIR(st.st_mode))
            reason += ": " + pvEscapeControlCharacters(held.Path()) + " is a folder";
        return false;
    }
    // SQLite opens a file it may not write for reading alone, and says so only here.
    const bool writable = sqlite3_db_readonly(db, "main") == 0;
    sqlite3_close(db);
    if (!existed && held.Stat(st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        pvSysRemoveEntryAt(held.Folder(), wxString::FromUTF8(held.Name().c_str()), false);
    if (!writable)
        reason = "it can be opened for reading only";
    return writable;
}

pvDatabase::~pvDatabase()
{
    if (FinalizeStatement() != pvOK)
    {
        wxLogError("%s", m_last_error_message);
    }
    if (Close() != pvOK)
    {
        wxLogError("%s", m_last_error_message);
    }
}

bool pvDatabase::DoesFileExist()
{
    return pvDoesFileExist(gAppSettings.GetDatabaseFileName());
}

bool pvDatabase::IsFileUnusable(wxString& reason, bool whole)
{
    pvHeldDatabaseFolder held;
    wxString refused;
    sqlite3* db = nullptr;
    if (f_open_database(held, SQLITE_OPEN_READWRITE, db, refused) != SQLITE_OK)
        return false;
    sqlite3_busy_timeout(db, s_busy_timeout_ms.load());
    wxString why;
    const bool judged = whole ? f_judge_file(db, why) : f_judge_layout(db, why);
    sqlite3_close(db);
    if (!judged || why.empty())
        return false;
    reason = why;
    return true;
}

int pvDatabase::SetFileAside(wxString& aside, wxString& err)
{
    pvHeldDatabaseFolder held;
    if (f_hold_database(held, err) != SQLITE_OK)
    {
        err = "Could not rename " + pvEscapeControlCharacters(gAppSettings.GetDatabaseFileName()) +
              ": " + err;
        return pvERROR;
    }
    const wxString path = held.Path();
    // Renamed in the folder held, never replacing anything: two within one second never meet.
    const std::string name = held.Name();
    std::string taken;
    const std::string base =
        pvAddTimestampToFilename(wxString::FromUTF8(name.c_str())).utf8_string();
    const std::string dot = base.substr(0, base.rfind('.'));
    const std::string ext = base.substr(base.rfind('.'));
    int code = EEXIST;
    for (int n = 0; n < 1000 && code == EEXIST; ++n)
    {
        taken = n == 0 ? base : dot + "_" + std::to_string(n - 1) + ext;
        code = pvSysRenameAtNoReplace(held.Folder(), wxString::FromUTF8(name.c_str()),
                                      wxString::FromUTF8(taken.c_str()));
    }
    const wxString folder = path.BeforeLast('/') + "/";
    if (code != 0)
    {
        err = "Could not rename " + path + ": " +
              pvGetStringForErrorCode(static_cast<unsigned long>(code));
        return pvERROR;
    }
    aside = folder + wxString::FromUTF8(taken.c_str());
    // A journal left beside the file belongs to it, not to the database made in its place.
    for (const char* companion : {"-journal", "-wal", "-shm"})
    {
        struct stat st;
        if (pvSysStatAt(held.Folder(), name + companion, st) == 0)
            pvSysRenameAtNoReplace(held.Folder(), wxString::FromUTF8((name + companion).c_str()),
                                   wxString::FromUTF8((taken + companion).c_str()));
    }
    return pvOK;
}

void pvDatabase::SetBusyTimeout(int milliseconds)
{
    s_busy_timeout_ms.store(milliseconds);
}

int pvDatabase::GetBusyTimeout()
{
    return s_busy_timeout_ms.load();
}

int pvDatabase::Close()
{
    if (!m_db)
    {
        return pvOK;
    }
    FinalizeCachedStatements();
    const int rc = sqlite3_close(m_db);
    m_db = nullptr;
    // The folder goes with the connection; one that did not close keeps it.
    if (rc == SQLITE_OK && m_held)
        m_held->Release();
    if (rc != SQLITE_OK)
    {
        SetLastErrorMessage(wxString::Format("Error %d while closing sqlite db: ", rc) +
                            f_sqlite_text(sqlite3_errstr(rc)));
        return pvERROR;
    }
    return pvOK;
}

// ---------------------------------------------------------------------------------------------
// Statement

int pvDatabase::PrepareStatement(const wxString& sql)
{
    if (!IsValid())
    {
        return pvERROR;
    }
    FinalizeStatement();
    for (size_t i = 0; i < m_statements.size(); ++i)
    {
        if (m_statements[i].sql == sql)
        {
            // Reset when it was last given up; stale values must not reach an unbound parameter.
            sqlite3_clear_bindings(m_statements[i].stmt);
            if (i != 0)
            {
                CachedStatement used = m_statements[i];
                m_statements.erase(m_statements.begin() + static_cast<std::ptrdiff_t>(i));
                m_statements.insert(m_statements.begin(), used);
            }
            m_stmt = m_statements.front().stmt;
            return pvOK;
        }
    }
    const wxCharBuffer utf8 = sql.utf8_str();
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(m_db, utf8.data(), static_cast<int>(utf8.length()), &stmt, nullptr);
    if (rc != SQLITE_OK)
    {
        sqlite3_finalize(stmt);
        SetLastErrorMessage(L"Can't prepare database statement: " +
                            f_sqlite_text(sqlite3_errmsg(m_db)) + L"\nfor sql: " + sql);
        return pvERROR;
    }
    if (!stmt)
    {
        // Only blanks or a comment: nothing to run and nothing to keep; the step that follows
        // fails as a misuse.
        return pvOK;
    }
    if (m_statements.size() >= PV_DB_STATEMENT_CACHE_SIZE)
    {
        sqlite3_finalize(m_statements.back().stmt);
        m_statements.pop_back();
    }
    m_statements.insert(m_statements.begin(), CachedStatement{sql, stmt});
    m_stmt = stmt;
    return pvOK;
}

int pvDatabase::FinalizeStatement()
{
    if (m_stmt)
    {
        // A statement whose last step failed hands that failure back again; it has been
        // reported already, so the code is of no further use.
        sqlite3_reset(m_stmt);
        m_stmt = nullptr;
    }
    return pvOK;
}

void pvDatabase::FinalizeCachedStatements()
{
    m_stmt = nullptr;
    for (const CachedStatement& cached : m_statements)
    {
        sqlite3_finalize(cached.stmt);
    }
    m_statements.clear();
}

void pvDatabase::ResetStatement()
{
    if (m_stmt)
    {
        // The code repeats the failure just reported.
        sqlite3_reset(m_stmt);
    }
}

bool pvDatabase::IsValid()
{
    if (!m_db)
    {
        SetLastErrorMessage("Invalid database handle.");
        return false;
    }
    return true;
}

bool pvDatabase::IsValidStatement()
{
    if (!m_stmt)
    {
        SetLastErrorMessage("Invalid statement handle.");
        return false;
    }
    return true;
}

int pvDatabase::VerifyState()
{
    if (!IsValid() || !IsValidStatement())
    {
        return pvERROR;
    }
    return pvOK;
}

bool pvDatabase::IsInTransaction() const
{
    return m_db && sqlite3_get_autocommit(m_db) == 0;
}

// ---------------------------------------------------------------------------------------------
// Running statements

int pvDatabase::ExecuteQuery(const wxString& sql)
{
    wxLogTrace(f_trace_mask, "pvDatabase::ExecuteQuery: %s", sql);
    if (PrepareStatement(sql) != pvOK)
    {
        return pvERROR;
    }
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_DONE)
    {
        return pvOK;
    }
    SetLastErrorMessage(wxString::Format("sqlite query returned %d: ", rc) +
                        f_sqlite_text(sqlite3_errstr(rc)) + "\nfor query: " + sql);
    ResetStatement();
    return pvERROR;
}

int pvDatabase::FileIdentity(pvSysFileIdentity& identity)
{
    // The way judged afresh: a file put at the name, or the folder made anew, is told from the
    // one a connection holds.
    pvHeldDatabaseFolder held;
    wxString refused;
    if (const int code = held.HoldDataFile(gAppSettings.GetDatabaseFileName(), refused))
        return code;
    struct stat st;
    if (const int code = held.Stat(st))
        return code;
    return pvSysGetFileIdentityOfStat(st, identity);
}

int pvDatabase::GetDataVersion(int64_t& version)
{
    if (PrepareStatement("PRAGMA data_version") != pvOK)
        return pvERROR;
    const int rc = sqlite3_step(m_stmt);
    if (rc != SQLITE_ROW)
    {
        SetLastErrorMessage(wxString::Format("sqlite query returned %d: ", rc) +
                            f_sqlite_text(sqlite3_errstr(rc)) + "\nfor query: PRAGMA data_version");
        ResetStatement();
        return pvERROR;
    }
    version = sqlite3_column_int64(m_stmt, 0);
    ResetStatement();
    return pvOK;
}

int pvDatabase::ExecuteQuery(const wxString& sql, pvArrayHashMap& ahm)
{
    wxLogTrace(f_trace_mask, "pvDatabase::ExecuteQuery (rows): %s", sql);
    if (PrepareStatement(sql) != pvOK)
    {
        return pvERROR;
    }
    return ReadRows(sql, ahm);
}

int pvDatabase::ExecuteQuery(const wxString& sql, const wxArrayString& keys,
                             const wxArrayString& values, pvArrayHashMap& ahm)
{
    wxLogTrace(f_trace_mask, "pvDatabase::ExecuteQuery (bound rows): %s", sql);
    if (PrepareStatement(sql) != pvOK || BindValues(keys, values) != pvOK)
    {
        return pvERROR;
    }
    return ReadRows(sql, ahm);
}

int pvDatabase::ReadRows(const wxString& sql, pvArrayHashMap& ahm)
{
    return ReadRowTexts(sql,
                        [&ahm](const std::vector<wxString>& names, std::vector<wxString>& texts)
                        {
                            ahm.Add(f_row_map(names, texts));
                            return pvOK;
                        });
}

int pvDatabase::ExecuteQuery(const wxString& sql, const RowTextsReader& row)
{
    wxLogTrace(f_trace_mask, "pvDatabase::ExecuteQuery (rows): %s", sql);
    if (PrepareStatement(sql) != pvOK)
    {
        return pvERROR;
    }
    return ReadRowTexts(sql, row);
}

bool pvDatabase::NextRow(const wxString& sql, size_t rows, int& result)
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
    {
        return true;
    }
    if (rc == SQLITE_DONE)
    {
        wxLogTrace(f_trace_mask, "pvDatabase::ExecuteQuery read %zu row(s)", rows);
        result = pvOK;
        return false;
    }
    SetLastErrorMessage(wxString::Format("sqlite row read returned %d: ", rc) +
                        f_sqlite_text(sqlite3_errstr(rc)) + "\nfor query: " + sql);
    ResetStatement();
    result = pvERROR;
    return false;
}

int pvDatabase::UnknownValueType(int type)
{
    SetLastErrorMessage(wxString::Format("Unknown sqlite value type: %d", type));
    wxLogError("%s", m_last_error_message);
    ResetStatement();
    return pvERROR;
}

int pvDatabase::ReadRowTexts(const wxString& sql, const RowTextsReader& row)
{
    // The column names are the statement's, the same for every row: read with the first row.
    const int columns = sqlite3_column_count(m_stmt);
    std::vector<wxString> names;
    std::vector<wxString> texts;
    size_t rows = 0;
    int result = pvOK;
    while (NextRow(sql, rows, result))
    {
        if (rows == 0 && ReadColumnNames(names) != pvOK)
        {
            return pvERROR;
        }
        texts.resize(names.size());
        for (int c = 0; c < columns; ++c)
        {
            wxString& text = texts[static_cast<size_t>(c)];
            const int type = sqlite3_column_type(m_stmt, c);
            switch (type)
            {
            case SQLITE_INTEGER:
            {
                char digits[24];
                text = wxString::FromAscii(
                    digits, f_integer_digits(sqlite3_column_int64(m_stmt, c), digits));
                break;
            }
            case SQLITE_FLOAT:
                text = wxString::Format("%g", sqlite3_column_double(m_stmt, c));
                break;
            case SQLITE_TEXT:
                text = f_sqlite_text(reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, c)));
                break;
            default:
                return UnknownValueType(type);
            }
        }
        if (row(names, texts) != pvOK)
        {
            ResetStatement();
            return pvERROR;
        }
        ++rows;
    }
    return result;
}

int pvDatabase::ReadColumnNames(std::vector<wxString>& names)
{
    const int columns = sqlite3_column_count(m_stmt);
    for (int c = 0; c < columns; ++c)
    {
        const char* name = sqlite3_column_name(m_stmt, c);
        if (!name)
        {
            SetLastErrorMessage("Column name returned NULL, sqlite_malloc faied.");
            ResetStatement();
            return pvERROR;
        }
        if (!*name)
        {
            SetLastErrorMessage("Empty column in query.");
            ResetStatement();
            return pvERROR;
        }
        names.push_back(wxString::FromUTF8(name));
    }
    return pvOK;
}

int pvDatabase::ExecuteQuery(const wxString& sql, pvArrayHashMapWriter& out,
                             const std::atomic<bool>* cancel, wxString& write_err)
{
    wxLogTrace(f_trace_mask, "pvDatabase::ExecuteQuery (rows): %s", sql);
    if (PrepareStatement(sql) != pvOK)
    {
        return pvERROR;
    }
    RowBytesLayout layout;
    return ReadRowBytes(sql, out, cancel, write_err, layout);
}

int pvDatabase::ReadRowBytes(const wxString& sql, pvArrayHashMapWriter& out,
                             const std::atomic<bool>* cancel, wxString& write_err,
                             RowBytesLayout& layout, sqlite3_int64* row_key, size_t* rows_read,
                             const pvRowTextBounds* bounds)
{
    const int columns = sqlite3_column_count(m_stmt);
    const int first = row_key ? 1 : 0;
    std::vector<int>& pair_columns = layout.columns;
    std::vector<std::string>& pair_keys = layout.keys;
    size_t rows = 0;
    const auto write_failed = [&]()
    {
        SetLastErrorMessage(write_err);
        ResetStatement();
        return pvERROR;
    };
    int result = pvOK;
    for (;;)
    {
        if (cancel && cancel->load())
        {
            SetLastErrorMessage("The query was cancelled.");
            ResetStatement();
            return pvERROR;
        }
        if (!NextRow(sql, rows, result))
        {
            if (rows_read)
            {
                *rows_read = rows;
            }
            return result;
        }
        if (pair_columns.empty())
        {
            std::vector<wxString> names;
            if (ReadColumnNames(names) != pvOK)
            {
                return pvERROR;
            }
            names.erase(names.begin(), names.begin() + first);
            std::vector<wxString> positions;
            for (size_t c = 0; c < names.size(); ++c)
            {
                positions.push_back(wxString::Format("%zu", c + first));
            }
            for (const auto& pair : f_row_map(names, positions))
            {
                pair_columns.push_back(wxAtoi(pair.second));
                pair_keys.push_back(pair.first.utf8_string());
                layout.bounds.push_back(bounds && bounds->bound ? bounds->bound(pair.first) : 0);
            }
            for (size_t c = 0; bounds && c < names.size(); ++c)
            {
                if (names[c] == bounds->key_column)
                    layout.key_column = static_cast<int>(c) + first;
            }
        }
        // Every column is checked in column order first, as the row reader fails at the first.
        for (int c = first; c < columns; ++c)
        {
            const int type = sqlite3_column_type(m_stmt, c);
            if (type != SQLITE_INTEGER && type != SQLITE_FLOAT && type != SQLITE_TEXT)
            {
                return UnknownValueType(type);
            }
        }
        out.BeginMap(pair_columns.size());
        for (size_t p = 0; p < pair_columns.size(); ++p)
        {
            if (out.AddUtf8(pair_keys[p].data(), pair_keys[p].size(), write_err) != pvOK)
            {
                return write_failed();
            }
            const int c = pair_columns[p];
            int written = pvOK;
            switch (sqlite3_column_type(m_stmt, c))
            {
            case SQLITE_INTEGER:
            {
                char digits[24];
                written = out.AddUtf8(
                    digits, f_integer_digits(sqlite3_column_int64(m_stmt, c), digits), write_err);
                break;
            }
            case SQLITE_FLOAT:
                written = out.AddText(wxString::Format("%g", sqlite3_column_double(m_stmt, c)),
                                      write_err);
                break;
            default:
            {
                // Taken as the row reader takes it: up to its first zero byte, and bytes that
                // are not UTF-8 as U+FFFD.
                const char* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, c));
                if (!text)
                    text = "";
                const size_t length = std::strlen(text);
                const size_t bound = layout.bounds.empty() ? 0 : layout.bounds[p];
                if (f_is_ascii(text, length) && (bound == 0 || length <= bound))
                    written = out.AddUtf8(text, length, write_err);
                else
                {
                    wxString wide = pvFromUtf8Lenient(text, length);
                    if (bound != 0 && wide.length() > bound / 4)
                    {
                        const size_t keep = pvUtf8HeadLength(wide, bound);
                        if (keep < wide.length())
                        {
                            wide.Truncate(keep);
                            if (bounds->cut)
                                bounds->cut(
                                    layout.key_column >= 0
                                        ? f_sqlite_text(reinterpret_cast<const char*>(
                                              sqlite3_column_text(m_stmt, layout.key_column)))
                                        : wxString(),
                                    wxString::FromUTF8(pair_keys[p].data(), pair_keys[p].size()),
                                    length);
                        }
                    }
                    written = out.AddText(wide, write_err);
                }
                break;
            }
            }
            if (written != pvOK)
            {
                return write_failed();
            }
        }
        if (row_key)
        {
            *row_key = sqlite3_column_int64(m_stmt, 0);
        }
        ++rows;
    }
}

int pvDatabase::ReadTableInSteps(const wxString& table, size_t rows_per_step,
                                 pvArrayHashMapWriter& out, const std::atomic<bool>* cancel,
                                 wxString& write_err, const pvRowTextBounds* bounds)
{
    const wxString sql =
        "SELECT rowid, * FROM " + table + " WHERE rowid > ?1 ORDER BY rowid LIMIT ?2";
    wxLogTrace(f_trace_mask, "pvDatabase::ReadTableInSteps (rows): %s", sql);
    sqlite3_int64 last = std::numeric_limits<sqlite3_int64>::min();
    RowBytesLayout layout; // the same columns every step: worked out once
    for (;;)
    {
        if (PrepareStatement(sql) != pvOK || BindInt64At(1, L"rowid", last) != pvOK ||
            BindInt64At(2, L"limit", static_cast<int64_t>(rows_per_step)) != pvOK)
        {
            return pvERROR;
        }
        size_t rows = 0;
        // The statement has reached its end and been reset: the read lock is given up here.
        if (ReadRowBytes(sql, out, cancel, write_err, layout, &last, &rows, bounds) != pvOK)
        {
            return pvERROR;
        }
        if (rows < rows_per_step)
        {
            return pvOK;
        }
    }
}

int pvDatabase::ReadRowTextsInSteps(const wxString& table, const wxString& condition,
                                    const wxString& value, size_t rows_per_step,
                                    const RowTextsReader& row,
                                    const std::function<bool()>& cancelled)
{
    const wxString sql = "SELECT rowid, * FROM " + table + " WHERE rowid > ?1 AND (" + condition +
                         ") ORDER BY rowid LIMIT ?2";
    wxLogTrace(f_trace_mask, "pvDatabase::ReadRowTextsInSteps (rows): %s", sql);
    sqlite3_int64 last = std::numeric_limits<sqlite3_int64>::min();
    std::vector<wxString> names; // without the rowid: the same every step
    for (;;)
    {
        if (cancelled && cancelled())
        {
            SetLastErrorMessage("The query was cancelled.");
            return pvERROR;
        }
        if (PrepareStatement(sql) != pvOK || BindInt64At(1, L"rowid", last) != pvOK ||
            BindInt64At(2, L"limit", static_cast<int64_t>(rows_per_step)) != pvOK ||
            BindTextAt(3, L"value", value) != pvOK)
        {
            return pvERROR;
        }
        size_t rows = 0;
        // The statement has reached its end and been reset: the read lock is given up here.
        if (ReadRowTexts(sql,
                         [&](const std::vector<wxString>& all, std::vector<wxString>& texts)
                         {
                             if (names.empty())
                                 names.assign(all.begin() + 1, all.end());
                             last = sqlite3_column_int64(m_stmt, 0);
                             texts.erase(texts.begin());
                             ++rows;
                             const int result = row(names, texts);
                             // The reader sizes the texts by the names it was given.
                             texts.emplace(texts.begin());
                             return result;
                         }) != pvOK)
        {
            return pvERROR;
        }
        if (rows < rows_per_step)
        {
            return pvOK;
        }
    }
}

int pvDatabase::ExecuteSql(const wxString& sql, const wxArrayString& keys,
                           const wxArrayString& values)
{
    wxLogTrace(f_trace_mask, "pvDatabase::ExecuteSql: %s", sql);
    if (PrepareStatement(sql) != pvOK || BindValues(keys, values) != pvOK)
    {
        return pvERROR;
    }
    return StepDone();
}

int pvDatabase::QueryExists(const wxString& sql, const wxString& key, const wxString& value,
                            bool& present)
{
    present = false;
    wxArrayString keys;
    wxArrayString values;
    keys.Add(key);
    values.Add(value);
    wxLogTrace(f_trace_mask, "pvDatabase::ExecuteQuery (bound rows): %s", sql);
    if (PrepareStatement(sql) != pvOK || BindValues(keys, values) != pvOK)
    {
        return pvERROR;
    }
    // The rows' texts without a map a row: this runs once for every pulled row.
    size_t rows = 0;
    size_t columns = 0;
    wxString answer;
    if (ReadRowTexts(sql,
                     [&](const std::vector<wxString>& names, std::vector<wxString>& texts)
                     {
                         if (rows++ == 0)
                         {
                             // Columns of one name count once, as in a row's map.
                             columns = std::set<wxString>(names.begin(), names.end()).size();
                             answer =
                                 texts.empty() ? wxString() : texts.back(); // the map kept the last
                         }
                         return pvOK;
                     }) != pvOK)
    {
        return pvERROR;
    }
    if (rows == 0)
    {
        SetLastErrorMessage("No return rows for EXIST query\"" + sql + "\"");
        return pvERROR;
    }
    if (rows > 1)
    {
        SetLastErrorMessage("db returned multiple entries for EXIST query\"" + sql + "\"");
        return pvERROR;
    }
    if (columns != 1)
    {
        SetLastErrorMessage("No return entries for EXIST query\"" + sql + "\"");
        return pvERROR;
    }
    if (answer == "1")
    {
        present = true;
        return pvOK;
    }
    if (answer == "0")
    {
        return pvOK;
    }
    SetLastErrorMessage("Unknown return for EXIST query\"" + sql + "\": " + answer);
    return pvERROR;
}

// ---------------------------------------------------------------------------------------------
// Binding

int pvDatabase::GetFieldType(const wxString& key, pv_sqlite_type& type)
{
    type = pv_sqlite_type_none;
    SetLastErrorMessage(
        "Call to pvDatabase::GetFieldType base class, which needs to be overridden for key " + key);
    return pvERROR;
}

int pvDatabase::BindValues(const wxArrayString& keys, const wxArrayString& values)
{
    if (VerifyState() != pvOK)
    {
        PrependErrorMessage("Failure in pvDatabase::BindValues: ");
        return pvERROR;
    }
    if (values.size() < keys.size())
    {
        SetLastErrorMessage(
            wxString::Format("pvDatabase::BindValues: %zu value(s) given for %zu key(s)",
                             values.size(), keys.size()));
        return pvERROR;
    }
    for (size_t i = 0; i < keys.size(); ++i)
    {
        pv_sqlite_type type = pv_sqlite_type_none;
        if (GetFieldType(keys[i], type) != pvOK)
        {
            return pvERROR;
        }
        int rc = pvERROR;
        switch (type)
        {
        case pv_sqlite_type_text:
            rc = BindText(i + 1, keys[i], values[i]);
            break;
        case pv_sqlite_type_long_long:
            rc = BindInt64(i + 1, keys[i], values[i]);
            break;
        case pv_sqlite_type_key:
        case pv_sqlite_type_int:
            rc = BindInt(i + 1, keys[i], values[i]);
            break;
        default:
            SetLastErrorMessage("pvDeliveryDatabase::BindValues: unknown type " + values[i] +
                                " for key " + keys[i]);
            return pvERROR;
        }
        if (rc != pvOK)
        {
            return pvERROR;
        }
    }
    return pvOK;
}

int pvDatabase::BindInt(size_t one_based_index, const wxString& key, const wxString& value)
{
    int32_t number = 0;
    const bool converted = pvStringToInt32(f_skip_leading_white(value), number);
    return BindNumber(L"BindInt", L"long", converted, one_based_index, key, value, number);
}

int pvDatabase::BindInt64(size_t one_based_index, const wxString& key, const wxString& value)
{
    int64_t number = 0;
    const bool converted = pvStringToInt64(f_skip_leading_white(value), number);
    return BindNumber(L"BindInt64", L"long long", converted, one_based_index, key, value, number);
}

int pvDatabase::BindNumber(const wchar_t* name, const wchar_t* type_text, bool converted,
                           size_t one_based_index, const wxString& key, const wxString& value,
                           int64_t number)
{
    auto prefix = [name]() { return wxString(L"pvDatabase::") + name + L": "; };
    if (VerifyState() != pvOK)
    {
        PrependErrorMessage(L"Failure in " + prefix());
        return pvERROR;
    }
    if (!converted)
    {
        SetLastErrorMessage(prefix() + L"Could not convert " + value + L" to " + type_text +
                            L" for key " + key);
        return pvERROR;
    }
    if (sqlite3_bind_int64(m_stmt, static_cast<int>(one_based_index),
                           static_cast<sqlite3_int64>(number)) != SQLITE_OK)
    {
        SetLastErrorMessage(prefix() + L"Could not bind " + value + L" for key " + key + L": " +
                            f_sqlite_text(sqlite3_errmsg(m_db)));
        return pvERROR;
    }
    return pvOK;
}

int pvDatabase::BindText(size_t one_based_index, const wxString& key, const wxString& value)
{
    const wxCharBuffer utf8 = value.utf8_str();
    if (sqlite3_bind_text(m_stmt, static_cast<int>(one_based_index), utf8.data(),
                          static_cast<int>(utf8.length()), SQLITE_TRANSIENT) != SQLITE_OK)
    {
        SetLastErrorMessage(L"pvDatabase::BindText: Could not bind " + value + L" for key " + key +
                            L": " + f_sqlite_text(sqlite3_errmsg(m_db)));
        return pvERROR;
    }
    return pvOK;
}

int pvDatabase::BindTextAt(int one_based_index, const wchar_t* key, const wxString& value)
{
    if (VerifyState() != pvOK)
    {
        PrependErrorMessage(L"Failure in pvDatabase::BindText: ");
        return pvERROR;
    }
    // Most texts are ASCII: narrowed where they are, without the converter's cost (a pull binds
    // every text of every listed row).
    const wxString::size_type length = value.length();
    const wchar_t* wide = value.wc_str();
    wxString::size_type ascii = 0;
    while (ascii < length && static_cast<uint32_t>(wide[ascii]) < 0x80)
        ++ascii;
    int rc = SQLITE_OK;
    if (ascii == length)
    {
        thread_local std::string narrow;
        narrow.assign(length, '\0');
        for (wxString::size_type i = 0; i < length; ++i)
            narrow[i] = static_cast<char>(wide[i]);
        rc = sqlite3_bind_text(m_stmt, one_based_index, narrow.data(),
                               static_cast<int>(narrow.size()), SQLITE_TRANSIENT);
    }
    else
    {
        const wxCharBuffer utf8 = value.utf8_str();
        rc = sqlite3_bind_text(m_stmt, one_based_index, utf8.data(),
                               static_cast<int>(utf8.length()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK)
    {
        SetLastErrorMessage(L"pvDatabase::BindText: Could not bind " + value + L" for key " + key +
                            L": " + f_sqlite_text(sqlite3_errmsg(m_db)));
        return pvERROR;
    }
    return pvOK;
}

int pvDatabase::BindInt64At(int one_based_index, const wchar_t* key, int64_t value)
{
    if (VerifyState() != pvOK)
    {
        PrependErrorMessage(L"Failure in pvDatabase::BindInt64: ");
        return pvERROR;
    }
    if (sqlite3_bind_int64(m_stmt, one_based_index, static_cast<sqlite3_int64>(value)) != SQLITE_OK)
    {
        SetLastErrorMessage(wxString::Format(L"pvDatabase::BindInt64: Could not bind %lld for key ",
                                             static_cast<long long>(value)) +
                            key + L": " + f_sqlite_text(sqlite3_errmsg(m_db)));
        return pvERROR;
    }
    return pvOK;
}

int pvDatabase::StepDone()
{
    if (VerifyState() != pvOK)
    {
        return pvERROR;
    }
    if (sqlite3_step(m_stmt) == SQLITE_DONE)
    {
        return pvOK;
    }
    SetLastErrorMessage(L"pvDatabase::ExecuteSql failed: " + f_sqlite_text(sqlite3_errmsg(m_db)));
    ResetStatement();
    return pvERROR;
}

// ---------------------------------------------------------------------------------------------
// Transactions

int pvDatabase::BeginTransaction()
{
    return ExecuteQuery("BEGIN IMMEDIATE TRANSACTION;");
}

int pvDatabase::CommitTransaction()
{
    if (ExecuteQuery("COMMIT;") == pvOK)
    {
        return pvOK;
    }
    // A commit that failed (a reader kept it from finishing) leaves the transaction open and
    // the write lock held; give both up rather than block every other connection.
    const wxString reason = m_last_error_message;
    if (IsInTransaction())
    {
        ExecuteQuery("ROLLBACK;");
    }
    SetLastErrorMessage(reason);
    return pvERROR;
}

int pvDatabase::RollbackTransaction()
{
    return ExecuteQuery("ROLLBACK;");
}

int pvDatabase::RunAsOneChange(const wxString& context, const std::function<int()>& change)
{
    if (IsInTransaction())
        return change();
    if (BeginTransaction() != pvOK)
    {
        PrependErrorMessage(context);
        return pvERROR;
    }
    if (change() != pvOK)
    {
        const wxString reason = m_last_error_message;
        RollbackTransaction();
        SetLastErrorMessage(reason);
        return pvERROR;
    }
    if (CommitTransaction() != pvOK)
    {
        PrependErrorMessage(context);
        return pvERROR;
    }
    return pvOK;
}

// ---------------------------------------------------------------------------------------------
// Backup copy

int pvDatabase::SafeCopy(pvSysFileAt& out_copy, wxString& err)
{
    wxLogTrace(f_trace_mask, "pvDatabase::SafeCopy begin");
    if (!IsValid())
    {
        err = "Database is not valid.";
        return pvERROR;
    }
    if (ExecuteQuery("BEGIN IMMEDIATE TRANSACTION;") != pvOK)
    {
        err = "Could not start write lock: " + m_last_error_message;
        return pvERROR;
    }
    pvSysHeldFolder temp_folder;
    wxString folder_err;
    if (pvGetWindowsTempFolder(temp_folder, folder_err) != pvOK)
    {
        ExecuteQuery("ROLLBACK;");
        err = folder_err;
        return pvERROR;
    }
    // A name no one can tell in advance: two copies never share one, and nothing another
    // account put in place of a copy is ever taken for it.
    const wxString copy_name = wxFileName(m_held->Path()).GetName() + "_backup_copy_" +
                               wxDateTime::Now().Format("%Y%m%dT%H%M%S") + "_" +
                               GetRandomBase32(8) + ".sqlite";
    const pvSysFileAt copy(temp_folder, copy_name);
    const wxString copy_path = copy.Path();
    wxString copy_err;
    if (CopyDatabaseTo(temp_folder, copy_name, copy_err) != pvOK)
    {
        ExecuteQuery("ROLLBACK;");
        err = "Could not copy database file: " + copy_err;
        return pvERROR;
    }
    if (ExecuteQuery("COMMIT;") != pvOK)
    {
        err = "Could not commit write lock: " + m_last_error_message;
        // The caller never learns the path, so nobody else could delete the copy.
        wxString ignored;
        pvRemoveOwnFile(copy, ignored);
        if (IsInTransaction())
        {
            ExecuteQuery("ROLLBACK;");
        }
        return pvERROR;
    }
    out_copy = copy;
    wxLogTrace(f_trace_mask, "pvDatabase::SafeCopy end: %s", copy_path);
    return pvOK;
}

// Copies the database page by page through a second, read-only connection (this one holds
// the write lock, and SQLite does not back up from a connection inside a write transaction)
// into a file created exclusively in the temporary folder held since it was checked, so that
// nothing already lying at the name, or put on the way to it later, is written through. A copy
// that fails is deleted.
int pvDatabase::CopyDatabaseTo(const pvSysHeldFolder& folder, const wxString& copy_name,
                               wxString& err)
{
    pvHeldDatabaseFolder copy;
    if (copy.HoldFolder(folder, copy_name, err) != pvOK)
        return pvERROR;
    const int fd = pvSysCreateFileAt(copy.Folder(), copy_name);
    if (fd < 0)
    {
        err = "Could not create " + copy.Path() + ": " + pvGetLastSystemError();
        return pvERROR;
    }
    pvSysClose(fd);

    sqlite3* source = nullptr;
    sqlite3* destination = nullptr;
    // The source through the folder this connection holds, as this connection opened it.
    int rc = sqlite3_open_v2(m_held->SqliteName().c_str(), &source, SQLITE_OPEN_READONLY,
                             PV_SQLITE_HELD_VFS);
    if (rc == SQLITE_OK)
    {
        sqlite3_busy_timeout(source, s_busy_timeout_ms.load());
        rc = copy.Open(SQLITE_OPEN_READWRITE, destination, err);
        // No journal beside the copy: a copy that fails is thrown away, so it needs none.
        if (rc == SQLITE_OK)
        {
            rc = sqlite3_exec(destination, "PRAGMA journal_mode=OFF;", nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK)
                err = f_sqlite_text(sqlite3_errstr(rc));
        }
    }
    else
    {
        err = f_sqlite_text(sqlite3_errstr(rc));
    }
    if (rc == SQLITE_OK)
    {
        sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
        if (!backup)
        {
            rc = sqlite3_errcode(destination);
            err = f_sqlite_text(sqlite3_errmsg(destination));
        }
        else
        {
            // All pages in one step: one read transaction sees one state of the file.
            rc = sqlite3_backup_step(backup, -1);
            const int finish_rc = sqlite3_backup_finish(backup);
            if (rc == SQLITE_DONE && finish_rc == SQLITE_OK)
            {
                rc = SQLITE_OK;
            }
            else
            {
                if (rc == SQLITE_DONE)
                {
                    rc = finish_rc;
                }
                err = f_sqlite_text(sqlite3_errstr(rc));
            }
        }
    }
    sqlite3_close(source);
    if (sqlite3_close(destination) != SQLITE_OK && rc == SQLITE_OK)
    {
        rc = SQLITE_ERROR;
        err = "Could not close " + copy.Path();
    }
    if (rc != SQLITE_OK)
    {
        pvSysRemoveEntryAt(copy.Folder(), copy_name, false);
        return pvERROR;
    }
    return pvOK;
}

// ---------------------------------------------------------------------------------------------
// Schema

int pvDatabase::Initialize()
{
    wxLogTrace(f_trace_mask, "pvDatabase::Initialize begin");
    if (m_db)
    {
        FinalizeStatement();
        if (Close() != pvOK)
        {
            PrependErrorMessage("pvDatabase::Initialize Failed to close db");
            return pvERROR;
        }
    }
    // Removed in the folder held for it, whatever another account renames on the way. Where
    // no folder can be held, there is nothing to remove, and the open below says why.
    pvHeldDatabaseFolder held;
    wxString held_err;
    f_hold_database(held, held_err);
    const auto remove = [&held]()
    {
        struct stat st;
        if (!held.IsHeld() || held.Stat(st) == ENOENT)
            return 0;
        return pvSysRemoveAt(held.Folder(), wxString::FromUTF8(held.Name().c_str()));
    };
    if (const int code = remove())
    {
        SetLastErrorMessage("pvDatabase::Initialize Failed to remove " + held.Path() + ": " +
                            pvGetStringForErrorCode(static_cast<unsigned long>(code)));
        return pvERROR;
    }

    // A failure from here on removes the file: one without the schema would be set aside as not
    // ours at the next start.
    auto fail = [&](pvDatabase& fresh, const wxString& reason)
    {
        SetLastErrorMessage(reason);
        fresh.FinalizeStatement();
        fresh.Close();
        if (const int code = remove())
        {
            wxLogError("%s", "pvDatabase::Initialize Failed to remove " + held.Path() + ": " +
                                 pvGetStringForErrorCode(static_cast<unsigned long>(code)));
        }
        return pvERROR;
    };

    pvDatabase fresh;
    if (!fresh.m_db)
    {
        return fail(fresh, fresh.GetLastErrorMessage());
    }

    // Set before the file's first page is written: auto-vacuum cannot change afterwards, and
    // not inside a transaction, so it runs ahead of the one that creates the objects.
    struct Step
    {
        wxString sql;
        const char* lead_in;
    };
    const Step steps[] = {
        {pvSqlSetModeRecursiveTrigger(), "Failed to set sql mode - RecursiveTrigger: "},
        {pvSqlSetModeAutovacuum(), "Failed to set sql mode - Autovacuum: "},
    };
    for (const Step& step : steps)
    {
        if (fresh.ExecuteQuery(step.sql) != pvOK)
        {
            return fail(fresh, step.lead_in + fresh.GetLastErrorMessage());
        }
    }
    wxArrayString created;
    if (fresh.CompleteSchema(created) != pvOK)
    {
        return fail(fresh, fresh.GetLastErrorMessage());
    }

    struct Check
    {
        const char* table;
        const char* sql;
        const char* lead_in;
    };
    const Check checks[] = {
        {"delivery", "SELECT name FROM sqlite_master WHERE type='table' AND name='delivery'",
         "Failed to check delivery table: "},
        {"user_message",
         "SELECT name FROM sqlite_master WHERE type='table' AND name='user_message'",
         "Failed to check user message table: "},
        {"state", "SELECT name FROM sqlite_master WHERE type='table' AND name='state'",
         "Failed to check state table: "},
    };
    pvArrayHashMap found;
    for (const Check& check : checks)
    {
        const size_t before = found.size();
        if (fresh.ExecuteQuery(check.sql, found) != pvOK)
        {
            return fail(fresh, check.lead_in + fresh.GetLastErrorMessage());
        }
        if (found.size() == before)
        {
            return fail(fresh, wxString(check.lead_in) + "no such table: " + check.table);
        }
    }
    wxLogTrace(f_trace_mask, "pvDatabase::Initialize found tables:%s", found.format());
    return pvOK;
}

int pvDatabase::CompleteSchema(wxArrayString& created)
{
    wxLogTrace(f_trace_mask, "pvDatabase::CompleteSchema begin");
    // All or nothing: a kill part way leaves the file as it was, never a part of the schema
    // that the next start would have to tell from a whole one.
    wxArrayString made;
    if (RunAsOneChange("pvDatabase::CompleteSchema: ",
                       [&]() { return CreateMissingObjects(made); }) != pvOK)
    {
        return pvERROR;
    }
    created = made;
    return pvOK;
}

int pvDatabase::CreateMissingObjects(wxArrayString& made)
{
    for (const pvSchemaObject& object : pvSchemaObjects())
    {
        const wxString name = object.name;
        pvArrayHashMap found;
        if (ExecuteQuery("SELECT name FROM sqlite_master WHERE name = '" + name +
                             "' COLLATE NOCASE;",
                         found) != pvOK)
        {
            PrependErrorMessage("Failed to check " + name + ": ");
            return pvERROR;
        }
        if (!found.empty())
        {
            continue;
        }
        if (ExecuteQuery(object.create()) != pvOK)
        {
            PrependErrorMessage(object.lead_in);
            return pvERROR;
        }
        made.Add(name);
    }
    return pvOK;
}

// ---------------------------------------------------------------------------------------------
// Column lists of the table classes

int pvDatabase::KnownColumns(const pvHashMap& hash, const wxString& table,
                             const wxString& skipped_key, wxArrayString& keys,
                             wxArrayString& values)
{
    wxString unknown = "unknown " + table + " key(s):";
    bool failed = false;
    for (const auto& entry : hash)
    {
        if (!skipped_key.empty() && entry.first == skipped_key)
        {
            continue;
        }
        pv_sqlite_type type = pv_sqlite_type_none;
        GetFieldType(entry.first, type);
        if (type == pv_sqlite_type_none)
        {
            unknown += " " + entry.first;
            failed = true;
            continue;
        }
        keys.Add(entry.first);
        values.Add(entry.second);
    }
    if (failed)
    {
        SetLastErrorMessage(unknown);
        return pvERROR;
    }
    return pvOK;
}

int pvDatabase::ColumnListsForInsert(const pvHashMap& hash, const wxString& table,
                                     wxArrayString& keys, wxArrayString& values,
                                     wxString& key_value_string)
{
    const size_t first = keys.size();
    if (KnownColumns(hash, table, wxString(), keys, values) != pvOK)
    {
        return pvERROR;
    }
    wxString names;
    wxString marks;
    for (size_t i = first; i < keys.size(); ++i)
    {
        names += (i > first ? ", " : "") + keys[i];
        marks += i > first ? ", ?" : "?";
    }
    key_value_string = "(" + names + ") VALUES (" + marks + ")";
    return pvOK;
}

int pvDatabase::ColumnListsForUpdate(const pvHashMap& hash, const wxString& table,
                                     const wxString& skipped_key, wxArrayString& keys,
                                     wxArrayString& values, wxString& key_value_string)
{
    const size_t first = keys.size();
    if (KnownColumns(hash, table, skipped_key, keys, values) != pvOK)
    {
        return pvERROR;
    }
    for (size_t i = first; i < keys.size(); ++i)
    {
        key_value_string += (i > first ? ", " : "") + keys[i] + " = ?";
    }
    return pvOK;
}
