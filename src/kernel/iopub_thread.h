// The iopub thread: the one owner of the iopub socket. It is the output
// path's thread (output_path.h), which orders and publishes everything the
// kernel sends to front ends.
#pragma once

#include <optional>
#include <string>
#include <zmq.hpp>

#include "kernel/socket_helpers.h"
#include "kernel/stop_signal.h"
#include "kernel/threads.h"
#include "protocol/signing_key.h"

class OutputPath;

// The iopub socket bound on `endpoint` (after `setup`), made as the output
// thread wants it; throws when it cannot be bound, so that a kernel never
// runs without iopub. Bound on the caller's thread, used only by the
// output thread once IopubChannel hands it over.
socket_ptr bind_iopub(zmq::context_t& context, const std::string& endpoint,
                      const socket_setup& setup = {});

class IopubChannel {
public:
    // Publishes on `iopub` (from bind_iopub) on the output path's thread,
    // named `name`, until `stop` is sent; new subscribers are welcomed with
    // messages signed by `key`, when given. `path` must outlive this.
    IopubChannel(OutputPath& path, StopSignal& stop, socket_ptr iopub, const std::string& name,
                 std::optional<SigningKey> key = std::nullopt);
    // Binds on the calling thread first (throwing, with no thread started).
    IopubChannel(OutputPath& path, StopSignal& stop, const std::string& endpoint);
    // Sends the stop signal (once for the whole context) and joins.
    ~IopubChannel();

    IopubChannel(const IopubChannel&) = delete;
    IopubChannel& operator=(const IopubChannel&) = delete;

private:
    StopSignal& stop_;
    // The output path's run loop owns the socket from the start.
    JoiningThread thread_;
};
