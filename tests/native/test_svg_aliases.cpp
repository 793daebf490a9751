// Which font name and file a family and face resolve to.
#include <gtest/gtest.h>

#include <string>

#include "device/font_alias.h"
#include "embedded_r.h"

namespace {

// Returns a bare SEXP; results needed across later calls are put into an Rcpp::List, which
// protects them.
SEXP r(const char* code) { return embedded_r::eval(code); }

TEST(SvgFontAliases, SystemAliasThenUserNameThenFamily) {
    Rcpp::List none = r("list()");
    // Without aliases an empty family becomes "sans", and face 5 gives "symbol" whatever the
    // family is.
    EXPECT_EQ(fontname("", 1, none, none), "sans");
    EXPECT_EQ(fontname("serif", 2, none, none), "serif");
    EXPECT_EQ(fontname("serif", 5, none, none), "symbol");
    EXPECT_EQ(fontfile("", 5, none), "");

    // The second "sans" must lose to the first, and the two-element "mono" cannot serve as an
    // alias.
    Rcpp::List system = r("list(sans = 'Liberation Sans', mono = c('a', 'b'), sans = 'second')");
    Rcpp::List user = r(
        "list(sans = list(plain = list(name = 'User Sans', file = '/f/sans.ttf')),"
        "     mono = list(bold = list(name = 'User Mono Bold', file = '/f/monob.ttf')),"
        "     symbol = list(symbol = list(name = 'User Symbol', file = '/f/sym.ttf')),"
        "     Mono = list(plain = list(name = 'wrong case')))");
    // With both kinds present, the system alias wins over the user's.
    EXPECT_EQ(fontname("", 1, system, user), "Liberation Sans");
    EXPECT_EQ(fontname("", 1, none, user), "User Sans");
    EXPECT_EQ(fontfile("", 1, user), "/f/sans.ttf");
    // A system alias that is not a single string is ignored.
    EXPECT_EQ(fontname("mono", 2, system, user), "User Mono Bold");
    // The user's mono has only a bold face and "Mono" differs in case, so the family name itself
    // comes back.
    EXPECT_EQ(fontname("mono", 1, system, user), "mono");
    EXPECT_EQ(fontname("anything", 5, system, user), "User Symbol");
    EXPECT_EQ(fontfile("anything", 5, user), "/f/sym.ttf");
    // A face the user did not define yields an empty string, not an error.
    EXPECT_EQ(find_user_alias("mono", user, 4, "name"), "");
}

TEST(SvgFontAliases, ValuesThatAreNotListsAreConverted) {
    // A face given as a named character vector is converted with as.list.
    Rcpp::List user = r("list(sans = list(italic = c(name = 'Vec Italic', file = 'vi.ttf')))");
    EXPECT_EQ(fontname("sans", 3, r("list()"), user), "Vec Italic");
    EXPECT_EQ(fontfile("sans", 3, user), "vi.ttf");
}

TEST(SvgFontAliases, AliasesArgumentNeedsNamedSystemAndUser) {
    // The character vector under "system" comes back as a list of one.
    EXPECT_EQ(alias_element(r("list(system = c(sans = 'X'), user = list())"), "system").size(), 1);
    try {
        // A list without names and a list lacking the wanted name fail with different messages.
        alias_element(r("list(1, 2)"), "system");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Object was created without names.");
    }
    try {
        alias_element(r("list(system = list())"), "user");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Index out of bounds: [index='user'].");
    }
}

}  // namespace
