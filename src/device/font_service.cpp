#include "device/font_service.h"

#include <Rcpp.h>
#include <gdtools.h>

#include <stdexcept>

namespace {

// gdtools' own bindings call require() and then R_GetCCallable, which
// reports a package that is not installed with an R error (a longjmp through
// our frames). Checking require's answer first turns that into an exception.
void ensure_gdtools() {
    static bool loaded = false;
    if (loaded) return;
    Rcpp::Function require = Rcpp::Environment::base_env()["require"];
    SEXP ok = require("gdtools", Rcpp::Named("quietly") = true);
    if (!Rcpp::as<bool>(ok)) {
        throw std::runtime_error("the gdtools package is needed for the SVG device but is not installed");
    }
    loaded = true;
}

class GdtoolsService final : public FontService {
public:
    // Only R's thread calls the device, so the cache needs no lock. The
    // context stays preserved until the process ends.
    Rcpp::RObject measuring_context() override {
        if (context_ == nullptr) {
            ensure_gdtools();
            XPtrCairoContext context = gdtools::context_create();
            R_PreserveObject(context);
            context_ = context;
        }
        return Rcpp::RObject(context_);
    }

    void context_set_font(SEXP context, const std::string& name, double size, bool bold,
                          bool italic, const std::string& file) override {
        ensure_gdtools();
        gdtools::context_set_font(XPtrCairoContext(context), name, size, bold, italic, file);
    }

    TextExtents context_extents(SEXP context, const std::string& text) override {
        ensure_gdtools();
        ::FontMetric m = gdtools::context_extents(XPtrCairoContext(context), text);
        TextExtents out;
        out.width = m.width;
        out.height = m.height;
        out.ascent = m.ascent;
        out.descent = m.descent;
        return out;
    }

    std::string raster_to_str(const std::vector<unsigned int>& raster, int w, int h,
                              double width, double height, bool interpolate) override {
        ensure_gdtools();
        return gdtools::raster_to_str(raster, w, h, width, height, interpolate ? 1 : 0);
    }

    std::string base64_string_encode(const std::string& text) override {
        ensure_gdtools();
        return gdtools::base64_string_encode(text);
    }

private:
    SEXP context_ = nullptr;
};

}  // namespace

FontService& gdtools_service() {
    static GdtoolsService service;
    return service;
}
