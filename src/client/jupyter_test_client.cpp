#include <stdexcept>

#include "kernel/routines.h"

SEXP run_client(int, int, int, int, int) {
    throw std::runtime_error("the test client is not available yet");
}
void client_exec_request(SEXP, const std::string&) {
    throw std::runtime_error("the test client is not available yet");
}
std::string client_exec_reply(SEXP) {
    throw std::runtime_error("the test client is not available yet");
}
void wait_for_hb(SEXP) { throw std::runtime_error("the test client is not available yet"); }
std::string iopub_recv(SEXP) { throw std::runtime_error("the test client is not available yet"); }
