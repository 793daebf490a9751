// The registered entries that open the device: for a kernel, which publishes
// its page, and for R, which receives it.
#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "device/font_service.h"
#include "device/svg_device.h"
#include "kernel/corvane_kernel.h"
#include "kernel/handles.h"
#include "kernel/request_server.h"
#include "kernel/routines.h"

namespace {

// What a page is to a front end that shows text only.
constexpr const char* kPlotText = "plot without title";

// The device may outlive its kernel (R can collect the kernel handle while
// a plot is open), so it keeps the kernel's serial, not its address, and
// publishes only to a kernel that is still alive.
PagePublisher kernel_publisher(const CorvaneKernel& kernel, double width, double height) {
    std::uint64_t serial = kernel.serial();
    return [serial, width, height](const std::string& svg) {
        CorvaneKernel* live = CorvaneKernel::find_live(serial);
        if (live == nullptr) return;
        live->server().iopub("display_data", page_display_content(svg, width, height),
                             nlohmann::json::object());
    };
}

// R's allocator may leave these with a jump, which unwindProtect turns into
// an exception for the callback's boundary.
void record_over_limit(SEXP page, bool over_limit) {
    Rcpp::unwindProtect([&]() -> SEXP {
        Rf_defineVar(Rf_install("over_limit"), Rf_ScalarLogical(over_limit), page);
        return R_NilValue;
    });
}

void record_page(SEXP page, const std::string& svg) {
    if (svg.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("the page is too large for an R string");
    }
    Rcpp::unwindProtect([&]() -> SEXP {
        SEXP text = PROTECT(
            Rf_ScalarString(Rf_mkCharLenCE(svg.data(), static_cast<int>(svg.size()), CE_UTF8)));
        Rf_defineVar(Rf_install("svg"), text, page);
        UNPROTECT(1);
        return R_NilValue;
    });
    record_over_limit(page, false);
}

std::size_t limit_in_bytes(double limit) {
    if (std::isnan(limit) || limit < 0) {
        throw std::invalid_argument("the page limit must be a number of bytes, not negative");
    }
    if (limit >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(limit);
}

}  // namespace

nlohmann::json page_display_content(const std::string& svg, double width, double height) {
    // nbformat reads "metadata" from every display_data content
    nlohmann::json content = {{"data", {{"image/svg+xml", svg}, {"text/plain", kPlotText}}},
                              {"metadata", nlohmann::json::object()}};
    double px_width = width * 72, px_height = height * 72;
    if (std::isfinite(px_width) && std::isfinite(px_height) && px_width > 0 && px_height > 0) {
        content["metadata"]["image/svg+xml"] = {{"width", std::llround(px_width)},
                                                {"height", std::llround(px_height)}};
    }
    return content;
}

void makeDevice(CorvaneKernel* kernel, const std::string& bg, double width, double height,
                double pointsize, bool standalone, Rcpp::List aliases) {
    open_svg_device(bg, width, height, pointsize, standalone, aliases,
                    kernel_publisher(*kernel, width, height), gdtools_service());
}

void cvk_device(SEXP kernel, const std::string& bg, double width, double height,
                double pointsize, bool standalone, Rcpp::List aliases) {
    makeDevice(handles::live<CorvaneKernel>(kernel, "kernel"), bg, width, height, pointsize,
               standalone, aliases);
}

void open_capture_device(const std::string& bg, double width, double height, double pointsize,
                         bool standalone, Rcpp::List aliases, double limit,
                         Rcpp::Environment page, FontService& fonts) {
    PageOptions options;
    options.limit = limit_in_bytes(limit);
    // The closures keep `page` protected for as long as the device lives.
    options.over_limit = [page]() { record_over_limit(page, true); };
    PagePublisher keep = [page](const std::string& svg) { record_page(page, svg); };
    open_svg_device(bg, width, height, pointsize, standalone, aliases, std::move(keep), fonts,
                    std::move(options));
}

void cvk_capture_device(const std::string& bg, double width, double height, double pointsize,
                        bool standalone, Rcpp::List aliases, double limit, SEXP page) {
    if (TYPEOF(page) != ENVSXP) throw std::invalid_argument("the page must be an environment");
    open_capture_device(bg, width, height, pointsize, standalone, aliases, limit,
                        Rcpp::Environment(page), gdtools_service());
}
