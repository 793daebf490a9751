// The workers behind the registered .Call routines. The boundary in
// init.cpp makes each wrapper from the worker's signature: it converts
// arguments and results and turns exceptions into R conditions; a worker
// only does the work and throws on failure. A parameter of type SEXP is
// handed over as it is, any other is converted by Rcpp; each name must be
// unambiguous (no overloads), since the table takes its address.
#pragma once

#include <Rcpp.h>
#include <string>

// kernel runtime
SEXP init_kernel(const std::string& connection_file);
SEXP boot_kernel(SEXP kernel);
SEXP sock_recv(SEXP kernel, const std::string& channel);
void post_handle(SEXP kernel, Rcpp::List reply, const std::string& channel);
void rebroadcast_input(SEXP kernel, const std::string& code, int execution_count);
// Only tests reach execute_result (routine 7) and cvk_device (routine 8): the
// package's R publishes results through publish() and draws on the capture
// device. Both keep their places in the table of the original fifteen.
void execute_result(SEXP kernel, Rcpp::List content);

// Beyond the fifteen: R publishes messages of its own making (errors,
// displays) and asks the front end for input.
void publish(SEXP kernel, const std::string& msg_type, SEXP content, SEXP metadata);
std::string input_request(SEXP kernel, const std::string& prompt, bool password);
// The bytes R writes first on each stream connection it opens (its
// descriptors are kept from child processes), and a new ordering mark.
SEXP stream_hello(SEXP kernel);
SEXP stream_mark(SEXP kernel);
// Beyond those: the connections R's sinks point at, the capture of
// descriptors 1 and 2 into the running cell, and the kernel's own log lines
// (to the launcher's stderr, never into a notebook).
SEXP output_connections(SEXP kernel);
bool capture_output(SEXP kernel);
void log_line(const std::string& text);

// Beyond the fifteen: the package's main loop runs the kernel as its
// process (the control thread then answers interrupts and shutdowns while R
// computes), and asks whether the launcher that started it is gone.
void kernel_owns_process(SEXP kernel);
bool launcher_gone();
// The parser's verdict on code: "complete", "incomplete" or "invalid".
std::string parse_status(SEXP code);

// comms
SEXP the_xmock();
SEXP filter_comms(const std::string& target_name);
void comm_request(const std::string& action);

// graphics device
void cvk_device(SEXP kernel, const std::string& bg, double width, double height,
                double pointsize, bool standalone, Rcpp::List aliases);
// Beyond the fifteen: the device keeping its page for R (which shows it in
// the forms the user asked for, or as PNG when it grows too heavy), and
// interrupt checks and a page count for R's own devices.
void cvk_capture_device(const std::string& bg, double width, double height, double pointsize,
                        bool standalone, Rcpp::List aliases, double limit, SEXP page);
void cvk_watch_device(int which, SEXP record);

// built-in client
SEXP run_client(int hb_port, int iopub_port, int shell_port, int fourth_port,
                int fifth_port);
void client_exec_request(SEXP client, const std::string& request);
std::string client_exec_reply(SEXP client);
void wait_for_hb(SEXP client);
std::string iopub_recv(SEXP client);

// input history: a store of this session's cells that writes them to the
// user's database on a thread of its own ("" keeps them in memory only)
SEXP history_open(const std::string& path);
SEXP history_add(SEXP store, int line, const std::string& input);
SEXP history_tail(SEXP store, int n);
SEXP history_range(SEXP store, int session, int start, int stop);
SEXP history_search(SEXP store, const std::string& pattern, int n, bool unique);
SEXP history_state(SEXP store);
void history_close(SEXP store);
// Beyond the fifteen: R's console reads (the browser's commands) answered by
// an R function while one is set, and comms whose targets and handlers are
// R functions, in the registry compiled packages use.
void console_reader(SEXP function);
// Whether R writes its prompts (R_NoEcho off); returns the previous setting.
bool console_prompts(bool on);
void comm_r_receiver(SEXP function);
void comm_r_target(const std::string& name, bool add);
std::string comm_r_open(const std::string& target_name, SEXP data, SEXP metadata, SEXP buffers);
void comm_r_send(const std::string& id, const std::string& action, SEXP data, SEXP metadata,
                 SEXP buffers);

// Beyond those: R's own options(), getOption("expressions"), sink.number()
// and format() of a number, reached from C++ at one evaluation level (the
// options arrive as a list, with their names).
SEXP base_options(SEXP args);
SEXP expressions_option();
SEXP sink_number(bool output);
SEXP number_text(SEXP value, SEXP digits);
// Widgets' callbacks served while a cell waits: "header" (the current
// request's header, NULL before any), "hold"/"restore" (the current request
// kept aside and made current again), "outer" (the request held before the
// last one made current, which stays held), "defer"/"resume" (a request received
// meanwhile kept for later, first in first out, and made current when its
// turn comes; "resume" returns FALSE when none waits).
SEXP comm_r_request(const std::string& action);
// Beyond those: the debugger. Its state as the control thread answers it
// (debug_state.h), the name a front end gives a cell's code, a request
// served while the running one is held, and an input wait that gives way to
// control requests.
SEXP debug_state_routine(const std::string& what, SEXP value);
double cell_source_hash(const std::string& code, double seed);
void request_nesting(SEXP kernel, bool enter);
SEXP input_or_control(SEXP kernel, const std::string& prompt, bool password, bool resume);
