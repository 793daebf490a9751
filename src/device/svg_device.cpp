#include "device/svg_device.h"

#include <R_ext/GraphicsDevice.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include "device/font_alias.h"
#include "device/interrupts.h"
#include "device/svg_draw.h"

namespace {

SvgDeviceState& state_of(pDevDesc dd) {
    auto* state = static_cast<SvgDeviceState*>(dd->deviceSpecific);
    if (state == nullptr) throw std::logic_error("the SVG device has no state");
    return *state;
}

// Every callback runs its body here. A failure is recorded in the catch
// block and raised as an R condition (or the host's interrupt, or a resumed
// R jump) only after the C++ frames of the body are gone, as the routine
// boundary does.
template <class Body>
void guarded(Body&& body) {
    BEGIN_RCPP
    body();
    VOID_END_RCPP
}

// A drawing callback: nothing is drawn (nor measured) once the page has gone
// past its limit, as it will not be shown. The engine looks for interrupts
// only between graphics operations, and one operation may draw a million
// points: each drawing callback looks too, and the interrupt then reaches R
// as guarded() raises it.
template <class Body>
void drawing(pDevDesc dd, Body&& body) {
    guarded([&] {
        device::throw_at_interrupt();
        SvgDeviceState& state = state_of(dd);
        if (!state.stream->over_limit()) body(state);
    });
}

void svg_new_page(const pGEcontext gc, pDevDesc dd) {
    guarded([&] { svg::new_page(state_of(dd), *gc, *dd); });
}

void svg_clip(double x0, double x1, double y0, double y1, pDevDesc dd) {
    drawing(dd, [&](SvgDeviceState& state) { svg::clip(state, x0, x1, y0, y1); });
}

void svg_close(pDevDesc dd) {
    guarded([&] {
        // Owned here from the start, so nothing the publisher throws can
        // leak the state.
        std::unique_ptr<SvgDeviceState> state(static_cast<SvgDeviceState*>(dd->deviceSpecific));
        dd->deviceSpecific = nullptr;
        if (!state) return;
        bool over_limit = state->page_count > 0 && state->stream->over_limit();
        std::string page = svg::finish_page(*state);
        state->stream->clear();
        if (over_limit) {
            if (state->over_limit) state->over_limit();
        } else if (!page.empty() && state->publish) {
            state->publish(page);
        }
    });
}

void svg_line(double x1, double y1, double x2, double y2, const pGEcontext gc, pDevDesc dd) {
    drawing(dd, [&](SvgDeviceState& state) { svg::line(state, *gc, x1, y1, x2, y2); });
}

void svg_polyline(int n, double* x, double* y, const pGEcontext gc, pDevDesc dd) {
    drawing(dd, [&](SvgDeviceState& state) { svg::poly(state, *gc, n, x, y, false, "polyline"); });
}

void svg_polygon(int n, double* x, double* y, const pGEcontext gc, pDevDesc dd) {
    drawing(dd, [&](SvgDeviceState& state) { svg::poly(state, *gc, n, x, y, true, "polygon"); });
}

void svg_path(double* x, double* y, int npoly, int* nper, Rboolean winding,
              const pGEcontext gc, pDevDesc dd) {
    drawing(dd, [&](SvgDeviceState& state) {
        svg::path(state, *gc, x, y, npoly, nper, winding != FALSE);
    });
}

void svg_rect(double x0, double y0, double x1, double y1, const pGEcontext gc, pDevDesc dd) {
    drawing(dd, [&](SvgDeviceState& state) { svg::rect(state, *gc, x0, y0, x1, y1); });
}

void svg_circle(double x, double y, double r, const pGEcontext gc, pDevDesc dd) {
    drawing(dd, [&](SvgDeviceState& state) { svg::circle(state, *gc, x, y, r); });
}

void svg_raster(unsigned int* raster, int w, int h, double x, double y, double width,
                double height, double rot, Rboolean interpolate, const pGEcontext,
                pDevDesc dd) {
    drawing(dd, [&](SvgDeviceState& state) {
        svg::raster(state, raster, w, h, x, y, width, height, rot, interpolate != FALSE);
    });
}

void svg_text(double x, double y, const char* str, double rot, double, const pGEcontext gc,
              pDevDesc dd) {
    drawing(dd, [&](SvgDeviceState& state) { svg::text(state, *gc, x, y, str, rot); });
}

double svg_strwidth(const char* str, const pGEcontext gc, pDevDesc dd) {
    double width = 0;
    guarded([&] { width = svg::strwidth(state_of(dd), *gc, str); });
    return width;
}

void svg_metric_info(int c, const pGEcontext gc, double* ascent, double* descent,
                     double* width, pDevDesc dd) {
    *ascent = *descent = *width = 0;
    guarded([&] { svg::metric_info(state_of(dd), *gc, c, ascent, descent, width); });
}

void svg_size(double* left, double* right, double* bottom, double* top, pDevDesc dd) {
    *left = dd->left;
    *right = dd->right;
    *bottom = dd->bottom;
    *top = dd->top;
}

// Patterns, gradients, clip paths and masks are not supported: a null
// reference tells the engine so, and it draws without them.
#if R_GE_version >= R_GE_definitions
SEXP svg_set_pattern(SEXP, pDevDesc) { return R_NilValue; }
void svg_release_pattern(SEXP, pDevDesc) {}
SEXP svg_set_clip_path(SEXP, SEXP, pDevDesc) { return R_NilValue; }
void svg_release_clip_path(SEXP, pDevDesc) {}
SEXP svg_set_mask(SEXP, SEXP, pDevDesc) { return R_NilValue; }
void svg_release_mask(SEXP, pDevDesc) {}
#endif

struct DescriptorDeleter {
    void operator()(DevDesc* dd) const {
        delete static_cast<SvgDeviceState*>(dd->deviceSpecific);
        std::free(dd);
    }
};
using DescriptorPtr = std::unique_ptr<DevDesc, DescriptorDeleter>;

// R's interrupt suspension, restored also when opening fails.
class InterruptSuspension {
public:
    InterruptSuspension() : previous_(R_interrupts_suspended) { R_interrupts_suspended = TRUE; }
    ~InterruptSuspension() { R_interrupts_suspended = previous_; }
    InterruptSuspension(const InterruptSuspension&) = delete;
    InterruptSuspension& operator=(const InterruptSuspension&) = delete;

private:
    Rboolean previous_;
};

// Runs engine code that reports errors with a longjmp.
template <class Body>
void engine_call(Body&& body) {
    Rcpp::unwindProtect([&]() -> SEXP {
        body();
        return R_NilValue;
    });
}

}  // namespace

pDevDesc svg_driver_new(unsigned int bg, double width, double height, double pointsize,
                        bool standalone, Rcpp::List aliases, PagePublisher publish,
                        FontService& fonts, PageOptions options) {
    DescriptorPtr dd(static_cast<DevDesc*>(std::calloc(1, sizeof(DevDesc))));
    if (!dd) return nullptr;

    dd->left = 0;
    dd->top = 0;
    dd->right = width * 72;
    dd->bottom = height * 72;
    dd->xCharOffset = 0.49;
    dd->yCharOffset = 0.3333;
    dd->yLineBias = 0.2;
    dd->ipr[0] = 1.0 / 72;
    dd->ipr[1] = 1.0 / 72;
    dd->cra[0] = 0.9 * pointsize;
    dd->cra[1] = 1.2 * pointsize;
    dd->canClip = TRUE;
    dd->canChangeGamma = FALSE;
    dd->canHAdj = 0;
    dd->startps = pointsize;
    dd->startcol = R_RGB(0, 0, 0);
    dd->startfill = static_cast<int>(bg);
    dd->startlty = 0;
    dd->startfont = 1;
    dd->startgamma = 1;
    dd->displayListOn = FALSE;
    dd->hasTextUTF8 = TRUE;
    dd->wantSymbolUTF8 = TRUE;
    dd->haveTransparency = 2;
    dd->haveTransparentBg = 2;

    dd->circle = svg_circle;
    dd->line = svg_line;
    dd->polygon = svg_polygon;
    dd->polyline = svg_polyline;
    dd->rect = svg_rect;
    dd->path = svg_path;
    dd->raster = svg_raster;
    dd->clip = svg_clip;
    dd->newPage = svg_new_page;
    dd->close = svg_close;
    dd->text = svg_text;
    dd->textUTF8 = svg_text;
    dd->strWidth = svg_strwidth;
    dd->strWidthUTF8 = svg_strwidth;
    dd->metricInfo = svg_metric_info;
    dd->size = svg_size;

#if R_GE_version >= R_GE_definitions
    dd->setPattern = svg_set_pattern;
    dd->releasePattern = svg_release_pattern;
    dd->setClipPath = svg_set_clip_path;
    dd->releaseClipPath = svg_release_clip_path;
    dd->setMask = svg_set_mask;
    dd->releaseMask = svg_release_mask;
    // Tells the engine that groups, path drawing and glyphs (later versions)
    // are absent too.
    dd->deviceVersion = R_GE_definitions;
#endif
#if R_GE_version >= R_GE_deviceClip
    dd->deviceClip = FALSE;
#endif

    auto state = std::make_unique<SvgDeviceState>();
    state->standalone = standalone;
    state->system_aliases = alias_element(aliases, "system");
    state->user_aliases = alias_element(aliases, "user");
    state->fonts = &fonts;
    state->metric_context = fonts.measuring_context();
    state->publish = std::move(publish);
    state->stream->set_limit(options.limit);
    state->over_limit = std::move(options.over_limit);
    dd->deviceSpecific = state.release();
    return dd.release();
}

void open_svg_device(const std::string& bg, double width, double height, double pointsize,
                     bool standalone, Rcpp::List aliases, PagePublisher publish,
                     FontService& fonts, PageOptions options) {
    unsigned int bg_colour = 0;
    engine_call([&] {
        bg_colour = R_GE_str2col(bg.c_str());
        R_GE_checkVersionOrDie(R_GE_version);
        R_CheckDeviceAvailable();
    });
    {
        InterruptSuspension suspended;
        DescriptorPtr dd(svg_driver_new(bg_colour, width, height, pointsize, standalone,
                                        aliases, std::move(publish), fonts,
                                        std::move(options)));
        if (!dd) throw std::runtime_error("Failed to start SVG device");
        engine_call([&] {
            pGEDevDesc gdd = GEcreateDevDesc(dd.get());
            GEaddDevice2(gdd, "devCVK");
            // From here the engine owns the descriptor and closes it.
            dd.release();
            GEinitDisplayList(gdd);
        });
    }
    if (device::interrupt_due()) engine_call([] { Rf_onintr(); });
}
