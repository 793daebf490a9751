#include "history/history_rows.h"

#include <algorithm>
#include <unordered_set>

namespace history {

HistoryRows combine_rows(HistoryRows preferred, const HistoryRows& others, int limit,
                         bool unique) {
    auto key_less = [](const HistoryRow& a, const HistoryRow& b) {
        return a.session != b.session ? a.session < b.session : a.line < b.line;
    };
    auto same_key = [](const HistoryRow& a, const HistoryRow& b) {
        return a.session == b.session && a.line == b.line;
    };
    HistoryRows rows = std::move(preferred);
    rows.insert(rows.end(), others.begin(), others.end());
    // stable: of equal keys, the preferred row comes first and is kept
    std::stable_sort(rows.begin(), rows.end(), key_less);
    rows.erase(std::unique(rows.begin(), rows.end(), same_key), rows.end());

    if (unique) {
        // the latest of equal inputs, in the order of those latest ones
        std::unordered_set<std::string> seen;
        HistoryRows latest;
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            if (seen.insert(it->input).second) latest.push_back(std::move(*it));
        }
        std::reverse(latest.begin(), latest.end());
        rows = std::move(latest);
    }
    if (limit >= 0 && rows.size() > static_cast<std::size_t>(limit)) {
        rows.erase(rows.begin(), rows.end() - limit);
    }
    return rows;
}

}  // namespace history
