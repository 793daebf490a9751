// Real plots drawn by R's graphics engine on the device: well-formed SVG that
// rasterises like the same plot drawn by svglite; failures inside callbacks
// reach R as R errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "embedded_r.h"
#include "test_svg_support.h"

namespace {

using svg_test::pages;

// The code must yield a single string, or the conversion throws. Callers that expect an R error
// therefore wrap it in tryCatch, so that success and failure both come back as text.
std::string r_string(const std::string& code) {
    return Rcpp::as<std::string>(embedded_r::eval(code));
}

// Helpers in R: render both SVG texts with rsvg-convert and compare pixels.
const char* comparison_helpers = R"(
svg_pixels <- function(svg) {
  src <- tempfile(fileext = ".svg"); out <- tempfile(fileext = ".png")
  writeLines(svg, src, useBytes = TRUE)
  status <- system2("rsvg-convert", c("-w", "504", "-h", "360", "-b", "white",
                                      "-o", shQuote(out), shQuote(src)))
  stopifnot(status == 0)
  png::readPNG(out)[, , 1:3]
}
svglite_page <- function(draw) {
  s <- svglite::svgstring(width = 7, height = 5, standalone = TRUE)
  draw()
  grDevices::dev.off()
  as.character(s())
}
# Of the pixels that carry ink in either picture, the share whose colour
# differs by more than a quarter of the range in some channel. Antialiasing
# and glyph hinting stay far below; a moved, resized, missing or recoloured
# element shows.
pixel_difference <- function(a, b) {
  pa <- svg_pixels(a); pb <- svg_pixels(b)
  strongest <- function(x) pmax(x[, , 1], x[, , 2], x[, , 3])
  differs <- strongest(abs(pa - pb)) > 0.25
  ink <- strongest(1 - pa) > 0.25 | strongest(1 - pb) > 0.25
  sum(differs) / max(1, sum(ink))
}
well_formed <- function(svg) {
  src <- tempfile(fileext = ".svg")
  writeLines(svg, src, useBytes = TRUE)
  system2("xmllint", c("--noout", shQuote(src)), stdout = FALSE, stderr = FALSE) == 0
}
)";

class SvgPlots : public ::testing::Test {
protected:
    // Runs once for this suite and again for the derived SvgDeviceInR; the second run only
    // redefines the same R functions.
    static void SetUpTestSuite() {
        svg_test::define_r_opener();
        embedded_r::eval(comparison_helpers);
    }
    void SetUp() override {
        // The captured pages and the fake font service are static and outlive a test, so whatever
        // an earlier test left there has to go. Pages are cleared here because graphics.off() in
        // TearDown can itself publish one.
        pages().clear();
        svg_test::fake_fonts().fail = false;
        svg_test::fake_fonts().interrupt = false;
    }
    void TearDown() override { embedded_r::eval("graphics.off()"); }

    // Draws `draw` (R code) on our device and returns the published page.
    std::string draw(const std::string& code) {
        // The code is pasted between braces, so it may hold several statements, and local() keeps
        // its variables out of the next plot. The page reaches the sink only when dev.off() closes
        // the device.
        embedded_r::eval("svg_test_device(); local({" + code + "}); invisible(dev.off())");
        EXPECT_EQ(pages().size(), 1u);
        // ASSERT_EQ cannot be used in a function that returns a value, so the test runs on after a
        // wrong count and an empty list has to be handled here.
        std::string page = pages().empty() ? "" : pages().back();
        // Callers draw in a loop, and each round expects to count from zero.
        pages().clear();
        return page;
    }
    // Handing text over as an R variable avoids having to quote and escape a whole SVG page inside
    // R source.
    void set_r(const char* name, const std::string& value) {
        Rf_defineVar(Rf_install(name), Rcpp::wrap(value), R_GlobalEnv);
    }
    // Runs the same code a second time, on svglite at 7 x 5 inches, which is also the default size
    // of svg_test_device(). Both pages are rasterised to 504 x 360 pixels, that is 7 * 72 by 5 *
    // 72, so pixels can be compared one to one.
    double difference_from_svglite(const std::string& page, const std::string& code) {
        set_r(".ours", page);
        return Rcpp::as<double>(embedded_r::eval(
            "pixel_difference(.ours, svglite_page(function() {" + code + "}))"));
    }
};

TEST_F(SvgPlots, RenderLikeSvglite) {
    // Each entry is a label and its R code. The code runs twice, once per device, so it must draw
    // exactly one page and give the same result both times; the histogram sets its seed for that
    // reason.
    const char* plots[][2] = {
        {"scatter", "plot(1:10, main = 'Points')"},
        {"histogram", "set.seed(1); hist(rnorm(500), col = 'steelblue')"},
        {"barplot", "barplot(c(a = 3, b = 5, c = 2), col = c('red', 'green', 'blue'))"},
        {"image", "image(volcano, col = terrain.colors(20))"},
        {"raster", "plot(1:2, type = 'n'); rasterImage(as.raster(matrix(c('red', 'blue', 'green', 'white'), 2)), 1, 1, 2, 2, interpolate = FALSE)"},
        {"unicode text", "plot(1:3, type = 'n'); text(2, 2, 'h\\u00e9llo \\u20ac \\u03b1\\u03b2 <&>', cex = 2); mtext('rotated', side = 2, line = 2)"},
        {"line styles", "plot(1:10, type = 'l', lty = 2, lwd = 3, col = rgb(1, 0, 0, 0.5)); abline(h = 5, lty = 'dotdash', lend = 'butt'); polygon(c(2, 4, 6), c(2, 8, 2), col = '#00FF0080', ljoin = 'mitre')"},
        {"grid", "grid::grid.newpage(); grid::grid.rect(width = 0.5, gp = grid::gpar(fill = 'orange')); grid::grid.circle(r = 0.2, gp = grid::gpar(col = 'blue', lwd = 4)); grid::grid.text('grid text', y = 0.9, rot = 10)"},
        {"ggplot2", "print(ggplot2::ggplot(mtcars, ggplot2::aes(wt, mpg, colour = factor(cyl))) + ggplot2::geom_point() + ggplot2::geom_smooth(method = 'lm', formula = y ~ x) + ggplot2::facet_wrap(~am))"},
    };
    for (auto& plot : plots) {
        std::string page = draw(plot[1]);
        set_r(".ours", page);
        EXPECT_TRUE(Rcpp::as<bool>(embedded_r::eval("well_formed(.ours)"))) << plot[0];
        double difference = difference_from_svglite(page, plot[1]);
        // When the variable names an existing directory, the page is kept there under its label,
        // such as scatter.svg, to be looked at by eye. Nothing is reported if the file cannot be
        // opened.
        if (const char* dir = std::getenv("SVG_TEST_DUMP")) {
            std::ofstream(std::string(dir) + "/" + plot[0] + ".svg", std::ios::binary) << page;
        }
        std::printf("%-12s pixels differing from svglite: %.4f%%\n", plot[0], 100 * difference);
        // Measured: 0 for most plots; below 1.5% where only the edges of a
        // resampled raster or one rotated label move by a pixel. Circles drawn
        // a third too large gave 5-19%, a different plot gives far more.
        EXPECT_LT(difference, 0.02) << plot[0];
    }
}

// Guards the measure itself: if it returned 0 for any two pictures, RenderLikeSvglite would pass
// whatever the device drew. The bound of 0.1 is five times the difference allowed there.
TEST_F(SvgPlots, DifferenceMeasureSeesADifferentPlot) {
    std::string page = draw("plot(1:10)");
    double difference = difference_from_svglite(page, "plot(10:1)");
    std::printf("plot(1:10) against svglite's plot(10:1): %.4f%%\n", 100 * difference);
    EXPECT_GT(difference, 0.1);
}
}  // namespace

namespace {

class SvgDeviceInR : public SvgPlots {};

TEST_F(SvgDeviceInR, OpeningErrorsReachRAndRegisterNothing) {
    struct Case {
        const char* call;
        const char* message;
    } cases[] = {
        {"svg_test_device(bg = 'no-such-colour')", "invalid color name 'no-such-colour'"},
        {"svg_test_device(aliases = list(1, 2))", "Object was created without names."},
        {"svg_test_device(aliases = list(system = list()))", "Index out of bounds: [index='user']."},
        {"svg_test_device(aliases = list(system = new('externalptr'), user = list()))", "Could not convert using R function: as.list."},
    };
    for (const Case& c : cases) {
        // If the device opens after all, the result is 'opened', which contains none of the
        // expected messages and shows up in the failure text.
        std::string message = r_string(std::string("tryCatch({") + c.call +
                                       "; 'opened'}, error = conditionMessage)");
        EXPECT_NE(message.find(c.message), std::string::npos) << c.call << ": " << message;
        // A failed opening must leave no half-registered device behind; one that stayed would also
        // be current for the next case.
        EXPECT_EQ(r_string("names(dev.cur())"), "null device") << c.call;
    }
    embedded_r::eval("svg_test_device(bg = 'transparent', standalone = FALSE)");
    EXPECT_EQ(r_string("names(dev.cur())"), "devCVK");
    embedded_r::eval("plot.new(); invisible(dev.off())");
    ASSERT_EQ(pages().size(), 1u);
    // rfind with position 0 matches only at the very start, so nothing may come before the svg tag
    // when standalone is FALSE.
    EXPECT_EQ(pages()[0].rfind("<svg xmlns=", 0), 0u);
    EXPECT_NE(pages()[0].find("style='stroke: none; fill: none;'/>"), std::string::npos);
}

TEST_F(SvgDeviceInR, CallbackFailuresBecomeRErrorsAndTheDeviceGoesOn) {
    auto& fonts = svg_test::fake_fonts();
    // The first plot is drawn while the fonts still work, because text(), strwidth() and clip()
    // need a plot to act on. The open device measures through the same static object that `fonts`
    // refers to, so the flags set below take effect at once.
    embedded_r::eval("svg_test_device(fake = TRUE); plot(1:3)");
    fonts.fail = true;
    // Each call has to reach the font service by some route, otherwise it would end in 'no error'.
    for (const char* call : {"plot(1:3)", "text(1, 1, 'x')", "strwidth('x')",
                             "rasterImage(as.raster(matrix(0:1, 1)), 1, 1, 2, 2)",
                             "clip(1, 2, 1, 2); abline(h = 1)"}) {
        std::string message =
            r_string(std::string("tryCatch({") + call + "; 'no error'}, error = conditionMessage)");
        EXPECT_EQ(message, "the font service failed") << call;
    }
    fonts.fail = false;
    // FakeFonts tests `fail` before `interrupt`, so this works only once `fail` is off. The
    // exception must arrive as an R interrupt condition, which an error handler would not catch.
    fonts.interrupt = true;
    EXPECT_EQ(r_string("tryCatch({text(1, 1, 'x'); 'no interrupt'}, interrupt = function(e) 'interrupted')"),
              "interrupted");
    fonts.interrupt = false;
    embedded_r::eval("plot(1:3); text(2, 2, 'after'); invisible(dev.off())");
    // plot(1:3) is called three times on this device, yet one page is expected: only the page
    // still open at dev.off() is published.
    ASSERT_EQ(pages().size(), 1u);
    EXPECT_NE(pages()[0].find(">after</text>"), std::string::npos);
}

TEST_F(SvgDeviceInR, FailingPublisherStillClosesTheDevice) {
    // The sink throws; dev.off() reports it as an R error and the device is
    // gone all the same.
    embedded_r::eval("svg_test_device(fake = TRUE); plot.new()");
    pages().clear();
    // The sink reads this flag when a page is published, so setting it after opening is early
    // enough.
    svg_test::throw_on_publish() = true;
    std::string message = r_string("tryCatch({dev.off(); 'no error'}, error = conditionMessage)");
    // Reset before any check, because SetUp does not touch this flag and later tests would fail
    // when they close their device.
    svg_test::throw_on_publish() = false;
    EXPECT_EQ(message, "cannot publish");
    EXPECT_EQ(r_string("names(dev.cur())"), "null device");
}

TEST_F(SvgDeviceInR, TextThatIsNotUtf8StillGivesAWellFormedPage) {
    // The label holds the lone byte 0xFF, which no UTF-8 text can contain; the title holds the
    // control character 0x01, which is valid UTF-8 but not allowed in XML 1.0.
    std::string page = draw("plot(1:3); text(2, 2, 'a\\xffb'); title(rawToChar(as.raw(c(0x41, 0x01, 0x42))))");
    set_r(".ours", page);
    EXPECT_TRUE(Rcpp::as<bool>(embedded_r::eval("validUTF8(.ours) && well_formed(.ours)")));
    // EF BF BD is U+FFFD, the replacement character, in UTF-8. The literal is split because the b
    // would otherwise be read as one more digit of the last hex escape.
    EXPECT_NE(page.find(">a\xEF\xBF\xBD" "b</text>"), std::string::npos);
}

TEST_F(SvgDeviceInR, UnsupportedEngineFeaturesDegrade) {
    // Gradients, patterns, a circular clip and a mask may lose their effect but must not stop the
    // drawing. The group, stroke and fill calls run only where the installed grid has them.
    std::string page = draw(R"(
        library(grid)
        grid.newpage()
        grid.rect(gp = gpar(fill = linearGradient(c('red', 'blue'))))
        grid.rect(gp = gpar(fill = pattern(circleGrob(r = 0.1))))
        pushViewport(viewport(clip = circleGrob(r = 0.3)))
        grid.rect(width = 0.2, gp = gpar(fill = 'green'))
        popViewport()
        pushViewport(viewport(mask = rectGrob(width = 0.5, gp = gpar(fill = 'black'))))
        grid.circle(r = 0.4, gp = gpar(fill = 'orange'))
        popViewport()
        if (exists('grid.group', asNamespace('grid'))) {
          grid.group(rectGrob(width = 0.1), 'xor', circleGrob(r = 0.1))
          grid.stroke(circleGrob(r = 0.2))
          grid.fill(circleGrob(r = 0.05), gp = gpar(fill = 'red'))
        }
    )");
    set_r(".ours", page);
    EXPECT_TRUE(Rcpp::as<bool>(embedded_r::eval("well_formed(.ours)")));
    // The green rectangle lies inside the circular clip; its plain fill must still be written, as
    // R's 'green' is #00FF00.
    EXPECT_NE(page.find("fill: #00FF00;"), std::string::npos);
}

}  // namespace
