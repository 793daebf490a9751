// The merging of stream text into messages, driven with a clock the test
// moves: one table of writes and looks at the clock, and the messages each
// must give.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/text_merger.h"
#include "protocol/jmessage.h"

namespace {

using output::Clock;
using output::TextMerger;
using namespace std::chrono_literals;

struct Step {
    enum Kind { write, look, finish } kind;
    Clock::duration at;        // since the start
    int stream = 0;
    std::string bytes;         // write
    int parent = 0;            // write, finish: which of two requests
    bool captured = false;     // write
};

struct Sent {
    int stream;
    std::string text;
    int parent;
    bool operator==(const Sent& o) const {
        return stream == o.stream && text == o.text && parent == o.parent;
    }
};

std::ostream& operator<<(std::ostream& out, const Sent& s) {
    return out << "{" << s.stream << ", " << s.text.size() << " bytes \"" << s.text.substr(0, 12)
               << "\", parent " << s.parent << "}";
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Sent> sent;
};

// "a", then an "x" every 10 ms from 10 to 250 ms, each looked at once.
std::vector<Step> keeps_coming() {
    std::vector<Step> steps{{Step::write, 0ms, 0, "a"}, {Step::look, 0ms}};
    for (int t = 10; t <= 250; t += 10) {
        steps.push_back({Step::write, std::chrono::milliseconds(t), 0, "x"});
        steps.push_back({Step::look, std::chrono::milliseconds(t)});
    }
    steps.push_back({Step::look, 280ms});
    return steps;
}

TEST(TextMerger, MergesHoldsCutsAndReassemblesAsTheTableSays) {
    const std::string big(300 * 1024, 'x');
    const std::vector<Case> cases = {
        {"the first text after a pause goes at once",
         {{Step::write, 0ms, 0, "hello\n"}, {Step::look, 0ms}},
         {{0, "hello\n", 0}}},
        {"text that keeps coming is merged and held at most 200 ms", keeps_coming(),
         {{0, "a", 0}, {0, std::string(21, 'x'), 0}, {0, "xxxx", 0}}},
        {"text followed by a 20 ms gap goes out after it",
         {{Step::write, 0ms, 0, "a"}, {Step::look, 0ms},
          {Step::write, 10ms, 0, "b"}, {Step::look, 20ms}, {Step::look, 30ms}},
         {{0, "a", 0}, {0, "b", 0}}},
        {"a long write is cut into messages of 128 KiB",
         {{Step::write, 0ms, 1, big}, {Step::look, 0ms}, {Step::look, 20ms}},
         {{1, big.substr(0, 128 * 1024), 0}, {1, big.substr(128 * 1024, 128 * 1024), 0},
          {1, big.substr(256 * 1024), 0}}},
        {"a character split between writes arrives whole",
         {{Step::write, 0ms, 0, "\xe2\x82"}, {Step::write, 1ms, 0, "\xac!"}, {Step::look, 1ms}},
         {{0, "\xe2\x82\xac!", 0}}},
        {"another stream or another request starts a message",
         {{Step::write, 0ms, 0, "out"}, {Step::write, 0ms, 1, "err"},
          {Step::write, 0ms, 1, "next", 1}, {Step::look, 20ms}},
         {{0, "out", 0}, {1, "err", 0}, {1, "next", 1}}},
        {"R's unfinished character ends with its request, a pipe's waits",
         {{Step::write, 0ms, 0, "a\xe2\x82"}, {Step::write, 0ms, 1, "\xe2", 0, true},
          {Step::finish, 0ms}, {Step::write, 0ms, 1, "\x82\xac", 1, true}, {Step::look, 20ms}},
         {{0, "a", 0}, {0, "\xef\xbf\xbd", 0}, {1, "\xe2\x82\xac", 1}}},
    };
    const auto requests = std::vector<std::shared_ptr<const JMessage>>{
        std::make_shared<const JMessage>("k"), std::make_shared<const JMessage>("k")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Sent> sent;
        TextMerger merger([&](int stream, std::string&& text,
                              const std::shared_ptr<const JMessage>& parent) {
            sent.push_back({stream, std::move(text), parent == requests[1] ? 1 : 0});
        });
        const Clock::time_point start = Clock::now();
        for (const Step& step : c.steps) {
            const Clock::time_point now = start + step.at;
            switch (step.kind) {
                case Step::write:
                    merger.add(step.stream, step.captured, step.bytes.data(), step.bytes.size(),
                               requests[step.parent], now);
                    break;
                case Step::look:
                    merger.flush_due(now);
                    break;
                case Step::finish:
                    merger.finish_own(requests[step.parent], now);
                    break;
            }
        }
        EXPECT_EQ(sent, c.sent);
    }
}

}  // namespace
