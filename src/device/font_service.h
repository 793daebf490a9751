// Font metrics, raster-to-PNG and base64 encoding for the SVG device.
//
// The device talks to an abstract service so that its text output can be
// checked with fixed metrics; the real one is gdtools, reached through R's
// registry of C-callable functions.
#pragma once

#include <Rcpp.h>

#include <string>
#include <vector>

struct TextExtents {
    double width = 0;
    double height = 0;
    double ascent = 0;
    double descent = 0;
};

class FontService {
public:
    virtual ~FontService() = default;
    // The measuring context (an external pointer) that text is measured
    // with. Callers set the font before each measurement, so one context may
    // serve every page of every device.
    virtual Rcpp::RObject measuring_context() = 0;
    virtual void context_set_font(SEXP context, const std::string& name, double size,
                                  bool bold, bool italic, const std::string& file) = 0;
    virtual TextExtents context_extents(SEXP context, const std::string& text) = 0;
    // Base64 text of a PNG of the w x h colours (row by row).
    virtual std::string raster_to_str(const std::vector<unsigned int>& raster, int w, int h,
                                      double width, double height, bool interpolate) = 0;
    virtual std::string base64_string_encode(const std::string& text) = 0;
};

// The gdtools service; each operation is bound on its first use. It creates
// one measuring context for the process, on first use, and keeps it: a
// gdtools context keeps the font files it opened mapped, so a context per
// page would add mappings with every plot. Failures
// (gdtools missing, a signature it does not export, an R error inside it) are
// thrown as exceptions; an interruption as Rcpp's interrupt exception.
FontService& gdtools_service();
