#include "device/watched_device.h"

#include "kernel/routines.h"

#include <R_ext/GraphicsDevice.h>
#include <R_ext/GraphicsEngine.h>
#include <R_ext/Utils.h>

#include <stdexcept>
#include <string>
#include <unordered_map>

// The callbacks below are called by the graphics engine and may leave with a
// jump (an interrupt, or an R error of the device they forward to), so their
// frames hold nothing that needs destroying.

namespace {

// The size of R's device table, which GEgetDevice() does not check.
constexpr int kMaxDevices = 64;

struct Watch {
    DevDesc original;           // the device's own callbacks
    SEXP record = R_NilValue;   // preserved while set
    int pages = 0;
};

// Never destroyed: a device still open when the process exits is no reason to
// touch R from a static destructor.
std::unordered_map<pDevDesc, Watch>& watches() {
    static auto* table = new std::unordered_map<pDevDesc, Watch>();
    return *table;
}

Watch* watch_of(pDevDesc dd) {
    auto it = watches().find(dd);
    return it == watches().end() ? nullptr : &it->second;
}

void stop_at_interrupt() {
    if (R_interrupts_pending) R_CheckUserInterrupt();
}

void set_record(Watch& watch, SEXP record) {
    if (record == watch.record) return;
    if (record != R_NilValue) R_PreserveObject(record);
    if (watch.record != R_NilValue) R_ReleaseObject(watch.record);
    watch.record = record;
}

void watched_circle(double x, double y, double r, const pGEcontext gc, pDevDesc dd) {
    Watch* watch = watch_of(dd);
    if (watch == nullptr) return;
    stop_at_interrupt();
    watch->original.circle(x, y, r, gc, dd);
}

void watched_line(double x1, double y1, double x2, double y2, const pGEcontext gc,
                  pDevDesc dd) {
    Watch* watch = watch_of(dd);
    if (watch == nullptr) return;
    stop_at_interrupt();
    watch->original.line(x1, y1, x2, y2, gc, dd);
}

void watched_polygon(int n, double* x, double* y, const pGEcontext gc, pDevDesc dd) {
    Watch* watch = watch_of(dd);
    if (watch == nullptr) return;
    stop_at_interrupt();
    watch->original.polygon(n, x, y, gc, dd);
}

void watched_polyline(int n, double* x, double* y, const pGEcontext gc, pDevDesc dd) {
    Watch* watch = watch_of(dd);
    if (watch == nullptr) return;
    stop_at_interrupt();
    watch->original.polyline(n, x, y, gc, dd);
}

void watched_rect(double x0, double y0, double x1, double y1, const pGEcontext gc,
                  pDevDesc dd) {
    Watch* watch = watch_of(dd);
    if (watch == nullptr) return;
    stop_at_interrupt();
    watch->original.rect(x0, y0, x1, y1, gc, dd);
}

void watched_path(double* x, double* y, int npoly, int* nper, Rboolean winding,
                  const pGEcontext gc, pDevDesc dd) {
    Watch* watch = watch_of(dd);
    if (watch == nullptr) return;
    stop_at_interrupt();
    watch->original.path(x, y, npoly, nper, winding, gc, dd);
}

void watched_raster(unsigned int* raster, int w, int h, double x, double y, double width,
                    double height, double rot, Rboolean interpolate, const pGEcontext gc,
                    pDevDesc dd) {
    Watch* watch = watch_of(dd);
    if (watch == nullptr) return;
    stop_at_interrupt();
    watch->original.raster(raster, w, h, x, y, width, height, rot, interpolate, gc, dd);
}

void watched_text(double x, double y, const char* str, double rot, double hadj,
                  const pGEcontext gc, pDevDesc dd) {
    Watch* watch = watch_of(dd);
    if (watch == nullptr) return;
    stop_at_interrupt();
    watch->original.text(x, y, str, rot, hadj, gc, dd);
}

void watched_text_utf8(double x, double y, const char* str, double rot, double hadj,
                       const pGEcontext gc, pDevDesc dd) {
    Watch* watch = watch_of(dd);
    if (watch == nullptr) return;
    stop_at_interrupt();
    watch->original.textUTF8(x, y, str, rot, hadj, gc, dd);
}

void watched_new_page(const pGEcontext gc, pDevDesc dd) {
    Watch* watch = watch_of(dd);
    if (watch == nullptr) return;
    watch->original.newPage(gc, dd);
    watch->pages += 1;
    if (watch->record != R_NilValue) {
        SEXP pages = PROTECT(Rf_ScalarInteger(watch->pages));
        Rf_defineVar(Rf_install("pages"), pages, watch->record);
        UNPROTECT(1);
    }
}

void watched_close(pDevDesc dd) {
    auto it = watches().find(dd);
    if (it == watches().end()) return;
    const DevDesc& original = it->second.original;
    dd->circle = original.circle;
    dd->line = original.line;
    dd->polygon = original.polygon;
    dd->polyline = original.polyline;
    dd->rect = original.rect;
    dd->path = original.path;
    dd->raster = original.raster;
    dd->text = original.text;
    dd->textUTF8 = original.textUTF8;
    dd->newPage = original.newPage;
    dd->close = original.close;
    set_record(it->second, R_NilValue);
    watches().erase(it);
    if (dd->close != nullptr) dd->close(dd);
}

}  // namespace

void watch_device(int which, SEXP record) {
    if (record != R_NilValue && TYPEOF(record) != ENVSXP) {
        throw std::invalid_argument("the record of a watched device must be an environment");
    }
    pGEDevDesc device = which >= 2 && which <= kMaxDevices ? GEgetDevice(which - 1) : nullptr;
    if (device == nullptr || device->dev == nullptr) {
        throw std::invalid_argument("no graphics device " + std::to_string(which) + " is open");
    }
    pDevDesc dd = device->dev;
    auto [it, first] = watches().try_emplace(dd);
    Watch& watch = it->second;
    if (first) {
        watch.original = *dd;
        // A callback the device lacks stays absent: the engine asks for it.
        if (dd->circle) dd->circle = watched_circle;
        if (dd->line) dd->line = watched_line;
        if (dd->polygon) dd->polygon = watched_polygon;
        if (dd->polyline) dd->polyline = watched_polyline;
        if (dd->rect) dd->rect = watched_rect;
        if (dd->path) dd->path = watched_path;
        if (dd->raster) dd->raster = watched_raster;
        if (dd->text) dd->text = watched_text;
        if (dd->textUTF8) dd->textUTF8 = watched_text_utf8;
        if (dd->newPage) dd->newPage = watched_new_page;
        dd->close = watched_close;
    }
    set_record(watch, record);
}

void cvk_watch_device(int which, SEXP record) { watch_device(which, record); }
