#include "kernel/iopub_thread.h"

#include "kernel/output_path.h"

socket_ptr bind_iopub(zmq::context_t& context, const std::string& endpoint,
                      const socket_setup& setup) {
    return OutputPath::bind_iopub(context, endpoint, setup);
}

std::thread start_io_thread(OutputPath& path, socket_ptr iopub, const std::string& name) {
    return path.start(std::move(iopub), name);
}

std::thread start_io_thread(OutputPath& path, const std::string& endpoint) {
    return path.start(bind_iopub(path.context(), endpoint), "iopub thread on " + endpoint);
}
