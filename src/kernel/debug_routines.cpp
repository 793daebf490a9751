// The routines of the debugger's way through the kernel: debug requests
// served while a cell waits (stopped in R's browser, or at an input prompt).
#include <Rcpp.h>

#include "kernel/corvane_kernel.h"
#include "kernel/request_server.h"
#include "kernel/routines.h"
#include "kernel/stdin_channel.h"

void request_nesting(SEXP handle, bool enter) {
    RequestServer& server = kernel_from_handle(handle).server();
    if (enter) server.hold();
    else server.resume();
}

SEXP input_or_control(SEXP handle, const std::string& prompt, bool password, bool resume) {
    std::optional<std::string> answer =
        request_input_or_control(kernel_from_handle(handle), prompt, password, resume);
    if (!answer) return R_NilValue;
    Rcpp::CharacterVector text(1);
    text[0] = Rcpp::String(*answer, CE_UTF8);
    return text;
}
