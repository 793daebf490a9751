// Delivery to each iopub subscriber, driven directly: a fake socket with a
// queue of given room per subscriber, and a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kernel/iopub_fanout.h"
#include "protocol/jmessage.h"

namespace {

using iopub::Clock;
using iopub::Fanout;

struct Wire {
    std::map<std::string, int> room;  // messages each topic takes; absent: any number
    std::map<std::string, std::vector<std::string>> got;

    bool send(const std::string& topic, const iopub::Outgoing& message) {
        auto it = room.find(topic);
        if (it != room.end()) {
            if (it->second == 0) return false;
            --it->second;
        }
        got[topic].push_back(message.frames.size() > 1 ? message.frames[1].to_string()
                                                        : message.frames[0].to_string());
        return true;
    }
};

// A message whose first frame is its topic and second its label.
iopub::OutgoingPtr message(const std::string& label, std::size_t padding = 0,
                           bool is_stream = false, std::shared_ptr<const JMessage> parent = nullptr,
                           const std::string& first = "id") {
    zmq::multipart_t frames;
    frames.addstr(first);
    frames.addstr(label);
    if (padding) frames.add(zmq::message_t(padding));
    return iopub::make_outgoing(std::move(frames), is_stream, std::move(parent), padding);
}

class FanoutTest : public ::testing::Test {
protected:
    FanoutTest()
        : fanout([this](const std::string& t, const iopub::Outgoing& m) { return wire.send(t, m); },
                 [](const std::shared_ptr<const JMessage>&, std::uint64_t bytes) {
                     return message("note " + std::to_string(bytes));
                 },
                 start + std::chrono::seconds(60)) {}

    void text(std::size_t bytes) { fanout.publish(message("text", bytes, true, parent), now); }
    void status(const std::string& label) { fanout.publish(message(label), now); }
    void later(Clock::duration d) {
        now += d;
        fanout.pump(now);
    }

    Wire wire;
    Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    Fanout fanout;
    std::shared_ptr<const JMessage> parent = std::make_shared<const JMessage>("k");
};

constexpr std::size_t mib = 1u << 20;

TEST_F(FanoutTest, AReaderGetsEverythingInOrderAndASlowOneHoldsTheWriterBack) {
    const std::string fast = fanout.subscribe(10, "", now);
    const std::string slow = fanout.subscribe(11, "", now);
    ASSERT_NE(fast, slow);
    wire.room[slow] = 1;
    status("busy");
    for (int i = 0; i < 20; ++i) text(mib);
    status("idle");
    EXPECT_EQ(wire.got[fast].size(), 22u);
    EXPECT_EQ(fanout.state(11).waiting, 21u);
    // Behind, it holds the writer back only once it has shown that it reads.
    EXPECT_FALSE(fanout.pausing());
    wire.room[slow] = 1;
    later(std::chrono::milliseconds(2));
    EXPECT_TRUE(fanout.state(11).proven);
    EXPECT_TRUE(fanout.pausing());
    // It reads a little at a time, more slowly than the stall timeout in
    // all, and never loses anything.
    while (!fanout.idle()) {
        wire.room[slow] = 1;
        later(std::chrono::seconds(1));
        EXPECT_FALSE(fanout.state(11).stalled);
    }
    EXPECT_FALSE(fanout.pausing());
    EXPECT_EQ(wire.got[slow], wire.got[fast]);
    EXPECT_EQ(fanout.waiting_bytes(), 0u);
}

TEST_F(FanoutTest, AStalledSubscriberLosesOnlyTextIsToldSoAndHoldsNoOneUp) {
    const std::string fast = fanout.subscribe(10, "", now);
    const std::string stalled = fanout.subscribe(11, "", now);
    wire.room[stalled] = 0;
    status("busy");
    for (int i = 0; i < 20; ++i) text(mib);
    wire.room[stalled] = 1;  // it reads one, then stops
    later(std::chrono::milliseconds(2));
    EXPECT_TRUE(fanout.pausing());
    later(iopub::stall_timeout);
    EXPECT_TRUE(fanout.state(11).stalled);
    EXPECT_FALSE(fanout.pausing());
    for (int i = 0; i < 30; ++i) text(mib);  // dropped for it alone
    status("result");
    status("idle");
    const auto state = fanout.state(11);
    EXPECT_LE(state.stream_bytes, iopub::stalled_stream_limit);
    EXPECT_GE(state.dropped, 30 * mib);
    EXPECT_EQ(wire.got[fast].size(), 53u);

    wire.room.erase(stalled);  // it reads again
    later(std::chrono::milliseconds(2));
    const auto& got = wire.got[stalled];
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.front(), "busy");
    const auto texts = static_cast<std::size_t>(std::count(got.begin(), got.end(), "text"));
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.begin() + 1 + texts),
              std::vector<std::string>(texts, "text"));
    // the text that waited when it stalled is cut to what a stalled one
    // keeps (besides the one it read before it stopped)
    EXPECT_LE(texts * mib, iopub::stalled_stream_limit + mib);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1 + texts, got.end()),
              (std::vector<std::string>{"note " + std::to_string((50 - texts) * mib), "result", "idle"}));
    EXPECT_FALSE(fanout.state(11).stalled);
    EXPECT_TRUE(fanout.idle());
}

TEST_F(FanoutTest, AStalledSubscriberThatKeepsNothingIsGivenUpAndItsMemoryFreed) {
    fanout.subscribe(10, "", now);
    const std::string stalled = fanout.subscribe(11, "", now);
    wire.room[stalled] = 0;
    status("busy");
    later(iopub::stall_timeout);
    ASSERT_TRUE(fanout.state(11).stalled);
    for (std::size_t i = 0; i * mib <= iopub::stalled_other_limit; ++i)
        fanout.publish(message("display", mib), now);
    EXPECT_TRUE(fanout.state(11).given_up);
    EXPECT_EQ(fanout.waiting_bytes(), 0u);
    wire.room.erase(stalled);
    status("idle");
    ASSERT_FALSE(wire.got[stalled].empty());
    EXPECT_EQ(wire.got[stalled].back(), "idle");
    EXPECT_FALSE(fanout.state(11).given_up);
}

TEST_F(FanoutTest, ASubscriberThatLeavesTakesItsBacklogWithIt) {
    fanout.subscribe(10, "", now);
    const std::string gone = fanout.subscribe(11, "", now);
    wire.room[gone] = 0;
    for (int i = 0; i < 8; ++i) text(mib);
    EXPECT_GE(fanout.waiting_bytes(), 8 * mib);
    fanout.left(11);
    EXPECT_FALSE(fanout.state(11).present);
    EXPECT_TRUE(fanout.idle());
    EXPECT_EQ(fanout.waiting_bytes(), 0u);
    EXPECT_FALSE(fanout.next_pump(now));
    // Nobody left: nothing is kept.
    fanout.left(10);
    text(mib);
    EXPECT_TRUE(fanout.idle());
}

TEST_F(FanoutTest, SubscriptionsAreMatchedAgainstTheMessagesOwnFirstFrameAndTheTopicBeginsWithThePrefix) {
    struct Case {
        std::vector<std::string> prefixes;
        std::string first;
        std::string delivered_to;  // the prefix whose topic carries it, or none
    };
    const std::vector<Case> cases = {
        {{""}, "anything", ""},
        {{"kernel."}, "kernel.abc", "kernel."},
        {{"kernel."}, "kern", "-"},
        {{"x", "kernel."}, "kernel.abc", "kernel."},
        {{"x"}, "<IDS|MSG>", "-"},
        {{"kernel.abc.", "kernel."}, "kernel.abc.status", "kernel."},
    };
    int key = 100;
    for (const auto& c : cases) {
        std::map<std::string, std::string> topics;
        for (const auto& prefix : c.prefixes) {
            const std::string topic = fanout.subscribe(key, prefix, now);
            // the front end's SUB filters on the first frame too
            EXPECT_EQ(topic.rfind(prefix, 0), 0u) << topic;
            topics[prefix] = topic;
        }
        wire.got.clear();
        fanout.publish(message("m", 0, false, nullptr, c.first), now);
        for (const auto& [prefix, topic] : topics) {
            EXPECT_EQ(wire.got[topic].size(), prefix == c.delivered_to ? 1u : 0u) << c.first;
        }
        fanout.left(key++);
    }
}

TEST_F(FanoutTest, MatchingCostsTheSameWhateverOthersSubscribedAndSubscriptionsAreBounded) {
    const std::string everything = fanout.subscribe(10, "", now);
    int topics = 0;
    for (int i = 0; i < 200000; ++i)
        topics += !fanout.subscribe(11, "foreign." + std::to_string(i), now).empty();
    EXPECT_EQ(topics, static_cast<int>(iopub::max_prefixes));
    EXPECT_EQ(fanout.subscribe(12, std::string(iopub::max_prefix_bytes + 1, 'p'), now), "");
    EXPECT_FALSE(fanout.state(12).present);
    status("one");
    EXPECT_EQ(wire.got[everything], std::vector<std::string>{"one"});
}

TEST_F(FanoutTest, EachNewSubscriptionIsWelcomedFirstAndAloneWithItsPrefix) {
    std::vector<std::string> asked;
    fanout.set_welcome([&](const std::string& prefix) {
        asked.push_back(prefix);
        return message("welcome " + prefix);
    });
    status("held");
    const std::string first = fanout.subscribe(10, "", now);
    later(std::chrono::milliseconds(1));
    EXPECT_EQ(wire.got[first], (std::vector<std::string>{"welcome ", "held"}));
    const std::string second = fanout.subscribe(11, "id", now);
    later(std::chrono::milliseconds(1));
    EXPECT_EQ(wire.got[second], std::vector<std::string>{"welcome id"});
    EXPECT_EQ(wire.got[first].size(), 2u);
    EXPECT_EQ(fanout.subscribe(11, "id", now), "");  // no second welcome
    EXPECT_EQ(asked, (std::vector<std::string>{"", "id"}));
}

TEST_F(FanoutTest, ANewcomerThatNeverTakesAMessageHoldsNoOneUp) {
    const std::string fast = fanout.subscribe(10, "", now);
    const std::string silent = fanout.subscribe(11, "", now);
    wire.room[silent] = 0;
    for (int i = 0; i < 40; ++i) {
        text(mib);
        later(std::chrono::milliseconds(100));
        EXPECT_FALSE(fanout.pausing());
    }
    EXPECT_EQ(wire.got[fast].size(), 40u);
    EXPECT_TRUE(fanout.state(11).stalled);
    EXPECT_LE(fanout.state(11).stream_bytes, iopub::stalled_stream_limit);
}

TEST_F(FanoutTest, AReaderWhoseConnectionTakesMoreIsNotStalledThoughZeroMQFreesNoRoom) {
    std::uint64_t acked = 0;
    fanout.set_acked([&](int key) { return key == 11 ? acked : 0; });
    fanout.subscribe(10, "", now);
    const std::string slow = fanout.subscribe(11, "", now);
    wire.room[slow] = 0;
    for (int i = 0; i < 20; ++i) text(mib);
    for (int i = 0; i < 10; ++i) {
        acked += 256 * 1024;  // a message read every half second
        later(std::chrono::milliseconds(500));
        EXPECT_FALSE(fanout.state(11).stalled) << i;
    }
    EXPECT_TRUE(fanout.state(11).proven);
    EXPECT_TRUE(fanout.pausing());
    later(iopub::stall_timeout);  // it stops: the others are held no longer
    EXPECT_TRUE(fanout.state(11).stalled);
    EXPECT_FALSE(fanout.pausing());
}

TEST_F(FanoutTest, ASecondSubscriptionChangesNothingAndTheLastUnsubscriptionEndsIt) {
    const std::string topic = fanout.subscribe(10, "", now);
    EXPECT_EQ(fanout.subscribe(10, "", now), "");
    const std::string kernel = fanout.subscribe(10, "kernel.", now);
    EXPECT_NE(kernel, "");
    status("one");
    EXPECT_EQ(wire.got[topic], std::vector<std::string>{"one"});
    EXPECT_EQ(fanout.unsubscribe(10, ""), topic);
    EXPECT_TRUE(fanout.state(10).present);
    EXPECT_EQ(fanout.unsubscribe(10, "kernel."), kernel);
    EXPECT_EQ(fanout.subscribers(), 0u);
    EXPECT_EQ(fanout.unsubscribe(10, "kernel."), "");
}

TEST_F(FanoutTest, WhatComesBeforeTheFirstSubscriptionIsHeldForItWithinBounds) {
    status("busy");
    for (std::size_t i = 0; i * mib <= iopub::held_stream_limit + 2 * mib; ++i) text(mib);
    status("idle");
    const std::string topic = fanout.subscribe(10, "", now);
    later(std::chrono::milliseconds(1));
    const auto& got = wire.got[topic];
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.front(), "busy");
    EXPECT_EQ(got[got.size() - 2].rfind("note ", 0), 0u);
    EXPECT_EQ(got.back(), "idle");
    // A later subscriber starts from now.
    const std::string second = fanout.subscribe(11, "", now);
    EXPECT_TRUE(wire.got[second].empty());
}

TEST_F(FanoutTest, NothingIsHeldOnceTheWaitForAFirstSubscriberIsOver) {
    status("busy");
    later(std::chrono::seconds(61));
    EXPECT_TRUE(fanout.idle());
    status("idle");
    EXPECT_TRUE(fanout.idle());
    const std::string topic = fanout.subscribe(10, "", now);
    EXPECT_TRUE(wire.got[topic].empty());
}

}  // namespace
