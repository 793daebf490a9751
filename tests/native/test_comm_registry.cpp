// The comm registry without a kernel: a manager that records what it would
// publish, so the tables and the messages can be checked directly.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneKernel.h"
#include "comm/xmock.h"
#include "kernel/console.h"

namespace {

using nlohmann::json;
using xeus::xcomm;
using xeus::xguid;
using xeus::xmessage;

// Holds copies of the arguments of one publish call, so a test can inspect them after the caller's
// JSON is gone.
struct Published {
    std::string msg_type;
    json content;
    json metadata;
};

// Comms and targets publish through their manager, so overriding this one method collects their
// output in call order and no kernel is needed.
class RecordingManager : public xeus::xcomm_manager {
public:
    void publish(const std::string& msg_type, const json& content,
                 const json& metadata) const override {
        published.push_back({msg_type, content, metadata});
    }
    // Mutable because publish is const in the base class and still has to append here.
    mutable std::vector<Published> published;
};

// Builds a front-end message in which just the type and the content vary. The identity and msg_id
// are fixed, and parent header and metadata are empty objects.
xmessage request(const std::string& msg_type, json content) {
    return xmessage({"client-identity"}, {{"msg_type", msg_type}, {"msg_id", "m1"}}, json::object(),
                    json::object(), std::move(content));
}

// Supplies the three fields that comm_open insists on. Tests of malformed requests start from this
// and erase one of them.
json open_content(const std::string& target, const std::string& id, json data = {{"x", 1}}) {
    return {{"target_name", target}, {"comm_id", id}, {"data", std::move(data)}};
}

class Registry : public ::testing::Test {
public:
    void SetUp() override {
        // The lambda holds a pointer to this fixture, so the capture has to be replaced before the
        // fixture is destroyed, which TearDown does.
        console::set_capture([this](const std::string& line) { lines.push_back(line); });
    }
    void TearDown() override { console::set_capture({}); }

    // Every entry is a comm that the test knows to be alive, under its own id.
    void expect_table(std::map<std::string, const xcomm*> expected) {
        // Rebuilt with string keys so that one comparison covers missing entries, surplus entries
        // and entries pointing at the wrong object.
        std::map<std::string, const xcomm*> actual;
        for (const auto& [id, comm] : manager.comms()) {
            actual[std::string(id)] = comm;
            // Catches a comm that changed its id while its entry stayed under the old one. It
            // dereferences the entry, so a stale pointer in the table would be read here.
            EXPECT_EQ(std::string(comm->id()), std::string(id));
        }
        EXPECT_EQ(actual, expected);
    }

    // The callback ignores its comm; tests that use this target construct their comms directly.
    // The returned pointer refers to the target stored in the manager.
    xeus::xtarget* echo_target() {
        manager.register_comm_target("t", [](xcomm&&, const xmessage&) {});
        return &manager.target("t");
    }

    // As a fixture member it outlives the comms that are locals of a test body, which unregister
    // themselves from it when destroyed.
    RecordingManager manager;
    std::vector<std::string> lines;
};

// ---- lifetime rules -----------------------------------------------------

TEST_F(Registry, CopyMoveAndDestructionKeepTheTableAccurate) {
    struct Case {
        const char* name;
        std::function<void(Registry&, xeus::xtarget*)> run;
    };
    const std::vector<Case> cases = {
        {"construction registers under a fresh or given id",
         [](Registry& r, xeus::xtarget* t) {
             xcomm fresh(t);
             xcomm named(t, xguid("given"));
             EXPECT_FALSE(std::string(fresh.id()).empty());
             r.expect_table({{std::string(fresh.id()), &fresh}, {"given", &named}});
         }},
        {"destruction unregisters",
         [](Registry& r, xeus::xtarget* t) {
             { xcomm c(t, xguid("a")); }
             // The inner scope has ended by now, so the entry for "a" must have gone with the
             // comm.
             r.expect_table({});
         }},
        {"a copy is a second comm with an id of its own",
         [](Registry& r, xeus::xtarget* t) {
             xcomm first(t, xguid("a"));
             first.on_message([](const xmessage&) {});
             auto copy = std::make_unique<xcomm>(first);
             EXPECT_NE(std::string(copy->id()), "a");
             EXPECT_EQ(copy->target(), t);
             r.expect_table({{"a", &first}, {std::string(copy->id()), copy.get()}});
             // Destroying the copy may remove its own entry alone; the original stays under "a".
             copy.reset();
             r.expect_table({{"a", &first}});
         }},
        {"a move hands the entry over; the moved-from comm leaves it alone",
         [](Registry& r, xeus::xtarget* t) {
             auto source = std::make_unique<xcomm>(t, xguid("a"));
             int calls = 0;
             source->on_message([&calls](const xmessage&) { ++calls; });
             xcomm kept(std::move(*source));
             r.expect_table({{"a", &kept}});
             // The handlers moved along with the entry, so a message to the moved-from comm has to
             // be harmless and leaves the count at 0.
             source->handle_message(request("comm_msg", json::object()));
             EXPECT_EQ(calls, 0);
             // A destructor that unregistered purely by id would delete the entry that now belongs
             // to kept.
             source.reset();
             r.expect_table({{"a", &kept}});
             kept.handle_message(request("comm_msg", json::object()));
             EXPECT_EQ(calls, 1);
         }},
        {"moving a closed comm does not register it again",
         [](Registry& r, xeus::xtarget* t) {
             xcomm closed(t, xguid("a"));
             // Removes the entry while the comm object lives on. The move below then has no entry
             // to hand over and must not create one.
             r.manager.unregister_comm(xguid("a"));
             xcomm moved(std::move(closed));
             r.expect_table({});
         }},
        {"comms moved by a growing vector stay registered at their new place",
         [](Registry& r, xeus::xtarget* t) {
             std::vector<xcomm> comms;
             std::vector<std::string> ids;
             // Nothing is reserved, so the vector reallocates as it grows. It moves elements when
             // their move constructor cannot throw and would otherwise copy them, and a copy would
             // take a new id.
             for (int i = 0; i < 20; ++i) ids.emplace_back(comms.emplace_back(t).id());
             // The argument is the index in ids of the vector's current front element: 0 at first,
             // then 1 once the front has been erased, when comms[0] must carry ids[1].
             auto expect_ids = [&](std::size_t first) {
                 std::map<std::string, const xcomm*> expected;
                 for (std::size_t i = 0; i < comms.size(); ++i) {
                     EXPECT_EQ(std::string(comms[i].id()), ids[first + i]);  // moved, not copied
                     expected[ids[first + i]] = &comms[i];
                 }
                 r.expect_table(expected);
             };
             expect_ids(0);
             // Each of the 19 remaining comms moves one place down, overwriting its predecessor.
             // The moved-from comm at the end is then destroyed and must leave the entry for
             // ids[19] alone.
             comms.erase(comms.begin());  // move-assigns down the vector
             expect_ids(1);
         }},
        {"copy assignment drops the old entry, takes a new id, keeps its handlers",
         [](Registry& r, xeus::xtarget* t) {
             xcomm a(t, xguid("a"));
             xcomm b(t, xguid("b"));
             int calls = 0;
             b.on_message([&calls](const xmessage&) { ++calls; });
             // Handlers are not part of what is assigned: a has none, and b's own handler still
             // counts the message sent below.
             b = a;
             EXPECT_NE(std::string(b.id()), "a");
             EXPECT_NE(std::string(b.id()), "b");
             r.expect_table({{"a", &a}, {std::string(b.id()), &b}});
             b.handle_message(request("comm_msg", json::object()));
             EXPECT_EQ(calls, 1);
         }},
        {"move assignment drops the old entry and takes the other's",
         [](Registry& r, xeus::xtarget* t) {
             auto a = std::make_unique<xcomm>(t, xguid("a"));
             xcomm b(t, xguid("b"));
             // The entry for "b" has to disappear and the one for "a" has to point at b.
             // Destroying the emptied source afterwards must not undo that.
             b = std::move(*a);
             EXPECT_EQ(std::string(b.id()), "a");
             r.expect_table({{"a", &b}});
             a.reset();
             r.expect_table({{"a", &b}});
         }},
        {"self move assignment keeps the registration",
         [](Registry& r, xeus::xtarget* t) {
             xcomm a(t, xguid("a"));
             xcomm& same = a;
             // Source and destination are the same object, so dropping the old entry before taking
             // the other's would lose the registration.
             a = std::move(same);
             r.expect_table({{"a", &a}});
         }},
        {"a newer comm under the same id outlives the older one's destruction",
         [](Registry& r, xeus::xtarget* t) {
             auto older = std::make_unique<xcomm>(t, xguid("a"));
             // Takes over the slot "a" while the older comm still carries that id. Unregistering
             // on destruction must therefore check which comm the entry points at, not just the
             // id.
             xcomm newer(t, xguid("a"));
             r.expect_table({{"a", &newer}});
             older.reset();
             r.expect_table({{"a", &newer}});
         }},
        {"destroying a comm whose entry is already gone is no error",
         [](Registry& r, xeus::xtarget* t) {
             auto c = std::make_unique<xcomm>(t, xguid("a"));
             r.manager.unregister_comm(xguid("a"));
             // Repeats the removal of an id that is no longer present, which must do nothing; the
             // destruction below is a third attempt.
             r.manager.unregister_comm(xguid("a"));
             c.reset();
             r.expect_table({});
         }},
    };
    xeus::xtarget* t = echo_target();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run(*this, t);
        // The case's local comms are destroyed when run returns, so a leftover here is a dangling
        // entry and would also spoil the next case.
        expect_table({});
    }
}

TEST_F(Registry, CommsNeedATargetThatBelongsToARegistry) {
    // A target created outside a manager has no registry to enter a comm into, so construction is
    // refused in the same way as for a null target.
    xeus::xtarget orphan;
    EXPECT_THROW(xcomm{&orphan}, std::invalid_argument);
    EXPECT_THROW(xcomm(nullptr, xguid("a")), std::invalid_argument);
    expect_table({});
}

// ---- front-end requests -------------------------------------------------

TEST_F(Registry, OpenOnAnUnknownTargetWritesNothingAndChangesNothing) {
    manager.target("inserted-only");  // a name without callback takes no comms
    manager.register_comm_target("no-callback", {});
    // The three names are one never mentioned, one created by lookup and one registered with an
    // empty callback. All are ignored silently, unlike a message for an unknown comm id, which
    // writes a console line.
    for (const char* name : {"nobody", "inserted-only", "no-callback"}) {
        SCOPED_TRACE(name);
        lines.clear();
        manager.comm_open(request("comm_open", open_content(name, "c1")));
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(manager.published.empty());
        expect_table({});
    }
}

TEST_F(Registry, OpenWithAKeepingCallbackRegistersTheKeptCommAndPublishesOnce) {
    // Owns the comm beyond the callback. A comm that the callback does not move out is destroyed
    // once the open has been handled.
    std::optional<xcomm> kept;
    json seen_content;
    manager.register_comm_target("echo", [&](xcomm&& comm, const xmessage& msg) {
        seen_content = msg.content();
        kept.emplace(std::move(comm));
    });
    manager.comm_open(request("comm_open", open_content("echo", "c1", {{"a", "b"}})));

    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(seen_content, open_content("echo", "c1", {{"a", "b"}}));
    // Comparing with the address inside the optional shows that the entry followed the move out of
    // the callback's argument.
    expect_table({{"c1", &*kept}});
    ASSERT_EQ(manager.published.size(), 1u);
    const Published& p = manager.published[0];
    EXPECT_EQ(p.msg_type, "comm_open");
    EXPECT_EQ(p.content, open_content("echo", "c1", {{"a", "b"}}));
    ASSERT_EQ(p.metadata.size(), 1u);
    const std::string started = p.metadata.at("started");
    // Twenty characters fit the form YYYY-MM-DDThh:mm:ssZ: 10 for the date, 1 for T, 8 for the
    // time and 1 for Z. The time itself is not compared.
    EXPECT_EQ(started.size(), 20u);
    EXPECT_EQ(started.back(), 'Z');
    EXPECT_TRUE(lines.empty());
}

TEST_F(Registry, OpenWithoutKeepingPublishesButLeavesNoComm) {
    manager.register_comm_target("drop", [](xcomm&&, const xmessage&) {});
    manager.comm_open(request("comm_open", open_content("drop", "c1")));
    EXPECT_EQ(manager.published.size(), 1u);
    expect_table({});
    // The open was published although its comm is already gone, so a later message for that id
    // finds no entry. It writes a console line and does not throw.
    manager.comm_msg(request("comm_msg", {{"comm_id", "c1"}, {"data", {}}}));
    EXPECT_EQ(lines, std::vector<std::string>{"No such comm registered: c1"});
}

TEST_F(Registry, MessagesPublishedByTheCallbackComeBeforeTheOpen) {
    std::optional<xcomm> kept;
    manager.register_comm_target("talk", [&](xcomm&& comm, const xmessage&) {
        // The comm has to be moved to its owner before sending, because the callback's argument is
        // left empty by the move. The send goes out while comm_open has yet to publish its own
        // message.
        kept.emplace(std::move(comm));
        kept->send(json::object(), {{"hello", true}});
    });
    manager.comm_open(request("comm_open", open_content("talk", "c1")));
    ASSERT_EQ(manager.published.size(), 2u);
    EXPECT_EQ(manager.published[0].msg_type, "comm_msg");
    EXPECT_EQ(manager.published[0].content,
              (json{{"comm_id", "c1"}, {"data", {{"hello", true}}}}));
    EXPECT_EQ(manager.published[1].msg_type, "comm_open");
}

TEST_F(Registry, ASecondOpenWithTheSameIdReplacesTheFirst) {
    // Holding pointers keeps each comm at a fixed address while the vector grows, so the table
    // checks compare against stable objects.
    std::vector<std::unique_ptr<xcomm>> kept;
    manager.register_comm_target("keep", [&](xcomm&& comm, const xmessage&) {
        kept.push_back(std::make_unique<xcomm>(std::move(comm)));
    });
    manager.comm_open(request("comm_open", open_content("keep", "same")));
    manager.comm_open(request("comm_open", open_content("keep", "same")));
    ASSERT_EQ(kept.size(), 2u);
    expect_table({{"same", kept[1].get()}});
    // The first comm still carries the id "same" but no longer owns the entry, so its destruction
    // must leave the second one registered.
    kept[0].reset();
    expect_table({{"same", kept[1].get()}});
}

TEST_F(Registry, RegisteringANameTwiceKeepsTheSecondCallback) {
    std::string ran;
    manager.register_comm_target("t", [&](xcomm&&, const xmessage&) { ran += "first"; });
    manager.register_comm_target("t", [&](xcomm&&, const xmessage&) { ran += "second"; });
    manager.comm_open(request("comm_open", open_content("t", "c1")));
    EXPECT_EQ(ran, "second");
    manager.unregister_comm_target("t");
    // Removing an already removed target does nothing. The open that follows is then treated like
    // one for an unknown name, so neither callback runs.
    manager.unregister_comm_target("t");
    manager.comm_open(request("comm_open", open_content("t", "c2")));
    EXPECT_EQ(ran, "second");
    EXPECT_TRUE(lines.empty());
}

TEST_F(Registry, MsgAndCloseReachTheHandlersOfTheRegisteredComm) {
    std::optional<xcomm> kept;
    std::vector<json> messages;
    int closes = 0;
    manager.register_comm_target("echo", [&](xcomm&& comm, const xmessage&) {
        kept.emplace(std::move(comm));
    });
    manager.comm_open(request("comm_open", open_content("echo", "c1")));
    // Without a handler the message is dropped and not queued: the handler installed next sees
    // data 2 and not data 1.
    manager.comm_msg(request("comm_msg", {{"comm_id", "c1"}, {"data", 1}}));  // no handler yet
    kept->on_message([&](const xmessage& m) { messages.push_back(m.content()); });
    kept->on_close([&](const xmessage&) { ++closes; });
    manager.comm_msg(request("comm_msg", {{"comm_id", "c1"}, {"data", 2}}));
    // The handler receives the full content including comm_id, not just the data value.
    EXPECT_EQ(messages, std::vector<json>{json({{"comm_id", "c1"}, {"data", 2}})});

    manager.comm_close(request("comm_close", {{"comm_id", "c1"}, {"data", {}}}));
    EXPECT_EQ(closes, 1);
    expect_table({});
    // The first close removed the entry, so this one finds no comm: the count stays at 1 and a
    // console line is written.
    manager.comm_close(request("comm_close", {{"comm_id", "c1"}, {"data", {}}}));
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(lines, std::vector<std::string>{"No such comm registered: c1"});
    // The owner still holds a working comm.
    manager.published.clear();
    // Losing the table entry does not cut a comm off from its target, so the owner can still
    // publish a close.
    kept->close(json::object(), {{"bye", 1}});
    ASSERT_EQ(manager.published.size(), 1u);
    EXPECT_EQ(manager.published[0].msg_type, "comm_close");
    EXPECT_EQ(manager.published[0].content, (json{{"comm_id", "c1"}, {"data", {{"bye", 1}}}}));
}

TEST_F(Registry, ACloseHandlerMayDestroyItsOwnComm) {
    std::map<std::string, xcomm> kept;
    manager.register_comm_target("echo", [&](xcomm&& comm, const xmessage&) {
        // The id is copied before the move, since the comm is handed to the map in the same call
        // that uses the id as key.
        std::string id(comm.id());
        xcomm& mine = kept.emplace(id, std::move(comm)).first->second;
        // Erasing the map element destroys the comm that owns this very handler. Whatever
        // comm_close does after the handler returns must therefore not rely on that comm.
        mine.on_close([&kept, id](const xmessage&) { kept.erase(id); });
    });
    manager.comm_open(request("comm_open", open_content("echo", "c1")));
    manager.comm_close(request("comm_close", {{"comm_id", "c1"}, {"data", {}}}));
    EXPECT_TRUE(kept.empty());
    expect_table({});
}

TEST_F(Registry, AFailingCallbackLeavesNoCommAndPublishesNothing) {
    manager.register_comm_target("fails", [](xcomm&&, const xmessage&) {
        throw std::runtime_error("callback failed");
    });
    // The exception reaches the caller of comm_open. Unwinding destroys the comm, which removes
    // its entry, and publishing comes after the callback, so no message goes out.
    EXPECT_THROW(manager.comm_open(request("comm_open", open_content("fails", "c1"))),
                 std::runtime_error);
    expect_table({});
    EXPECT_TRUE(manager.published.empty());
}

TEST_F(Registry, MalformedRequestsFailBeforeAnythingChanges) {
    bool called = false;
    manager.register_comm_target("t", [&](xcomm&&, const xmessage&) { called = true; });
    // One character above the limit of 55; the last open in this test uses exactly 55 and
    // succeeds.
    const std::string long_id(56, 'x');
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    auto open = [this](json content) { manager.comm_open(request("comm_open", content)); };
    // Each of these three requests lacks exactly one required field, so the error text must name
    // that field.
    json no_target = open_content("t", "c1");
    no_target.erase("target_name");
    json no_id = open_content("t", "c1");
    no_id.erase("comm_id");
    json no_data = open_content("t", "c1");
    no_data.erase("data");
    const std::vector<Case> cases = {
        {"open without target_name", [&] { open(no_target); },
         "comm_open request lacks \"target_name\" in its content"},
        {"open without comm_id", [&] { open(no_id); },
         "comm_open request lacks \"comm_id\" in its content"},
        {"open without data", [&] { open(no_data); },
         "comm_open request lacks \"data\" in its content"},
        {"open with a numeric target name", [&] { open({{"target_name", 3}, {"comm_id", "c"}, {"data", {}}}); },
         "type must be string, but is number"},
        {"open with an id of 56 characters", [&] { open(open_content("t", long_id)); },
         "comm id longer than 55 characters"},
        {"open whose content is not an object", [&] { open(json::array()); }, "cannot use at()"},
        {"msg without comm_id",
         [&] { manager.comm_msg(request("comm_msg", {{"data", {}}})); },
         "comm_msg request lacks \"comm_id\" in its content"},
        {"close with an id of 56 characters",
         [&] { manager.comm_close(request("comm_close", {{"comm_id", long_id}})); },
         "comm id longer than 55 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            // Searches for a fragment because the JSON library puts its own prefix around the text
            // it throws, while other messages come from the registry.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // These checks run after each case, so they show that validation comes before the
        // callback, the table and publishing.
        EXPECT_FALSE(called);
        EXPECT_TRUE(manager.published.empty());
        EXPECT_TRUE(lines.empty());
        expect_table({});
    }
    // 55 characters is the most an id holds.
    manager.comm_open(request("comm_open", open_content("t", std::string(55, 'y'))));
    EXPECT_TRUE(called);
}

// ---- ids, messages, publishing helpers ----------------------------------

TEST(CommIds, ConversionStopsAtZeroAndRefusesWhatDoesNotFit) {
    // The explicit length of 5 keeps the zero byte and "cd" in the string. Conversion stops at the
    // zero byte at index 2, which leaves "ab".
    EXPECT_EQ(std::string(xeus::to_xguid(std::string("ab\0cd", 5))), "ab");
    EXPECT_EQ(std::string(xeus::to_xguid(std::string(55, 'z'))), std::string(55, 'z'));
    EXPECT_THROW(xeus::to_xguid(std::string(56, 'z')), std::length_error);
    EXPECT_THROW(xeus::to_xguid(json(5)), nlohmann::json::type_error);
    // Ids order like strings, with a prefix before the longer id, which gives the comm table a
    // predictable order.
    EXPECT_TRUE(xguid("ab") < xguid("abc"));
    EXPECT_TRUE(xguid("abc") < xguid("abd"));
    EXPECT_EQ(json(xguid("id")), json("id"));
    EXPECT_NE(std::string(xeus::new_xguid()), std::string(xeus::new_xguid()));
}

TEST(ToXmessage, CopiesTheFourPartsAndTheIdentitiesAndNamesAMissingPart) {
    json body = {{"header", {{"msg_type", "comm_msg"}}}, {"parent_header", json::object()},
                 {"metadata", {{"m", 1}}}, {"content", {{"c", 2}}}};
    xmessage m = xeus::to_xmessage(body, {"id1", "id2"});
    EXPECT_EQ(m.header(), body["header"]);
    EXPECT_EQ(m.metadata(), body["metadata"]);
    EXPECT_EQ(m.content(), body["content"]);
    EXPECT_EQ(m.identities(), (std::vector<std::string>{"id1", "id2"}));
    body.erase("metadata");
    // The inner catch checks the text and rethrows, so the surrounding macro can still check the
    // exception type.
    EXPECT_THROW(
        {
            try {
                xeus::to_xmessage(body, {});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "message lacks \"metadata\"");
                throw;
            }
        },
        std::runtime_error);
    // A null body is not an object, so the JSON library's type error comes through and no missing
    // part is named.
    EXPECT_THROW(xeus::to_xmessage(json(), {}), nlohmann::json::type_error);
}

TEST_F(Registry, TargetsAndCommsPublishWithTheirOwnMembers) {
    xeus::xtarget* t = echo_target();
    xcomm c(t, xguid("c9"));
    // Metadata comes first and data second, here and in send. An open adds target_name to the
    // content; the send below carries just comm_id and data.
    c.open({{"m", 1}}, {{"d", 2}});
    c.send(json::object(), 7);
    // Publishing straight from a target passes the content through unchanged, with no comm_id or
    // data wrapper added.
    t->publish_message("custom", {{"meta", true}}, {{"raw", "content"}});
    ASSERT_EQ(manager.published.size(), 3u);
    EXPECT_EQ(manager.published[0].content,
              (json{{"comm_id", "c9"}, {"data", {{"d", 2}}}, {"target_name", "t"}}));
    EXPECT_EQ(manager.published[0].metadata, (json{{"m", 1}}));
    EXPECT_EQ(manager.published[1].msg_type, "comm_msg");
    EXPECT_EQ(manager.published[1].content, (json{{"comm_id", "c9"}, {"data", 7}}));
    EXPECT_EQ(manager.published[2].msg_type, "custom");
    EXPECT_EQ(manager.published[2].content, (json{{"raw", "content"}}));
    EXPECT_EQ(manager.published[2].metadata, (json{{"meta", true}}));
}

}  // namespace
