// The exported native interface of the CorvaneKernel package: the comm
// registry of a running kernel, for compiled code in other R packages.
//
// How a package registers a comm target
// -------------------------------------
// DESCRIPTION:   LinkingTo: CorvaneKernel
//                Imports: CorvaneKernel
// NAMESPACE:     import(CorvaneKernel)   (loads the library before yours)
// src/Makevars:  CXX_STD = CXX17         (nlohmann JSON 3.11 and xtl 0.7
//                                          headers must be installed)
//
//     #include <CorvaneKernel.h>
//
//     static std::map<std::string, xeus::xcomm> open_comms;
//
//     extern "C" SEXP register_my_target() {
//         static char failure[512];  // outlives the longjmp of Rf_error
//         failure[0] = '\0';
//         try {
//             auto& manager = xeus::get_interpreter().comm_manager();
//             manager.register_comm_target("my_target",
//                 [](xeus::xcomm&& comm, const xeus::xmessage& request) {
//                     const std::string id(comm.id());
//                     // Keeping the comm: move it into storage of our own.
//                     auto& kept = open_comms.emplace(id, std::move(comm)).first->second;
//                     kept.on_message([&kept](const xeus::xmessage& msg) {
//                         kept.send(nlohmann::json::object(), msg.content().value("data", nlohmann::json()));
//                     });
//                     kept.on_close([](const xeus::xmessage&) { /* ... */ });
//                 });
//         } catch (const std::exception& e) {
//             std::snprintf(failure, sizeof failure, "%s", e.what());
//         }
//         if (failure[0] != '\0') Rf_error("%s", failure);  // after the catch
//         return R_NilValue;
//     }
//
// Call it from R after the kernel has started (init_kernel creates the
// interpreter; a later init_kernel creates a new, empty registry, so register
// again). When a front end opens a comm on the target the callback runs
// with the new comm; the kernel then answers with "comm_open" on iopub. A
// comm that is not moved out of the callback leaves the registry again when
// the callback returns (the front end is not told).
//
// Rules:
// - Call everything on R's main thread, from code that R called.
// - Exceptions thrown by callbacks and handlers reach R as errors of the
//   comm request; exceptions from your own .Call entry points are yours to
//   catch (never let one cross into R).
// - Keep a target registered while comms made from it exist, and keep your
//   package loaded while its callbacks are registered.
// - Nothing here needs a link-time symbol of the CorvaneKernel library: the
//   classes are inline or reached through the registry's virtual functions,
//   and the interpreter is found through R's registry of C-callable
//   functions (R_GetCCallable).
#pragma once

#include <stdexcept>
#include <string>

#include "xeus/xcomm.hpp"
#include "xeus/xinterpreter.hpp"
#include "xeus/xmessage.hpp"

#include <R_ext/Boolean.h>
#include <R_ext/Rdynload.h>

// From Rinternals.h, which cannot be included here without its macros.
extern "C" Rboolean R_ToplevelExec(void (*fun)(void*), void* data);

class xmock;

namespace CorvaneKernel_api {

struct lookup {
    const char* name;
    DL_FUNC function;
};

inline void look_up(void* data) {
    auto* request = static_cast<lookup*>(data);
    request->function = R_GetCCallable("CorvaneKernel", request->name);
}

// R_GetCCallable raises an R error (a longjmp, which must not cross C++
// frames) when CorvaneKernel is not loaded; R_ToplevelExec contains it.
template <class Result>
Result call_callable(const char* name) {
    lookup request{name, nullptr};
    if (!R_ToplevelExec(look_up, &request) || request.function == nullptr) {
        throw std::runtime_error(std::string("CorvaneKernel does not provide \"") + name +
                                 "\": is its namespace loaded (import(CorvaneKernel))?");
    }
    return reinterpret_cast<Result (*)()>(request.function)();
}

}  // namespace CorvaneKernel_api

namespace xeus {

// The kernel's interpreter; throws "no xmock available." before the kernel
// started or after its interpreter was destroyed.
inline xinterpreter& get_interpreter() {
    xinterpreter* interpreter =
        CorvaneKernel_api::call_callable<xinterpreter*>("get_interpreter");
    if (interpreter == nullptr) throw std::runtime_error("no xmock available.");
    return *interpreter;
}

}  // namespace xeus

// The interpreter object itself (null when there is none).
inline xmock* get_xmock() { return CorvaneKernel_api::call_callable<xmock*>("get_xmock"); }
