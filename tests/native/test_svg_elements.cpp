// The exact text of the device's pages and elements, driven without the
// graphics engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "device/svg_draw.h"
#include "device/svg_stream.h"
#include "test_svg_support.h"

namespace {

using svg_test::default_gc;

std::string number(double x) {
    std::string out;
    append_number(out, x);
    return out;
}

TEST(SvgNumberFormat, FixedTwoDecimalsSnappedNearZeroAndAlwaysFinite) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {504, "504.00"},       {0.75, "0.75"},         {-12.345, "-12.35"},
        {2.675, "2.67"},       {1e6, "1000000.00"},    {-0.004, "0.00"},
        {-0.0, "0.00"},        {0.005, "0.00"},        {0.01, "0.01"},
        {-0.01, "-0.01"},      {0.125, "0.12"},        {NAN, "0.00"},
        {INFINITY, "1000000.00"}, {-INFINITY, "-1000000.00"},
    };
    for (const Case& c : cases) EXPECT_EQ(number(c.value), c.text) << c.value;

    std::string rotation;
    append_fixed(rotation, -30, 0);
    append_fixed(rotation, NAN, 0);
    EXPECT_EQ(rotation, "-300");
}

// One open page of a 7 x 5 inch device on a fake font service; `body()` is
// the page text after its preamble.
class SvgPage : public ::testing::Test {
protected:
    svg_test::FakeFonts fonts;
    std::vector<std::string> published;
    DevDesc* dd = nullptr;
    R_GE_gcontext gc = default_gc();
    size_t preamble = 0;

    void SetUp() override { open(R_RGB(255, 255, 255), false); }
    void TearDown() override { close_device(); }

    void open(unsigned int bg, bool standalone) {
        dd = svg_driver_new(bg, 7, 5, 12, standalone, svg_test::no_aliases(),
                            [this](const std::string& svg) { published.push_back(svg); }, fonts);
        ASSERT_NE(dd, nullptr);
        R_GE_gcontext page_gc = default_gc();
        svg::new_page(state(), page_gc, *dd);
        preamble = stream().str().size();
    }
    void close_device() {
        if (dd == nullptr) return;
        dd->close(dd);
        std::free(dd);
        dd = nullptr;
    }
    SvgDeviceState& state() { return *static_cast<SvgDeviceState*>(dd->deviceSpecific); }
    SvgStream& stream() { return *state().stream; }
    std::string body() { return stream().str().substr(preamble); }
    std::string take() {
        std::string text = body();
        preamble = stream().str().size();
        return text;
    }
};

// The page's id, which is drawn from its text, as "ID".
std::string without_id(const std::string& page) {
    return std::regex_replace(page, std::regex("cvk-[0-9a-f]{12}"), "ID");
}

// What holds the place of the page's token until the page is finished.
const std::string stand_in(12, '\x01');

const char* style_sheet =
    "<defs>  <style type='text/css'><![CDATA[    #ID line, #ID polyline, #ID polygon, #ID path, "
    "#ID rect, #ID circle {      fill: none;      stroke: #000000;      stroke-linecap: round;"
    "      stroke-linejoin: round;      stroke-miterlimit: 10.00;    }"
    "    #ID text { white-space: pre; }  ]]></style></defs>";

TEST_F(SvgPage, EmptyPageIsPublishedWithoutLineFeeds) {
    close_device();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(without_id(published[0]),
              std::string("<svg xmlns='http://www.w3.org/2000/svg' "
                          "xmlns:xlink='http://www.w3.org/1999/xlink' id='ID' width='504.00px' "
                          "height='360.00px' viewBox='0 0 504.00 360.00' xml:space='preserve'>") +
                  style_sheet +
                  "<rect width='100%' height='100%' style='stroke: none; fill: "
                  "#FFFFFF;'/></svg>");
}

TEST_F(SvgPage, StandaloneDocumentStartsWithDeclarationAndNamespaces) {
    close_device();
    open(R_TRANWHITE, true);
    close_device();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(without_id(published[1]).rfind(
                  "<?xml version='1.0' encoding='UTF-8' ?><svg xmlns='http://www.w3.org/2000/svg' "
                  "xmlns:xlink='http://www.w3.org/1999/xlink' id='ID' width='504.00px'",
                  0),
              0u);
    // A transparent background paints nothing.
    EXPECT_NE(published[1].find("style='stroke: none; fill: none;'/>"), std::string::npos);
}

TEST_F(SvgPage, TheIdIsTheDocumentsOwnAndScopesEveryRule) {
    // the same page twice, then one with a line more
    svg::line(state(), gc, 1, 2, 3, 4);
    close_device();
    open(R_RGB(255, 255, 255), false);
    svg::line(state(), gc, 1, 2, 3, 4);
    close_device();
    open(R_RGB(255, 255, 255), false);
    svg::line(state(), gc, 1, 2, 3, 4);
    svg::line(state(), gc, 1, 2, 3, 4);
    close_device();
    ASSERT_EQ(published.size(), 3u);
    std::smatch id;
    ASSERT_TRUE(std::regex_search(published[0], id, std::regex("id='cvk-([0-9a-f]{12})'")));
    const std::string token = id[1].str();
    EXPECT_EQ(published[0], published[1]);
    EXPECT_EQ(published[2].find(token), std::string::npos);
    // in the start tag and before each of the seven selectors, nowhere else
    std::size_t count = 0;
    for (std::size_t at = published[0].find(token); at != std::string::npos;
         at = published[0].find(token, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(published[0].find('\x01'), std::string::npos);
}

TEST_F(SvgPage, ClipPathIdsAreThePagesOwn) {
    svg::clip(state(), 72, 432, 288, 36);
    svg::line(state(), gc, 1, 2, 3, 4);
    close_device();
    ASSERT_EQ(published.size(), 1u);
    const std::string& page = published[0];
    std::smatch id;
    ASSERT_TRUE(std::regex_search(page, id, std::regex("id='cvk-([0-9a-f]{12})'")));
    std::string clip = "cp" + id[1].str() + svg_test::base64("72.00|432.00|288.00|36.00");
    EXPECT_NE(page.find("<clipPath id='" + clip + "'>"), std::string::npos) << page;
    EXPECT_NE(page.find(" clip-path='url(#" + clip + ")' />"), std::string::npos) << page;
    EXPECT_EQ(page.find('\x01'), std::string::npos);
}

TEST_F(SvgPage, DeviceWithoutPagePublishesNothing) {
    close_device();
    published.clear();
    dd = svg_driver_new(0xFFFFFFFF, 7, 5, 12, false, svg_test::no_aliases(),
                        [this](const std::string& svg) { published.push_back(svg); }, fonts);
    close_device();
    EXPECT_TRUE(published.empty());
}

TEST_F(SvgPage, DescriptorHasThePageSizeAndCharacterSize) {
    EXPECT_EQ(dd->right, 504);
    EXPECT_EQ(dd->bottom, 360);
    EXPECT_DOUBLE_EQ(dd->cra[0], 10.8);
    EXPECT_DOUBLE_EQ(dd->cra[1], 14.4);
    double l, r, b, t;
    dd->size(&l, &r, &b, &t, dd);
    EXPECT_EQ(std::vector<double>({l, r, b, t}), std::vector<double>({0, 504, 360, 0}));
}

TEST_F(SvgPage, ClipBlockAndAttribute) {
    svg::clip(state(), 0, 504, 360, 0);
    EXPECT_EQ(take(), "");  // the whole page, as set at page start

    svg::clip(state(), 72, 432, 288, 36);
    std::string id = stand_in + svg_test::base64("72.00|432.00|288.00|36.00");
    EXPECT_EQ(take(), "<defs>\n  <clipPath id='cp" + id +
                          "'>\n    <rect x='72.00' y='36.00' width='360.00' height='252.00' />\n"
                          "  </clipPath>\n</defs>\n");
    svg::clip(state(), 72.004, 431.996, 288.009, 36);
    EXPECT_EQ(take(), "");

    svg::line(state(), gc, 1, 2, 3, 4);
    EXPECT_EQ(take(), "<line x1='1.00' y1='2.00' x2='3.00' y2='4.00' style='stroke-width: 0.75;'"
                      " clip-path='url(#cp" + id + ")' />\n");
}

TEST_F(SvgPage, SecondPageDiscardsTheFirstAndItsClipping) {
    svg::clip(state(), 72, 432, 288, 36);
    svg::line(state(), gc, 1, 2, 3, 4);
    int contexts = fonts.contexts;
    svg::new_page(state(), gc, *dd);
    // The page measures with the context it had: a context per page kept
    // one more mapping of the font files with every plot.
    EXPECT_EQ(fonts.contexts, contexts);
    svg::line(state(), gc, 5, 6, 7, 8);
    close_device();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].find("clip"), std::string::npos);
    EXPECT_EQ(published[0].find("x1='1.00'"), std::string::npos);
    EXPECT_NE(published[0].find("<line x1='5.00' y1='6.00' x2='7.00' y2='8.00'"),
              std::string::npos);
}

TEST_F(SvgPage, ShapeElements) {
    double x[] = {1, 3}, y[] = {2, 4};
    svg::line(state(), gc, 1, 2, 3, 4);
    EXPECT_EQ(take(), "<line x1='1.00' y1='2.00' x2='3.00' y2='4.00' style='stroke-width: 0.75;' />\n");

    svg::poly(state(), gc, 2, x, y, false, "polyline");
    EXPECT_EQ(take(), "<polyline points='1.00,2.00 3.00,4.00 ' style='stroke-width: 0.75;' />\n");

    // A polygon names its fill even when transparent; rect and circle do not.
    svg::poly(state(), gc, 2, x, y, true, "polygon");
    EXPECT_EQ(take(), "<polygon points='1.00,2.00 3.00,4.00 ' style='stroke-width: 0.75; fill: none;' />\n");
    svg::rect(state(), gc, 10, 20, 5, 8);
    EXPECT_EQ(take(), "<rect x='5.00' y='8.00' width='5.00' height='12.00' style='stroke-width: 0.75;' />\n");
    // The radius is in user units (px): in points every circle came out a
    // third too large.
    svg::circle(state(), gc, 1, 2, 2.5);
    EXPECT_EQ(take(), "<circle cx='1.00' cy='2.00' r='2.50px' style='stroke-width: 0.75;' />\n");

    gc.fill = R_RGB(255, 0, 0);
    double px[] = {0, 10, 10, 2, 4, 4}, py[] = {0, 0, 10, 2, 2, 4};
    int nper[] = {3, 3};
    svg::path(state(), gc, px, py, 2, nper, false);
    EXPECT_EQ(take(), "<path d='M 0.00 0.00 L 10.00 0.00 L 10.00 10.00 ZM 2.00 2.00 L 4.00 2.00 "
                      "L 4.00 4.00 Z' style='fill-rule: evenodd; fill: #FF0000; stroke-width: 0.75;' />\n");
    svg::path(state(), gc, px, py, 1, nper, true);
    EXPECT_NE(take().find("fill-rule: nonzero;"), std::string::npos);

    svg::rect(state(), gc, NAN, 1, 4, 2);
    EXPECT_EQ(take(), "<rect x='4.00' y='1.00' width='0.00' height='1.00' style='stroke-width: 0.75; fill: #FF0000;' />\n");
}

std::string style_of(const std::string& element) {
    size_t start = element.find("style='") + 7;
    return element.substr(start, element.find('\'', start) - start);
}

TEST_F(SvgPage, LineStyles) {
    struct Case {
        const char* what;
        void (*set)(R_GE_gcontext&);
        const char* style;
    } cases[] = {
        {"red, lwd 2", [](R_GE_gcontext& g) { g.col = R_RGB(255, 0, 0); g.lwd = 2; },
         "stroke-width: 1.50; stroke: #FF0000;"},
        {"half-transparent red", [](R_GE_gcontext& g) { g.col = R_RGBA(255, 0, 0, 128); },
         "stroke-width: 0.75; stroke: #FF0000; stroke-opacity: 0.50;"},
        {"transparent", [](R_GE_gcontext& g) { g.col = R_TRANWHITE; },
         "stroke-width: 0.75; stroke: none;"},
        {"dashes scaled by lwd", [](R_GE_gcontext& g) { g.lty = 0x44; g.lwd = 2; },
         "stroke-width: 1.50; stroke-dasharray: 8.00,8.00;"},
        {"thin lines use unit dashes", [](R_GE_gcontext& g) { g.lty = 0x31; g.lwd = 0.5; },
         "stroke-width: 0.38; stroke-dasharray: 1.00,3.00;"},
        {"second group 0 ends the pattern", [](R_GE_gcontext& g) { g.lty = 0x304; },
         "stroke-width: 0.75; stroke-dasharray: 4.00;"},
        {"eight groups", [](R_GE_gcontext& g) { g.lty = static_cast<int>(0x12345678u); },
         "stroke-width: 0.75; stroke-dasharray: 8.00,7.00,6.00,5.00,4.00,3.00,2.00,1.00;"},
        {"blank", [](R_GE_gcontext& g) { g.lty = -1; }, "stroke-width: 0.75;"},
        {"butt", [](R_GE_gcontext& g) { g.lend = GE_BUTT_CAP; },
         "stroke-width: 0.75; stroke-linecap: butt;"},
        {"square", [](R_GE_gcontext& g) { g.lend = GE_SQUARE_CAP; },
         "stroke-width: 0.75; stroke-linecap: square;"},
        {"bevel", [](R_GE_gcontext& g) { g.ljoin = GE_BEVEL_JOIN; },
         "stroke-width: 0.75; stroke-linejoin: bevel;"},
        {"mitre at the default limit", [](R_GE_gcontext& g) { g.ljoin = GE_MITRE_JOIN; g.lmitre = 10.0005; },
         "stroke-width: 0.75; stroke-linejoin: miter;"},
        {"mitre limit 12", [](R_GE_gcontext& g) { g.ljoin = GE_MITRE_JOIN; g.lmitre = 12; },
         "stroke-width: 0.75; stroke-linejoin: miter; stroke-miterlimit: 12.00;"},
    };
    for (const Case& c : cases) {
        R_GE_gcontext g = default_gc();
        c.set(g);
        svg::line(state(), g, 1, 2, 3, 4);
        EXPECT_EQ(style_of(take()), c.style) << c.what;
    }

    gc.fill = R_RGBA(0, 0, 255, 128);
    svg::circle(state(), gc, 1, 1, 1);
    EXPECT_EQ(style_of(take()), "stroke-width: 0.75; fill: #0000FF; fill-opacity: 0.50;");
}

TEST_F(SvgPage, Raster) {
    unsigned int pixels[] = {1, 2, 3, 4, 5, 6};
    svg::raster(state(), pixels, 3, 2, 10, 100, 50, -40, 0, false);
    EXPECT_EQ(take(), "<image width='50.00' height='40.00' x='10.00' y='60.00' "
                      "xlink:href='data:image/png;base64,PNGTEXT'/>\n");
    ASSERT_EQ(fonts.rasters.size(), 1u);
    EXPECT_EQ(fonts.rasters[0], std::vector<unsigned int>(pixels, pixels + 6));

    svg::raster(state(), pixels, 3, 2, 10, 100, 50, 40, 30, true);
    EXPECT_EQ(take(), "<image width='50.00' height='40.00' x='10.00' y='60.00' "
                      "transform='rotate(-30,10.00,100.00)' "
                      "xlink:href='data:image/png;base64,PNGTEXT'/>\n");

    svg::clip(state(), 72, 432, 288, 36);
    take();
    svg::raster(state(), pixels, 3, 2, 10, 100, 50, 40, 0, false);
    std::string id = stand_in + svg_test::base64("72.00|432.00|288.00|36.00");
    EXPECT_EQ(take(), "<g clip-path='url(#cp" + id + ")'><image width='50.00' height='40.00' "
                      "x='10.00' y='60.00' xlink:href='data:image/png;base64,PNGTEXT'/></g>\n");

    fonts.fail = true;
    EXPECT_THROW(svg::raster(state(), pixels, 3, 2, 10, 100, 50, 40, 0, false), std::runtime_error);
    EXPECT_EQ(take(), "");
}

TEST_F(SvgPage, TextElements) {
    svg::text(state(), gc, 10, 20, "a<b & c>d", 0);
    EXPECT_EQ(take(), "<text x='10.00' y='20.00' style='font-size: 12.00px; font-family: sans;' "
                      "textLength='40.50px' lengthAdjust='spacingAndGlyphs'>a&lt;b &amp; "
                      "c&gt;d</text>\n");
    EXPECT_EQ(fonts.measured.back(), "a<b & c>d");
    EXPECT_EQ(fonts.fonts_set.back().name, "sans");
    EXPECT_EQ(fonts.fonts_set.back().size, 12);

    // Control characters would make the document ill-formed.
    svg::text(state(), gc, 10, 20, "a\x01\x1F\tb", 0);
    EXPECT_NE(take().find(">a\tb</text>"), std::string::npos);

    // So would bytes that are not UTF-8; they are measured and drawn as U+FFFD.
    svg::text(state(), gc, 10, 20, "a\xFF\xC3" "b", 0);
    EXPECT_NE(take().find(">a\xEF\xBF\xBD\xEF\xBF\xBD" "b</text>"), std::string::npos);
    EXPECT_EQ(fonts.measured.back(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");

    svg::text(state(), gc, 10, 20, "'quoted' \xE2\x82\xAC", 90);
    EXPECT_EQ(take(), "<text transform='translate(10.00,20.00) rotate(-90)' style='font-size: "
                      "12.00px; font-family: sans;' textLength='40.50px' "
                      "lengthAdjust='spacingAndGlyphs'>'quoted' \xE2\x82\xAC</text>\n");

    gc.fontface = 4;
    gc.col = R_RGBA(255, 0, 0, 128);
    gc.cex = 1.5;
    svg::text(state(), gc, 1, 2, "x", 0);
    EXPECT_EQ(style_of(take()), "font-size: 18.00px; font-weight: bold; font-style: italic; "
                                "fill: #FF0000; fill-opacity: 0.50; font-family: sans;");
    EXPECT_TRUE(fonts.fonts_set.back().bold);
    EXPECT_TRUE(fonts.fonts_set.back().italic);
    EXPECT_EQ(fonts.fonts_set.back().size, 18);

    gc = default_gc();
    gc.col = R_RGB(255, 0, 0);
    std::strcpy(gc.fontfamily, "O'Neil & Co");
    svg::clip(state(), 72, 432, 288, 36);
    take();
    svg::text(state(), gc, 1, 2, "x", 0);
    std::string id = stand_in + svg_test::base64("72.00|432.00|288.00|36.00");
    EXPECT_EQ(take(), "<g clip-path='url(#cp" + id + ")'><text x='1.00' y='2.00' "
                      "style='font-size: 12.00px; fill: #FF0000; font-family: O&apos;Neil &amp; Co;' "
                      "textLength='40.50px' lengthAdjust='spacingAndGlyphs'>x</text></g>\n");

    fonts.fail = true;
    EXPECT_THROW(svg::text(state(), gc, 1, 2, "x", 0), std::runtime_error);
    EXPECT_EQ(take(), "");
}

TEST_F(SvgPage, MetricsComeFromTheServiceWithTheFontSetFirst) {
    gc.fontface = 5;
    double ascent, descent, width;
    svg::metric_info(state(), gc, -8364, &ascent, &descent, &width);
    EXPECT_EQ(fonts.measured.back(), "\xE2\x82\xAC");
    EXPECT_EQ(fonts.fonts_set.back().name, "symbol");
    EXPECT_EQ(std::vector<double>({ascent, descent, width}), std::vector<double>({8, 2, 40.5}));
    EXPECT_EQ(svg::metric_char(77, false), "M");
    EXPECT_EQ(svg::metric_char(233, true), "\xC3\xA9");
    EXPECT_EQ(svg::metric_char(233, false), "\xE9");

    fonts.width = 7.25;
    EXPECT_EQ(svg::strwidth(state(), gc, "abc"), 7.25);
    EXPECT_EQ(fonts.measured.back(), "abc");
}

}  // namespace
