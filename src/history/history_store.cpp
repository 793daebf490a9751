#include "history/history_store.h"

#include <algorithm>
#include <future>
#include <stdexcept>

#include "history/glob_match.h"
#include "history/sqlite_history.h"
#include "kernel/threads.h"

namespace history {

using clock = std::chrono::steady_clock;

HistoryStore::HistoryStore(std::string path, HistoryOptions options)
    : path_(std::move(path)), options_(options) {
    // Through the library's own start: signals stay with R's thread, and a
    // failure ends the worker, never the process.
    if (!path_.empty()) worker_ = start_thread("history writer", [this] { run(); });
}

HistoryStore::~HistoryStore() { close(); }

template <class Job>
auto HistoryStore::on_worker(Job job) -> decltype(job(true)) {
    using Result = decltype(job(true));
    std::unique_lock<std::mutex> lock(mutex_);
    if (!worker_.joinable() || stopping_) {
        lock.unlock();
        return job(false);
    }
    auto task = std::make_shared<std::packaged_task<Result()>>([job] { return job(true); });
    std::future<Result> result = task->get_future();
    jobs_.push_back([task] { (*task)(); });
    lock.unlock();
    wake_.notify_all();
    return result.get();
}

void HistoryStore::run() {
    open_if_due(true);
    std::unique_lock<std::mutex> lock(mutex_);
    clock::time_point retry_at = clock::now() + options_.retry;
    // a file that stays unusable is tried less often, down to one try in
    // four retry intervals; a new cell tries at once anyway
    int idle_failures = 0;
    for (;;) {
        auto ready = [this] { return stopping_ || flush_wanted_ || !jobs_.empty(); };
        if (pending_.empty()) {
            wake_.wait(lock, ready);
        } else if (!wake_.wait_until(lock, retry_at, ready)) {
            flush_wanted_ = true;
        }
        if (!jobs_.empty()) {
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        if (stopping_) break;
        flush_wanted_ = false;
        lock.unlock();
        flush();
        lock.lock();
        idle_failures = pending_.empty() ? 0 : std::min(idle_failures + 1, 2);
        retry_at = clock::now() + options_.retry * (1 << idle_failures);
    }
    lock.unlock();
    // what the session stored last gets one more try, with a longer wait
    // for a busy file
    bool unwritten;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        unwritten = !pending_.empty();
    }
    if (unwritten) {
        check_file();
        open_if_due(true);
        if (db_) {
            db_->set_busy_timeout(4 * options_.busy_ms);
            flush();
        }
    }
    db_.reset();
}

void HistoryStore::fall_back(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_file_ = false;
    if (said_memory_) return;
    said_memory_ = true;
    notes_.push_back("history is kept in memory for now: cannot use " + path_ + ": " + why);
}

void HistoryStore::drop_database(const std::string& why) {
    db_.reset();
    next_open_ = clock::now() + options_.retry;
    fall_back(why);
}

void HistoryStore::check_file() {
    // a file replaced or removed under the kernel: the new one is opened at
    // once, and this session's rows go into it
    if (db_ && !db_->same_file()) {
        SqliteHistory::close_moved(std::move(db_));
        next_open_ = clock::time_point{};
    }
}

std::unique_ptr<SqliteHistory> HistoryStore::open_database() {
    // Some of the locks that setting up a file takes (another kernel making
    // the same file at the same moment) fail at once instead of waiting:
    // such a failure is tried again for a while before it counts.
    const auto give_up = clock::now() + 4 * std::chrono::milliseconds(options_.busy_ms);
    for (auto pause = std::chrono::milliseconds(5);; pause *= 2) {
        try {
            return std::make_unique<SqliteHistory>(path_, options_.busy_ms);
        } catch (const HistoryError& e) {
            if (!e.busy || clock::now() + pause > give_up) throw;
        }
        std::this_thread::sleep_for(pause);
    }
}

void HistoryStore::open_if_due(bool now) {
    if (db_ || path_.empty()) return;
    if (!now && clock::now() < next_open_) return;
    try {
        auto db = open_database();
        auto [device, inode] = db->identity();
        std::pair<unsigned long, unsigned long> file{static_cast<unsigned long>(device),
                                                     static_cast<unsigned long>(inode)};
        int session;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            session = session_;
        }
        bool same = ever_opened_ && file == opened_file_ && db->has_session(session);
        if (!same) session = db->new_session();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!same) {
            session_ = session;
            pending_ = rows_;
        }
        db_ = std::move(db);
        ever_opened_ = true;
        opened_file_ = file;
        on_file_ = true;
        if (said_memory_) {
            said_memory_ = false;
            notes_.push_back("history is written to " + path_ + " again");
        }
    } catch (const std::exception& e) {
        next_open_ = clock::now() + options_.retry;
        fall_back(e.what());
    }
}

void HistoryStore::flush() {
    check_file();
    open_if_due(false);
    if (!db_) return;
    std::map<int, std::string> batch;
    int session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.empty()) return;
        batch = pending_;
        session = session_;
    }
    try {
        db_->write(session, batch);
    } catch (const HistoryError& e) {
        if (e.busy) {
            fall_back(e.what());
        } else {
            drop_database(e.what());
        }
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [line, input] : batch) {
        auto it = pending_.find(line);
        if (it != pending_.end() && it->second == input) pending_.erase(it);
    }
    on_file_ = true;
    if (said_memory_) {
        said_memory_ = false;
        notes_.push_back("history is written to " + path_ + " again");
    }
}

void HistoryStore::add(int line, std::string input) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_[line] = input;
        if (path_.empty() || stopping_) return;
        pending_[line] = std::move(input);
        flush_wanted_ = true;
    }
    wake_.notify_all();
}

HistoryRows HistoryStore::memory_range(int start, int stop) const {
    HistoryRows rows;
    for (auto it = rows_.lower_bound(start); it != rows_.end() && (stop < 0 || it->first < stop);
         ++it) {
        rows.push_back({session_, it->first, it->second});
    }
    return rows;
}

namespace {

// A database that fails a read is left for memory; the caller says why.
template <class Read>
HistoryRows read_or_none(Read read, std::string& failure) {
    try {
        return read();
    } catch (const HistoryError& e) {
        failure = e.what();
        return {};
    }
}

}  // namespace

HistoryRows HistoryStore::tail(int n) {
    return on_worker([this, n](bool on_thread) {
        HistoryRows from_file;
        std::string failure;
        if (on_thread) {
            flush();
            if (db_) from_file = read_or_none([&] { return db_->tail(n); }, failure);
            if (!failure.empty()) drop_database(failure);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        HistoryRows mine = memory_range(0, -1);
        if (n >= 0 && mine.size() > static_cast<std::size_t>(n)) {
            mine.erase(mine.begin(), mine.end() - n);
        }
        return combine_rows(std::move(mine), from_file, n, false);
    });
}

HistoryRows HistoryStore::range(int session, int start, int stop) {
    return on_worker([this, session, start, stop](bool on_thread) {
        HistoryRows from_file;
        std::string failure;
        int wanted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wanted = session <= 0 ? session_ + session : session;
        }
        if (on_thread) {
            flush();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (session <= 0) wanted = session_ + session;
            }
            if (db_) from_file = read_or_none([&] { return db_->range(wanted, start, stop); },
                                              failure);
            if (!failure.empty()) drop_database(failure);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        HistoryRows mine = wanted == session_ ? memory_range(start, stop) : HistoryRows{};
        return combine_rows(std::move(mine), from_file, -1, false);
    });
}

HistoryRows HistoryStore::search(const std::string& pattern, int n, bool unique) {
    try {
        return search_within_limit(pattern, n, unique);
    } catch (const SearchTimeout&) {
        throw SearchTimeout("the history search was stopped after " +
                            std::to_string(options_.search_limit.count()) +
                            " ms: try a pattern with fewer wildcards");
    }
}

HistoryRows HistoryStore::search_within_limit(const std::string& pattern, int n, bool unique) {
    return on_worker([this, pattern, n, unique](bool on_thread) {
        Deadline deadline(options_.search_limit);
        HistoryRows from_file;
        std::string failure;
        if (on_thread) {
            flush();
            if (db_) {
                from_file = read_or_none(
                    [&] { return db_->search(pattern, n, unique, deadline); }, failure);
            }
            if (!failure.empty()) drop_database(failure);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        HistoryRows mine;
        for (const auto& [line, input] : rows_) {
            GlobResult found = glob_match(pattern, input, deadline);
            if (found == GlobResult::timed_out) {
                throw SearchTimeout("the search was stopped at its deadline");
            }
            if (found == GlobResult::match) mine.push_back({session_, line, input});
        }
        return combine_rows(std::move(mine), from_file, n, unique);
    });
}

int HistoryStore::session() {
    return on_worker([this](bool) {
        std::lock_guard<std::mutex> lock(mutex_);
        return session_;
    });
}

bool HistoryStore::on_file() {
    return on_worker([this](bool) {
        std::lock_guard<std::mutex> lock(mutex_);
        return on_file_;
    });
}

std::vector<std::string> HistoryStore::take_notes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> notes;
    notes.swap(notes_);
    return notes;
}

void HistoryStore::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

}  // namespace history
