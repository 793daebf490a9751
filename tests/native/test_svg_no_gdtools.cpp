// The device in a session where gdtools cannot be loaded (its own process:
// gdtools must not have been loaded before). Opening fails with an R error
// instead of a jump through the library's frames, and nothing is registered.
#include <gtest/gtest.h>

#include <string>

#include "embedded_r.h"
#include "test_svg_support.h"

namespace {

TEST(SvgWithoutGdtools, OpeningFailsWithAnRError) {
    svg_test::define_r_opener();
    // An invalid package of that name first on the library path hides the
    // real one from require().
    embedded_r::eval(
        "fake <- file.path(tempfile(), 'gdtools'); dir.create(fake, recursive = TRUE)\n"
        "writeLines(c('Package: gdtools', 'Version: 0.0.1', 'Title: none',\n"
        "             'Description: none', 'License: MIT'), file.path(fake, 'DESCRIPTION'))\n"
        ".libPaths(c(dirname(fake), .libPaths()))");
    std::string message = Rcpp::as<std::string>(embedded_r::eval(
        "suppressWarnings(tryCatch({svg_test_device(); 'opened'}, error = conditionMessage))"));
    EXPECT_EQ(message, "the gdtools package is needed for the SVG device but is not installed");
    EXPECT_EQ(Rcpp::as<std::string>(embedded_r::eval("names(dev.cur())")), "null device");
    EXPECT_FALSE(Rcpp::as<bool>(embedded_r::eval("'gdtools' %in% loadedNamespaces()")));
}

}  // namespace
