// The host boundary: the routine table, and one template that makes each
// routine's wrapper from its worker's signature (routines.h).
//
// A wrapper follows the convention of Rcpp's generated exports: the
// random-number scope, argument conversion with Rcpp's messages (in the order
// of the parameters), the worker, result conversion, and every exception
// turned into an R condition that is raised with stop() only after the catch
// block has been left (END_RCPP), so C++ destructors have run before R
// unwinds.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "comm/xmock.h"
#include "kernel/console.h"
#include "kernel/routines.h"

namespace {

// One argument as the worker takes it: handles and other R objects that the
// worker reads itself pass as they are, everything else through Rcpp.
template <class T>
struct Argument {
    explicit Argument(SEXP x) : value(x) {}
    typename Rcpp::traits::input_parameter<T>::type value;
};

template <>
struct Argument<SEXP> {
    explicit Argument(SEXP x) : value(x) {}
    SEXP value;
};

template <class Result, class... Params, std::size_t... I>
SEXP invoke(Result (*worker)(Params...), const std::array<SEXP, sizeof...(Params)>& args,
            std::index_sequence<I...>) {
    // Braces convert the arguments left to right, as a hand-written wrapper
    // would, so the first bad one is the one reported.
    std::tuple<Argument<Params>...> converted{Argument<Params>(args[I])...};
    (void)args;
    if constexpr (std::is_void_v<Result>) {
        worker(std::get<I>(converted).value...);
        return R_NilValue;
    } else if constexpr (std::is_same_v<Result, SEXP>) {
        return worker(std::get<I>(converted).value...);
    } else {
        return Rcpp::wrap(worker(std::get<I>(converted).value...));
    }
}

template <class Result, class... Params>
constexpr int arity(Result (*)(Params...)) {
    return static_cast<int>(sizeof...(Params));
}

template <std::size_t>
using sexp_t = SEXP;

// `random_scope` false: the routine leaves R's random-number state alone (a
// log line is written from error handlers and at exit, where saving that
// state could itself fail).
template <auto Worker, bool random_scope, class Indices>
struct Routine;

template <auto Worker, bool random_scope, std::size_t... I>
struct Routine<Worker, random_scope, std::index_sequence<I...>> {
    static SEXP call(sexp_t<I>... args) {
        BEGIN_RCPP
        Rcpp::RObject result;
        std::optional<Rcpp::RNGScope> rng_scope;
        if (random_scope) rng_scope.emplace();
        result = invoke(Worker, std::array<SEXP, sizeof...(I)>{args...},
                        std::index_sequence<I...>());
        return result;
        END_RCPP
    }
};

}  // namespace

// A table entry: the registered name, the wrapper and the parameter count,
// all from the worker's name and signature.
#define CORVANE_ENTRY_WITH(worker, random_scope)                                           \
    {"_CorvaneKernel_" #worker,                                                            \
     (DL_FUNC)&Routine<&worker, random_scope,                                              \
                       std::make_index_sequence<arity(&worker)>>::call,                    \
     arity(&worker)}
#define CORVANE_ENTRY(worker) CORVANE_ENTRY_WITH(worker, true)

extern "C" {

static const R_CallMethodDef call_entries[] = {
    CORVANE_ENTRY(init_kernel),
    CORVANE_ENTRY(boot_kernel),
    CORVANE_ENTRY(the_xmock),
    CORVANE_ENTRY(sock_recv),
    CORVANE_ENTRY(post_handle),
    CORVANE_ENTRY(rebroadcast_input),
    CORVANE_ENTRY(execute_result),
    CORVANE_ENTRY(cvk_device),
    CORVANE_ENTRY(filter_comms),
    CORVANE_ENTRY(comm_request),
    CORVANE_ENTRY(run_client),
    CORVANE_ENTRY(client_exec_request),
    CORVANE_ENTRY(client_exec_reply),
    CORVANE_ENTRY(wait_for_hb),
    CORVANE_ENTRY(iopub_recv),
    // Added after the original fifteen, which keep their places.
    CORVANE_ENTRY(publish),
    CORVANE_ENTRY(input_request),
    CORVANE_ENTRY(stream_hello),
    CORVANE_ENTRY(stream_mark),
    CORVANE_ENTRY(cvk_capture_device),
    CORVANE_ENTRY(cvk_watch_device),
    // Input history kept by the library, written to its database off R's thread.
    CORVANE_ENTRY(history_open),
    CORVANE_ENTRY(history_add),
    CORVANE_ENTRY(history_tail),
    CORVANE_ENTRY(history_range),
    CORVANE_ENTRY(history_search),
    CORVANE_ENTRY(history_state),
    CORVANE_ENTRY(history_close),
    // The kernel owning its process (control while R computes), the launcher check.
    CORVANE_ENTRY(kernel_owns_process),
    CORVANE_ENTRY(launcher_gone),
    // The parser's status for is_complete, whatever language R speaks.
    CORVANE_ENTRY(parse_status),
    // The browser's console reads, and comms made in R.
    CORVANE_ENTRY(console_reader),
    CORVANE_ENTRY(console_prompts),
    CORVANE_ENTRY(comm_r_receiver),
    CORVANE_ENTRY(comm_r_target),
    CORVANE_ENTRY(comm_r_open),
    CORVANE_ENTRY(comm_r_send),
    // The output path: R's connections, descriptor capture, log lines.
    CORVANE_ENTRY(output_connections),
    CORVANE_ENTRY(capture_output),
    CORVANE_ENTRY_WITH(log_line, false),
    // R's options, sinks and number formatting at one evaluation level.
    CORVANE_ENTRY_WITH(base_options, false),
    CORVANE_ENTRY_WITH(expressions_option, false),
    CORVANE_ENTRY_WITH(sink_number, false),
    CORVANE_ENTRY_WITH(number_text, false),
    // Requests held aside while a cell serves its widgets' messages.
    CORVANE_ENTRY(comm_r_request),
    // The debugger: its state for the control thread, cell names, nested requests.
    CORVANE_ENTRY(debug_state_routine),
    CORVANE_ENTRY(cell_source_hash),
    CORVANE_ENTRY(request_nesting),
    CORVANE_ENTRY(input_or_control),
    {NULL, NULL, 0}};

// Exported so that R finds it by the package name.
void R_init_CorvaneKernel(DllInfo* dll) {
    console::mark_main_thread();
    R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    // Other packages reach the comm registry through R's callable registry.
    register_comm_callables();
}

}  // extern "C"
