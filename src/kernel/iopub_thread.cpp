#include "kernel/iopub_thread.h"

#include "kernel/output_path.h"

std::thread start_io_thread(OutputPath& path, const std::string& endpoint) {
    return path.start(endpoint);
}
