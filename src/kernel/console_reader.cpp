// R's console reader while the kernel runs: R's browser (browser(), debug,
// a breakpoint, recover) reads its commands from the console, which in this
// process is the file R was started with. While a reader function is set,
// every console read asks it instead: it answers with the line typed at the
// front end, NA for the end of input (the browser then goes on, as it does
// when R runs a script), or NULL to leave the read to R's own reader.
#define R_INTERFACE_PTRS 1
#include <Rinternals.h>
#include <Rinterface.h>

#include <cstring>
#include <stdexcept>

#include "kernel/console.h"
#include "kernel/routines.h"

namespace {

SEXP reader_function = nullptr;
int (*r_reader)(const char*, unsigned char*, int, int) = nullptr;

// Called by R's read-eval-print loop. No C++ object lives in this frame:
// the reader function may end with a jump (an interrupt while the user is
// asked ends the evaluation that entered the browser), which passes
// straight through.
int kernel_read_console(const char* prompt, unsigned char* buffer, int length,
                        int add_to_history) {
    if (r_reader == nullptr) return 0;
    if (reader_function == nullptr || !console::on_main_thread() || length < 2) {
        return r_reader(prompt, buffer, length, add_to_history);
    }
    SEXP call = PROTECT(Rf_lang2(reader_function, Rf_mkString(prompt == nullptr ? "" : prompt)));
    SEXP answer = PROTECT(Rf_eval(call, R_GlobalEnv));
    if (TYPEOF(answer) != STRSXP || XLENGTH(answer) != 1) {
        UNPROTECT(2);
        return r_reader(prompt, buffer, length, add_to_history);
    }
    if (STRING_ELT(answer, 0) == NA_STRING) {
        UNPROTECT(2);
        return 0;
    }
    const char* text = CHAR(STRING_ELT(answer, 0));
    size_t size = std::strlen(text);
    const size_t room = static_cast<size_t>(length) - 2;
    if (size > room) size = room;
    std::memcpy(buffer, text, size);
    buffer[size] = '\n';
    buffer[size + 1] = '\0';
    UNPROTECT(2);
    return 1;
}

}  // namespace

void console_reader(SEXP function) {
    if (function != R_NilValue && !Rf_isFunction(function)) {
        throw std::invalid_argument("the console reader must be a function or NULL");
    }
    if (r_reader == nullptr && ptr_R_ReadConsole != nullptr) {
        r_reader = ptr_R_ReadConsole;
        ptr_R_ReadConsole = kernel_read_console;
    }
    if (reader_function != nullptr) R_ReleaseObject(reader_function);
    reader_function = nullptr;
    if (function != R_NilValue) {
        R_PreserveObject(function);
        reader_function = function;
    }
}

bool console_prompts(bool on) {
    // R was started without echo, which also leaves its prompts empty; the
    // browser's prompt ("Browse[1]> ") is what the front end shows the user.
    const bool was = R_NoEcho == FALSE;
    R_NoEcho = on ? FALSE : TRUE;
    return was;
}
