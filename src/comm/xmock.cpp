// The interpreter object, its handle, and the comm routines R calls.
#include "comm/xmock.h"

#include <R_ext/Rdynload.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "kernel/corvane_kernel.h"
#include "kernel/handles.h"
#include "kernel/request_server.h"
#include "kernel/routines.h"
#include "protocol/json_to_r.h"
#include "protocol/r_unwind.h"

xmock::xmock(xeus::xcomm_manager* manager, const CorvaneKernel* kernel)
    : kernel_serial_(kernel != nullptr ? kernel->serial() : 0) {
    register_comm_manager(manager);
}

xmock::~xmock() = default;

void xmock::configure_impl() { throw xeus::xunimplemented(); }
nlohmann::json xmock::execute_request_impl(int, const std::string&, bool, bool,
                                     const user_expressions*, bool) {
    throw xeus::xunimplemented();
}
nlohmann::json xmock::complete_request_impl(const std::string&, int) { throw xeus::xunimplemented(); }
nlohmann::json xmock::inspect_request_impl(const std::string&, int, int) { throw xeus::xunimplemented(); }
nlohmann::json xmock::history_request_impl(const xeus::xhistory_arguments&) { throw xeus::xunimplemented(); }
nlohmann::json xmock::is_complete_request_impl(const std::string&) { throw xeus::xunimplemented(); }
nlohmann::json xmock::kernel_info_request_impl() { throw xeus::xunimplemented(); }
void xmock::input_reply_impl(const std::string&) { throw xeus::xunimplemented(); }

CorvaneKernel* xmock::kernel() const {
    return kernel_serial_ == 0 ? nullptr : CorvaneKernel::find_live(kernel_serial_);
}

CorvaneKernel& xmock::live_kernel() const {
    CorvaneKernel* k = kernel();
    if (k == nullptr) throw std::runtime_error("the interpreter's kernel has been finalized");
    return *k;
}

void xmock::publish(const std::string& msg_type, const nlohmann::json& content,
                    const nlohmann::json& metadata) {
    live_kernel().server().iopub(msg_type, content, metadata);
}

namespace {

void finalize_interpreter(SEXP handle) {
    handles::finalize<xmock>(handle, [handle](xmock* interpreter) {
        // A later init_kernel may already have installed a newer interpreter.
        if (_xm == interpreter) _xm = nullptr;
        if (R_xm == handle) R_xm = nullptr;
        delete interpreter;
    });
}

xeus::xinterpreter* callable_get_interpreter() { return _xm; }
xmock* callable_get_xmock() { return _xm; }

}  // namespace

void install_interpreter(CorvaneKernel* kernel) {
    // Never released: comms held by outside code reach the registry through
    // their targets for as long as they live.
    auto* manager = new xeus::xcomm_manager(nullptr);
    auto interpreter = std::make_unique<xmock>(manager, kernel);
    SEXP handle = PROTECT(handles::make(interpreter.get(), "xmock*", finalize_interpreter));
    try {
        // Without a reference from R the handle would be collected, and comms
        // would stop working, whenever R code did not hold on to the_xmock().
        r_unwind_protect([handle] { R_PreserveObject(handle); });
    } catch (...) {
        // The interpreter goes with the unique pointer: its finalizer, which
        // runs once the handle is collected, must find nothing.
        R_ClearExternalPtr(handle);
        UNPROTECT(1);
        throw;
    }
    UNPROTECT(1);
    SEXP previous = R_xm;
    _xm = interpreter.release();
    R_xm = handle;
    if (previous != nullptr) R_ReleaseObject(previous);
}

void register_comm_callables() {
    R_RegisterCCallable("CorvaneKernel", "get_interpreter",
                        reinterpret_cast<DL_FUNC>(&callable_get_interpreter));
    R_RegisterCCallable("CorvaneKernel", "get_xmock",
                        reinterpret_cast<DL_FUNC>(&callable_get_xmock));
}

SEXP the_xmock() {
    if (_xm == nullptr || R_xm == nullptr) throw std::runtime_error("no xmock available.");
    return R_xm;
}

SEXP filter_comms(const std::string& target_name) {
    const xmock& interpreter = current_xmock();
    nlohmann::json comms;
    for (const auto& [id, comm] : interpreter.comm_manager().comms()) {
        const std::string& name = comm->target()->name();
        if (target_name.empty() || name == target_name) {
            comms[std::string(id)] = {{"target_name", name}};
        }
    }
    if (comms.empty()) comms = nullptr;
    return json_to_r({{"comms", comms}, {"status", "ok"}});
}

void comm_request(const std::string& action) {
    xmock& interpreter = current_xmock();
    const JMessage request = interpreter.live_kernel().server().current_request();
    const xeus::xmessage message = xeus::to_xmessage(request.body, request.identities);

    using handler = void (xeus::xcomm_manager::*)(const xeus::xmessage&);
    handler handle = nullptr;
    if (action == "open") handle = &xeus::xcomm_manager::comm_open;
    if (action == "msg") handle = &xeus::xcomm_manager::comm_msg;
    if (action == "close") handle = &xeus::xcomm_manager::comm_close;
    if (handle == nullptr) return;

    // Serving one kind of request as another would read members it lacks.
    const std::string served = request.msg_type();
    if (served != "comm_" + action) {
        throw std::runtime_error("comm action \"" + action + "\" does not fit the request served (" +
                                 (served.empty() ? "no message type" : "\"" + served + "\"") +
                                 ")");
    }
    (interpreter.comm_manager().*handle)(message);
}
