// The SVG device's drawing logic, as plain functions over its state.
//
// The engine callbacks in svg_device.cpp only fetch the state and forward
// here, so every element the device writes can be checked without the
// graphics engine. Functions that reach the font service may throw.
#pragma once

#include <Rinternals.h>
#include <R_ext/GraphicsEngine.h>

#include <string>

#include "device/svg_device_state.h"
#include "device/svg_stream.h"

// Style writers: each begins with one space unless `first`.
void write_style_str(SvgStream& stream, const char* property, const char* value, bool first);
void write_style_col(SvgStream& stream, const char* property, unsigned int colour, bool first);
void write_style_linetype(SvgStream& stream, const R_GE_gcontext& gc, bool first);
void write_clip_attribute(SvgStream& stream, const std::string& clip_id);

namespace svg {

void new_page(SvgDeviceState& state, const R_GE_gcontext& gc, const DevDesc& dd);
void clip(SvgDeviceState& state, double x0, double x1, double y0, double y1);
// The published form of the open page ("</svg>" appended, line feeds
// removed), or empty when no page was started or the page went past the
// stream's limit.
std::string finish_page(SvgDeviceState& state);

void line(SvgDeviceState& state, const R_GE_gcontext& gc, double x1, double y1, double x2,
          double y2);
void poly(SvgDeviceState& state, const R_GE_gcontext& gc, int n, const double* x,
          const double* y, bool filled, const char* element);
void path(SvgDeviceState& state, const R_GE_gcontext& gc, const double* x, const double* y,
          int npoly, const int* nper, bool winding);
void rect(SvgDeviceState& state, const R_GE_gcontext& gc, double x0, double y0, double x1,
          double y1);
void circle(SvgDeviceState& state, const R_GE_gcontext& gc, double x, double y, double r);
void raster(SvgDeviceState& state, const unsigned int* colours, int w, int h, double x,
            double y, double width, double height, double rotation, bool interpolate);

void text(SvgDeviceState& state, const R_GE_gcontext& gc, double x, double y,
          const char* str, double rotation);
double strwidth(SvgDeviceState& state, const R_GE_gcontext& gc, const char* str);
// The text the engine's character code stands for (see metric_info).
std::string metric_char(int c, bool multibyte_locale);
void metric_info(SvgDeviceState& state, const R_GE_gcontext& gc, int c, double* ascent,
                 double* descent, double* width);

}  // namespace svg
