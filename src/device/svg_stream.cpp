#include "device/svg_stream.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace {

constexpr double kFarAway = 1e6;

double make_finite(double x) {
    if (std::isnan(x)) return 0.0;
    if (std::isinf(x)) return x > 0 ? kFarAway : -kFarAway;
    return x;
}

}  // namespace

double dbl_format(double x) {
    x = make_finite(x);
    return std::fabs(x) < 0.01 ? 0.0 : x;
}

void append_fixed(std::string& out, double x, int decimals) {
    // to_chars rounds the exact binary value like printf, without locale and
    // without the cost of a format string.
    char buf[400];
    auto result = std::to_chars(buf, buf + sizeof buf, make_finite(x), std::chars_format::fixed,
                                decimals);
    if (result.ec != std::errc()) return;  // cannot happen for finite values of this size
    out.append(buf, result.ptr);
}

void append_number(std::string& out, double x) {
    append_fixed(out, dbl_format(x), 2);
}

void SvgStream::drop() {
    over_limit_ = true;
    std::string().swap(text_);
}
