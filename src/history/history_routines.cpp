// The workers of the history routines: a store behind an external pointer
// ("HistoryStore*"), whose finalizer closes it (joining its worker) when R
// collects the handle or exits.
#include <Rcpp.h>

#include "history/history_store.h"
#include "kernel/handles.h"
#include "kernel/routines.h"

using history::HistoryRows;
using history::HistoryStore;

namespace {

// Deleting the store runs its close(), which waits for the worker's last write, so a garbage
// collection can pause here.
void store_finalizer(SEXP handle) {
    handles::finalize<HistoryStore>(handle, [](HistoryStore* store) { delete store; });
}

HistoryStore& store_of(SEXP handle) { return *handles::live<HistoryStore>(handle, "history"); }

// Rows as R wants them: list(session, line, input), inputs in UTF-8.
Rcpp::List rows_to_r(const HistoryRows& rows) {
    Rcpp::IntegerVector session(rows.size()), line(rows.size());
    Rcpp::CharacterVector input(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        session[i] = rows[i].session;
        line[i] = rows[i].line;
        // The mark tells R how to read the bytes; without it they would be taken for text in the
        // session's native encoding.
        input[i] = Rcpp::String(rows[i].input, CE_UTF8);
    }
    return Rcpp::List::create(Rcpp::Named("session") = session, Rcpp::Named("line") = line,
                              Rcpp::Named("input") = input);
}

Rcpp::CharacterVector notes_to_r(std::vector<std::string> notes) {
    Rcpp::CharacterVector texts(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) texts[i] = Rcpp::String(notes[i], CE_UTF8);
    return texts;
}

}  // namespace

SEXP history_open(const std::string& path) {
    // The worker opens the file, so this returns without waiting for it, and a file that cannot be
    // used turns up as a note, not as an error.
    auto store = std::make_unique<HistoryStore>(path);
    SEXP handle = handles::make(store.get(), "HistoryStore*", store_finalizer);
    // Given up only once the handle exists: if making it throws, the unique_ptr still deletes the
    // store.
    store.release();
    return handle;
}

SEXP history_add(SEXP store, int line, const std::string& input) {
    HistoryStore& s = store_of(store);
    s.add(line, input);
    // add() only queues the row, so a failure to write it may show up in the notes of a later
    // call.
    return notes_to_r(s.take_notes());
}

SEXP history_tail(SEXP store, int n) { return rows_to_r(store_of(store).tail(n)); }

SEXP history_range(SEXP store, int session, int start, int stop) {
    return rows_to_r(store_of(store).range(session, start, stop));
}

SEXP history_search(SEXP store, const std::string& pattern, int n, bool unique) {
    return rows_to_r(store_of(store).search(pattern, n, unique));
}

SEXP history_state(SEXP store) {
    HistoryStore& s = store_of(store);
    // session() waits for the worker, whose first act is to try the file; with the notes taken
    // last, the list includes what that try had to say.
    int session = s.session();
    bool on_file = s.on_file();
    return Rcpp::List::create(Rcpp::Named("session") = session,
                              Rcpp::Named("kind") = on_file ? "sqlite" : "memory",
                              Rcpp::Named("path") = Rcpp::String(s.path(), CE_UTF8),
                              Rcpp::Named("notes") = notes_to_r(s.take_notes()));
}

void history_close(SEXP store) {
    HistoryStore* s = handles::address<HistoryStore>(store);
    // The store is closed but not deleted: that is left to the finalizer, whose own close() then
    // returns at once.
    if (s != nullptr) s->close();
}
