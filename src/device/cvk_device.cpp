// The registered entry that opens the device for a kernel.
#include <nlohmann/json.hpp>

#include <cstdint>

#include "device/font_service.h"
#include "device/svg_device.h"
#include "kernel/corvane_kernel.h"
#include "kernel/handles.h"
#include "kernel/request_server.h"
#include "kernel/routines.h"

namespace {

// The device may outlive its kernel (R can collect the kernel handle while
// a plot is open), so it keeps the kernel's serial, not its address, and
// publishes only to a kernel that is still alive.
PagePublisher kernel_publisher(const CorvaneKernel& kernel) {
    std::uint64_t serial = kernel.serial();
    return [serial](const std::string& svg) {
        CorvaneKernel* live = CorvaneKernel::find_live(serial);
        if (live == nullptr || !live->server) return;
        // nbformat reads "metadata" from every display_data content
        nlohmann::json content = {{"data", {{"image/svg+xml", svg}}},
                                  {"metadata", nlohmann::json::object()}};
        live->server->iopub("display_data", content, nlohmann::json::object());
    };
}

}  // namespace

void makeDevice(CorvaneKernel* kernel, const std::string& bg, double width, double height,
                double pointsize, bool standalone, Rcpp::List aliases) {
    open_svg_device(bg, width, height, pointsize, standalone, aliases,
                    kernel_publisher(*kernel), gdtools_service());
}

void cvk_device(SEXP kernel, const std::string& bg, double width, double height,
                double pointsize, bool standalone, Rcpp::List aliases) {
    makeDevice(handles::live<CorvaneKernel>(kernel, "kernel"), bg, width, height, pointsize,
               standalone, aliases);
}
