// The SVG graphics device "devCVK": its descriptor and how it is opened.
#pragma once

#include <Rcpp.h>
#include <R_ext/GraphicsEngine.h>
#include <nlohmann/json.hpp>

#include <string>

#include "device/font_service.h"
#include "device/svg_device_state.h"

class CorvaneKernel;

// A zero-filled descriptor with the device's fields and callbacks and a new
// SvgDeviceState in deviceSpecific; null when it cannot be allocated. Throws
// (having freed everything) when the aliases or the font service fail.
pDevDesc svg_driver_new(unsigned int bg, double width, double height, double pointsize,
                        bool standalone, Rcpp::List aliases, PagePublisher publish,
                        FontService& fonts, PageOptions options = {});

// Opens the device and makes it R's current device. R errors raised by the
// engine while opening arrive as Rcpp::LongjumpException, to be resumed by
// the routine boundary once C++ frames are gone.
void open_svg_device(const std::string& bg, double width, double height, double pointsize,
                     bool standalone, Rcpp::List aliases, PagePublisher publish,
                     FontService& fonts, PageOptions options = {});

// The device of `kernel`: pages are published on its iopub channel while it
// is alive, and dropped once it is gone.
void makeDevice(CorvaneKernel* kernel, const std::string& bg, double width, double height,
                double pointsize, bool standalone, Rcpp::List aliases);

// The content of the display_data that shows a page of `width` x `height`
// inches: the document, a plain-text stand-in, and the size at which to show
// it, in CSS pixels (72 per inch, the document's own unit). Without a size,
// front ends stretch a document sized by its view box alone to the width of
// the output area, whatever size the plot was drawn for.
nlohmann::json page_display_content(const std::string& svg, double width, double height);

// A device whose page goes to R instead of the front end: at close, the
// environment `page` receives `svg` (the document) or, for a page that grew
// past `limit` bytes, only `over_limit` = TRUE. A non-finite limit is none.
void open_capture_device(const std::string& bg, double width, double height, double pointsize,
                         bool standalone, Rcpp::List aliases, double limit,
                         Rcpp::Environment page, FontService& fonts);
