/*
 * Measures and draws Win32-style text with pango and cairo. Both entry points check their
 * arguments, take text_lock and build a realised_font from the device context's LOGFONT for that
 * call alone. Measuring lays out one line and returns its logical size. Drawing has place_lines
 * position the lines in a frame that runs along the text, then renders them one by one into an
 * 8-bit mask the size of the clip box and stamps the covered pixels into the bitmap in a solid
 * colour. The helpers take no lock themselves, so a new caller must hold text_lock before it
 * touches a font or layout.
 */
#include "platform/gdi/text.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/text/wide_text.h"

namespace platform::gdi {

namespace {

// face_family compares names whole and case-sensitively, so an entry is spelled exactly as the
// LOGFONT has it, without the leading "@".
struct face_entry {
    const wchar_t* face;
    const char* family;
};

// Faces the program names that Debian's fonts stand in for.
constexpr face_entry face_table[] = {
    {L"微软雅黑", "WenQuanYi Micro Hei"},
    {L"宋体", "Noto Serif CJK SC"},
};

// Escapement counts tenths of a degree counter-clockwise, so 2700 is a line running straight down.
// Any other value leaves the line horizontal.
constexpr int vertical_escapement = 2700;
// The em size at which em_pixels measures a font. Hinted metrics are rounded to whole pixels, and
// at this size the rounding hardly moves the ratio of cell to em.
constexpr double reference_em = 1000.0;

// One font map for the process; pango and fontconfig are used under this lock, by one thread at
// a time (text is drawn only when a layer changes).
std::mutex& text_lock() {
    static std::mutex lock;
    return lock;
}

PangoFontMap* font_map() {
    static PangoFontMap* map = pango_cairo_font_map_new();
    return map;
}

template <typename T, void (*Free)(T*)>
struct freer {
    void operator()(T* p) const { Free(p); }
};
void unref_object(void* p) { g_object_unref(p); }
using context_ptr = std::unique_ptr<PangoContext, freer<void, unref_object>>;
using layout_ptr = std::unique_ptr<PangoLayout, freer<void, unref_object>>;
using description_ptr = std::unique_ptr<PangoFontDescription, freer<PangoFontDescription, pango_font_description_free>>;
using attributes_ptr = std::unique_ptr<PangoAttrList, freer<PangoAttrList, pango_attr_list_unref>>;
using surface_ptr = std::unique_ptr<cairo_surface_t, freer<cairo_surface_t, cairo_surface_destroy>>;
using cairo_ptr = std::unique_ptr<cairo_t, freer<cairo_t, cairo_destroy>>;

// A LOGFONT made ready for pango: the family, weight and style, the pixel size that gives the cell
// height asked for, and the line's direction.
class realised_font {
public:
    explicit realised_font(const LOGFONTW& logfont);

    // A layout of one line of `text`, hinted and monochrome.
    layout_ptr layout(const std::wstring& text) const;
    bool rotated() const { return rotated_; }

private:
    context_ptr context_;
    description_ptr description_;
    attributes_ptr attributes_;
    bool rotated_ = false;
};

// Hinted metrics put the advances on whole pixels, to match glyphs made of solid pixels. The
// context keeps its own copy of the options, so they are destroyed here.
void set_monochrome(PangoContext* context) {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
}

// The em size in pixels for a LOGFONT height: a positive height is the cell (ascent + descent).
double em_pixels(PangoContext* context, PangoFontDescription* description, int32_t height) {
    // A negative height is the em size itself: -16 gives 16 pixels without a look at the metrics.
    if (height < 0) {
        return -double(height);
    }
    // The cell is scaled from one measured at the reference size: if ascent plus descent is 1250
    // pixels at an em of 1000, a height of 20 gives 20 * 1000 / 1250 = 16. A height of 0 is taken
    // as a cell of 16.
    const double cell = height == 0 ? 16.0 : double(height);
    pango_font_description_set_absolute_size(description, reference_em * PANGO_SCALE);
    PangoFontMetrics* metrics = pango_context_get_metrics(context, description, nullptr);
    const double reference_cell =
        double(pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
    pango_font_metrics_unref(metrics);
    return reference_cell > 0 ? cell * reference_em / reference_cell : cell;
}

// The order matters: family, weight and style go into the description before em_pixels, which
// measures the font they select.
realised_font::realised_font(const LOGFONTW& logfont) : context_(pango_font_map_create_context(font_map())) {
    // The name may fill the array with no terminator, so its length is bounded.
    std::wstring face(logfont.lfFaceName, wcsnlen(logfont.lfFaceName, LF_FACESIZE));
    const bool vertical_face = !face.empty() && face[0] == L'@';
    // The "@" has to go before face_family looks the name up. On a line that is not rotated it has
    // no further effect.
    if (vertical_face) {
        face.erase(0, 1);
    }
    rotated_ = logfont.lfEscapement == vertical_escapement;
    set_monochrome(context_.get());
    if (rotated_) {
        PangoMatrix matrix = PANGO_MATRIX_INIT;
        pango_matrix_rotate(&matrix, -90.0);  // pango turns counter-clockwise: this runs the line down
        // place_lines measures its layouts under this matrix. DrawTextW later replaces it with the
        // cairo transform, so both must make the same quarter turn.
        pango_context_set_matrix(context_.get(), &matrix);
        pango_context_set_base_gravity(context_.get(), PANGO_GRAVITY_AUTO);
        // The "@" face keeps CJK upright; without it every glyph lies along the line.
        pango_context_set_gravity_hint(context_.get(), vertical_face ? PANGO_GRAVITY_HINT_NATURAL
                                                                     : PANGO_GRAVITY_HINT_LINE);
    }
    description_.reset(pango_font_description_new());
    pango_font_description_set_family(description_.get(), face_family(face).c_str());
    // A weight of 0 means unspecified and becomes 400, the normal weight; other values are
    // clamped, so 50 becomes 100.
    pango_font_description_set_weight(description_.get(),
                                      PangoWeight(std::clamp(logfont.lfWeight == 0 ? 400 : logfont.lfWeight, 100, 1000)));
    pango_font_description_set_style(description_.get(), logfont.lfItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    const double em = em_pixels(context_.get(), description_.get(), logfont.lfHeight);
    // em_pixels leaves the description at the reference size after measuring, so the real size
    // must be set after that call.
    pango_font_description_set_absolute_size(description_.get(), em * PANGO_SCALE);
    attributes_.reset(pango_attr_list_new());
    // A new attribute spans the whole text by default, and the list takes ownership of it.
    if (logfont.lfUnderline) {
        pango_attr_list_insert(attributes_.get(), pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    }
    if (logfont.lfStrikeOut) {
        pango_attr_list_insert(attributes_.get(), pango_attr_strikethrough_new(TRUE));
    }
}

// The layouts of one font share its context, which lets DrawTextW update that context through the
// first layout for all of them.
layout_ptr realised_font::layout(const std::wstring& text) const {
    layout_ptr layout(pango_layout_new(context_.get()));
    // Keeps CR and LF inside the line instead of starting a new one, as DT_SINGLELINE and
    // GetTextExtentPoint32W need.
    pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    pango_layout_set_font_description(layout.get(), description_.get());
    pango_layout_set_attributes(layout.get(), attributes_.get());
    const std::string utf8 = platform::narrow(text);
    pango_layout_set_text(layout.get(), utf8.data(), int(utf8.size()));
    return layout;
}

// Takes the logical rectangle, not the ink: trailing spaces count, and an empty line still has the
// font's height, so blank lines keep their place. cx runs along the text even when the line is
// rotated.
SIZE logical_size(PangoLayout* layout) {
    PangoRectangle logical = {};
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    return {logical.width, logical.height};
}

std::wstring text_of(const wchar_t* text, int count) {
    if (text == nullptr) {
        return {};
    }
    // A negative count reads up to the terminator; otherwise exactly `count` characters are
    // copied, embedded terminators included.
    return count < 0 ? std::wstring(text) : std::wstring(text, size_t(count));
}

std::vector<std::wstring> split_lines(const std::wstring& text) {
    // Starting with one line means the result is never empty, which DrawTextW needs for
    // lines.front(). A break at the end of the text adds an empty last line.
    std::vector<std::wstring> lines(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\r' || text[i] == L'\n') {
            if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') {
                ++i;
            }
            lines.emplace_back();
        } else {
            lines.back() += text[i];
        }
    }
    return lines;
}

struct box {
    int left, top, right, bottom;
    bool empty() const { return right <= left || bottom <= top; }
};

// Where the drawing may touch the bitmap.
box clip_box(const bitmap_object& bitmap, const RECT& rect, uint32_t format) {
    // Starting from the whole bitmap keeps DT_NOCLIP drawing inside it too.
    box clip = {0, 0, bitmap.width(), bitmap.height()};
    if ((format & DT_NOCLIP) == 0) {
        // The min and max accept a rectangle with swapped sides, as rotated text uses: left 100
        // and right 80 clip to 80..100. A rectangle off the bitmap leaves a box that empty()
        // reports.
        clip.left = std::max(clip.left, std::min(rect.left, rect.right));
        clip.right = std::min(clip.right, std::max(rect.left, rect.right));
        clip.top = std::max(clip.top, std::min(rect.top, rect.bottom));
        clip.bottom = std::min(clip.bottom, std::max(rect.top, rect.bottom));
    }
    return clip;
}

// Sets the bitmap's pixels under the mask (drawn over `clip`) to `color`.
void paint_mask(bitmap_object& bitmap, const box& clip, cairo_surface_t* mask, COLORREF color) {
    cairo_surface_flush(mask);
    const uint8_t* bits = cairo_image_surface_get_data(mask);
    const int mask_stride = cairo_image_surface_get_stride(mask);
    const int bytes = bitmap.bpp() / 8;
    // The bytes lie in the bitmap's memory order, blue first; the copy below takes as many as the
    // bitmap has bytes per pixel, so at most four.
    const uint8_t pixel[4] = {GetBValue(color), GetGValue(color), GetRValue(color), 0};
    for (int y = clip.top; y < clip.bottom; ++y) {
        // Mask pixel (0, 0) stands for bitmap pixel (clip.left, clip.top), hence the subtractions
        // here and below.
        const uint8_t* coverage = bits + size_t(y - clip.top) * size_t(mask_stride);
        uint8_t* row = bitmap.row(y);
        for (int x = clip.left; x < clip.right; ++x) {
            if (coverage[x - clip.left] >= 128) {
                std::memcpy(row + size_t(x) * bytes, pixel, bytes);
            }
        }
    }
}

// Empties the mask for the next pass; save and restore keep the line's transform and the drawing
// operator.
void clear_mask(cairo_t* cr) {
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_restore(cr);
}

// One line placed in the line's own frame: x along the line, y across it, from the rectangle's
// corner where the line starts.
struct placed_line {
    layout_ptr layout;
    int x, y;
    SIZE size;
};

std::vector<placed_line> place_lines(const realised_font& font, const std::wstring& text, const RECT& rect,
                                     uint32_t format) {
    const bool single = (format & DT_SINGLELINE) != 0;
    // A rotated line's length runs down the rectangle and its cells grow to the left of rect.left.
    // With left 100, right 80, top 0 and bottom 200, along is 200 and across is 20.
    const int along = font.rotated() ? rect.bottom - rect.top : rect.right - rect.left;
    const int across = font.rotated() ? rect.left - rect.right : rect.bottom - rect.top;
    std::vector<placed_line> placed;
    int y = 0;
    for (std::wstring& line : single ? std::vector<std::wstring>{text} : split_lines(text)) {
        placed_line p{font.layout(line), 0, y, {}};
        p.size = logical_size(p.layout.get());
        // DT_CENTER wins over DT_RIGHT when both are given. In a length of 100, a line of 40
        // starts at 30 centred and at 60 right-aligned.
        if (format & DT_CENTER) {
            p.x = (along - p.size.cx) / 2;
        } else if (format & DT_RIGHT) {
            p.x = along - p.size.cx;
        }
        if (single && (format & DT_VCENTER)) {
            p.y = (across - p.size.cy) / 2;
        } else if (single && (format & DT_BOTTOM)) {
            p.y = across - p.size.cy;
        }
        y += p.size.cy;
        placed.push_back(std::move(p));
    }
    return placed;
}

}  // namespace

std::string face_family(const std::wstring& face) {
    for (const face_entry& entry : face_table) {
        if (face == entry.face) {
            return entry.family;
        }
    }
    return face.empty() ? "sans-serif" : platform::narrow(face);
}

int GetTextExtentPoint32W(HDC dc, const wchar_t* text, int count, SIZE* size) {
    if (dc == nullptr || size == nullptr || count < 0 || (text == nullptr && count > 0)) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(text_lock());
    const realised_font font(dc->font()->logfont);
    *size = logical_size(font.layout(text_of(text, count)).get());
    // An empty layout still gives the cell height in cy; only the width is forced to 0.
    if (count == 0) {
        size->cx = 0;
    }
    return 1;
}

int DrawTextW(HDC dc, const wchar_t* text, int count, RECT* rect, uint32_t format) {
    if (dc == nullptr || rect == nullptr || text == nullptr || dc->bitmap()->is_stock()) {
        return 0;
    }
    bitmap_object& bitmap = *dc->bitmap();
    const std::wstring characters = text_of(text, count);
    const box clip = clip_box(bitmap, *rect, format);
    // Leaving here avoids building a font for nothing and keeps the mask below from getting a zero
    // or negative size.
    if (characters.empty() || clip.empty()) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(text_lock());
    const realised_font font(dc->font()->logfont);
    std::vector<placed_line> lines = place_lines(font, characters, *rect, format);

    surface_ptr mask(cairo_image_surface_create(CAIRO_FORMAT_A8, clip.right - clip.left, clip.bottom - clip.top));
    cairo_ptr cr(cairo_create(mask.get()));
    // cairo_create on a failed surface returns a context in an error state, so this one check
    // covers both.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
        return 0;
    }
    cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_NONE);
    PangoContext* context = pango_layout_get_context(lines.front().layout.get());
    int drawn = 0;
    for (placed_line& line : lines) {
        // The transform is built from the outside in: the rectangle's corner within the mask, the
        // quarter turn, then the line's place in its own frame. After the turn x runs down and y
        // to the left, so frame point (10, 5) lands 5 left of the corner and 10 below it.
        cairo_identity_matrix(cr.get());
        cairo_translate(cr.get(), rect->left - clip.left, rect->top - clip.top);
        if (font.rotated()) {
            cairo_rotate(cr.get(), M_PI / 2);
        }
        cairo_translate(cr.get(), line.x, line.y);
        // The layout was measured before this transform existed. The context takes the transform
        // over, and the layout must be told, or it would go on using what it has cached.
        pango_cairo_update_context(cr.get(), context);
        pango_layout_context_changed(line.layout.get());
        // The background goes through the same mask, so it is clipped and turned like the glyphs,
        // and it comes first so as not to cover them.
        if (dc->bk_mode == OPAQUE) {
            clear_mask(cr.get());
            cairo_rectangle(cr.get(), 0, 0, line.size.cx, line.size.cy);
            cairo_fill(cr.get());
            paint_mask(bitmap, clip, mask.get(), dc->bk_color);
        }
        clear_mask(cr.get());
        pango_cairo_show_layout(cr.get(), line.layout.get());
        paint_mask(bitmap, clip, mask.get(), dc->text_color);
        // Measured from the edge where the lines start, so an offset counts: a line of 20 centred
        // in 40 lies at 10 and gives 30.
        drawn = std::max(drawn, line.y + line.size.cy);
    }
    return drawn;
}

}  // namespace platform::gdi

#if defined(__SANITIZE_THREAD__)
// Pango starts fontconfig in a thread of its own and hands the results over with glib's futex
// locks, which the race checker does not see; our own calls into them are under text_lock.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "race:libfontconfig.so\nrace:libglib-2.0.so\nrace:libpango-1.0.so\nrace:libpangoft2-1.0.so\n";
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its patterns through encoded offsets that the leak checker cannot follow, so
// the font map's caches look lost; they live as long as the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
