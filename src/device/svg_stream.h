// The text of one SVG page, and the device's number format.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

// Snaps |x| < 0.01 to 0 (so no negative zero is ever written) and makes a
// non-finite value finite: NaN becomes 0 and an infinity becomes ±1e6 points,
// far outside any page but inside the fixed-point range of common renderers.
double dbl_format(double x);

// Appends x as printf's "%.2f" would, after dbl_format.
void append_number(std::string& out, double x);

// Appends x with `decimals` digits after the point (no snapping; non-finite
// values made finite as in dbl_format). For explicit transform patterns.
void append_fixed(std::string& out, double x, int decimals);

class SvgStream {
public:
    SvgStream& put(const char* text) {
        if (!over_limit_) grown(text_.append(text));
        return *this;
    }
    SvgStream& put(const std::string& text) {
        if (!over_limit_) grown(text_.append(text));
        return *this;
    }
    SvgStream& put(char c) {
        if (!over_limit_) {
            text_.push_back(c);
            grown(text_);
        }
        return *this;
    }
    SvgStream& put(double x) {
        if (!over_limit_) {
            append_number(text_, x);
            grown(text_);
        }
        return *this;
    }
    template <class T>
    SvgStream& operator<<(const T& value) {
        return put(value);
    }

    const std::string& str() const { return text_; }
    // Also forgets that the text went past the limit.
    void clear() {
        text_.clear();
        over_limit_ = false;
    }
    bool has_text() const { return over_limit_ || !text_.empty(); }

    // A text that grows past `bytes` is dropped at once, its memory freed,
    // and what is appended afterwards is ignored until the next clear(): a
    // page too heavy to show costs no more than the limit while drawn.
    void set_limit(std::size_t bytes) {
        limit_ = bytes;
        grown(text_);
    }
    bool over_limit() const { return over_limit_; }

private:
    void grown(const std::string& text) {
        if (text.size() > limit_) drop();
    }
    void drop();

    std::string text_;
    std::size_t limit_ = std::numeric_limits<std::size_t>::max();
    bool over_limit_ = false;
};
