// Calling R from C++ frames. R reports an error (memory exhausted, say) with
// a longjmp, which would skip the destructors of every C++ frame it crosses;
// a call made through r_unwind_protect ends at the call instead, as an
// Rcpp::LongjumpException that unwinds C++ normally and that the routine
// boundary resumes as the R error once the C++ frames are gone.
#pragma once

#include <Rcpp.h>

#include <type_traits>
#include <utility>

// Runs `body` and returns its result. The frames between this call and R
// are jumped over on an error, so `body` must hold no object that needs
// destroying while it calls R: plain values, references and PROTECT only.
template <class Body>
auto r_unwind_protect(Body&& body) -> decltype(body()) {
    using Result = decltype(body());
    struct Call {
        Body& body;
        std::conditional_t<std::is_void<Result>::value, bool, Result> result{};
    } call{body};
    Rcpp::unwindProtect(
        [](void* data) -> SEXP {
            Call& c = *static_cast<Call*>(data);
            if constexpr (std::is_void<Result>::value) {
                c.body();
            } else {
                c.result = c.body();
            }
            return R_NilValue;
        },
        &call);
    if constexpr (!std::is_void<Result>::value) return call.result;
}
