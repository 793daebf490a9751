// The history store: its matcher, the merge of file and memory rows, and the
// database across sessions, a lock held by another connection, a file
// replaced under the store and searches that hit their time limit.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "history/glob_match.h"
#include "history/history_rows.h"
#include "history/history_store.h"

using namespace history;
using namespace std::chrono_literals;

namespace {

// Keeps the order of the rows, so comparing the result checks their sequence as well as their
// content.
std::vector<std::string> inputs_of(const HistoryRows& rows) {
    std::vector<std::string> inputs;
    for (const auto& row : rows) inputs.push_back(row.input);
    return inputs;
}

// Waits for `done` with a generous deadline.
bool eventually(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last check, for a condition that came true during the final sleep.
    return done();
}

// A connection of another program to the same file.
class OtherConnection {
public:
    // SQLite creates a missing file here but not a missing directory, so the parent has to exist
    // already.
    explicit OtherConnection(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    }
    ~OtherConnection() { sqlite3_close(db_); }
    int exec(const std::string& sql) {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    }
    // Collects the first column of each row, with NULL as an empty string. The result code is
    // dropped, so a query that fails gives a short or empty list, and a polling caller simply
    // tries again.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_exec(db_, sql.c_str(),
                     [](void* data, int, char** values, char**) {
                         static_cast<std::vector<std::string>*>(data)->push_back(
                             values[0] ? values[0] : "");
                         // Any other value would make sqlite3_exec stop after this row.
                         return 0;
                     },
                     &out, nullptr);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// Gives each test a directory of its own. The jupyter directory inside it is not made here, so a
// store opened on path has to create it.
class HistoryFile : public ::testing::Test {
protected:
    std::string dir;
    std::string path;
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/corvane-history-XXXXXX";
        dir = mkdtemp(templ);
        path = dir + "/jupyter/corvane_history.sqlite";
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    // Taking notes removes them from the store, so they are gathered in seen across polls. A note
    // taken by an earlier call is still found, and the caller can count all that were given.
    static bool has_note(HistoryStore& store, std::vector<std::string>& seen,
                         const std::string& text) {
        for (auto& note : store.take_notes()) seen.push_back(note);
        for (auto& note : seen) {
            if (note.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

TEST(GlobMatch, WildcardsAndLiteralsAsHistorySearchesReadThem) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*", "", true},
        {"*", "anything\nat all", true},
        {"x <- *", "x <- 1", true},
        {"x <- *", "y <- 1", false},
        {"x", "x <- 1", false},  // the whole input, not a part
        {"*1", "x <- 1", true},
        {"? <- ?", "x <- 1", true},
        {"? <- ?", "xy <- 1", false},
        {"cat(*)", "cat('a\nb')", true},  // * spans lines
        {"?", "\xc3\xa9", true},          // ? is one character, not one byte
        {"??", "\xc3\xa9", false},
        {"caf?", "caf\xc3\xa9", true},
        {"*\xc3\xa9*", "d\xc3\xa9j\xc3\xa0", true},
        {"a[1]*", "a[1] <- 0", true},  // brackets stand for themselves
        {"[xy]*", "x <- 1", false},
        {"x.*", "x <- 1", false},  // so do regular-expression characters
        {"*a*b*c", "aXbXcXc", true},
        {"*a*b*c", "aXbXcXd", false},
        {"**x**", "x", true},
    };
    // Long enough that no case here can end as timed_out, which would hide a wrong match.
    Deadline later(60s);
    for (const auto& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text, later),
                  c.match ? GlobResult::match : GlobResult::no_match)
            << c.pattern << " against " << c.text;
    }
}

TEST(GlobMatch, ManyStarsCostNoMoreThanPatternTimesText) {
    // a regular expression of these stars backtracks exponentially
    std::string text(20000, 'a');
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += "*a";
    pattern += "*b";
    EXPECT_EQ(glob_match(pattern, text, Deadline(60s)), GlobResult::no_match);
    // and the deadline stops even that much work
    std::string huge(4 << 20, 'a');
    // A deadline of zero has passed at once, and the result must say so: timed_out is not the same
    // answer as no_match.
    EXPECT_EQ(glob_match(pattern, huge, Deadline(0s)), GlobResult::timed_out);
}

TEST(CombineRows, MergesSourcesNewestKeptUniqueAndLimited) {
    HistoryRows file = {{1, 1, "x"}, {1, 2, "y"}, {2, 1, "stale"}};
    HistoryRows memory = {{2, 1, "z"}, {2, 2, "x"}};
    auto all = combine_rows(memory, file, -1, false);
    EXPECT_EQ(inputs_of(all), (std::vector<std::string>{"x", "y", "z", "x"}));
    // A limit counts from the newest end, but the rows kept still come back oldest first.
    EXPECT_EQ(inputs_of(combine_rows(memory, file, 2, false)),
              (std::vector<std::string>{"z", "x"}));
    // "x" stands at (1, 1) and (2, 2). Unique keeps the later one, so "y" comes first and the last
    // row belongs to session 2.
    auto unique = combine_rows(memory, file, -1, true);
    EXPECT_EQ(inputs_of(unique), (std::vector<std::string>{"y", "z", "x"}));
    EXPECT_EQ(unique.back().session, 2);
    EXPECT_EQ(combine_rows({}, {}, 0, false).size(), 0u);
}

TEST(MemoryHistory, AnswersForThisSessionOnly) {
    // An empty path means no file at all, so the session number is 1 and no note is due.
    HistoryStore store("");
    for (int i = 1; i <= 300; ++i) store.add(i, "cell " + std::to_string(i));
    EXPECT_EQ(store.session(), 1);
    EXPECT_FALSE(store.on_file());
    EXPECT_EQ(inputs_of(store.tail(2)), (std::vector<std::string>{"cell 299", "cell 300"}));
    EXPECT_EQ(store.tail(-1).size(), 300u);
    EXPECT_EQ(store.tail(0).size(), 0u);
    EXPECT_EQ(store.range(0, 64, 67).size(), 3u);
    EXPECT_EQ(store.range(1, 299, -1).size(), 2u);
    // Negative sessions count back from the current one, and memory alone has none before it.
    EXPECT_EQ(store.range(-1, 1, -1).size(), 0u);
    // Each ? needs a character, so this finds "cell 100" to "cell 199" and not "cell 1" or "cell
    // 10".
    EXPECT_EQ(store.search("cell 1??", -1, false).size(), 100u);
    EXPECT_TRUE(store.take_notes().empty());
}

TEST_F(HistoryFile, SessionsFollowEachOtherAndEarlierOnesStayReachable) {
    int first_session;
    {
        HistoryStore first(path);
        first.add(1, "x <- 1");
        first.add(2, "y <- 2");
        first.add(3, "x + y");
        first_session = first.session();
        EXPECT_TRUE(first.on_file());
        // closing writes what is still queued
    }
    HistoryStore second(path);
    second.add(1, "z <- 3");
    second.add(2, "x <- 1");
    EXPECT_EQ(second.session(), first_session + 1);
    EXPECT_EQ(inputs_of(second.tail(3)), (std::vector<std::string>{"x + y", "z <- 3", "x <- 1"}));
    EXPECT_EQ(inputs_of(second.range(-1, 2, 4)), (std::vector<std::string>{"y <- 2", "x + y"}));
    EXPECT_EQ(inputs_of(second.range(first_session, 3, -1)), (std::vector<std::string>{"x + y"}));
    EXPECT_EQ(inputs_of(second.range(0, 1, -1)), (std::vector<std::string>{"z <- 3", "x <- 1"}));
    // Three rows match: "x <- 1" and "x + y" from the first session and "x <- 1" from this one.
    // Unique drops the oldest, and the session check below shows which copy stayed.
    auto unique = second.search("x*", -1, true);
    EXPECT_EQ(inputs_of(unique), (std::vector<std::string>{"x + y", "x <- 1"}));
    EXPECT_EQ(unique.back().session, first_session + 1);
    EXPECT_EQ(second.search("x*", -1, false).size(), 3u);
    EXPECT_EQ(inputs_of(second.search("*", 1, false)), (std::vector<std::string>{"x <- 1"}));
    // The quote must be taken as part of the pattern. If it ended an SQL string, the condition
    // could match every row or the statement could fail.
    EXPECT_EQ(second.search("' OR 1=1; DROP TABLE history; --", -1, false).size(), 0u);
    EXPECT_TRUE(second.take_notes().empty());
}

TEST_F(HistoryFile, ADatabaseOfAnEarlierVersionKeepsItsSessions) {
    std::system(("mkdir -p '" + dir + "/jupyter'").c_str());
    {
        // The inner block closes this connection before the store opens the same file.
        OtherConnection old(path);
        ASSERT_EQ(old.exec("PRAGMA journal_mode = WAL;"
                           "CREATE TABLE sessions (session INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " start TEXT NOT NULL);"
                           "CREATE TABLE history (session INTEGER NOT NULL, line INTEGER NOT NULL,"
                           " source TEXT NOT NULL, PRIMARY KEY (session, line));"
                           "INSERT INTO sessions (start) VALUES ('2026-01-01T00:00:00.000Z');"
                           "INSERT INTO sessions (start) VALUES ('2026-01-02T00:00:00.000Z');"
                           "INSERT INTO history VALUES (2, 1, 'old <- 1');"),
                  SQLITE_OK);
    }
    HistoryStore store(path);
    store.add(1, "new <- 2");
    // The file already numbers two sessions, so the store continues with 3. Session 2 holds the
    // only old row, which is why -1 finds it below.
    EXPECT_EQ(store.session(), 3);
    EXPECT_EQ(inputs_of(store.tail(5)), (std::vector<std::string>{"old <- 1", "new <- 2"}));
    EXPECT_EQ(inputs_of(store.range(-1, 1, -1)), (std::vector<std::string>{"old <- 1"}));
}

TEST_F(HistoryFile, ALockHeldElsewhereKeepsRowsInMemoryUntilTheFileIsFree) {
    HistoryStore store(path, HistoryOptions{50, 20ms, 2000ms});
    store.add(1, "before <- 1");
    int session = store.session();
    ASSERT_TRUE(store.on_file());
    OtherConnection other(path);
    auto written = [&] {
        return other.column("SELECT source FROM history WHERE session = " +
                            std::to_string(session) + " ORDER BY line");
    };
    // Rows are written in the background. Waiting for the first one makes sure the lock below
    // holds back only later rows.
    ASSERT_TRUE(eventually([&] { return written().size() == 1; }));

    // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write. SQLite
    // allows one writer at a time, so the store cannot write until the rollback.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    ASSERT_EQ(other.exec("INSERT INTO history VALUES (999, 1, 'hold the lock')"), SQLITE_OK);
    store.add(2, "during <- 2");
    std::vector<std::string> notes;
    ASSERT_TRUE(eventually([&] { return has_note(store, notes, "history is kept in memory"); }));
    // Further failed attempts while the lock is held must not repeat the note.
    EXPECT_EQ(notes.size(), 1u);
    EXPECT_FALSE(store.on_file());
    store.add(3, "still <- 3");
    // requests are answered all the while, the newest rows from memory
    EXPECT_EQ(inputs_of(store.range(0, 1, -1)),
              (std::vector<std::string>{"before <- 1", "during <- 2", "still <- 3"}));

    // Frees the lock and discards row 999. Nothing is asked of the store until all three rows are
    // seen in the file, so it has to retry by itself.
    ASSERT_EQ(other.exec("ROLLBACK"), SQLITE_OK);
    ASSERT_TRUE(eventually([&] { return written().size() == 3; }));
    ASSERT_TRUE(eventually([&] { return has_note(store, notes, "written to"); }));
    EXPECT_EQ(notes.size(), 2u);
    EXPECT_TRUE(store.on_file());
    // Going back to the file must not start a new session, or the rows of one run would be split
    // between two numbers.
    EXPECT_EQ(store.session(), session);
}

TEST_F(HistoryFile, AFileReplacedUnderTheStoreIsOpenedAfresh) {
    HistoryStore store(path);
    store.add(1, "one");
    store.add(2, "two");
    int first = store.session();
    EXPECT_EQ(store.tail(5).size(), 2u);

    // another program puts a database of its own in the file's place
    std::string other_path = dir + "/replacement.sqlite";
    {
        OtherConnection other(other_path);
        // Four sessions exist here and the last has a row, so the next free number is 5 and
        // "theirs" sorts before this session's rows.
        ASSERT_EQ(other.exec("CREATE TABLE sessions (session INTEGER PRIMARY KEY AUTOINCREMENT,"
                             " start TEXT NOT NULL);"
                             "CREATE TABLE history (session INTEGER NOT NULL, line INTEGER NOT"
                             " NULL, source TEXT NOT NULL, PRIMARY KEY (session, line));"
                             "INSERT INTO sessions (start) VALUES ('x'), ('y'), ('z'), ('w');"
                             "INSERT INTO history VALUES (4, 1, 'theirs');"),
                  SQLITE_OK);
    }
    // A rename swaps the name only. A connection already open would go on using the old file, so
    // the store has to notice that the path now leads elsewhere.
    ASSERT_EQ(std::rename(other_path.c_str(), path.c_str()), 0);

    store.add(3, "three");
    auto rows = store.tail(10);
    // "one" and "two" were written to the file that is gone, so they must be carried over from
    // memory into the new one.
    EXPECT_EQ(inputs_of(rows), (std::vector<std::string>{"theirs", "one", "two", "three"}));
    // this session goes on under a number of the new file's
    EXPECT_EQ(store.session(), 5);
    EXPECT_NE(store.session(), first);
    OtherConnection check(path);
    // Polled because the rows may reach the file after tail has already answered from memory.
    EXPECT_TRUE(eventually([&] {
        return check.column("SELECT source FROM history WHERE session = 5 ORDER BY line") ==
               std::vector<std::string>{"one", "two", "three"};
    }));
    EXPECT_TRUE(store.take_notes().empty());

    // removed: a new file is made
    ASSERT_EQ(std::remove(path.c_str()), 0);
    store.add(4, "four");
    EXPECT_EQ(inputs_of(store.range(0, 1, -1)),
              (std::vector<std::string>{"one", "two", "three", "four"}));
    // The new file is empty, so numbering starts again at 1, while the four rows of this session
    // stay reachable.
    EXPECT_EQ(store.session(), 1);
}

TEST_F(HistoryFile, AnUnusableFileLeavesHistoryInMemorySaidOnce) {
    // A plain file where a directory is needed makes the path unusable for any user, root
    // included, which removed permissions would not.
    std::string not_a_dir = dir + "/plain-file";
    std::ofstream(not_a_dir) << "a file";
    HistoryStore store(not_a_dir + "/corvane_history.sqlite", HistoryOptions{50, 1ms, 2000ms});
    for (int i = 1; i <= 20; ++i) store.add(i, "kept " + std::to_string(i));
    EXPECT_EQ(store.tail(1)[0].input, "kept 20");
    EXPECT_FALSE(store.on_file());
    auto notes = store.take_notes();
    // Twenty rows were added while the file could not be used, yet one note has to cover them all.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("history is kept in memory for now: cannot use"), std::string::npos);
    store.add(21, "more");
    EXPECT_EQ(store.search("more", -1, false).size(), 1u);
    EXPECT_TRUE(store.take_notes().empty());
}

TEST_F(HistoryFile, ASearchPastItsTimeLimitFailsAndTheStoreGoesOn) {
    HistoryStore store(path, HistoryOptions{250, 500ms, 0ms});
    // 4 MiB of text against forty stars makes the match far too long for the limit. The search
    // must then throw, because an empty result would read as "nothing found".
    store.add(1, std::string(4 << 20, 'a'));
    store.add(2, "short");
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += "*a";
    EXPECT_THROW(store.search(pattern + "*b", -1, false), std::runtime_error);
    // A failed search must leave the store usable for the next request.
    EXPECT_EQ(inputs_of(store.tail(1)), (std::vector<std::string>{"short"}));
    store.close();
    // memory alone is bounded alike
    HistoryStore memory("", HistoryOptions{250, 500ms, 0ms});
    memory.add(1, std::string(4 << 20, 'a'));
    EXPECT_THROW(memory.search(pattern + "*b", -1, false), std::runtime_error);
}

TEST_F(HistoryFile, TwoStoresOfOneUserWriteSideBySide) {
    HistoryStore a(path);
    HistoryStore b(path);
    for (int i = 1; i <= 50; ++i) {
        a.add(i, "a " + std::to_string(i));
        b.add(i, "b " + std::to_string(i));
    }
    EXPECT_NE(a.session(), b.session());
    // Any note here is a failure, since it would mean that one store's writes had pushed the other
    // off the file.
    for (auto& note : a.take_notes()) ADD_FAILURE() << note;
    for (auto& note : b.take_notes()) ADD_FAILURE() << note;
    // Closing writes the rows still queued, so both must close before the reader counts.
    a.close();
    b.close();
    HistoryStore reader(path);
    // The reader's session follows the two writers', so the two numbers before it are theirs, in
    // whichever order they opened: 50 rows each, 100 together.
    EXPECT_EQ(reader.range(reader.session() - 1, 1, -1).size() +
                  reader.range(reader.session() - 2, 1, -1).size(),
              100u);
}

}  // namespace
