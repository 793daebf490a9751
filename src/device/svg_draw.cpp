#include "device/svg_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "device/font_alias.h"
#include "protocol/utf8.h"

namespace {

bool is_opaque_black(unsigned int colour) {
    return R_RED(colour) == 0 && R_GREEN(colour) == 0 && R_BLUE(colour) == 0 &&
           R_ALPHA(colour) == 255;
}

// min() where a NaN gives way to the other value.
double min_of(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}

void put_hex_byte(SvgStream& stream, unsigned int byte) {
    static const char digits[] = "0123456789ABCDEF";
    stream.put(digits[(byte >> 4) & 15]).put(digits[byte & 15]);
}

// Text content and attribute values: the three characters XML reserves in
// content, plus the quote that delimits our attributes when `in_attribute`.
// Control characters other than white space cannot appear in an XML
// document at all (not even as references) and are dropped.
void put_escaped(SvgStream& stream, const char* text, bool in_attribute) {
    for (const char* p = text; *p != '\0'; ++p) {
        unsigned char byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') continue;
        switch (*p) {
        case '<': stream.put("&lt;"); break;
        case '>': stream.put("&gt;"); break;
        case '&': stream.put("&amp;"); break;
        case '\'':
            if (in_attribute) {
                stream.put("&apos;");
                break;
            }
            stream.put(*p);
            break;
        default: stream.put(*p);
        }
    }
}

// The engine passes strings as R holds them, which may be invalid UTF-8
// (a "\xff" typed in a UTF-8 session). Such bytes would make the document
// ill-formed and could not be sent as JSON text, so they become U+FFFD, for
// measuring as for drawing. ASCII text, the common case, is not copied.
const char* valid_utf8(const char* text, std::string& storage) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) {
            storage = utf8_sanitize(text);
            return storage.c_str();
        }
    }
    return text;
}

bool is_bold(int face) { return face == 2 || face == 4; }
bool is_italic(int face) { return face == 3 || face == 4; }

double font_size(const R_GE_gcontext& gc) { return gc.cex * gc.ps; }

// Every measurement sets the font again: the context keeps the last font set
// on it, and nothing may carry over from one callback to the next.
TextExtents measure(SvgDeviceState& state, const R_GE_gcontext& gc, const std::string& text,
                    std::string* name_out = nullptr) {
    std::string name = fontname(gc.fontfamily, gc.fontface, state.system_aliases,
                                state.user_aliases);
    std::string file = fontfile(gc.fontfamily, gc.fontface, state.user_aliases);
    state.fonts->context_set_font(state.metric_context, name, font_size(gc),
                                  is_bold(gc.fontface), is_italic(gc.fontface), file);
    TextExtents extents = state.fonts->context_extents(state.metric_context, text);
    if (name_out != nullptr) *name_out = std::move(name);
    return extents;
}

// The page's own token, in its id (cvk-<token>) and in the ids of its clip
// paths: pages shown inline share one document with the notebook and every
// other SVG on it, where a rule or an id of one page would reach the others
// (a clip path found in an earlier plot whose output is hidden clips
// nothing). It is drawn from the whole page when the page is finished, so
// that the same plot always has the same ids (a notebook run again does not
// change) and two different plots on one page do not share them. Until then
// a stand-in holds its place: control characters, which nothing else on a
// page can contain (text drops them).
constexpr std::size_t kTokenLength = 12;
const std::string kTokenStandIn(kTokenLength, '\x01');

// FNV-1a, 64 bits; its top 48 as hexadecimal digits.
std::string page_token(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (int shift = 60; token.size() < kTokenLength; shift -= 4) {
        token += digits[(hash >> shift) & 15];
    }
    return token;
}

void end_element(SvgStream& stream, const std::string& clip_id) {
    stream.put('\'');
    write_clip_attribute(stream, clip_id);
    stream.put(" />\n");
}

}  // namespace

void write_style_str(SvgStream& stream, const char* property, const char* value, bool first) {
    if (!first) stream.put(' ');
    stream.put(property).put(": ").put(value).put(';');
}

void write_style_col(SvgStream& stream, const char* property, unsigned int colour, bool first) {
    if (!first) stream.put(' ');
    unsigned int alpha = R_ALPHA(colour);
    if (alpha == 0) {
        stream.put(property).put(": none;");
        return;
    }
    stream.put(property).put(": #");
    put_hex_byte(stream, R_RED(colour));
    put_hex_byte(stream, R_GREEN(colour));
    put_hex_byte(stream, R_BLUE(colour));
    stream.put(';');
    if (alpha != 255) {
        stream.put(' ').put(property).put("-opacity: ").put(alpha / 255.0).put(';');
    }
}

void write_style_linetype(SvgStream& stream, const R_GE_gcontext& gc, bool first) {
    if (!first) stream.put(' ');
    stream.put("stroke-width: ").put(gc.lwd / 96.0 * 72).put(';');
    unsigned int col = static_cast<unsigned int>(gc.col);
    if (!is_opaque_black(col)) write_style_col(stream, "stroke", col, false);

    if (gc.lty != -1 && gc.lty != 0) {
        // Up to eight dash and gap lengths, one per 4-bit group, in units of
        // the line width (R's par("lty") documentation).
        double w = gc.lwd > 1 ? gc.lwd : 1;
        unsigned int lty = static_cast<unsigned int>(gc.lty);
        stream.put(" stroke-dasharray: ").put((lty & 15) * w);
        lty >>= 4;
        for (int i = 1; i < 8 && (lty & 15) != 0; ++i, lty >>= 4) {
            stream.put(',').put((lty & 15) * w);
        }
        stream.put(';');
    }

    switch (gc.lend) {
    case GE_BUTT_CAP: write_style_str(stream, "stroke-linecap", "butt", false); break;
    case GE_SQUARE_CAP: write_style_str(stream, "stroke-linecap", "square", false); break;
    default: break;
    }

    switch (gc.ljoin) {
    case GE_MITRE_JOIN:
        write_style_str(stream, "stroke-linejoin", "miter", false);
        if (std::fabs(gc.lmitre - 10) > 0.001) {
            stream.put(" stroke-miterlimit: ").put(gc.lmitre).put(';');
        }
        break;
    case GE_BEVEL_JOIN: write_style_str(stream, "stroke-linejoin", "bevel", false); break;
    default: break;
    }
}

void write_clip_attribute(SvgStream& stream, const std::string& clip_id) {
    if (clip_id.empty()) return;
    stream.put(" clip-path='url(#cp").put(clip_id).put(")'");
}

namespace svg {

void new_page(SvgDeviceState& state, const R_GE_gcontext& gc, const DevDesc& dd) {
    SvgStream& stream = *state.stream;
    if (state.page_count > 0) {
        // Only the page open at close is published; this one is dropped.
        state.page_count = 0;
        state.clip_id.clear();
        stream.clear();
    } else {
        // What the engine drew before the first page (replaying a display
        // list restores grid's clipping first) belongs to no page.
        state.clip_id.clear();
        stream.clear();
    }
    if (state.standalone) stream.put("<?xml version='1.0' encoding='UTF-8' ?>\n");
    // The namespaces always: a document without them is no image to a
    // browser's <img> (JupyterLab shows SVG that way) nor as a file.
    stream.put("<svg xmlns='http://www.w3.org/2000/svg'");
    stream.put(" xmlns:xlink='http://www.w3.org/1999/xlink'");
    stream.put(" id='cvk-").put(kTokenStandIn);
    // The size a viewer shows the page at, at 72 CSS pixels per inch: without
    // it front ends stretch the page to the width of the output area.
    stream.put("' width='").put(dd.right).put("px' height='").put(dd.bottom).put("px'");
    stream.put(" viewBox='0 0 ").put(dd.right).put(' ').put(dd.bottom).put("'");
    // Text keeps its spaces as R drew them (two spaces in an axis label stay
    // two): SVG collapses runs of white space in text by default.
    stream.put(" xml:space='preserve'>\n");

    // The whole page in the engine's order: its first full-page clip writes
    // nothing.
    state.clip_x0 = 0;
    state.clip_x1 = dd.right;
    state.clip_y0 = dd.bottom;
    state.clip_y1 = 0;

    // The rules apply to this page's elements only.
    stream.put("<defs>\n").put("  <style type='text/css'><![CDATA[\n").put("    ");
    const char* elements[] = {"line", "polyline", "polygon", "path", "rect", "circle"};
    bool first = true;
    for (const char* element : elements) {
        if (!first) stream.put(", ");
        first = false;
        stream.put("#cvk-").put(kTokenStandIn).put(' ').put(element);
    }
    stream.put(" {\n")
        .put("      fill: none;\n")
        .put("      stroke: #000000;\n")
        .put("      stroke-linecap: round;\n")
        .put("      stroke-linejoin: round;\n")
        .put("      stroke-miterlimit: 10.00;\n")
        .put("    }\n")
        // xml:space above is what SVG renderers read; a page that inlines the
        // document may set white-space itself, which a rule of its own beats.
        .put("    #cvk-").put(kTokenStandIn).put(" text { white-space: pre; }\n")
        .put("  ]]></style>\n")
        .put("</defs>\n");

    unsigned int fill = static_cast<unsigned int>(gc.fill);
    unsigned int background = R_ALPHA(fill) != 0 ? fill : static_cast<unsigned int>(dd.startfill);
    stream.put("<rect width='100%' height='100%'").put(" style='");
    write_style_str(stream, "stroke", "none", true);
    write_style_col(stream, "fill", background, false);
    stream.put('\'').put("/>\n");

    state.page_count += 1;
}

void clip(SvgDeviceState& state, double x0, double x1, double y0, double y1) {
    if (std::fabs(x0 - state.clip_x0) < 0.01 && std::fabs(x1 - state.clip_x1) < 0.01 &&
        std::fabs(y0 - state.clip_y0) < 0.01 && std::fabs(y1 - state.clip_y1) < 0.01) {
        return;
    }
    SvgStream key;
    key.put(x0).put('|').put(x1).put('|').put(y0).put('|').put(y1);
    state.clip_id = kTokenStandIn + state.fonts->base64_string_encode(key.str());
    state.clip_x0 = x0;
    state.clip_x1 = x1;
    state.clip_y0 = y0;
    state.clip_y1 = y1;

    SvgStream& stream = *state.stream;
    stream.put("<defs>\n")
        .put("  <clipPath id='cp")
        .put(state.clip_id)
        .put("'>\n")
        .put("    <rect x='")
        .put(min_of(x0, x1))
        .put("' y='")
        .put(min_of(y0, y1))
        .put("' width='")
        .put(std::fabs(x1 - x0))
        .put("' height='")
        .put(std::fabs(y1 - y0))
        .put("' />\n")
        .put("  </clipPath>\n")
        .put("</defs>\n");
}

std::string finish_page(SvgDeviceState& state) {
    SvgStream& stream = *state.stream;
    if (state.page_count == 0 || !stream.has_text() || stream.over_limit()) return std::string();
    stream.put("</svg>");
    std::string text = stream.str();
    std::string token = page_token(text);
    for (std::size_t at = text.find(kTokenStandIn); at != std::string::npos;
         at = text.find(kTokenStandIn, at + kTokenLength)) {
        text.replace(at, kTokenLength, token);
    }
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return text;
}

void line(SvgDeviceState& state, const R_GE_gcontext& gc, double x1, double y1, double x2,
          double y2) {
    SvgStream& stream = *state.stream;
    stream.put("<line x1='").put(x1).put("' y1='").put(y1).put("' x2='").put(x2);
    stream.put("' y2='").put(y2).put('\'').put(" style='");
    write_style_linetype(stream, gc, true);
    end_element(stream, state.clip_id);
}

void poly(SvgDeviceState& state, const R_GE_gcontext& gc, int n, const double* x,
          const double* y, bool filled, const char* element) {
    SvgStream& stream = *state.stream;
    stream.put('<').put(element).put(" points='");
    for (int i = 0; i < n; ++i) stream.put(x[i]).put(',').put(y[i]).put(' ');
    stream.put('\'').put(" style='");
    write_style_linetype(stream, gc, true);
    if (filled) write_style_col(stream, "fill", static_cast<unsigned int>(gc.fill), false);
    end_element(stream, state.clip_id);
}

void path(SvgDeviceState& state, const R_GE_gcontext& gc, const double* x, const double* y,
          int npoly, const int* nper, bool winding) {
    SvgStream& stream = *state.stream;
    stream.put("<path d='");
    int index = 0;
    for (int i = 0; i < npoly; ++i) {
        stream.put("M ").put(x[index]).put(' ').put(y[index]).put(' ');
        ++index;
        for (int j = 1; j < nper[i]; ++j, ++index) {
            stream.put("L ").put(x[index]).put(' ').put(y[index]).put(' ');
        }
        stream.put('Z');
    }
    stream.put('\'').put(" style='");
    write_style_str(stream, "fill-rule", winding ? "nonzero" : "evenodd", true);
    unsigned int fill = static_cast<unsigned int>(gc.fill);
    if (R_ALPHA(fill) != 0) write_style_col(stream, "fill", fill, false);
    write_style_linetype(stream, gc, false);
    end_element(stream, state.clip_id);
}

void rect(SvgDeviceState& state, const R_GE_gcontext& gc, double x0, double y0, double x1,
          double y1) {
    SvgStream& stream = *state.stream;
    stream.put("<rect x='").put(min_of(x0, x1)).put("' y='").put(min_of(y0, y1));
    stream.put("' width='").put(std::fabs(x1 - x0)).put("' height='").put(std::fabs(y1 - y0));
    stream.put('\'').put(" style='");
    write_style_linetype(stream, gc, true);
    unsigned int fill = static_cast<unsigned int>(gc.fill);
    if (R_ALPHA(fill) != 0) write_style_col(stream, "fill", fill, false);
    end_element(stream, state.clip_id);
}

void circle(SvgDeviceState& state, const R_GE_gcontext& gc, double x, double y, double r) {
    SvgStream& stream = *state.stream;
    // Some viewers want the radius with a unit. It must be px, the user unit
    // of a document sized by its view box alone: pt would draw every circle
    // a third larger than the engine asked for.
    stream.put("<circle cx='").put(x).put("' cy='").put(y).put("' r='").put(r).put("px'");
    stream.put(" style='");
    write_style_linetype(stream, gc, true);
    unsigned int fill = static_cast<unsigned int>(gc.fill);
    if (R_ALPHA(fill) != 0) write_style_col(stream, "fill", fill, false);
    end_element(stream, state.clip_id);
}

void raster(SvgDeviceState& state, const unsigned int* colours, int w, int h, double x,
            double y, double width, double height, double rotation, bool interpolate) {
    if (height < 0) height = -height;
    std::vector<unsigned int> pixels;
    if (w > 0 && h > 0) pixels.assign(colours, colours + static_cast<size_t>(w) * h);
    // Encoded before anything is written, so a failure leaves the page as it was.
    std::string png = state.fonts->raster_to_str(pixels, w, h, width, height, interpolate);

    SvgStream& stream = *state.stream;
    if (!state.clip_id.empty()) {
        stream.put("<g");
        write_clip_attribute(stream, state.clip_id);
        stream.put('>');
    }
    stream.put("<image width='").put(width).put("' height='").put(height);
    stream.put("' x='").put(x).put("' y='").put(y - height).put('\'');
    if (rotation != 0) {
        // The engine rotates about the image's lower-left corner, (x, y).
        std::string transform = " transform='rotate(";
        append_fixed(transform, -rotation, 0);
        transform += ',';
        append_fixed(transform, x, 2);
        transform += ',';
        append_fixed(transform, y, 2);
        transform += ")'";
        stream.put(transform);
    }
    stream.put(" xlink:href='data:image/png;base64,").put(png).put('\'').put("/>");
    if (!state.clip_id.empty()) stream.put("</g>");
    stream.put('\n');
}

void text(SvgDeviceState& state, const R_GE_gcontext& gc, double x, double y,
          const char* str, double rotation) {
    std::string storage;
    str = valid_utf8(str, storage);
    // Measured first: a failing service leaves the page as it was.
    std::string name;
    TextExtents extents = measure(state, gc, str, &name);
    std::string name_storage;
    const char* family = valid_utf8(name.c_str(), name_storage);

    SvgStream& stream = *state.stream;
    if (!state.clip_id.empty()) {
        stream.put("<g");
        write_clip_attribute(stream, state.clip_id);
        stream.put('>');
    }
    stream.put("<text");
    if (rotation == 0) {
        stream.put(" x='").put(x).put('\'').put(" y='").put(y).put('\'');
    } else {
        std::string transform = " transform='translate(";
        append_fixed(transform, x, 2);
        transform += ',';
        append_fixed(transform, y, 2);
        transform += ") rotate(";
        append_fixed(transform, -rotation, 0);
        transform += ")'";
        stream.put(transform);
    }
    stream.put(" style='").put("font-size: ").put(font_size(gc)).put("px;");
    if (is_bold(gc.fontface)) write_style_str(stream, "font-weight", "bold", false);
    if (is_italic(gc.fontface)) write_style_str(stream, "font-style", "italic", false);
    unsigned int col = static_cast<unsigned int>(gc.col);
    if (!is_opaque_black(col)) write_style_col(stream, "fill", col, false);
    // The family may come from user code; a quote in it would end the
    // attribute.
    stream.put(" font-family: ");
    put_escaped(stream, family, true);
    stream.put(';').put('\'');
    stream.put(" textLength='").put(extents.width).put("px'");
    stream.put(" lengthAdjust='spacingAndGlyphs'").put('>');
    put_escaped(stream, str, false);
    stream.put("</text>");
    if (!state.clip_id.empty()) stream.put("</g>");
    stream.put('\n');
}

double strwidth(SvgDeviceState& state, const R_GE_gcontext& gc, const char* str) {
    std::string storage;
    return measure(state, gc, valid_utf8(str, storage)).width;
}

std::string metric_char(int c, bool multibyte_locale) {
    char buf[16] = {0};
    if (c < 0) {
        Rf_ucstoutf8(buf, 0u - static_cast<unsigned int>(c));
    } else if (multibyte_locale) {
        Rf_ucstoutf8(buf, static_cast<unsigned int>(c));
    } else {
        buf[0] = static_cast<char>(c);
    }
    return std::string(buf);
}

void metric_info(SvgDeviceState& state, const R_GE_gcontext& gc, int c, double* ascent,
                 double* descent, double* width) {
    TextExtents extents = measure(state, gc, metric_char(c, mbcslocale));
    *ascent = extents.ascent;
    *descent = extents.descent;
    *width = extents.width;
}

}  // namespace svg
