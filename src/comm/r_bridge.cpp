// Comm targets and comms made in R, kept in the same registry that compiled
// packages use: a front end's comm requests reach R's handlers through it,
// and comm_info_request lists R's comms with everyone else's.
//
// R keeps the handlers; this side keeps the comm objects, by id, and tells
// one R function (the receiver) of every event: receiver(action, id, target,
// message, buffers), action "open", "msg" or "close", message the whole
// request as R values, buffers its binary frames as raw vectors. The
// receiver contains its own errors; should R still jump (memory exhausted),
// the jump becomes an exception of the comm request.
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "comm/comm_data.h"
#include "comm/xmock.h"
#include "kernel/corvane_kernel.h"
#include "kernel/request_server.h"
#include "kernel/routines.h"
#include "protocol/jmessage.h"
#include "protocol/json_to_r.h"
#include "protocol/r_to_json.h"
#include "protocol/r_unwind.h"

namespace {

SEXP receiver = nullptr;

// Never destroyed: comms outlive R's exit handlers only as leaked memory,
// never as destructors reaching a registry already gone.
std::map<xeus::xguid, xeus::xcomm>& r_comms() {
    static auto* comms = new std::map<xeus::xguid, xeus::xcomm>();
    return *comms;
}

// Targets for comms R opens towards the front end, whose targets live
// there: they take no comms from the front end, only carry the name and
// registry of the comms made on them. By registry, since a new kernel in the
// same process makes a new one.
std::map<std::pair<xeus::xcomm_manager*, std::string>, xeus::xtarget>& opener_targets() {
    static auto* targets =
        new std::map<std::pair<xeus::xcomm_manager*, std::string>, xeus::xtarget>();
    return *targets;
}

using Buffers = std::vector<std::string>;

// The binary frames of the request being served: the comm request whose
// handler runs.
const Buffers& request_buffers() {
    static const Buffers none;
    CorvaneKernel* kernel = current_xmock().kernel();
    if (kernel == nullptr) return none;
    return kernel->server().current_request().buffers;
}

void deliver(const char* action, const std::string& id, const std::string& target,
             const xeus::xmessage& message) {
    if (receiver == nullptr) return;
    nlohmann::json whole = {{"header", message.header()},
                            {"parent_header", message.parent_header()},
                            {"metadata", message.metadata()},
                            {"content", message.content()}};
    comm_content_for_r(whole["content"]);
    const Buffers& buffers = request_buffers();
    SEXP msg = PROTECT(json_to_r(whole));
    r_unwind_protect([&] {
        SEXP raws = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(buffers.size())));
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            SEXP raw = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(buffers[i].size()));
            SET_VECTOR_ELT(raws, static_cast<R_xlen_t>(i), raw);
            if (!buffers[i].empty()) std::memcpy(RAW(raw), buffers[i].data(), buffers[i].size());
        }
        SEXP call = PROTECT(Rf_lang6(receiver, Rf_mkString(action), Rf_mkString(id.c_str()),
                                     Rf_mkString(target.c_str()), msg, raws));
        Rf_eval(call, R_GlobalEnv);
        UNPROTECT(2);
    });
    UNPROTECT(1);
}

// A list of raw vectors (or NULL) as frames.
Buffers buffers_of(SEXP list) {
    Buffers frames;
    if (list == R_NilValue) return frames;
    if (TYPEOF(list) != VECSXP) {
        throw std::invalid_argument("comm buffers must be a list of raw vectors");
    }
    for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
        SEXP raw = VECTOR_ELT(list, i);
        if (TYPEOF(raw) != RAWSXP) {
            throw std::invalid_argument("comm buffers must be a list of raw vectors");
        }
        frames.emplace_back(reinterpret_cast<const char*>(RAW(raw)),
                            static_cast<std::size_t>(XLENGTH(raw)));
    }
    return frames;
}

// Publishes one comm message; with buffers, as frames after the body, which
// the registry's messages do not carry.
void publish_comm(const xeus::xcomm& comm, const std::string& msg_type, nlohmann::json metadata,
                  nlohmann::json data, const std::string* target_name, const Buffers& buffers) {
    if (buffers.empty()) {
        if (target_name != nullptr) {
            comm.send_comm_message(msg_type, std::move(metadata), std::move(data), *target_name);
        } else {
            comm.send_comm_message(msg_type, std::move(metadata), std::move(data));
        }
        return;
    }
    nlohmann::json content = nlohmann::json::object();
    content["comm_id"] = std::string(comm.id());
    if (target_name != nullptr) content["target_name"] = *target_name;
    content["data"] = std::move(data);
    RequestServer& server = current_xmock().live_kernel().server();
    zmq::multipart_t message =
        JMessage::reply(server.current_request(), msg_type, content, metadata);
    for (const std::string& frame : buffers) message.addmem(frame.data(), frame.size());
    server.publish(std::move(message));
}

void attach_handlers(xeus::xcomm& comm, const std::string& target) {
    const std::string id(comm.id());
    comm.on_message([id, target](const xeus::xmessage& message) {
        deliver("msg", id, target, message);
    });
    comm.on_close([id, target](const xeus::xmessage& message) {
        // The handler runs on a copy of itself, so the comm may go.
        r_comms().erase(xeus::to_xguid(id));
        deliver("close", id, target, message);
    });
}

xeus::xcomm& keep(xeus::xcomm&& comm) {
    const xeus::xguid id = comm.id();
    r_comms().erase(id);
    return r_comms().emplace(id, std::move(comm)).first->second;
}

nlohmann::json json_or_empty(SEXP value) {
    if (value == R_NilValue) return nlohmann::json::object();
    if (is_r_json_text(value)) return r_json_text(value);
    return r_to_json(value);
}

}  // namespace

void comm_r_receiver(SEXP function) {
    if (function != R_NilValue && !Rf_isFunction(function)) {
        throw std::invalid_argument("the comm receiver must be a function or NULL");
    }
    if (receiver != nullptr) R_ReleaseObject(receiver);
    receiver = nullptr;
    if (function != R_NilValue) {
        R_PreserveObject(function);
        receiver = function;
    }
}

void comm_r_target(const std::string& name, bool add) {
    if (name.empty()) throw std::invalid_argument("a comm target needs a name");
    xeus::xcomm_manager& manager = current_xmock().comm_manager();
    if (!add) {
        // target() inserts a name it does not know; the removal takes it out
        xeus::set_open_echo(&manager.target(name), true);
        manager.unregister_comm_target(name);
        return;
    }
    manager.register_comm_target(name, [name](xeus::xcomm&& comm, const xeus::xmessage& request) {
        // Kept before R hears of it, so that the target function can send on
        // it or close it at once.
        xeus::xcomm& kept = keep(std::move(comm));
        attach_handlers(kept, name);
        deliver("open", std::string(kept.id()), name, request);
    });
    xeus::set_open_echo(&manager.target(name), false);
}

std::string comm_r_open(const std::string& target_name, SEXP data, SEXP metadata,
                        SEXP buffers) {
    if (target_name.empty()) throw std::invalid_argument("a comm needs a target name");
    const nlohmann::json content = json_or_empty(data);
    const nlohmann::json meta = json_or_empty(metadata);
    const Buffers frames = buffers_of(buffers);
    xeus::xcomm_manager& manager = current_xmock().comm_manager();
    auto& targets = opener_targets();
    auto key = std::make_pair(&manager, target_name);
    auto found = targets.find(key);
    if (found == targets.end()) {
        found = targets.emplace(key, xeus::xtarget(target_name, {}, &manager)).first;
    }
    xeus::xcomm& kept = keep(xeus::xcomm(&found->second));
    attach_handlers(kept, target_name);
    const std::string id(kept.id());
    try {
        publish_comm(kept, "comm_open", meta, content, &target_name, frames);
    } catch (...) {
        r_comms().erase(xeus::to_xguid(id));
        throw;
    }
    return id;
}

void comm_r_send(const std::string& id, const std::string& action, SEXP data, SEXP metadata,
                 SEXP buffers) {
    if (action != "msg" && action != "close") {
        throw std::invalid_argument("a comm sends \"msg\" or \"close\", not \"" + action + "\"");
    }
    const nlohmann::json content = json_or_empty(data);
    const nlohmann::json meta = json_or_empty(metadata);
    const Buffers frames = buffers_of(buffers);
    auto found = r_comms().find(xeus::to_xguid(id));
    if (found == r_comms().end()) throw std::runtime_error("comm " + id + " is not open");
    if (action == "msg") {
        publish_comm(found->second, "comm_msg", meta, content, nullptr, frames);
        return;
    }
    // Gone from the registry even when the front end cannot be told.
    xeus::xcomm comm(std::move(found->second));
    r_comms().erase(found);
    publish_comm(comm, "comm_close", meta, content, nullptr, frames);
}

namespace {

// The requests set aside while a cell serves comm messages: the cells that
// wait (innermost last), and what arrived meanwhile that is not a comm
// request, in order of arrival.
std::vector<JMessage>& held_requests() {
    static auto* held = new std::vector<JMessage>();
    return *held;
}

std::deque<JMessage>& deferred_requests() {
    static auto* deferred = new std::deque<JMessage>();
    return *deferred;
}

}  // namespace

SEXP comm_r_request(const std::string& action) {
    RequestServer& server = current_xmock().live_kernel().server();
    if (action == "header") {
        const nlohmann::json& body = server.current_request().body;
        if (!body.is_object() || !body.contains("header")) return R_NilValue;
        return json_to_r(body["header"]);
    }
    if (action == "hold") {
        held_requests().push_back(server.current_request());
        return Rf_ScalarInteger(static_cast<int>(held_requests().size()));
    }
    if (action == "restore") {
        if (held_requests().empty()) throw std::runtime_error("no request is held");
        JMessage request = std::move(held_requests().back());
        held_requests().pop_back();
        server.make_current(std::move(request));
        return Rf_ScalarInteger(static_cast<int>(held_requests().size()));
    }
    if (action == "outer") {
        // The request held before the one held last: the waiting cell, while
        // a comm message held aside runs its callbacks.
        if (held_requests().size() < 2) throw std::runtime_error("no outer request is held");
        server.make_current(held_requests()[held_requests().size() - 2]);
        return R_NilValue;
    }
    if (action == "defer") {
        deferred_requests().push_back(server.current_request());
        return Rf_ScalarInteger(static_cast<int>(deferred_requests().size()));
    }
    if (action == "resume") {
        if (deferred_requests().empty()) return Rf_ScalarLogical(FALSE);
        JMessage request = std::move(deferred_requests().front());
        deferred_requests().pop_front();
        server.make_current(std::move(request));
        return Rf_ScalarLogical(TRUE);
    }
    throw std::invalid_argument("unknown request action \"" + action + "\"");
}
