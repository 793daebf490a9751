// The control thread: the one owner of the control ROUTER socket, so that
// the control channel is served while R computes. It answers usage requests
// itself and, for a kernel that runs its own process, interrupt and shutdown
// requests too; everything else goes to R unchanged through an in-process
// pair, whose other end is the "ctl" socket R polls, and R's replies come
// back the same way.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "kernel/channels.h"
#include "kernel/socket_helpers.h"
#include "kernel/stop_signal.h"
#include "kernel/threads.h"
#include "protocol/signing_key.h"

// R's end of the control thread's pair connects here.
constexpr const char* control_pair_endpoint = channels::control_pair;

struct ControlActions {
    // Interrupts R as a front end's SIGINT would. When empty, interrupt and
    // shutdown requests go to R like every other request: a kernel in an R
    // session that is not its own (tests) must not signal that session.
    std::function<void()> interrupt;
    // Runs as the thread ends after a shutdown request was answered (the
    // kernel's children are ended there).
    std::function<void()> after_shutdown;
    // Runs when the thread is still serving `grace` after it answered a
    // shutdown request: R did not reach its end (a cell that ignores
    // interrupts, say), and the process must end all the same.
    std::function<void()> outlived_shutdown;
    std::chrono::milliseconds grace{1500};
    // Publishes the statuses around what the thread answers itself (the
    // kernel's output path, which orders them with R's own publications);
    // must never wait (for room behind a slow reader, say), so that
    // interrupts and shutdowns are answered whatever the output path does.
    // When empty they are not published.
    std::function<void(zmq::multipart_t&&)> publish;
};

struct ControlSockets {
    socket_ptr router;     // bound on the control port
    socket_ptr to_r;       // PAIR bound on control_pair_endpoint
};

// Binds the in-process pair of the control thread (R's end connects to
// it). `router` must be bound already.
ControlSockets control_sockets(zmq::context_t& context, socket_ptr router);

class ControlChannel {
public:
    // Serves `sockets` on a thread of its own until `stop` is sent. Requests
    // are verified with `key`; replies and the statuses around them are
    // signed with it.
    ControlChannel(zmq::context_t& context, StopSignal& stop, ControlSockets sockets,
                   SigningKey key, ControlActions actions);
    // Sends the stop signal (once for the whole context) and joins.
    ~ControlChannel();

    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

private:
    void run();

    zmq::context_t& context_;
    StopSignal& stop_;
    ControlSockets sockets_;  // the thread's alone once it runs
    SigningKey key_;
    ControlActions actions_;
    JoiningThread thread_;
};
