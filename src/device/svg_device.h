// The SVG graphics device "devCVK": its descriptor and how it is opened.
#pragma once

#include <Rcpp.h>
#include <R_ext/GraphicsEngine.h>

#include <string>

#include "device/font_service.h"
#include "device/svg_device_state.h"

class CorvaneKernel;

// A zero-filled descriptor with the device's fields and callbacks and a new
// SvgDeviceState in deviceSpecific; null when it cannot be allocated. Throws
// (having freed everything) when the aliases or the font service fail.
pDevDesc svg_driver_new(unsigned int bg, double width, double height, double pointsize,
                        bool standalone, Rcpp::List aliases, PagePublisher publish,
                        FontService& fonts);

// Opens the device and makes it R's current device. R errors raised by the
// engine while opening arrive as Rcpp::LongjumpException, to be resumed by
// the routine boundary once C++ frames are gone.
void open_svg_device(const std::string& bg, double width, double height, double pointsize,
                     bool standalone, Rcpp::List aliases, PagePublisher publish,
                     FontService& fonts);

// The device of `kernel`: pages are published on its iopub channel while it
// is alive, and dropped once it is gone.
void makeDevice(CorvaneKernel* kernel, const std::string& bg, double width, double height,
                double pointsize, bool standalone, Rcpp::List aliases);
