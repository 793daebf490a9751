// The interpreter globals. Kept apart from the interpreter so that the comm
// registry, which publishes through _xm, links without the kernel object.
#include "comm/xmock.h"

xmock* _xm = nullptr;
SEXP R_xm = nullptr;

#include <stdexcept>

xmock& current_xmock() {
    if (_xm == nullptr) throw std::runtime_error("no xmock available.");
    return *_xm;
}
