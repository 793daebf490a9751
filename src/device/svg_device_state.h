// The per-device state of the SVG graphics device.
#pragma once

#include <Rcpp.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "device/font_service.h"
#include "device/svg_stream.h"

// Receives the finished document of the page open at close. The device's
// publisher sends it to the front end; tests capture it.
using PagePublisher = std::function<void(const std::string& svg)>;

// What a device does with a heavy page. A page whose text grows past `limit`
// bytes stops growing (its text is dropped), is not published, and
// `over_limit` is called at close instead: the caller may show the page in
// another form.
struct PageOptions {
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    std::function<void()> over_limit;
};

struct SvgDeviceState {
    std::shared_ptr<SvgStream> stream = std::make_shared<SvgStream>();
    int page_count = 0;
    // The current clip path's id without its "cp" prefix; empty: no clipping.
    std::string clip_id;
    // The clip rectangle last emitted, in the engine's order.
    double clip_x0 = 0, clip_x1 = 0, clip_y0 = 0, clip_y1 = 0;
    bool standalone = false;
    // Rcpp storage keeps these protected until the state is destroyed.
    Rcpp::List system_aliases;
    Rcpp::List user_aliases;
    Rcpp::RObject metric_context;
    FontService* fonts = nullptr;
    PagePublisher publish;
    std::function<void()> over_limit;
};
