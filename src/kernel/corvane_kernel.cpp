#include "kernel/corvane_kernel.h"

#include <stdexcept>

#include "kernel/config.h"
#include "kernel/routines.h"

SEXP init_kernel(const std::string& connection_file) {
    config cfg = config::read_connection_file(connection_file);
    (void)cfg;
    throw std::runtime_error("the kernel is not available yet");
}

SEXP boot_kernel(SEXP) { throw std::runtime_error("the kernel is not available yet"); }
SEXP sock_recv(SEXP, const std::string&) {
    throw std::runtime_error("the kernel is not available yet");
}
void post_handle(SEXP, Rcpp::List, const std::string&) {
    throw std::runtime_error("the kernel is not available yet");
}
void rebroadcast_input(SEXP, const std::string&, int) {
    throw std::runtime_error("the kernel is not available yet");
}
void execute_result(SEXP, Rcpp::List) {
    throw std::runtime_error("the kernel is not available yet");
}
