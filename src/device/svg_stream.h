// The text of one SVG page, and the device's number format.
#pragma once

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
        text_.append(text);
        return *this;
    }
    SvgStream& put(const std::string& text) {
        text_.append(text);
        return *this;
    }
    SvgStream& put(char c) {
        text_.push_back(c);
        return *this;
    }
    SvgStream& put(double x) {
        append_number(text_, x);
        return *this;
    }
    template <class T>
    SvgStream& operator<<(const T& value) {
        return put(value);
    }

    const std::string& str() const { return text_; }
    void clear() { text_.clear(); }
    bool has_text() const { return !text_.empty(); }

private:
    std::string text_;
};
