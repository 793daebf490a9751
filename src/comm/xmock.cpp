#include "comm/xmock.h"

#include <stdexcept>

#include "kernel/routines.h"

xmock* _xm = nullptr;
SEXP R_xm = nullptr;

SEXP the_xmock() {
    if (_xm == nullptr || R_xm == nullptr) throw std::runtime_error("no xmock available.");
    return R_xm;
}

SEXP filter_comms(const std::string&) {
    if (_xm == nullptr) throw std::runtime_error("no xmock available.");
    throw std::runtime_error("filter_comms is not available yet");
}

void comm_request(const std::string&) {
    if (_xm == nullptr) throw std::runtime_error("no xmock available.");
    throw std::runtime_error("comm_request is not available yet");
}
