// Heavy pages, interrupts and what the device tells the front end about a
// page besides its text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "device/svg_draw.h"
#include "device/svg_stream.h"
#include "device/watched_device.h"
#include "embedded_r.h"
#include "test_svg_support.h"

namespace {

using svg_test::default_gc;

TEST(SvgPageDisplay, CarriesTheDocumentATextFormAndTheSizeInCssPixels) {
    nlohmann::json content = page_display_content("<svg/>", 7, 5);
    EXPECT_EQ(content, nlohmann::json::parse(R"({
        "data": {"image/svg+xml": "<svg/>", "text/plain": "plot without title"},
        "metadata": {"image/svg+xml": {"width": 504, "height": 360}}})"));
    // 72 pixels per inch, rounded to whole pixels
    EXPECT_EQ(page_display_content("", 4, 3.1)["metadata"]["image/svg+xml"],
              nlohmann::json::parse(R"({"width": 288, "height": 223})"));
    // a size that cannot be shown is left to the front end
    EXPECT_EQ(page_display_content("", NAN, 5)["metadata"], nlohmann::json::object());
}

TEST(SvgStreamLimit, TextPastTheLimitIsDroppedUntilCleared) {
    SvgStream stream;
    stream.set_limit(10);
    stream.put("0123456789");
    EXPECT_FALSE(stream.over_limit());
    stream.put('x');
    EXPECT_TRUE(stream.over_limit());
    EXPECT_EQ(stream.str(), "");
    stream.put("more").put(1.5);
    EXPECT_EQ(stream.str(), "");
    EXPECT_TRUE(stream.has_text());
    stream.clear();
    EXPECT_FALSE(stream.over_limit());
    EXPECT_FALSE(stream.has_text());
    stream.put("abc");
    EXPECT_EQ(stream.str(), "abc");
    // a limit set below what is there applies at once
    stream.set_limit(2);
    EXPECT_TRUE(stream.over_limit());
}

// A device of 7 x 5 inches with a page limit, driven through its callbacks.
class SvgLimitedDevice : public ::testing::Test {
protected:
    svg_test::FakeFonts fonts;
    std::vector<std::string> published;
    int over_limit_calls = 0;
    DevDesc* dd = nullptr;
    R_GE_gcontext gc = default_gc();

    void open(std::size_t limit) {
        PageOptions options;
        options.limit = limit;
        options.over_limit = [this] { ++over_limit_calls; };
        dd = svg_driver_new(R_RGB(255, 255, 255), 7, 5, 12, false, svg_test::no_aliases(),
                            [this](const std::string& svg) { published.push_back(svg); },
                            fonts, options);
        ASSERT_NE(dd, nullptr);
    }
    void TearDown() override { close(); }
    void close() {
        if (dd == nullptr) return;
        dd->close(dd);
        std::free(dd);
        dd = nullptr;
    }
    SvgStream& stream() { return *static_cast<SvgDeviceState*>(dd->deviceSpecific)->stream; }
    void new_page() { dd->newPage(&gc, dd); }
    void draw_lines(int n) {
        for (int i = 0; i < n; ++i) dd->line(i, i, i + 1, i + 1, &gc, dd);
    }
};

TEST_F(SvgLimitedDevice, APageWithinTheLimitIsPublished) {
    open(100000);
    new_page();
    draw_lines(10);
    dd->text(10, 20, "label", 0, 0, &gc, dd);
    close();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_NE(published[0].find(">label</text>"), std::string::npos);
    EXPECT_EQ(over_limit_calls, 0);
}

TEST_F(SvgLimitedDevice, APagePastTheLimitStopsGrowingAndIsNotPublished) {
    open(5000);
    new_page();
    draw_lines(1000);   // some 80 bytes each
    EXPECT_TRUE(stream().over_limit());
    EXPECT_EQ(stream().str().size(), 0u);
    // nothing more is written, or measured
    size_t measured = fonts.measured.size();
    dd->text(10, 20, "label", 0, 0, &gc, dd);
    dd->clip(10, 100, 100, 10, dd);
    EXPECT_EQ(fonts.measured.size(), measured);
    EXPECT_EQ(stream().str().size(), 0u);
    close();
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(over_limit_calls, 1);
}

TEST_F(SvgLimitedDevice, ThePageAfterAHeavyOneStartsAfresh) {
    open(5000);
    new_page();
    draw_lines(1000);
    new_page();
    draw_lines(3);
    close();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(over_limit_calls, 0);
    size_t lines = 0;
    for (size_t at = published[0].find("<line "); at != std::string::npos;
         at = published[0].find("<line ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 3u);
}

TEST_F(SvgLimitedDevice, ALimitBelowAnEmptyPageKeepsNoPage) {
    open(0);
    new_page();
    close();
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(over_limit_calls, 1);
    // a device that never started a page has nothing over its limit
    open(0);
    close();
    EXPECT_EQ(over_limit_calls, 1);
}

// The drawing call under test, made from R code with an interrupt pending and
// a handler for it, as the kernel's cells have one.
DevDesc* interrupted_device = nullptr;
extern "C" SEXP draw_with_interrupt_pending() {
    R_GE_gcontext gc = default_gc();
    R_interrupts_pending = 1;
    interrupted_device->line(1, 2, 3, 4, &gc, interrupted_device);
    R_interrupts_pending = 0;
    return Rf_mkString("drawn");
}

std::string draw_interrupted(DevDesc* dd) {
    static bool defined = false;
    if (!defined) {
        SEXP fn = PROTECT(
            R_MakeExternalPtrFn(reinterpret_cast<DL_FUNC>(&draw_with_interrupt_pending),
                                Rf_install("native symbol"), R_NilValue));
        Rf_defineVar(Rf_install(".draw_with_interrupt_pending"), fn, R_GlobalEnv);
        UNPROTECT(1);
        defined = true;
    }
    interrupted_device = dd;
    return Rcpp::as<std::string>(embedded_r::eval(
        "tryCatch(.Call(.draw_with_interrupt_pending), interrupt = function(e) 'interrupted')"));
}

TEST_F(SvgLimitedDevice, APendingInterruptStopsADrawingCallback) {
    open(100000);
    new_page();
    size_t before = stream().str().size();
    EXPECT_EQ(draw_interrupted(dd), "interrupted");
    EXPECT_EQ(stream().str().size(), before);
    EXPECT_EQ(R_interrupts_pending, 0);
    // and drawing goes on afterwards
    draw_lines(1);
    EXPECT_GT(stream().str().size(), before);
}

// R's own devices are watched the same way: the interrupt stops a drawing
// call before the device sees it.
int lines_drawn = 0;
void count_line(double, double, double, double, const pGEcontext, pDevDesc) { ++lines_drawn; }

int current_device() { return Rf_curDevice() + 1; }

class WatchedDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() { svg_test::define_r_opener(); }
    void TearDown() override { embedded_r::eval("graphics.off()"); }
    SEXP record() { return embedded_r::eval("record <- new.env(); record"); }
    int pages() {
        return Rcpp::as<int>(embedded_r::eval("if (is.null(record$pages)) 0L else record$pages"));
    }
};

TEST_F(WatchedDevice, StopsAtAnInterruptBeforeTheDeviceDraws) {
    embedded_r::eval("svg_test_device(fake = TRUE)");
    DevDesc* dd = GEgetDevice(current_device() - 1)->dev;
    dd->line = count_line;
    watch_device(current_device(), R_NilValue);
    lines_drawn = 0;
    R_GE_gcontext gc = default_gc();
    dd->line(1, 2, 3, 4, &gc, dd);
    EXPECT_EQ(lines_drawn, 1);
    EXPECT_EQ(draw_interrupted(dd), "interrupted");
    EXPECT_EQ(lines_drawn, 1);
    // watching again changes nothing but the record
    watch_device(current_device(), record());
    dd->line(1, 2, 3, 4, &gc, dd);
    EXPECT_EQ(lines_drawn, 2);
}

TEST_F(WatchedDevice, CountsThePagesItStartsUntilItCloses) {
    embedded_r::eval("pdf(NULL)");
    int device = current_device();
    watch_device(device, record());
    EXPECT_EQ(pages(), 0);
    embedded_r::eval("plot(1:3); grid::grid.newpage(); grid::grid.rect(); plot.new()");
    EXPECT_EQ(pages(), 3);
    embedded_r::eval("par(new = TRUE); plot(3:1)");   // drawn on the same page
    EXPECT_EQ(pages(), 3);
    embedded_r::eval("invisible(dev.off())");
    EXPECT_EQ(pages(), 3);
    // a closed device cannot be watched, nor one that never was open
    EXPECT_THROW(watch_device(device, R_NilValue), std::invalid_argument);
    EXPECT_THROW(watch_device(1, R_NilValue), std::invalid_argument);
    EXPECT_THROW(watch_device(1000, R_NilValue), std::invalid_argument);
    embedded_r::eval("pdf(NULL)");
    EXPECT_THROW(watch_device(current_device(), Rf_ScalarInteger(1)), std::invalid_argument);
}

}  // namespace
