// The routines through which R joins the output path: its connections, the
// capture of descriptors 1 and 2, and the kernel's own log lines.
#include "kernel/corvane_kernel.h"
#include "kernel/output_connection.h"
#include "kernel/output_path.h"
#include "kernel/request_server.h"
#include "kernel/routines.h"

SEXP output_connections(SEXP handle) {
    kernel_from_handle(handle);
    return new_output_connections();
}

bool capture_output(SEXP handle) {
    OutputPath& path = kernel_from_handle(handle).output();
    path.capture(1, 2);
    return path.capturing();
}

void log_line(const std::string& text) {
    std::string line = text;
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    output::write_log(line);
}
