// A kernel's input history: this session's rows in memory, written to the
// user's database by a worker thread of the store's own, so that neither
// opening the database nor a lock another kernel holds on it stalls R.
//
// The worker alone owns the database connection. It opens the file when the
// store is made, writes each stored cell soon after, and whenever the file
// cannot be used (locked beyond the busy wait, unwritable, replaced or
// removed) keeps the rows that are not written yet and tries again later; a
// file replaced under the kernel is opened afresh. Until the rows are back in
// a file, requests are answered from memory, for this session. Each change
// between file and memory leaves one console note (take_notes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "history/history_rows.h"

namespace history {

class SqliteHistory;

struct HistoryOptions {
    // how long one write or open waits for another connection's lock
    int busy_ms = 250;
    // how soon a file that could not be used is tried again
    std::chrono::milliseconds retry{500};
    // how long one search may take
    std::chrono::milliseconds search_limit{2000};
};

class HistoryStore {
public:
    // `path` empty: memory only, for the session, with no thread.
    explicit HistoryStore(std::string path, HistoryOptions options = {});
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Never waits for the database: the row is written in the background.
    void add(int line, std::string input);

    // Rows oldest first. A negative n or stop is no limit; session 0 is this
    // one and a negative session counts back from it. A search that passes
    // its time limit throws std::runtime_error.
    HistoryRows tail(int n);
    HistoryRows range(int session, int start, int stop);
    HistoryRows search(const std::string& pattern, int n, bool unique);

    // This session's number (once the first open has been tried).
    int session();
    // Whether the rows are in the database (false: memory for now).
    bool on_file();
    const std::string& path() const { return path_; }
    // Console lines that tell where history is kept, each given once.
    std::vector<std::string> take_notes();

    // Writes what it still can, closes the database and joins the worker.
    // Afterwards the store answers from memory. Safe to call twice.
    void close();

private:
    // Runs `job(true)` on the worker and waits for its result, or `job(false)`
    // here when there is no worker (memory only, or closed): the database is
    // touched on the worker alone.
    template <class Job>
    auto on_worker(Job job) -> decltype(job(true));
    void run();
    HistoryRows search_within_limit(const std::string& pattern, int n, bool unique);

    // worker only
    std::unique_ptr<SqliteHistory> open_database();
    void open_if_due(bool now);
    void check_file();
    void flush();
    void drop_database(const std::string& why);
    void fall_back(const std::string& why);

    HistoryRows memory_range(int start, int stop) const;  // under mutex_

    const std::string path_;
    const HistoryOptions options_;

    std::unique_ptr<SqliteHistory> db_;  // the worker's alone
    std::chrono::steady_clock::time_point next_open_{};
    bool ever_opened_ = false;
    std::pair<unsigned long, unsigned long> opened_file_{0, 0};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    bool flush_wanted_ = false;
    bool on_file_ = false;
    bool said_memory_ = false;
    int session_ = 1;
    std::map<int, std::string> rows_;     // this session's, by line
    std::map<int, std::string> pending_;  // not written yet
    std::vector<std::string> notes_;

    std::thread worker_;  // last: started once everything above exists
};

}  // namespace history
