// The kernel's routine workers: a handle made from a connection file, its
// start, and what R sends and publishes through it. The kernel object itself
// knows nothing of them.
#include <Rcpp.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "comm/xmock.h"
#include "kernel/config.h"
#include "kernel/corvane_kernel.h"
#include "kernel/handles.h"
#include "kernel/process.h"
#include "kernel/request_server.h"
#include "kernel/routines.h"
#include "kernel/stdin_channel.h"
#include "kernel/stream_ports.h"
#include "protocol/r_to_json.h"

using nlohmann::json;

namespace {

void kernel_finalizer(SEXP handle) {
    handles::finalize<CorvaneKernel>(handle, [](CorvaneKernel* kernel) { delete kernel; });
}

}  // namespace

SEXP init_kernel(const std::string& connection_file) {
    config cfg = config::read_connection_file(connection_file);
    auto kernel = std::make_unique<CorvaneKernel>(cfg);
    install_interpreter(kernel.get());
    SEXP handle = handles::make(kernel.get(), "CorvaneKernel*", kernel_finalizer);
    kernel.release();
    return handle;
}

SEXP boot_kernel(SEXP handle) { return kernel_from_handle(handle).start_bg_threads(); }

void kernel_owns_process(SEXP handle) { kernel_from_handle(handle).own_process(); }

bool launcher_gone() { return process::launcher_gone(); }

SEXP sock_recv(SEXP handle, const std::string& channel) {
    CorvaneKernel& kernel = kernel_from_handle(handle);
    return kernel.server().receive(kernel.select_socket(channel));
}

void post_handle(SEXP handle, Rcpp::List reply, const std::string& channel) {
    CorvaneKernel& kernel = kernel_from_handle(handle);
    kernel.server().post_handle(reply, kernel.select_socket(channel), channel == "control");
}

void rebroadcast_input(SEXP handle, const std::string& code, int execution_count) {
    kernel_from_handle(handle).server().iopub(
        "execute_input", {{"code", code}, {"execution_count", execution_count}}, json::object());
}

void execute_result(SEXP handle, Rcpp::List content) {
    json converted = r_to_json(content);
    kernel_from_handle(handle).server().iopub("execute_result", converted, json::object());
}

namespace {

// Content and metadata of a publication must be JSON objects; R's empty
// list() converts to an empty array and stands for {}.
json object_argument(SEXP value, const char* what) {
    if (value == R_NilValue) return json::object();
    json converted = r_to_json(value);
    if (converted.is_null() || (converted.is_array() && converted.empty())) return json::object();
    if (!converted.is_object())
        throw std::invalid_argument(std::string("the ") + what + " of a publication must be a named list");
    return converted;
}

}  // namespace

void publish(SEXP handle, const std::string& msg_type, SEXP content, SEXP metadata) {
    RequestServer& server = kernel_from_handle(handle).server();
    if (msg_type.empty()) throw std::invalid_argument("a publication needs a message type");
    json content_json = object_argument(content, "content");
    json metadata_json = object_argument(metadata, "metadata");
    if (!server.current_request().body.is_object())
        throw std::runtime_error("no request is being served: there is no parent to publish for");
    server.iopub(msg_type, content_json, metadata_json);
}

std::string input_request(SEXP handle, const std::string& prompt, bool password) {
    return request_input(kernel_from_handle(handle), prompt, password);
}

namespace {

SEXP raw_bytes(const std::string& bytes) {
    Rcpp::RawVector raw(bytes.size());
    if (!bytes.empty()) std::memcpy(&raw[0], bytes.data(), bytes.size());
    return raw;
}

}  // namespace

// The hello a client of the stream ports proves itself with, and a mark it
// writes before a reply (the kernel's own R uses neither: its sinks point
// at the library's connections).
SEXP stream_hello(SEXP handle) {
    return raw_bytes(kernel_from_handle(handle).streams().hello());
}

SEXP stream_mark(SEXP handle) {
    return raw_bytes(kernel_from_handle(handle).streams().next_mark());
}
