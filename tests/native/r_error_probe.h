// Calls code that meets an R error and tells how the error came back: as a
// C++ exception that unwound the caller's frames, or as a longjmp that
// skipped them. R_ToplevelExec contains a longjmp that escapes, so a fault
// fails the test instead of ending the process.
#pragma once

#include <Rcpp.h>

namespace r_error_probe {

struct Outcome {
    bool threw = false;     // Rcpp::LongjumpException reached the caller
    bool unwound = false;   // a destructor in the caller's frame ran
    bool escaped = false;   // R's longjmp left the caller's frames
};

template <class Call>
Outcome call(Call call) {
    struct Sentinel {
        bool& destroyed;
        ~Sentinel() { destroyed = true; }
    };
    struct State {
        Call& call;
        Outcome outcome;
    } state{call, {}};
    const Rboolean completed = R_ToplevelExec(
        [](void* data) {
            auto& s = *static_cast<State*>(data);
            try {
                Sentinel sentinel{s.outcome.unwound};
                s.call();
            } catch (const Rcpp::LongjumpException& e) {
                s.outcome.threw = true;
                // Kept for resuming the R error, which a routine boundary
                // would do and this probe does not.
                R_ReleaseObject(e.token);
            }
        },
        &state);
    state.outcome.escaped = !completed;
    return state.outcome;
}

}  // namespace r_error_probe
