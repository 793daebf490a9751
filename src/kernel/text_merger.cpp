#include "kernel/text_merger.h"

#include <algorithm>

namespace output {

void TextMerger::add(int stream, bool captured, const char* data, std::size_t size,
                     const std::shared_ptr<const JMessage>& parent, Clock::time_point now) {
    if (!pending_.empty() && (pending_stream_ != stream || pending_parent_ != parent)) flush(now);
    do {
        const std::size_t room = pending_.size() < merge_limit ? merge_limit - pending_.size() : 1;
        const std::size_t take = std::min(size, room);
        append(stream, captured, data, take, parent, now);
        data += take;
        size -= take;
    } while (size > 0);
}

void TextMerger::append(int stream, bool captured, const char* data, std::size_t size,
                        const std::shared_ptr<const JMessage>& parent, Clock::time_point now) {
    const bool was_empty = pending_.empty();
    utf8_[captured ? 1 : 0][stream].feed(data, size, pending_);
    if (pending_.empty()) return;
    last_arrived_ = now;
    if (was_empty) {
        pending_since_ = now;
        if (pending_since_ - last_sent_ >= text_hold) flush_soon_ = true;
    }
    pending_stream_ = stream;
    pending_parent_ = parent;
    if (pending_.size() >= merge_limit) flush(now);
}

void TextMerger::flush(Clock::time_point now) {
    if (pending_.empty()) return;
    std::string text;
    text.swap(pending_);
    flush_soon_ = false;
    last_sent_ = now;
    emit_(pending_stream_, std::move(text), pending_parent_);
}

void TextMerger::flush_due(Clock::time_point now) {
    if (const auto when = due(); when && now >= *when) flush(now);
}

std::optional<Clock::time_point> TextMerger::due() const {
    if (pending_.empty()) return std::nullopt;
    if (flush_soon_) return pending_since_;
    return std::min(pending_since_ + text_hold, last_arrived_ + text_gap);
}

void TextMerger::finish_own(const std::shared_ptr<const JMessage>& parent, Clock::time_point now) {
    if (!parent) return;
    for (int stream : {0, 1}) {
        if (!utf8_[0][stream].holding()) continue;
        flush(now);
        pending_ = utf8_[0][stream].finish();
        pending_stream_ = stream;
        pending_parent_ = parent;
        flush(now);
    }
}

}  // namespace output
