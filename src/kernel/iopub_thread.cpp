#include "kernel/iopub_thread.h"

#include <utility>

#include "kernel/output_path.h"

socket_ptr bind_iopub(zmq::context_t& context, const std::string& endpoint,
                      const socket_setup& setup) {
    return OutputPath::bind_iopub(context, endpoint, setup);
}

IopubChannel::IopubChannel(OutputPath& path, StopSignal& stop, socket_ptr iopub,
                           const std::string& name, std::optional<std::string> key)
    : stop_(stop), thread_(path.start(std::move(iopub), name, std::move(key))) {
    stop_.expect_loop();
}

IopubChannel::IopubChannel(OutputPath& path, StopSignal& stop, const std::string& endpoint)
    : IopubChannel(path, stop, bind_iopub(path.context(), endpoint), "iopub thread on " + endpoint) {}

IopubChannel::~IopubChannel() { stop_.send(); }
