// The workers behind the registered .Call routines. The boundary in
// init.cpp converts arguments and results and turns exceptions into R
// conditions; a worker only does the work and throws on failure.
#pragma once

#include <Rcpp.h>
#include <string>

// kernel runtime
SEXP init_kernel(const std::string& connection_file);
SEXP boot_kernel(SEXP kernel);
SEXP sock_recv(SEXP kernel, const std::string& channel);
void post_handle(SEXP kernel, Rcpp::List reply, const std::string& channel);
void rebroadcast_input(SEXP kernel, const std::string& code, int execution_count);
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
