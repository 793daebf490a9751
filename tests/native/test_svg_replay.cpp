// Pages replayed from a recorded plot, as the kernel shows every page: what
// the engine draws before the first page starts must not end up in a page.
#include <gtest/gtest.h>

#include <string>

#include "embedded_r.h"
#include "test_svg_support.h"

namespace {

using svg_test::pages;

class SvgReplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { svg_test::define_r_opener(); }
    void SetUp() override { pages().clear(); }
    void TearDown() override { embedded_r::eval("graphics.off()"); }
};

TEST_F(SvgReplay, AClipBeforeTheFirstPageIsNotPartOfIt) {
    // A base plot recorded after a grid page on the same device: replaying it
    // restores grid's state, which clips before the plot's own page starts.
    embedded_r::eval(R"(
        pdf(NULL); dev.control("enable")
        grid::grid.newpage(); grid::grid.rect()
        plot(1:3, main = "replayed")
        recorded <- recordPlot()
        invisible(dev.off())
        svg_test_device(standalone = FALSE)
        replayPlot(recorded)
        invisible(dev.off())
    )");
    ASSERT_EQ(pages().size(), 1u);
    const std::string& page = pages()[0];
    EXPECT_EQ(page.rfind("<svg xmlns=", 0), 0u) << page.substr(0, 120);
    EXPECT_NE(page.find(">replayed<"), std::string::npos);
    // every clip path an element refers to is defined in the page
    for (std::size_t at = page.find("url(#cp"); at != std::string::npos;
         at = page.find("url(#cp", at + 1)) {
        std::string id = page.substr(at + 5, page.find(')', at) - at - 5);
        EXPECT_NE(page.find("id='" + id + "'"), std::string::npos) << id;
    }
}

}  // namespace
