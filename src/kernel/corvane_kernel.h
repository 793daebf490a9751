// The kernel object behind the kernel handle.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "kernel/config.h"
#include "kernel/socket_helpers.h"

class RequestServer;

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

    // Destruction order matters: the context outlives the server's sockets
    // and every thread is joined before its sockets' context goes away; the
    // destructor does this explicitly.
    std::unique_ptr<zmq::context_t> context;
    std::unique_ptr<RequestServer> server;
    socket_ptr stdin_socket;
    socket_ptr shell_socket;
    socket_ptr control_socket;
    std::string endpoint_base;
    std::string hb_port;
    std::string iopub_port;
    std::string shell_port;
    std::string control_port;
    std::string key;
    std::string signature_scheme;
    std::thread hb_thread;
    std::thread iopub_thread;
    std::thread control_thread;

private:
    std::uint64_t serial_;
    bool ipv6_ = false;
    bool owns_process_ = false;
};

// The kernel behind a handle; throws when the handle was finalized.
CorvaneKernel& kernel_from_handle(SEXP handle);
