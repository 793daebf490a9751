#include "device/watched_device.h"

#include "device/interrupts.h"

#include "kernel/routines.h"

#include <R_ext/GraphicsDevice.h>
#include <R_ext/GraphicsEngine.h>
#include <R_ext/Utils.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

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

void set_record(Watch& watch, SEXP record) {
    if (record == watch.record) return;
    if (record != R_NilValue) R_PreserveObject(record);
    if (watch.record != R_NilValue) R_ReleaseObject(watch.record);
    watch.record = record;
}

// What a watch does around one of the device's own callbacks.
void check_interrupt(Watch&) { device::jump_at_interrupt(); }

void nothing(Watch&) {}

void count_page(Watch& watch) {
    watch.pages += 1;
    if (watch.record != R_NilValue) {
        SEXP pages = PROTECT(Rf_ScalarInteger(watch.pages));
        Rf_defineVar(Rf_install("pages"), pages, watch.record);
        UNPROTECT(1);
    }
}

using Step = void (*)(Watch&);

// The callback put in place of the device's own. Every graphics callback takes
// its device last; by it the watched one finds its watch and calls the
// device's own callback, with the same arguments, between `Before` and `After`.
template <typename Callback>
struct Forward;

template <typename... Args>
struct Forward<void (*)(Args...)> {
    using Callback = void (*)(Args...);

    template <Callback DevDesc::*Slot, Step Before, Step After>
    static void watched(Args... args) {
        pDevDesc dd = std::get<sizeof...(Args) - 1>(std::tie(args...));
        Watch* watch = watch_of(dd);
        if (watch == nullptr) return;
        Before(*watch);
        (watch->original.*Slot)(args...);
        After(*watch);
    }
};

// One watched callback of the device description.
template <auto Slot, Step Before = check_interrupt, Step After = nothing>
struct Watched {
    using Callback = std::remove_reference_t<decltype(std::declval<DevDesc&>().*Slot)>;

    // A callback the device lacks stays absent: the engine asks for it.
    static void install(pDevDesc dd) {
        if (dd->*Slot != nullptr) {
            dd->*Slot = &Forward<Callback>::template watched<Slot, Before, After>;
        }
    }
    static void restore(pDevDesc dd, const DevDesc& original) { dd->*Slot = original.*Slot; }
};

template <typename... Callbacks>
struct WatchedSet {
    static void install(pDevDesc dd) { (Callbacks::install(dd), ...); }
    static void restore(pDevDesc dd, const DevDesc& original) {
        (Callbacks::restore(dd, original), ...);
    }
};

// Drawing callbacks stop first at a pending interrupt; a page start is counted
// once the device has started the page.
using WatchedCallbacks = WatchedSet<
    Watched<&DevDesc::circle>, Watched<&DevDesc::line>, Watched<&DevDesc::polygon>,
    Watched<&DevDesc::polyline>, Watched<&DevDesc::rect>, Watched<&DevDesc::path>,
    Watched<&DevDesc::raster>, Watched<&DevDesc::text>, Watched<&DevDesc::textUTF8>,
    Watched<&DevDesc::newPage, nothing, count_page>>;

void watched_close(pDevDesc dd) {
    auto it = watches().find(dd);
    if (it == watches().end()) return;
    WatchedCallbacks::restore(dd, it->second.original);
    dd->close = it->second.original.close;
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
        WatchedCallbacks::install(dd);
        dd->close = watched_close;
    }
    set_record(watch, record);
}

void cvk_watch_device(int which, SEXP record) { watch_device(which, record); }
