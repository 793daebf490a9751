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
#include "protocol/jmessage.h"
#include "protocol/signing_key.h"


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

// Connects `r_end`, a PAIR of the channel's context, to the channel's
// in-process pair as R's end: what the thread hands R arrives there, and
// what R sends there reaches the thread, however long either waits to be
// read. Once the channel exists.
void connect_r_end(zmq::socket_t& r_end);
// Sends R's `reply` from R's end to the thread, led by two frames that say
// its type and its parent's msg_id: the thread knows what R answered
// without reading R's frames.
void send_to_control_thread(zmq::socket_t& r_end, JMessage reply);

class ControlChannel {
public:
    // Serves `router`, bound on the control port, and the in-process pair
    // it binds for R's end, on a thread of its own until `stop` is sent.
    // Requests are verified with `key`; replies and the statuses around
    // them are signed with it.
    ControlChannel(zmq::context_t& context, StopSignal& stop, socket_ptr router, SigningKey key,
                   ControlActions actions);
    // Sends the stop signal (once for the whole context) and joins.
    ~ControlChannel();

    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

private:
    void run();

    zmq::context_t& context_;
    StopSignal& stop_;
    socket_ptr router_;  // these two are the thread's alone once it runs
    socket_ptr to_r_;
    SigningKey key_;
    ControlActions actions_;
    JoiningThread thread_;
};
