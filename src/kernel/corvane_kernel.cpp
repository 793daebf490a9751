#include "kernel/corvane_kernel.h"

#include <atomic>
#include <map>
#include <cerrno>
#include <dirent.h>
#include <unistd.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
    iopub_thread = start_io_thread(*context, endpoint_base + iopub_port);
    server->set_forwarding(true);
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

// R's own socket connections are inherited by every child it starts
// (system(), parallel workers); a child must not hold the kernel's output
// streams. Marks the process's descriptors connected to `ports` on loopback
// close-on-exec.
std::vector<int> keep_from_children(const std::vector<int>& ports) {
    std::vector<int> found;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return found;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        struct stat info;
        if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET || ntohl(peer.sin_addr.s_addr) != INADDR_LOOPBACK)
            continue;
        const int port = ntohs(peer.sin_port);
        for (int wanted : ports) {
            if (port != wanted) continue;
            const int flags = fcntl(static_cast<int>(fd), F_GETFD);
            if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
            found.push_back(static_cast<int>(fd));
        }
    }
    closedir(dir);
    return found;
}

bool connected_to(int fd, const std::vector<int>& ports) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohl(peer.sin_addr.s_addr) != INADDR_LOOPBACK)
        return false;
    const int port = ntohs(peer.sin_port);
    for (int wanted : ports)
        if (port == wanted) return true;
    return false;
}

// The whole of `bytes`, however signals cut the writes short: a mark cut in
// two would be read as text, and what waits for it would wait in vain.
void write_whole(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // the connection is gone: its stream thread says so
        }
    }
}

SEXP raw_bytes(const std::string& bytes) {
    Rcpp::RawVector raw(bytes.size());
    if (!bytes.empty()) std::memcpy(&raw[0], bytes.data(), bytes.size());
    return raw;
}

}  // namespace

// R's own connections to the stream ports, found when R says hello on them.
// Marks are written on them here, whole, rather than through R's socket
// connections, which a signal can cut short.
static std::map<std::uint64_t, std::vector<int>> stream_descriptors;

SEXP stream_hello(SEXP handle) {
    CorvaneKernel& kernel = kernel_from_handle(handle);
    RequestServer& server = *kernel.server;
    stream_descriptors[kernel.serial()] = keep_from_children({server.out_port(), server.err_port()});
    return raw_bytes(server.stream_hello());
}

SEXP stream_mark(SEXP handle) {
    CorvaneKernel& kernel = kernel_from_handle(handle);
    RequestServer& server = *kernel.server;
    const std::string mark = server.next_mark();
    const std::vector<int> ports{server.out_port(), server.err_port()};
    // A descriptor R closed may have been reused: only one still connected
    // to a stream port is written to.
    for (int fd : stream_descriptors[kernel.serial()])
        if (connected_to(fd, ports)) write_whole(fd, mark);
    return raw_bytes(mark);
}
