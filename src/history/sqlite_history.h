// The user's history database: one SQLite file shared by every kernel of the
// user, with a numbered session per kernel start. One object owns one
// connection and is used by one thread only.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>

#include "history/glob_match.h"
#include "history/history_rows.h"

struct sqlite3;

namespace history {

// A failure of the database, with SQLite's message. `busy` tells a lock that
// another connection holds from every other failure.
class HistoryError : public std::runtime_error {
public:
    HistoryError(const std::string& what, bool busy) : std::runtime_error(what), busy(busy) {}
    bool busy;
};

// The search gave up at its deadline.
class SearchTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SqliteHistory {
public:
    // Opens (creating it and its folder if need be) the database at `path`;
    // a lock held by another connection is waited for `busy_ms` at most.
    SqliteHistory(const std::string& path, int busy_ms);
    ~SqliteHistory();
    SqliteHistory(const SqliteHistory&) = delete;
    SqliteHistory& operator=(const SqliteHistory&) = delete;

    // A new session, numbered after every session the file has had.
    int new_session();
    bool has_session(int session);
    // Stores `inputs` by line into `session`, all or nothing.
    void write(int session, const std::map<int, std::string>& inputs);

    // Oldest first; a negative limit is no limit, a negative stop none.
    HistoryRows tail(int limit);
    HistoryRows range(int session, int start, int stop);
    HistoryRows search(const std::string& pattern, int limit, bool unique,
                       const Deadline& deadline);

    // Whether `path` still names the file this connection opened: a file
    // replaced or removed under the kernel is to be opened afresh.
    bool same_file() const;
    // The identity of the opened file (device and inode).
    std::pair<dev_t, ino_t> identity() const { return {device_, inode_}; }
    void set_busy_timeout(int busy_ms);

    // Closes a connection whose file was replaced or removed. SQLite folds
    // the write-ahead log into the database only while the file is in place,
    // so the log and its index stay beside the path, and a new database there
    // would read them as its own: those this connection wrote are removed.
    static void close_moved(std::unique_ptr<SqliteHistory> db);

private:
    void exec(const char* sql);
    [[noreturn]] void fail(int code) const;

    void remember_companions();

    std::string path_;
    sqlite3* db_ = nullptr;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // the identities of the -wal and -shm files this connection has written
    std::pair<dev_t, ino_t> wal_{0, 0}, shm_{0, 0};
public:
    // The search in progress, read by the match function and the progress
    // handler on this connection's thread.
    struct SearchState {
        const Deadline* deadline = nullptr;
        bool timed_out = false;
    };

private:
    SearchState search_;
};

}  // namespace history
