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

#include "kernel/console.h"
#include "kernel/control_channel.h"
#include "kernel/handles.h"
#include "kernel/heartbeat.h"
#include "kernel/iopub_thread.h"
#include "kernel/output_path.h"
#include "kernel/process.h"
#include "kernel/registration.h"
#include "kernel/request_server.h"
#include "kernel/stop_signal.h"
#include "kernel/stream_ports.h"
#include "kernel/threads.h"


namespace {

// Kernels alive in this process, by serial. Only R's thread creates and
// destroys kernels, so no lock is needed.
std::map<std::uint64_t, CorvaneKernel*> live_kernels;
std::uint64_t next_serial = 1;

// Before the bind: a socket becomes a curve server for the connections it
// accepts from then on. A client without the kernel's public key fails the
// handshake and never gets a message.
void curve_server(zmq::socket_t& socket, const std::string& secret_key) {
    if (secret_key.empty()) return;
    socket.set(zmq::sockopt::curve_server, 1);
    socket.set(zmq::sockopt::curve_secretkey, secret_key);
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
    : context_(make_context()),
      hb_port_(cfg.hb_port),
      iopub_port_(cfg.iopub_port),
      shell_port_(cfg.shell_port),
      control_port_(cfg.control_port),
      free_ports_(cfg.any_port_free()),
      connection_file_(cfg.path),
      curve_secretkey_(cfg.curve_secretkey),
      key_(cfg.signing_key()),
      serial_(next_serial++),
      ipv6_(cfg.ipv6()) {
    process::remember_parent();
    try {
        stop_ = std::make_unique<StopSignal>(*context_);
        output_ = std::make_unique<OutputPath>(*context_);
        streams_ = std::make_unique<StreamPorts>(*context_, *stop_, *output_, connection_ports(cfg));
        server_ = std::make_unique<RequestServer>(*output_, *streams_, *stop_, key_);
        endpoint_base_ = cfg.endpoint_base();
        if (cfg.registration()) registration_endpoint_ = endpoint_base_ + cfg.registration_port;
        const std::string endpoint = endpoint_base_ + cfg.stdin_port;
        const bool ipv6 = ipv6_;
        const std::string curve = curve_secretkey_;
        stdin_socket_ = bind_channel("stdin", endpoint, [&] {
            return listen_on(*context_, endpoint, zmq::socket_type::router, false,
                             [ipv6, curve](zmq::socket_t& socket) {
                                 if (ipv6) socket.set(zmq::sockopt::ipv6, 1);
                                 curve_server(socket, curve);
                                 // An input request to a front end that has no
                                 // stdin connection must fail at once, not wait
                                 // for an answer that cannot come.
                                 socket.set(zmq::sockopt::router_mandatory, 1);
                             });
        });
    } catch (...) {
        shut_down();
        throw;
    }
    live_kernels[serial_] = this;
}

CorvaneKernel::~CorvaneKernel() {
    live_kernels.erase(serial_);
    shut_down();
}

void CorvaneKernel::shut_down() noexcept {
    // One signal ends every loop (it waits for any loop whose subscription
    // has not arrived yet); each channel's destructor then joins its thread.
    if (stop_) stop_->send();
    control_.reset();
    iopub_.reset();
    heartbeat_.reset();
    streams_.reset();
    server_.reset();
    if (output_) output_->stop_capture();
    output_.reset();
    stop_.reset();
    close_now(stdin_socket_);
    close_now(shell_socket_);
    close_now(control_socket_);
    try {
        context_.reset();
    } catch (...) {
    }
}

CorvaneKernel* CorvaneKernel::find_live(std::uint64_t serial) {
    auto it = live_kernels.find(serial);
    return it == live_kernels.end() ? nullptr : it->second;
}

bool CorvaneKernel::booted() const { return heartbeat_ || shell_socket_ || control_socket_; }

void CorvaneKernel::own_process() {
    if (booted())
        throw std::runtime_error("the kernel must own its process before boot_kernel is called");
    owns_process_ = true;
}

SEXP CorvaneKernel::start_bg_threads() {
    if (booted()) throw std::runtime_error("boot_kernel was already called on this kernel");
    const bool ipv6 = ipv6_;
    const std::string curve = curve_secretkey_;
    auto network = [ipv6, curve](zmq::socket_t& socket) {
        if (ipv6) socket.set(zmq::sockopt::ipv6, 1);
        curve_server(socket, curve);
    };
    // A ROUTER drops what does not fit its peer's queue: a front end that
    // reads its replies late must still get every one of them.
    auto replier = [network](zmq::socket_t& socket) {
        network(socket);
        unbounded_send(socket);
    };
    // Every port is bound before any thread starts: a kernel that cannot
    // have all five channels ends at once, saying which one it could not
    // bind, instead of running without it.
    socket_ptr hb, iopub, control_router;
    BoundPorts ports;
    try {
        const std::string hb_endpoint = endpoint_base_ + hb_port_;
        hb = bind_channel("heartbeat", hb_endpoint,
                          [&] { return bind_heartbeat(*context_, hb_endpoint, network); });
        const std::string iopub_endpoint = endpoint_base_ + iopub_port_;
        iopub = bind_channel("iopub", iopub_endpoint,
                             [&] { return bind_iopub(*context_, iopub_endpoint, network); });
        const std::string control_endpoint = endpoint_base_ + control_port_;
        control_router = bind_channel("control", control_endpoint, [&] {
            return listen_on(*context_, control_endpoint, zmq::socket_type::router, true, replier);
        });
        const std::string shell_endpoint = endpoint_base_ + shell_port_;
        shell_socket_ = bind_channel("shell", shell_endpoint, [&] {
            return listen_on(*context_, shell_endpoint, zmq::socket_type::router, true, replier);
        });
        if (free_ports_) {
            ports.hb = bound_port(*hb);
            ports.iopub = bound_port(*iopub);
            ports.control = bound_port(*control_router);
            ports.shell = bound_port(*shell_socket_);
            ports.stdin_port = bound_port(*stdin_socket_);
        }
        control_socket_ = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::pair);
    } catch (...) {
        close_now(hb);
        close_now(iopub);
        close_now(control_router);
        close_now(shell_socket_);
        close_now(control_socket_);
        throw;
    }
    // The channels take their sockets over; a thread that cannot start
    // leaves the ones already running to the destructor.
    heartbeat_ = std::make_unique<Heartbeat>(*context_, *stop_, std::move(hb));
    iopub_ = std::make_unique<IopubChannel>(*output_, *stop_, std::move(iopub),
                                            "iopub thread on " + endpoint_base_ + iopub_port_, key_);
    ControlActions actions = owns_process_ ? process_actions() : ControlActions{};
    OutputPath* output = output_.get();
    actions.publish = [output](zmq::multipart_t&& status) { output->publish_now(std::move(status)); };
    control_ = std::make_unique<ControlChannel>(*context_, *stop_, std::move(control_router), key_,
                                                std::move(actions));
    connect_r_end(*control_socket_);
    // Once, now that every loop runs: the stop signal, sent only once,
    // must find each of them listening.
    if (!stop_->await_loops())
        console::write_line("a background loop of the kernel never subscribed to the stop signal");
    if (free_ports_) {
        // Every loop serves by now: a front end may connect at once.
        output::write_log("[corvane] listening on the ports the system chose: " + ports.text() +
                          "\n");
        if (!registration_endpoint_.empty()) {
            register_with_launcher(*context_, registration_endpoint_, key_, ports);
        } else {
            write_bound_ports(connection_file_, ports);
        }
    }

    // Raw handles, untagged and without finalizers: the sockets belong to
    // the kernel, and R only waits on them.
    Rcpp::Shield<SEXP> ctl(R_MakeExternalPtr(control_socket_->handle(), R_NilValue, R_NilValue));
    Rcpp::Shield<SEXP> shl(R_MakeExternalPtr(shell_socket_->handle(), R_NilValue, R_NilValue));
    Rcpp::List sockets = Rcpp::List::create(Rcpp::Named("ctl") = ctl, Rcpp::Named("shl") = shl);
    return sockets;
}

zmq::socket_t& CorvaneKernel::select_socket(const std::string& channel) {
    socket_ptr& socket = channel == "control" ? control_socket_ : shell_socket_;
    if (!socket) throw std::runtime_error("the kernel is not booted: call boot_kernel first");
    return *socket;
}

CorvaneKernel& kernel_from_handle(SEXP handle) {
    return *handles::live<CorvaneKernel>(handle, "kernel");
}
