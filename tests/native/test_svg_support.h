// Shared by the SVG device tests: a font service with fixed metrics, a
// default drawing context, and an R-callable way to open the device with a
// page sink instead of a kernel.
#pragma once

#include <Rcpp.h>
#include <R_ext/GraphicsEngine.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/font_service.h"
#include "device/svg_device.h"
#include "embedded_r.h"

namespace svg_test {

inline std::string base64(const std::string& in) {
    static const char* table =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 |
                     (unsigned char)in[i + 2];
        for (int k = 18; k >= 0; k -= 6) out += table[(v >> k) & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

struct FontCall {
    std::string name;
    double size;
    bool bold, italic;
    std::string file;
};

// Every text measures `width` wide; the last font set and each measured text
// are recorded. `fail` makes every operation throw, `interrupt` makes it
// report an interruption as gdtools' bindings do.
class FakeFonts : public FontService {
public:
    double width = 40.5;
    bool fail = false;
    bool interrupt = false;
    int contexts = 0;
    std::vector<FontCall> fonts_set;
    std::vector<std::string> measured;
    std::vector<std::vector<unsigned int>> rasters;

    Rcpp::RObject measuring_context() override {
        check();
        ++contexts;
        return Rcpp::RObject(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
    }
    void context_set_font(SEXP, const std::string& name, double size, bool bold, bool italic,
                          const std::string& file) override {
        check();
        fonts_set.push_back({name, size, bold, italic, file});
    }
    TextExtents context_extents(SEXP, const std::string& text) override {
        check();
        measured.push_back(text);
        TextExtents e;
        e.width = width;
        e.height = 9;
        e.ascent = 8;
        e.descent = 2;
        return e;
    }
    std::string raster_to_str(const std::vector<unsigned int>& raster, int, int, double,
                              double, bool) override {
        check();
        rasters.push_back(raster);
        return "PNGTEXT";
    }
    std::string base64_string_encode(const std::string& text) override {
        check();
        return base64(text);
    }

private:
    void check() const {
        if (fail) throw std::runtime_error("the font service failed");
        if (interrupt) throw Rcpp::internal::InterruptedException();
    }
};

inline R_GE_gcontext default_gc() {
    R_GE_gcontext gc;
    std::memset(&gc, 0, sizeof gc);
    gc.col = R_RGB(0, 0, 0);
    gc.fill = R_TRANWHITE;
    gc.gamma = 1;
    gc.lwd = 1;
    gc.lty = 0;
    gc.lend = GE_ROUND_CAP;
    gc.ljoin = GE_ROUND_JOIN;
    gc.lmitre = 10;
    gc.cex = 1;
    gc.ps = 12;
    gc.lineheight = 1;
    gc.fontface = 1;
    return gc;
}

inline Rcpp::List no_aliases() {
    return Rcpp::List::create(Rcpp::Named("system") = Rcpp::List(),
                              Rcpp::Named("user") = Rcpp::List());
}

// What R-level test code opens: pages land in `pages()`, measurements go to
// `fonts()` when `use_fake` is set, else to gdtools.
inline std::vector<std::string>& pages() {
    static std::vector<std::string> captured;
    return captured;
}
inline bool& throw_on_publish() {
    static bool flag = false;
    return flag;
}
inline FakeFonts& fake_fonts() {
    static FakeFonts fonts;
    return fonts;
}

// .Call(.svg_test_open, bg, width, height, standalone, aliases, use_fake)
extern "C" inline SEXP svg_test_open(SEXP bg, SEXP width, SEXP height, SEXP standalone,
                                     SEXP aliases, SEXP use_fake) {
    BEGIN_RCPP
    FontService& fonts =
        Rcpp::as<bool>(use_fake) ? static_cast<FontService&>(fake_fonts()) : gdtools_service();
    open_svg_device(Rcpp::as<std::string>(bg), Rcpp::as<double>(width),
                    Rcpp::as<double>(height), 12, Rcpp::as<bool>(standalone),
                    Rcpp::List(aliases),
                    [](const std::string& svg) {
                        if (throw_on_publish()) throw std::runtime_error("cannot publish");
                        pages().push_back(svg);
                    },
                    fonts);
    END_RCPP
}

// Defines svg_test_device() in R's global environment.
inline void define_r_opener() {
    SEXP fn = PROTECT(R_MakeExternalPtrFn(reinterpret_cast<DL_FUNC>(&svg_test_open),
                                          Rf_install("native symbol"), R_NilValue));
    Rf_defineVar(Rf_install(".svg_test_open"), fn, R_GlobalEnv);
    UNPROTECT(1);
    embedded_r::eval(
        "svg_test_device <- function(bg = 'white', width = 7, height = 5,\n"
        "                            standalone = TRUE,\n"
        "                            aliases = list(system = list(), user = list()),\n"
        "                            fake = FALSE)\n"
        "  .Call(.svg_test_open, bg, width, height, standalone, aliases, fake)");
}

}  // namespace svg_test
