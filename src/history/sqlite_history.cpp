/*
 * Keeps input history in SQLite tables through one connection, with rows keyed by session and
 * line. The constructor must fully succeed before anything else runs: it opens the file, creates
 * the tables, registers the glob function and records the file's identity. Queries and inserts go
 * through the scoped Statement, and SQLite failures in them become HistoryError with a busy flag.
 * A search shares its deadline with two SQLite callbacks through search_, and close_moved uses the
 * recorded identities to clear up after a file that was replaced.
 */
#include "history/sqlite_history.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace history {

namespace {

// Extended result codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and
// 517 & 0xFF gives 5, SQLITE_BUSY.
bool is_busy(int code) {
    int primary = code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// A prepared statement, finalized however its scope is left.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
        if (rc != SQLITE_OK) {
            // A constructor that throws gets no destructor call, so the cleanup is repeated here;
            // finalizing a null statement does nothing.
            sqlite3_finalize(stmt_);
            throw HistoryError(sqlite3_errmsg(db), is_busy(rc));
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, int value) {
        sqlite3_bind_int(stmt_, index, value);
        return *this;
    }
    Statement& bind(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary such as the result
        // of utc_now() may be gone before step() runs.
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW or SQLITE_DONE; anything else is the caller's to report.
    int step() { return sqlite3_step(stmt_); }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so write()
    // calls this between rows.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    int column_int(int i) { return sqlite3_column_int(stmt_, i); }
    std::string column_text(int i) {
        const unsigned char* text = sqlite3_column_text(stmt_, i);
        // The size is asked for after the text, so that it counts the bytes of the UTF-8 form;
        // text with embedded zero bytes keeps its full length, and NULL becomes an empty string.
        int size = sqlite3_column_bytes(stmt_, i);
        return text ? std::string(reinterpret_cast<const char*>(text), size) : std::string();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Milliseconds come from the epoch count, since time_t holds whole seconds: 1700000000123 ms
// leaves 123 and gives 2023-11-14T22:13:20.123Z.
std::string utc_now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(millis));
    return text;
}

// mkdir -p, quietly: opening the database then says what is wrong.
void make_folders(const std::string& path) {
    // Starting at index 1 skips a leading slash, and the last component is never created:
    // "/a/b/h.db" makes "/a" and then "/a/b".
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0777);
    }
}

// The view points into SQLite's own memory and must not outlive the function call that received
// the value.
std::string_view text_of(sqlite3_value* value) {
    const unsigned char* text = sqlite3_value_text(value);
    return {text ? reinterpret_cast<const char*>(text) : "",
            static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

// glob_match as an SQL function: corvane_glob(pattern, text).
void glob_function(sqlite3_context* context, int, sqlite3_value** args) {
    auto* search = static_cast<SqliteHistory::SearchState*>(sqlite3_user_data(context));
    if (search->deadline == nullptr) {
        sqlite3_result_error(context, "corvane_glob is for history searches only", -1);
        return;
    }
    switch (glob_match(text_of(args[0]), text_of(args[1]), *search->deadline)) {
    case GlobResult::match: sqlite3_result_int(context, 1); break;
    case GlobResult::no_match: sqlite3_result_int(context, 0); break;
    case GlobResult::timed_out:
        // SQLite passes on only a generic error, so this flag is what lets search() tell a timeout
        // from a real failure.
        search->timed_out = true;
        sqlite3_result_error(context, "search stopped at its deadline", -1);
        break;
    }
}

// Between rows and steps: a search past its deadline is interrupted.
int progress_handler(void* data) {
    auto* search = static_cast<SqliteHistory::SearchState*>(data);
    if (search->deadline != nullptr && search->deadline->passed()) {
        search->timed_out = true;
        // A nonzero return makes the running step fail as interrupted; read_rows then throws, and
        // search() turns that into SearchTimeout.
        return 1;
    }
    return 0;
}

// Queries must select session, line and source in that order; further columns are ignored. An
// error part way discards the rows read so far.
HistoryRows read_rows(Statement& stmt, sqlite3* db) {
    HistoryRows rows;
    int rc;
    while ((rc = stmt.step()) == SQLITE_ROW) {
        rows.push_back({stmt.column_int(0), stmt.column_int(1), stmt.column_text(2)});
    }
    if (rc != SQLITE_DONE) throw HistoryError(sqlite3_errmsg(db), is_busy(rc));
    return rows;
}

}  // namespace

SqliteHistory::SqliteHistory(const std::string& path, int busy_ms) : path_(path) {
    make_folders(path);
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // SQLite usually hands back a connection even when opening fails, and the destructor does not
    // run for a constructor that throws, so the catch block closes it.
    try {
        if (rc != SQLITE_OK) fail(rc);
        sqlite3_extended_result_codes(db_, 1);
        // Set before the first statement that may need a lock, so that the journal mode change
        // waits too.
        set_busy_timeout(busy_ms);
        // WAL lets one kernel read while another writes; with it, NORMAL still
        // keeps the database whole and spares a disk sync per cell.
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = NORMAL");
        // The write lock is taken first: a read that turns into a write while
        // another kernel creates the same file fails at once, past the busy
        // wait.
        exec("BEGIN IMMEDIATE");
        try {
            exec("CREATE TABLE IF NOT EXISTS sessions"
                 " (session INTEGER PRIMARY KEY AUTOINCREMENT, start TEXT NOT NULL)");
            exec("CREATE TABLE IF NOT EXISTS history (session INTEGER NOT NULL,"
                 " line INTEGER NOT NULL, source TEXT NOT NULL, PRIMARY KEY (session, line))");
            exec("COMMIT");
        } catch (...) {
            // Called directly instead of through exec(), so that a failing rollback cannot replace
            // the exception being passed on.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        // SQLite keeps the address of search_ for the life of the connection, which relies on this
        // object being neither copied nor moved.
        rc = sqlite3_create_function(db_, "corvane_glob", 2,
                                     SQLITE_UTF8 | SQLITE_DETERMINISTIC, &search_,
                                     glob_function, nullptr, nullptr);
        if (rc != SQLITE_OK) fail(rc);
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            throw HistoryError("the database file vanished as it was opened", false);
        }
        device_ = info.st_dev;
        inode_ = info.st_ino;
        remember_companions();
    } catch (...) {
        sqlite3_close_v2(db_);
        throw;
    }
}

SqliteHistory::~SqliteHistory() { sqlite3_close_v2(db_); }

// Must be called before another call on the connection changes its error message. Without a
// connection the message comes from the code alone.
void SqliteHistory::fail(int code) const {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    throw HistoryError(message, is_busy(code));
}

void SqliteHistory::exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
}

void SqliteHistory::set_busy_timeout(int busy_ms) { sqlite3_busy_timeout(db_, busy_ms); }

namespace {

// {0, 0} stands for a file that cannot be examined, and the callers treat it as "none".
std::pair<dev_t, ino_t> identity_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {0, 0};
    return {info.st_dev, info.st_ino};
}

}  // namespace

// Repeated after each committed write, because SQLite may create these two files only when they
// are needed.
void SqliteHistory::remember_companions() {
    wal_ = identity_of(path_ + "-wal");
    shm_ = identity_of(path_ + "-shm");
}

void SqliteHistory::close_moved(std::unique_ptr<SqliteHistory> db) {
    if (!db) return;
    std::string path = db->path_;
    auto wal = db->wal_, shm = db->shm_;
    // Path and identities are copied out first because the object dies here, and the connection
    // must be closed before its files are removed.
    db.reset();
    std::pair<dev_t, ino_t> none{0, 0};
    // A log that another connection has since created at this path has a different identity and is
    // left alone. The test against none keeps a missing file from matching a missing record.
    if (wal != none && identity_of(path + "-wal") == wal) ::unlink((path + "-wal").c_str());
    if (shm != none && identity_of(path + "-shm") == shm) ::unlink((path + "-shm").c_str());
}

bool SqliteHistory::same_file() const {
    struct stat info {};
    // Inode numbers are unique only within one device, so both must match; a missing file counts
    // as not the same.
    return ::stat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

int SqliteHistory::new_session() {
    Statement insert(db_, "INSERT INTO sessions (start) VALUES (?)");
    insert.bind(1, utc_now());
    int rc = insert.step();
    if (rc != SQLITE_DONE) fail(rc);
    remember_companions();
    // The rowid is the session number, as the column is an INTEGER PRIMARY KEY, and it is tracked
    // per connection, so an insert by another kernel cannot change it.
    return static_cast<int>(sqlite3_last_insert_rowid(db_));
}

bool SqliteHistory::has_session(int session) {
    Statement query(db_, "SELECT 1 FROM sessions WHERE session = ?");
    query.bind(1, session);
    int rc = query.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(rc);
    return rc == SQLITE_ROW;
}

// The write lock is taken before any row is inserted, so a busy database normally shows at BEGIN,
// outside the try, with nothing to roll back. Replacing by (session, line) makes it harmless to
// write the same rows again after a failure.
void SqliteHistory::write(int session, const std::map<int, std::string>& inputs) {
    if (inputs.empty()) return;
    exec("BEGIN IMMEDIATE");
    try {
        Statement insert(db_,
                         "INSERT OR REPLACE INTO history (session, line, source) VALUES (?, ?, ?)");
        for (const auto& [line, input] : inputs) {
            insert.bind(1, session).bind(2, line).bind(3, input);
            int rc = insert.step();
            if (rc != SQLITE_DONE) fail(rc);
            insert.reset();
        }
        exec("COMMIT");
        remember_companions();
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

HistoryRows SqliteHistory::tail(int limit) {
    Statement query(db_,
                    "SELECT session, line, source FROM history"
                    " ORDER BY session DESC, line DESC LIMIT ?");
    query.bind(1, limit);
    HistoryRows rows = read_rows(query, db_);
    return HistoryRows(rows.rbegin(), rows.rend());
}

HistoryRows SqliteHistory::range(int session, int start, int stop) {
    Statement query(db_,
                    "SELECT session, line, source FROM history"
                    " WHERE session = ? AND line >= ? AND (? < 0 OR line < ?) ORDER BY line");
    query.bind(1, session).bind(2, start).bind(3, stop).bind(4, stop);
    return read_rows(query, db_);
}

HistoryRows SqliteHistory::search(const std::string& pattern, int limit, bool unique,
                                  const Deadline& deadline) {
    // SQLite takes the bare columns of a group from its row with max()
    const char* sql = unique
        ? "SELECT session, line, source, max(session * 4294967296 + line) AS latest"
          " FROM history WHERE corvane_glob(?, source) GROUP BY source"
          " ORDER BY latest DESC LIMIT ?"
        : "SELECT session, line, source FROM history WHERE corvane_glob(?, source)"
          " ORDER BY session DESC, line DESC LIMIT ?";
    // Also clears timed_out, which an earlier search may have left set.
    search_ = {&deadline, false};
    sqlite3_progress_handler(db_, 1000, progress_handler, &search_);
    struct Done {
        SqliteHistory& db;
        // Runs on every way out, because the deadline belongs to the caller and the pointer must
        // not outlive this call. timed_out is left as it is.
        ~Done() {
            sqlite3_progress_handler(db.db_, 0, nullptr, nullptr);
            db.search_.deadline = nullptr;
        }
    } done{*this};
    try {
        Statement query(db_, sql);
        query.bind(1, pattern).bind(2, limit);
        HistoryRows rows = read_rows(query, db_);
        return HistoryRows(rows.rbegin(), rows.rend());
    } catch (const HistoryError&) {
        if (search_.timed_out) throw SearchTimeout("the search was stopped at its deadline");
        throw;
    }
}

}  // namespace history
