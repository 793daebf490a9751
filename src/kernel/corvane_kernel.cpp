#include "kernel/corvane_kernel.h"

#include <atomic>
#include <map>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "comm/xmock.h"
#include "kernel/handles.h"
#include "kernel/heartbeat.h"
#include "kernel/iopub_thread.h"
#include "kernel/request_server.h"
#include "kernel/routines.h"
#include "kernel/stdin_channel.h"
#include "protocol/r_to_json.h"

using nlohmann::json;

namespace {

// Kernels alive in this process, by serial. Only R's thread creates and
// destroys kernels, so no lock is needed.
std::map<std::uint64_t, CorvaneKernel*> live_kernels;
std::uint64_t next_serial = 1;

void kernel_finalizer(SEXP handle) {
    handles::finalize<CorvaneKernel>(handle, [](CorvaneKernel* kernel) { delete kernel; });
}

std::vector<int> connection_ports(const config& cfg) {
    std::vector<int> ports;
    for (const std::string* text : {&cfg.shell_port, &cfg.control_port, &cfg.stdin_port,
                                    &cfg.hb_port, &cfg.iopub_port}) {
        try {
            ports.push_back(std::stoi(*text));
        } catch (const std::exception&) {
            // Not a number: nothing the system could hand out.
        }
    }
    return ports;
}

std::unique_ptr<zmq::context_t> make_context() {
    auto context = std::make_unique<zmq::context_t>();
    context->set(zmq::ctxopt::io_threads, 1);
    context->set(zmq::ctxopt::max_sockets, 1023);
    return context;
}

}  // namespace

CorvaneKernel::CorvaneKernel(const config& cfg)
    : context(make_context()),
      hb_port(cfg.hb_port),
      iopub_port(cfg.iopub_port),
      shell_port(cfg.shell_port),
      control_port(cfg.control_port),
      key(cfg.key),
      signature_scheme(cfg.signature_scheme),
      serial_(next_serial++) {
    stdin_socket = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::router);
    // An input request to a front end that has no stdin connection must fail
    // at once, not wait for an answer that cannot come.
    stdin_socket->set(zmq::sockopt::router_mandatory, 1);
    try {
        server = std::make_unique<RequestServer>(*context, key, connection_ports(cfg));
        endpoint_base = cfg.endpoint_base();
        init_socket(stdin_socket.get(), endpoint_base + cfg.stdin_port, false);
    } catch (...) {
        close_now(stdin_socket);
        server.reset();
        throw;
    }
    live_kernels[serial_] = this;
}

CorvaneKernel::~CorvaneKernel() {
    live_kernels.erase(serial_);
    if (server) {
        stop_and_join(*server, {&hb_thread, &iopub_thread, &server->err_thread(),
                                &server->out_thread()});
        server->close_publishers();
        server.reset();
    }
    close_now(stdin_socket);
    close_now(shell_socket);
    close_now(control_socket);
    try {
        context.reset();
    } catch (...) {
    }
}

CorvaneKernel* CorvaneKernel::find_live(std::uint64_t serial) {
    auto it = live_kernels.find(serial);
    return it == live_kernels.end() ? nullptr : it->second;
}

SEXP CorvaneKernel::start_bg_threads() {
    if (hb_thread.joinable() || iopub_thread.joinable() || shell_socket || control_socket) {
        throw std::runtime_error("boot_kernel was already called on this kernel");
    }
    hb_thread = start_hb_thread(*context, endpoint_base + hb_port);
    iopub_thread = start_io_thread(server->output(), endpoint_base + iopub_port);
    // A ROUTER drops what does not fit its peer's queue: a front end that
    // reads its replies late must still get every one of them.
    control_socket = listen_on(*context, endpoint_base + control_port, zmq::socket_type::router, true,
                               unbounded_send);
    shell_socket = listen_on(*context, endpoint_base + shell_port, zmq::socket_type::router, true,
                             unbounded_send);

    // Raw handles, untagged and without finalizers: the sockets belong to
    // the kernel, and R only waits on them.
    Rcpp::Shield<SEXP> ctl(R_MakeExternalPtr(control_socket->handle(), R_NilValue, R_NilValue));
    Rcpp::Shield<SEXP> shl(R_MakeExternalPtr(shell_socket->handle(), R_NilValue, R_NilValue));
    Rcpp::List sockets = Rcpp::List::create(Rcpp::Named("ctl") = ctl, Rcpp::Named("shl") = shl);
    return sockets;
}

zmq::socket_t& CorvaneKernel::select_socket(const std::string& channel) {
    socket_ptr& socket = channel == "control" ? control_socket : shell_socket;
    if (!socket) throw std::runtime_error("the kernel is not booted: call boot_kernel first");
    return *socket;
}

CorvaneKernel& kernel_from_handle(SEXP handle) {
    return *handles::live<CorvaneKernel>(handle, "kernel");
}

SEXP init_kernel(const std::string& connection_file) {
    config cfg = config::read_connection_file(connection_file);
    auto kernel = std::make_unique<CorvaneKernel>(cfg);
    install_interpreter(kernel.get());
    SEXP handle = handles::make(kernel.get(), "CorvaneKernel*", kernel_finalizer);
    kernel.release();
    return handle;
}

SEXP boot_kernel(SEXP handle) { return kernel_from_handle(handle).start_bg_threads(); }

SEXP sock_recv(SEXP handle, const std::string& channel) {
    CorvaneKernel& kernel = kernel_from_handle(handle);
    return kernel.server->receive(kernel.select_socket(channel));
}

void post_handle(SEXP handle, Rcpp::List reply, const std::string& channel) {
    CorvaneKernel& kernel = kernel_from_handle(handle);
    kernel.server->post_handle(reply, kernel.select_socket(channel));
}

void rebroadcast_input(SEXP handle, const std::string& code, int execution_count) {
    kernel_from_handle(handle).server->iopub(
        "execute_input", {{"code", code}, {"execution_count", execution_count}}, json::object());
}

void execute_result(SEXP handle, Rcpp::List content) {
    json converted = r_to_json(content);
    kernel_from_handle(handle).server->iopub("execute_result", converted, json::object());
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
    RequestServer& server = *kernel_from_handle(handle).server;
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
    return raw_bytes(kernel_from_handle(handle).server->stream_hello());
}

SEXP stream_mark(SEXP handle) {
    return raw_bytes(kernel_from_handle(handle).server->next_mark());
}
