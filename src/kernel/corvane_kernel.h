// The kernel object behind the kernel handle.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <zmq.hpp>

#include "kernel/config.h"
#include "kernel/socket_helpers.h"

class ControlChannel;
class Heartbeat;
class IopubChannel;
class OutputPath;
class RequestServer;
class StopSignal;
class StreamPorts;

class CorvaneKernel {
public:
    explicit CorvaneKernel(const config& cfg);
    // The shutdown sequence: stop signal, joins, sockets closed with linger 0,
    // context destroyed. Never throws.
    ~CorvaneKernel();

    CorvaneKernel(const CorvaneKernel&) = delete;
    CorvaneKernel& operator=(const CorvaneKernel&) = delete;

    // Binds the heartbeat, iopub, control and shell ports (throwing, with
    // nothing left running, when one cannot be bound: the message names the
    // channel and its address), then starts the heartbeat, iopub and control
    // threads; returns the R list of the two raw socket handles R polls:
    // "ctl", its end of the control thread's pair, and "shl", the shell
    // socket.
    SEXP start_bg_threads();

    // The kernel runs this process (the package's main loop): the control
    // thread then answers interrupt and shutdown requests itself, interrupts
    // R as a front end's signal would, and ends the process and its
    // children after a shutdown. Before boot only.
    void own_process();

    // "control" (exactly) selects the control socket, anything else the shell
    // socket. Throws before boot, when neither exists.
    zmq::socket_t& select_socket(const std::string& channel);

    // Objects that keep a plain pointer to a kernel (the graphics device, the
    // interpreter) hold its serial and ask whether it is still alive, since
    // an address may be reused by a later kernel.
    std::uint64_t serial() const { return serial_; }
    static CorvaneKernel* find_live(std::uint64_t serial);

    // What the routines reach through the kernel. The server, the output
    // path and the stream ports exist from construction on.
    RequestServer& server() { return *server_; }
    OutputPath& output() { return *output_; }
    StreamPorts& streams() { return *streams_; }
    // Null when the kernel has no stdin channel.
    zmq::socket_t* stdin_socket() { return stdin_socket_.get(); }
    const SigningKey& key() const { return key_; }

private:
    bool booted() const;
    // Stop, join and close, in that order; also what a failed construction
    // undoes. Never throws.
    void shut_down() noexcept;

    // One owner per resource, declared in the order they depend on each
    // other; the destructor takes them down in reverse, explicitly, after
    // the one stop signal: every thread is joined before the sockets,
    // output path and context it uses go away.
    std::unique_ptr<zmq::context_t> context_;
    std::unique_ptr<StopSignal> stop_;
    std::unique_ptr<OutputPath> output_;
    std::unique_ptr<StreamPorts> streams_;
    std::unique_ptr<RequestServer> server_;
    // R's thread's sockets.
    socket_ptr stdin_socket_;
    socket_ptr shell_socket_;
    socket_ptr control_socket_;
    // One object per background channel, each with its thread.
    std::unique_ptr<Heartbeat> heartbeat_;
    std::unique_ptr<IopubChannel> iopub_;
    std::unique_ptr<ControlChannel> control_;

    std::string endpoint_base_;
    std::string hb_port_;
    std::string iopub_port_;
    std::string shell_port_;
    std::string control_port_;
    // Ports the system chooses: told to the launcher at this endpoint (a
    // registration file), or written back to the connection file.
    bool free_ports_ = false;
    std::string registration_endpoint_;
    std::string connection_file_;
    // Every bound socket a curve server with this key; empty: plain sockets.
    std::string curve_secretkey_;
    SigningKey key_;
    std::uint64_t serial_;
    bool ipv6_ = false;
    bool owns_process_ = false;
};

// The kernel behind a handle; throws when the handle was finalized.
CorvaneKernel& kernel_from_handle(SEXP handle);
