// The host boundary: the routine table and one thin wrapper per routine.
//
// Each wrapper follows the convention of Rcpp's generated exports: the
// random-number scope, argument conversion with Rcpp's messages, the worker,
// result conversion, and every exception turned into an R condition that is
// raised with stop() only after the catch block has been left (END_RCPP), so
// C++ destructors have run before R unwinds.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "comm/xmock.h"
#include "kernel/console.h"
#include "kernel/routines.h"

using Rcpp::traits::input_parameter;

extern "C" {

SEXP _CorvaneKernel_init_kernel(SEXP pathSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type path(pathSEXP);
    result = init_kernel(path);
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_boot_kernel(SEXP kernelSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = boot_kernel(kernelSEXP);
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_the_xmock() {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = the_xmock();
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_sock_recv(SEXP kernelSEXP, SEXP channelSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type channel(channelSEXP);
    result = sock_recv(kernelSEXP, channel);
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_post_handle(SEXP kernelSEXP, SEXP replySEXP, SEXP channelSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    input_parameter<Rcpp::List>::type reply(replySEXP);
    input_parameter<std::string>::type channel(channelSEXP);
    post_handle(kernelSEXP, reply, channel);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_rebroadcast_input(SEXP kernelSEXP, SEXP codeSEXP, SEXP countSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type code(codeSEXP);
    input_parameter<int>::type count(countSEXP);
    rebroadcast_input(kernelSEXP, code, count);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_execute_result(SEXP kernelSEXP, SEXP contentSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    input_parameter<Rcpp::List>::type content(contentSEXP);
    execute_result(kernelSEXP, content);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_cvk_device(SEXP kernelSEXP, SEXP bgSEXP, SEXP widthSEXP,
                               SEXP heightSEXP, SEXP pointsizeSEXP,
                               SEXP standaloneSEXP, SEXP aliasesSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type bg(bgSEXP);
    input_parameter<double>::type width(widthSEXP);
    input_parameter<double>::type height(heightSEXP);
    input_parameter<double>::type pointsize(pointsizeSEXP);
    input_parameter<bool>::type standalone(standaloneSEXP);
    input_parameter<Rcpp::List>::type aliases(aliasesSEXP);
    cvk_device(kernelSEXP, bg, width, height, pointsize, standalone, aliases);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_filter_comms(SEXP targetSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type target(targetSEXP);
    result = filter_comms(target);
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_comm_request(SEXP actionSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type action(actionSEXP);
    comm_request(action);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_run_client(SEXP hbSEXP, SEXP iopubSEXP, SEXP shellSEXP,
                               SEXP fourthSEXP, SEXP fifthSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    input_parameter<int>::type hb(hbSEXP);
    input_parameter<int>::type iopub(iopubSEXP);
    input_parameter<int>::type shell(shellSEXP);
    input_parameter<int>::type fourth(fourthSEXP);
    input_parameter<int>::type fifth(fifthSEXP);
    result = run_client(hb, iopub, shell, fourth, fifth);
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_client_exec_request(SEXP clientSEXP, SEXP requestSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type request(requestSEXP);
    client_exec_request(clientSEXP, request);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_client_exec_reply(SEXP clientSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = Rcpp::wrap(client_exec_reply(clientSEXP));
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_wait_for_hb(SEXP clientSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    wait_for_hb(clientSEXP);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_iopub_recv(SEXP clientSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = Rcpp::wrap(iopub_recv(clientSEXP));
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_publish(SEXP kernelSEXP, SEXP typeSEXP, SEXP contentSEXP,
                            SEXP metadataSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type type(typeSEXP);
    publish(kernelSEXP, type, contentSEXP, metadataSEXP);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_input_request(SEXP kernelSEXP, SEXP promptSEXP, SEXP passwordSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type prompt(promptSEXP);
    input_parameter<bool>::type password(passwordSEXP);
    result = Rcpp::wrap(input_request(kernelSEXP, prompt, password));
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_stream_hello(SEXP kernelSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = stream_hello(kernelSEXP);
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_stream_mark(SEXP kernelSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = stream_mark(kernelSEXP);
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_cvk_capture_device(SEXP bgSEXP, SEXP widthSEXP, SEXP heightSEXP,
                                       SEXP pointsizeSEXP, SEXP standaloneSEXP,
                                       SEXP aliasesSEXP, SEXP limitSEXP, SEXP pageSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type bg(bgSEXP);
    input_parameter<double>::type width(widthSEXP);
    input_parameter<double>::type height(heightSEXP);
    input_parameter<double>::type pointsize(pointsizeSEXP);
    input_parameter<bool>::type standalone(standaloneSEXP);
    input_parameter<Rcpp::List>::type aliases(aliasesSEXP);
    input_parameter<double>::type limit(limitSEXP);
    cvk_capture_device(bg, width, height, pointsize, standalone, aliases, limit, pageSEXP);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_cvk_watch_device(SEXP whichSEXP, SEXP recordSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    input_parameter<int>::type which(whichSEXP);
    cvk_watch_device(which, recordSEXP);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_history_open(SEXP pathSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type path(pathSEXP);
    result = history_open(path);
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_history_add(SEXP storeSEXP, SEXP lineSEXP, SEXP inputSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    input_parameter<int>::type line(lineSEXP);
    input_parameter<std::string>::type input(inputSEXP);
    result = history_add(storeSEXP, line, input);
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_history_tail(SEXP storeSEXP, SEXP nSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    input_parameter<int>::type n(nSEXP);
    result = history_tail(storeSEXP, n);
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_history_range(SEXP storeSEXP, SEXP sessionSEXP, SEXP startSEXP,
                                  SEXP stopSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    input_parameter<int>::type session(sessionSEXP);
    input_parameter<int>::type start(startSEXP);
    input_parameter<int>::type stop(stopSEXP);
    result = history_range(storeSEXP, session, start, stop);
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_history_search(SEXP storeSEXP, SEXP patternSEXP, SEXP nSEXP,
                                   SEXP uniqueSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type pattern(patternSEXP);
    input_parameter<int>::type n(nSEXP);
    input_parameter<bool>::type unique(uniqueSEXP);
    result = history_search(storeSEXP, pattern, n, unique);
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_history_state(SEXP storeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = history_state(storeSEXP);
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_history_close(SEXP storeSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    history_close(storeSEXP);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_kernel_owns_process(SEXP kernelSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    kernel_owns_process(kernelSEXP);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_launcher_gone() {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = Rcpp::wrap(launcher_gone());
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_parse_status(SEXP codeSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = Rcpp::wrap(parse_status(codeSEXP));
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_console_reader(SEXP functionSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    console_reader(functionSEXP);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_console_prompts(SEXP onSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    input_parameter<bool>::type on(onSEXP);
    result = Rcpp::wrap(console_prompts(on));
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_comm_r_receiver(SEXP functionSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    comm_r_receiver(functionSEXP);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_comm_r_target(SEXP nameSEXP, SEXP addSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type name(nameSEXP);
    input_parameter<bool>::type add(addSEXP);
    comm_r_target(name, add);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_comm_r_open(SEXP targetSEXP, SEXP dataSEXP, SEXP metadataSEXP,
                                SEXP buffersSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type target(targetSEXP);
    result = Rcpp::wrap(comm_r_open(target, dataSEXP, metadataSEXP, buffersSEXP));
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_comm_r_send(SEXP idSEXP, SEXP actionSEXP, SEXP dataSEXP,
                                SEXP metadataSEXP, SEXP buffersSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    input_parameter<std::string>::type id(idSEXP);
    input_parameter<std::string>::type action(actionSEXP);
    comm_r_send(id, action, dataSEXP, metadataSEXP, buffersSEXP);
    return R_NilValue;
    END_RCPP
}

SEXP _CorvaneKernel_output_connections(SEXP kernelSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = output_connections(kernelSEXP);
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_capture_output(SEXP kernelSEXP) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = Rcpp::wrap(capture_output(kernelSEXP));
    return result;
    END_RCPP
}

SEXP _CorvaneKernel_log_line(SEXP textSEXP) {
    BEGIN_RCPP
    input_parameter<std::string>::type text(textSEXP);
    log_line(text);
    return R_NilValue;
    END_RCPP
}

static const R_CallMethodDef call_entries[] = {
    {"_CorvaneKernel_init_kernel", (DL_FUNC)&_CorvaneKernel_init_kernel, 1},
    {"_CorvaneKernel_boot_kernel", (DL_FUNC)&_CorvaneKernel_boot_kernel, 1},
    {"_CorvaneKernel_the_xmock", (DL_FUNC)&_CorvaneKernel_the_xmock, 0},
    {"_CorvaneKernel_sock_recv", (DL_FUNC)&_CorvaneKernel_sock_recv, 2},
    {"_CorvaneKernel_post_handle", (DL_FUNC)&_CorvaneKernel_post_handle, 3},
    {"_CorvaneKernel_rebroadcast_input", (DL_FUNC)&_CorvaneKernel_rebroadcast_input, 3},
    {"_CorvaneKernel_execute_result", (DL_FUNC)&_CorvaneKernel_execute_result, 2},
    {"_CorvaneKernel_cvk_device", (DL_FUNC)&_CorvaneKernel_cvk_device, 7},
    {"_CorvaneKernel_filter_comms", (DL_FUNC)&_CorvaneKernel_filter_comms, 1},
    {"_CorvaneKernel_comm_request", (DL_FUNC)&_CorvaneKernel_comm_request, 1},
    {"_CorvaneKernel_run_client", (DL_FUNC)&_CorvaneKernel_run_client, 5},
    {"_CorvaneKernel_client_exec_request", (DL_FUNC)&_CorvaneKernel_client_exec_request, 2},
    {"_CorvaneKernel_client_exec_reply", (DL_FUNC)&_CorvaneKernel_client_exec_reply, 1},
    {"_CorvaneKernel_wait_for_hb", (DL_FUNC)&_CorvaneKernel_wait_for_hb, 1},
    {"_CorvaneKernel_iopub_recv", (DL_FUNC)&_CorvaneKernel_iopub_recv, 1},
    // Added after the original fifteen, which keep their places.
    {"_CorvaneKernel_publish", (DL_FUNC)&_CorvaneKernel_publish, 4},
    {"_CorvaneKernel_input_request", (DL_FUNC)&_CorvaneKernel_input_request, 3},
    {"_CorvaneKernel_stream_hello", (DL_FUNC)&_CorvaneKernel_stream_hello, 1},
    {"_CorvaneKernel_stream_mark", (DL_FUNC)&_CorvaneKernel_stream_mark, 1},
    {"_CorvaneKernel_cvk_capture_device", (DL_FUNC)&_CorvaneKernel_cvk_capture_device, 8},
    {"_CorvaneKernel_cvk_watch_device", (DL_FUNC)&_CorvaneKernel_cvk_watch_device, 2},
    // Input history kept by the library, written to its database off R's thread.
    {"_CorvaneKernel_history_open", (DL_FUNC)&_CorvaneKernel_history_open, 1},
    {"_CorvaneKernel_history_add", (DL_FUNC)&_CorvaneKernel_history_add, 3},
    {"_CorvaneKernel_history_tail", (DL_FUNC)&_CorvaneKernel_history_tail, 2},
    {"_CorvaneKernel_history_range", (DL_FUNC)&_CorvaneKernel_history_range, 4},
    {"_CorvaneKernel_history_search", (DL_FUNC)&_CorvaneKernel_history_search, 4},
    {"_CorvaneKernel_history_state", (DL_FUNC)&_CorvaneKernel_history_state, 1},
    {"_CorvaneKernel_history_close", (DL_FUNC)&_CorvaneKernel_history_close, 1},
    // The kernel owning its process (control while R computes), the launcher check.
    {"_CorvaneKernel_kernel_owns_process", (DL_FUNC)&_CorvaneKernel_kernel_owns_process, 1},
    {"_CorvaneKernel_launcher_gone", (DL_FUNC)&_CorvaneKernel_launcher_gone, 0},
    // The parser's status for is_complete, whatever language R speaks.
    {"_CorvaneKernel_parse_status", (DL_FUNC)&_CorvaneKernel_parse_status, 1},
    // The browser's console reads, and comms made in R.
    {"_CorvaneKernel_console_reader", (DL_FUNC)&_CorvaneKernel_console_reader, 1},
    {"_CorvaneKernel_console_prompts", (DL_FUNC)&_CorvaneKernel_console_prompts, 1},
    {"_CorvaneKernel_comm_r_receiver", (DL_FUNC)&_CorvaneKernel_comm_r_receiver, 1},
    {"_CorvaneKernel_comm_r_target", (DL_FUNC)&_CorvaneKernel_comm_r_target, 2},
    {"_CorvaneKernel_comm_r_open", (DL_FUNC)&_CorvaneKernel_comm_r_open, 4},
    {"_CorvaneKernel_comm_r_send", (DL_FUNC)&_CorvaneKernel_comm_r_send, 5},
    // The output path: R's connections, descriptor capture, log lines.
    {"_CorvaneKernel_output_connections", (DL_FUNC)&_CorvaneKernel_output_connections, 1},
    {"_CorvaneKernel_capture_output", (DL_FUNC)&_CorvaneKernel_capture_output, 1},
    {"_CorvaneKernel_log_line", (DL_FUNC)&_CorvaneKernel_log_line, 1},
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
