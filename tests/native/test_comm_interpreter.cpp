// The interpreter object behind _xm and R_xm: its handle's lifetime across
// repeated installs, the C-callable accessors and the comm-info listing.
// The tests run in order and share the process-wide globals.
#include <gtest/gtest.h>

#include <Rcpp.h>

#include <optional>
#include <string>

#include "CorvaneKernel.h"
#include "comm/xmock.h"
#include "embedded_r.h"
#include "kernel/routines.h"

namespace {

// Evaluates gc() in the embedded R, so finalizers of external pointers that have become
// unreachable run before the next check.
void collect_garbage() { embedded_r::eval("invisible(gc())"); }

// Returns the what() text of a std::exception, or "no error" when the call returns normally. The
// parameter is a plain function pointer, so a lambda passed here must capture nothing. Anything
// thrown outside std::exception passes through and fails the test.
std::string error_of(void (*call)()) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(Interpreter, EveryRoutineReportsThatThereIsNoneBeforeInstall) {
    register_comm_callables();
    EXPECT_EQ(error_of([] { the_xmock(); }), "no xmock available.");
    EXPECT_EQ(error_of([] { filter_comms(""); }), "no xmock available.");
    EXPECT_EQ(error_of([] { comm_request("open"); }), "no xmock available.");
    EXPECT_EQ(error_of([] { xeus::get_interpreter(); }), "no xmock available.");
    // This accessor reports the absence by returning null, where the four calls above throw, so
    // its callers have to test the pointer.
    EXPECT_EQ(get_xmock(), nullptr);
}

TEST(Interpreter, TheHandleIsTaggedStableAndKeptAliveByTheLibrary) {
    install_interpreter(nullptr);
    SEXP handle = the_xmock();
    EXPECT_EQ(TYPEOF(handle), EXTPTRSXP);
    EXPECT_STREQ(CHAR(PRINTNAME(R_ExternalPtrTag(handle))), "xmock*");
    EXPECT_EQ(R_ExternalPtrAddr(handle), static_cast<void*>(_xm));
    collect_garbage();  // nothing in R refers to the handle
    // R's collector does not move objects, so comparing addresses is enough to show that the same
    // handle survived the collection.
    EXPECT_EQ(the_xmock(), handle);
    EXPECT_EQ(&xeus::get_interpreter(), static_cast<xeus::xinterpreter*>(_xm));
    EXPECT_EQ(get_xmock(), _xm);
}

TEST(Interpreter, ARepeatedInstallReplacesTheOldOneWhichFinalizesWithoutTouchingTheNew) {
    SEXP old_handle = the_xmock();
    // Without this reference the old handle could be collected during the install and its address
    // reused, which would make the inequality of the two handles below meaningless.
    R_PreserveObject(old_handle);  // the test's own reference
    xeus::xcomm_manager* old_manager = &_xm->comm_manager();
    // The target serves as a marker: finding it still accepting comms after finalization shows
    // that the old registry kept its contents.
    old_manager->register_comm_target("kept", [](xeus::xcomm&&, const xeus::xmessage&) {});

    install_interpreter(nullptr);
    SEXP new_handle = the_xmock();
    EXPECT_NE(new_handle, old_handle);
    EXPECT_NE(&_xm->comm_manager(), old_manager);
    EXPECT_TRUE(_xm->comm_manager().comms().empty());

    R_ReleaseObject(old_handle);
    collect_garbage();
    EXPECT_EQ(R_ExternalPtrAddr(old_handle), nullptr) << "old interpreter not finalized";
    ASSERT_NE(_xm, nullptr);
    EXPECT_EQ(the_xmock(), new_handle);
    // The old registry lives on for comms that outside code still holds.
    EXPECT_TRUE(old_manager->target("kept").accepts_comms());
}

TEST(Interpreter, PublishingWithoutALiveKernelFailsClearly) {
    xeus::xcomm_manager& manager = _xm->comm_manager();
    manager.register_comm_target("t", [](xeus::xcomm&&, const xeus::xmessage&) {});
    // A comm built directly on a target can publish without a prior comm_open request. The
    // interpreter it belongs to was installed with nullptr, so send has no kernel to reach.
    xeus::xcomm comm(&manager.target("t"), xeus::xguid("c"));
    try {
        comm.send(nlohmann::json::object(), 1);
        // Reached when send returns normally. Without this line a silent success would skip the
        // catch block and pass.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the interpreter's kernel has been finalized");
    }
    EXPECT_THROW(_xm->display_data({}, {}, {}), std::runtime_error);
}

// Packages are told to catch std::exception; a slot that threw anything else
// (a bare string, say) would escape them.
TEST(Interpreter, TheRequestSlotsThrowAStandardExceptionSayingUnimplemented) {
    xeus::xinterpreter& interpreter = *_xm;
    // True needs both the xunimplemented type behind the std::exception reference and the exact
    // text. A normal return, or a thrown value of a non-standard type, falls through to false.
    auto throws_unimpl = [](auto call) {
        try {
            call();
        } catch (const std::exception& e) {
            return dynamic_cast<const xeus::xunimplemented*>(&e) != nullptr &&
                   std::string(e.what()) == "unimpl";
        } catch (...) {
        }
        return false;
    };
    EXPECT_TRUE(throws_unimpl([&] { interpreter.configure_impl(); }));
    EXPECT_TRUE(throws_unimpl([&] { interpreter.execute_request_impl(1, "1", false, true, nullptr, false); }));
    EXPECT_TRUE(throws_unimpl([&] { interpreter.complete_request_impl("x", 1); }));
    EXPECT_TRUE(throws_unimpl([&] { interpreter.inspect_request_impl("x", 1, 0); }));
    EXPECT_TRUE(throws_unimpl([&] { interpreter.history_request_impl({}); }));
    EXPECT_TRUE(throws_unimpl([&] { interpreter.is_complete_request_impl("x"); }));
    EXPECT_TRUE(throws_unimpl([&] { interpreter.kernel_info_request_impl(); }));
    EXPECT_TRUE(throws_unimpl([&] { interpreter.input_reply_impl("x"); }));
}

TEST(Interpreter, FilterCommsListsOpenCommsByIdAndFiltersByTarget) {
    xeus::xcomm_manager& manager = _xm->comm_manager();
    auto keep_nothing = [](xeus::xcomm&&, const xeus::xmessage&) {};
    manager.register_comm_target("a", keep_nothing);
    manager.register_comm_target("b", keep_nothing);

    // The comm of the earlier publishing test was a local and is gone, so the listing starts
    // empty. Both names are still present, with comms as NULL.
    Rcpp::List none = filter_comms("");
    EXPECT_EQ(Rcpp::as<std::vector<std::string>>(none.names()),
              (std::vector<std::string>{"comms", "status"}));
    EXPECT_TRUE(Rf_isNull(none["comms"]));
    EXPECT_EQ(Rcpp::as<std::string>(none["status"]), "ok");

    // The ids run against the target names: id-1 sits on b and id-2 on a. A listing sorted by
    // target would therefore come out as id-2, id-1 and fail below.
    xeus::xcomm on_b(&manager.target("b"), xeus::xguid("id-1"));
    xeus::xcomm on_a(&manager.target("a"), xeus::xguid("id-2"));

    Rcpp::List all = Rcpp::List(Rcpp::List(filter_comms(""))["comms"]);
    EXPECT_EQ(Rcpp::as<std::vector<std::string>>(all.names()),
              (std::vector<std::string>{"id-1", "id-2"}));
    Rcpp::List first = all["id-1"];
    EXPECT_EQ(Rcpp::as<std::vector<std::string>>(first.names()),
              std::vector<std::string>{"target_name"});
    EXPECT_EQ(Rcpp::as<std::string>(first["target_name"]), "b");

    Rcpp::List only_a = Rcpp::List(Rcpp::List(filter_comms("a"))["comms"]);
    EXPECT_EQ(Rcpp::as<std::vector<std::string>>(only_a.names()),
              std::vector<std::string>{"id-2"});
    // Two comms are open here, yet a filter that matches neither gives NULL, the same result as an
    // empty registry and not a list of length zero.
    Rcpp::List no_match = filter_comms("c");
    EXPECT_TRUE(Rf_isNull(no_match["comms"]));
}

// Leaves the process without an interpreter, so a test that needs one has to run earlier or
// install its own.
TEST(Interpreter, OnceDestroyedNothingLeadsToItAnyMore) {
    SEXP handle = the_xmock();
    // What R does at exit (or after a later install released the handle).
    R_ReleaseObject(handle);
    // With the preserved reference released, the handle is unreachable and this collection runs
    // its finalizer, which has to clear both globals for the checks below to hold.
    collect_garbage();
    EXPECT_EQ(R_ExternalPtrAddr(handle), nullptr);
    EXPECT_EQ(_xm, nullptr);
    EXPECT_EQ(R_xm, nullptr);
    EXPECT_EQ(error_of([] { the_xmock(); }), "no xmock available.");
    EXPECT_EQ(error_of([] { xeus::get_interpreter(); }), "no xmock available.");
}

}  // namespace
