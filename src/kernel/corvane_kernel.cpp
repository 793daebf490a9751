#include "kernel/corvane_kernel.h"

#include <atomic>
#include <map>
#include <cerrno>
#include <csignal>
#include <unistd.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "comm/xmock.h"
#include "kernel/console.h"
#include "kernel/control_channel.h"
#include "kernel/handles.h"
#include "kernel/heartbeat.h"
#include "kernel/iopub_thread.h"
#include "kernel/output_path.h"
#include "kernel/process.h"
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

// How long a process that answered a shutdown request may take to end by
// itself before the control thread ends it: front ends give a kernel a few
// seconds before they kill it, and a restart waits for that.
constexpr auto shutdown_grace = std::chrono::milliseconds(1500);
constexpr auto children_grace = std::chrono::milliseconds(300);

ControlActions process_actions() {
    ControlActions actions;
    actions.interrupt = process::interrupt_as_front_end;
    actions.after_shutdown = [] { process::end_descendants(children_grace); };
    actions.outlived_shutdown = [] {
        console::write_line("the kernel did not end after its shutdown request: ending it now");
        process::end_descendants(children_grace);
        // R is stuck where it cannot be asked to quit: nothing of it can
        // run any more, so nothing is lost that an orderly end would save.
        ::kill(::getpid(), SIGKILL);
    };
    actions.grace = shutdown_grace;
    return actions;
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
      serial_(next_serial++),
      ipv6_(cfg.ipv6()) {
    process::remember_parent();
    try {
        server = std::make_unique<RequestServer>(*context, key, connection_ports(cfg));
        endpoint_base = cfg.endpoint_base();
        const std::string endpoint = endpoint_base + cfg.stdin_port;
        const bool ipv6 = ipv6_;
        stdin_socket = bind_channel("stdin", endpoint, [&] {
            return listen_on(*context, endpoint, zmq::socket_type::router, false,
                             [ipv6](zmq::socket_t& socket) {
                                 if (ipv6) socket.set(zmq::sockopt::ipv6, 1);
                                 // An input request to a front end that has no
                                 // stdin connection must fail at once, not wait
                                 // for an answer that cannot come.
                                 socket.set(zmq::sockopt::router_mandatory, 1);
                             });
        });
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
        stop_and_join(*server, {&hb_thread, &iopub_thread, &control_thread,
                                &server->err_thread(), &server->out_thread()});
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

void CorvaneKernel::own_process() {
    if (hb_thread.joinable() || control_socket)
        throw std::runtime_error("the kernel must own its process before boot_kernel is called");
    owns_process_ = true;
}

SEXP CorvaneKernel::start_bg_threads() {
    if (hb_thread.joinable() || iopub_thread.joinable() || control_thread.joinable() ||
        shell_socket || control_socket) {
        throw std::runtime_error("boot_kernel was already called on this kernel");
    }
    const bool ipv6 = ipv6_;
    auto network = [ipv6](zmq::socket_t& socket) {
        if (ipv6) socket.set(zmq::sockopt::ipv6, 1);
    };
    // A ROUTER drops what does not fit its peer's queue: a front end that
    // reads its replies late must still get every one of them.
    auto router = [network](zmq::socket_t& socket) {
        network(socket);
        unbounded_send(socket);
    };
    // Every port is bound before any thread starts: a kernel that cannot
    // have all five channels ends at once, saying which one it could not
    // bind, instead of running without it.
    socket_ptr hb, iopub, control_router;
    ControlSockets control;
    try {
        const std::string hb_endpoint = endpoint_base + hb_port;
        hb = bind_channel("heartbeat", hb_endpoint,
                          [&] { return bind_heartbeat(*context, hb_endpoint, network); });
        const std::string iopub_endpoint = endpoint_base + iopub_port;
        iopub = bind_channel("iopub", iopub_endpoint,
                             [&] { return bind_iopub(*context, iopub_endpoint, network); });
        const std::string control_endpoint = endpoint_base + control_port;
        control_router = bind_channel("control", control_endpoint, [&] {
            return listen_on(*context, control_endpoint, zmq::socket_type::router, true, router);
        });
        const std::string shell_endpoint = endpoint_base + shell_port;
        shell_socket = bind_channel("shell", shell_endpoint, [&] {
            return listen_on(*context, shell_endpoint, zmq::socket_type::router, true, router);
        });
        control = control_sockets(*context, std::move(control_router));
        control_socket = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::pair);
        unbounded_send(*control_socket);
        unbounded_receive(*control_socket);
        control_socket->connect(control_pair_endpoint);
    } catch (...) {
        close_now(hb);
        close_now(iopub);
        close_now(control_router);
        close_now(control.router);
        close_now(control.to_r);
        close_now(shell_socket);
        close_now(control_socket);
        throw;
    }
    hb_thread = start_hb_thread(*context, std::move(hb));
    iopub_thread = start_io_thread(server->output(), std::move(iopub),
                                   "iopub thread on " + endpoint_base + iopub_port);
    ControlActions actions = owns_process_ ? process_actions() : ControlActions{};
    OutputPath* output = &server->output();
    actions.publish = [output](zmq::multipart_t&& status) { output->publish(std::move(status)); };
    control_thread = start_control_thread(*context, std::move(control), key, std::move(actions));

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

void kernel_owns_process(SEXP handle) { kernel_from_handle(handle).own_process(); }

bool launcher_gone() { return process::launcher_gone(); }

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
