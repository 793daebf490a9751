// The console reader that R's browser reads its commands through: an R
// function's answer, the end of input, or R's own reader.
#define R_INTERFACE_PTRS 1
#include <Rinternals.h>
#include <Rinterface.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "embedded_r.h"
#include "kernel/routines.h"

namespace {

// Prompts that reached r_own_reader, in order. It lives outside the tests because a plain function
// pointer cannot capture a local; tests clear it before they count.
std::vector<std::string> r_reads;

// Takes the place of R's reader, so that a read left to R can be recognised by its "own" line and
// its recorded prompt.
int r_own_reader(const char* prompt, unsigned char* buffer, int length, int) {
    r_reads.emplace_back(prompt);
    std::snprintf(reinterpret_cast<char*>(buffer), static_cast<size_t>(length), "own\n");
    return 1;
}

struct Read {
    int status;
    std::string text;
};

// A status of 0 is the end of input, so the buffer is not read then and the text stays empty.
Read read_console(const char* prompt, int length = 64) {
    std::vector<unsigned char> buffer(static_cast<size_t>(length) + 8, 'z');
    int status = ptr_R_ReadConsole(prompt, buffer.data(), length, 0);
    return {status, status ? std::string(reinterpret_cast<char*>(buffer.data())) : ""};
}

TEST(ConsoleReader, AnswersWithTheFunctionsLineTheEndOfInputOrRsOwnReader) {
    auto* saved = ptr_R_ReadConsole;
    ptr_R_ReadConsole = r_own_reader;
    SEXP reader = PROTECT(embedded_r::eval(
        "function(prompt) switch(prompt, 'Browse[1]> ' = 'n', 'end> ' = NA_character_,"
        "  'long> ' = strrep('x', 100), 'many> ' = c('a', 'b'), NULL)"));
    console_reader(reader);

    const Read typed = read_console("Browse[1]> ");
    EXPECT_EQ(typed.status, 1);
    EXPECT_EQ(typed.text, "n\n");
    EXPECT_EQ(read_console("end> ").status, 0);
    // a line longer than the buffer is cut to fit, newline and all
    const Read cut = read_console("long> ", 10);
    EXPECT_EQ(cut.status, 1);
    // Of the 10 bytes, one goes to the newline and one to the terminating NUL, which leaves 8 for
    // the x's.
    EXPECT_EQ(cut.text, "xxxxxxxx\n");
    // anything but one string leaves the read to R
    r_reads.clear();
    EXPECT_EQ(read_console("other> ").text, "own\n");
    EXPECT_EQ(read_console("many> ").text, "own\n");
    EXPECT_EQ(r_reads, (std::vector<std::string>{"other> ", "many> "}));

    // Nil takes the function away: the prompt it answered with "n" above now reaches R's reader.
    console_reader(R_NilValue);
    r_reads.clear();
    EXPECT_EQ(read_console("Browse[1]> ").text, "own\n");
    EXPECT_EQ(r_reads, std::vector<std::string>{"Browse[1]> "});
    EXPECT_THROW(console_reader(Rf_ScalarInteger(1)), std::invalid_argument);

    UNPROTECT(1);
    ptr_R_ReadConsole = saved;
}

TEST(ConsoleReader, PromptsFollowTheSettingAndItsPreviousValueComesBack) {
    const Rboolean saved = R_NoEcho;
    R_NoEcho = TRUE;
    // R_NoEcho is the inverse of the setting: TRUE means prompts were off, so the previous value
    // returned is false.
    EXPECT_FALSE(console_prompts(true));
    EXPECT_EQ(R_NoEcho, FALSE);
    EXPECT_TRUE(console_prompts(false));
    EXPECT_EQ(R_NoEcho, TRUE);
    R_NoEcho = saved;
}

}  // namespace
