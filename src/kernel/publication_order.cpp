/*
 * Merges queued entries with captured pipe bytes by position: bytes are held per stream and
 * released up to the mark of the entry at the front.
 */
#include "kernel/publication_order.h"

#include <algorithm>

namespace publication_order {

void Sequencer::emit_captured(Emitter& to, int stream, std::uint64_t up_to) {
    std::string& held = buffered_[stream];
    if (held.empty() || emitted_[stream] >= up_to) return;
    // Offsets count from the pipe's start: with 100 bytes out, 10 held and up_to 104, min(10, 4)
    // emits 4 and keeps 6.
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::uint64_t>(held.size(), up_to - emitted_[stream]));
    to.text(stream, true, held.data(), take);
    held.erase(0, take);
    emitted_[stream] += take;
}

void Sequencer::drain(Emitter& to) {
    while (!entries_.empty()) {
        Entry& first = entries_.front();
        for (int stream : {out, err}) emit_captured(to, stream, first.position.bytes[stream]);
        if (emitted_[out] < first.position.bytes[out] || emitted_[err] < first.position.bytes[err])
            return;  // its captured bytes are still in the pipe
        // Moved out before the pop, which destroys what `first` refers to.
        Entry entry = std::move(first);
        entries_.pop_front();
        if (entry.kind == Entry::Kind::text)
            to.text(entry.stream, false, entry.text.data(), entry.text.size());
        else
            to.entry(std::move(entry));
    }
    for (int stream : {out, err}) emit_captured(to, stream, UINT64_MAX);
}

}  // namespace publication_order
