// External-pointer handles: every long-lived native object reaches R as an
// external pointer with a type tag and a finalizer that also runs at exit.
#pragma once

#include <Rinternals.h>
#include <stdexcept>
#include <string>

#include "protocol/r_unwind.h"

namespace handles {

// Wraps obj in an external pointer tagged with `tag` (an installed symbol) and
// registers `finalizer` to run on collection and when R exits. The caller
// still owns obj when this fails (an R error arrives as
// Rcpp::LongjumpException), and gives it up once it returns.
inline SEXP make(void* obj, const char* tag, R_CFinalizer_t finalizer) {
    return r_unwind_protect([=] {
        SEXP handle = PROTECT(R_MakeExternalPtr(obj, Rf_install(tag), R_NilValue));
        R_RegisterCFinalizerEx(handle, finalizer, TRUE);
        UNPROTECT(1);
        return handle;
    });
}

// The address behind a handle. The tag is not checked (any of our handles may
// be passed), but the type is: reading the address of something that is not an
// external pointer would read arbitrary memory.
template <class T>
T* address(SEXP handle) {
    if (TYPEOF(handle) != EXTPTRSXP) {
        throw std::invalid_argument("expected an external pointer handle");
    }
    return static_cast<T*>(R_ExternalPtrAddr(handle));
}

// Like address(), but a handle whose object is gone is an error.
template <class T>
T* live(SEXP handle, const char* what) {
    T* obj = address<T>(handle);
    if (obj == nullptr) {
        throw std::runtime_error(std::string(what) + " handle is no longer valid");
    }
    return obj;
}

// Runs `destroy` on the object behind a finalized handle exactly once. The
// pointer is cleared first so a second finalization (or a call racing R's exit
// finalizers) finds nothing. No exception leaves a finalizer.
template <class T, class Destroy>
void finalize(SEXP handle, Destroy destroy) noexcept {
    if (TYPEOF(handle) != EXTPTRSXP) return;
    T* obj = static_cast<T*>(R_ExternalPtrAddr(handle));
    if (obj == nullptr) return;
    R_ClearExternalPtr(handle);
    try {
        destroy(obj);
    } catch (...) {
        // Nothing can be reported to R from a finalizer.
    }
}

}  // namespace handles
