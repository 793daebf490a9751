// Rows of input history and the selections every store makes of them.
#pragma once

#include <string>
#include <vector>

namespace history {

struct HistoryRow {
    int session;
    int line;
    std::string input;
};

using HistoryRows = std::vector<HistoryRow>;

// Rows oldest first, each (session, line) once: where two sources hold the
// same row, the one in `preferred` wins. Then, with `unique`, only the latest
// row of each input is kept, and with `limit` >= 0 only the newest `limit`.
HistoryRows combine_rows(HistoryRows preferred, const HistoryRows& others, int limit,
                         bool unique);

}  // namespace history
