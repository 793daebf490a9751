#include <stdexcept>

#include "kernel/routines.h"

void cvk_device(SEXP, const std::string&, double, double, double, bool, Rcpp::List) {
    throw std::runtime_error("the SVG device is not available yet");
}
