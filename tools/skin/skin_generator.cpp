// Draws the program's skin pictures from the table in skin_pictures.csv (one picture a row: name,
// size, style, the colour it stands on, its state, its label) and writes each as <name>.png into the
// output folder. The pictures are drawn with cairo and their texts laid out with pango in
// the UI face "微软雅黑" (mapped by platform/gdi); the same table and fonts give the same bytes.
//
//   skin_generator <table.csv> <output folder>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gdi/text.h"

// The sanitizers' suppressions for fontconfig and pango come with platform/gdi's text code.

namespace {

// The UI face "微软雅黑", through the drawing layer's face table.
const std::string kFace = platform::gdi::face_family(L"微软雅黑");

// Channels run from 0 to 1, as cairo takes them.
struct Rgb {
    double r = 0, g = 0, b = 0;
};

// Splits six hex digits into channels: "f7921c" gives 247/255, 146/255 and 28/255, about 0.97,
// 0.57 and 0.11. The digits carry no leading "#", at which strtoul would stop and yield black.
Rgb Hex(const std::string& hex) {
    const unsigned long v = std::strtoul(hex.c_str(), nullptr, 16);
    return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

// One table row as ReadTable fills it, with width and height above 0. The style chooses the branch
// of DrawPicture; the state chooses colours within it.
struct Picture {
    int row = 0;  // 1-based among the table's pictures; written into the marker
    std::string name;
    int width = 0;
    int height = 0;
    std::string style;
    std::string ground;  // the colour around the shape, as RGB hex; 000000 and 000001 are window keys
    std::string state;
    std::string label;   // a text, or "glyph:<name>"
};

// The look of each state: face, edge and text (or glyph) colours.
struct Look {
    Rgb fill, edge, ink;
};

// A state without a line of its own, "normal" among them, takes the last look; no state is
// rejected.
Look LookOf(const std::string& state) {
    if (state == "hover") return {Hex("5a5b61"), Hex("f7921c"), Hex("ffffff")};
    if (state == "selected") return {Hex("f7921c"), Hex("ffb04d"), Hex("ffffff")};
    if (state == "selected_hover") return {Hex("ffa940"), Hex("fff2e0"), Hex("ffffff")};
    if (state == "pressed") return {Hex("2a2b2e"), Hex("46474c"), Hex("9a9a9a")};
    if (state == "active") return {Hex("7a5426"), Hex("f7921c"), Hex("ffd7a8")};
    return {Hex("4a4b50"), Hex("5e5f64"), Hex("e6e6e6")};
}

// Colours for glyphs that stand on a row or directly on the ground, where LookOf's ink for button
// faces does not apply. States not named here take the last colour.
Rgb GlyphInk(const std::string& state) {
    if (state == "hover" || state == "selected") return Hex("f7921c");
    if (state == "pressed") return Hex("7a7a7a");
    if (state == "active") return Hex("f7b25c");
    return Hex("c8c9ca");
}

// Compares the text, not the colour, so the table has to spell a key with all six digits.
bool IsKey(const std::string& ground) { return ground == "000000" || ground == "000001"; }

void Source(cairo_t* cr, const Rgb& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Only adds the outline to the path; the caller fills or strokes it. The four arcs start at the
// top right and go clockwise, and cairo joins each to the next with a straight side.
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    // The radius is held to half the shorter side, or opposite corners would overlap: 10 x 8 with
    // a radius of 6 uses 4.
    r = std::min({r, w / 2, h / 2});
    // Without a new sub-path, cairo would draw a line from the current point to the first arc.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -std::numbers::pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, std::numbers::pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, std::numbers::pi / 2, std::numbers::pi);
    cairo_arc(cr, x + r, y + r, r, std::numbers::pi, 3 * std::numbers::pi / 2);
    cairo_close_path(cr);
}

// Text laid out in the UI face at `px` pixels, as large as fits the box up to that size.
void Text(cairo_t* cr, const std::string& text, double x, double y, double w, double h, double px, const Rgb& ink,
          bool centred) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    // With hinting off, glyph shapes and advances are not snapped to the pixel grid, so the text
    // scales evenly as the size shrinks.
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    // The layout keeps results measured with the old context and has to be told that the options
    // changed.
    pango_layout_context_changed(layout);
    pango_layout_set_text(layout, text.c_str(), -1);
    int tw = 0, th = 0;
    // Shrinks by one pixel until the text fits: a start of 12.4 tries 12.4, 11.4 and so on down to
    // 5.4. If nothing fits, the last size tried is drawn and runs over the box. px must start at 5
    // or more, as the font is set inside the loop.
    for (; px >= 5; px -= 1) {
        PangoFontDescription* font = pango_font_description_from_string(kFace.c_str());
        // The absolute size is in pixels rather than points, counted in units of 1/1024, so 16
        // becomes 16384.
        pango_font_description_set_absolute_size(font, px * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        pango_layout_get_pixel_size(layout, &tw, &th);
        // The measured height includes the line's space above and below the letters, so 2 pixels
        // over the box are allowed.
        if (tw <= w && th <= h + 2) break;
    }
    Source(cr, ink);
    // Rounding down keeps the offset whole: a text 33 wide in a box of 54 starts 10 pixels in, not
    // 10.5. A text taller than its box gets a negative offset and stays centred.
    cairo_move_to(cr, centred ? x + std::floor((w - tw) / 2) : x, y + std::floor((h - th) / 2));
    pango_cairo_show_layout(cr, layout);
    cairo_font_options_destroy(options);
    g_object_unref(layout);
}

// The line glyphs, drawn into the box (x, y, s, s) with the current source.
void Glyph(cairo_t* cr, const std::string& glyph, double x, double y, double s) {
    const double u = s / 16;  // drawn on a 16-unit grid
    // The save and restore pair keeps the scale, line width and caps away from what the caller
    // draws next. An unknown glyph name matches no branch and draws nothing.
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, u, u);
    // The width is in grid units and scales with the box: at 12 pixels a unit is 0.75, so lines
    // are 1.35 pixels wide.
    cairo_set_line_width(cr, 1.8);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // Adds a separate segment to the path without drawing it, so several calls can share one
    // stroke.
    const auto line = [&](double x0, double y0, double x1, double y1) {
        cairo_move_to(cr, x0, y0);
        cairo_line_to(cr, x1, y1);
    };
    if (glyph == "close") {
        line(4, 4, 12, 12), line(12, 4, 4, 12), cairo_stroke(cr);
    } else if (glyph == "minimise" || glyph == "minus") {
        line(3.5, 8, 12.5, 8), cairo_stroke(cr);
    } else if (glyph == "plus") {
        line(3.5, 8, 12.5, 8), line(8, 3.5, 8, 12.5), cairo_stroke(cr);
    } else if (glyph == "tick") {
        cairo_move_to(cr, 3, 8.5), cairo_line_to(cr, 6.5, 12), cairo_line_to(cr, 13, 4), cairo_stroke(cr);
    } else if (glyph == "dot") {
        cairo_arc(cr, 8, 8, 3.5, 0, 2 * std::numbers::pi), cairo_fill(cr);
    } else if (glyph == "arrow_up" || glyph == "arrow_down" || glyph == "arrow_left" || glyph == "arrow_right") {
        // One arrow is described by distance along its direction and across it; flip turns it
        // round and vertical swaps the axes. For arrow_up the tip, point(5, 0), lands at (8, 3)
        // and the base at y = 9; for arrow_down the tip is at (8, 13) and the base at y = 7.
        const double flip = glyph == "arrow_down" || glyph == "arrow_right" ? -1 : 1;
        const bool vertical = glyph == "arrow_up" || glyph == "arrow_down";
        const auto point = [&](double along, double across) {
            const double a = 8 - flip * along, c = 8 + across;
            vertical ? cairo_line_to(cr, c, a) : cairo_line_to(cr, a, c);
        };
        // With an empty path the first cairo_line_to acts as a move, so point() needs no special
        // first case.
        cairo_new_path(cr);
        point(5, 0), point(-1, -5), point(-1, 5), cairo_close_path(cr), cairo_fill(cr);
        // The shaft starts at the base of the head and runs away from the tip: y from 9 to 13 for
        // arrow_up, from 7 to 3 for arrow_down.
        vertical ? line(8, 8 + flip * 1, 8, 8 + flip * 5) : line(8 + flip * 1, 8, 8 + flip * 5, 8);
        cairo_stroke(cr);
    } else if (glyph == "eye" || glyph == "eye_closed") {
        cairo_move_to(cr, 1.5, 8), cairo_curve_to(cr, 5, 2.5, 11, 2.5, 14.5, 8);
        if (glyph == "eye") {
            // The lower lid continues from the end of the upper one and returns to the start. The
            // stroke empties the path, so no line leads to the pupil's arc.
            cairo_curve_to(cr, 11, 13.5, 5, 13.5, 1.5, 8), cairo_stroke(cr);
            cairo_arc(cr, 8, 8, 2.4, 0, 2 * std::numbers::pi), cairo_fill(cr);
        } else {
            cairo_stroke(cr), line(3, 13, 13, 3), cairo_stroke(cr);
        }
    } else if (glyph == "edit") {
        line(3, 13, 4, 10), line(4, 10, 11, 3), line(11, 3, 13, 5), line(13, 5, 6, 12), line(6, 12, 3, 13);
        cairo_stroke(cr);
    } else if (glyph == "gear") {
        for (int k = 0; k < 8; ++k) {
            // Eight teeth stand 45 degrees apart, from radius 4.5 to 6.5; for k = 2 that is (8,
            // 12.5) to (8, 14.5).
            const double a = k * std::numbers::pi / 4;
            line(8 + 4.5 * std::cos(a), 8 + 4.5 * std::sin(a), 8 + 6.5 * std::cos(a), 8 + 6.5 * std::sin(a));
        }
        cairo_stroke(cr);
        cairo_arc(cr, 8, 8, 4.2, 0, 2 * std::numbers::pi), cairo_stroke(cr);
        cairo_arc(cr, 8, 8, 1.6, 0, 2 * std::numbers::pi), cairo_fill(cr);
    } else if (glyph == "user") {
        cairo_arc(cr, 8, 5.5, 3, 0, 2 * std::numbers::pi), cairo_fill(cr);
        cairo_move_to(cr, 2.5, 14.5), cairo_curve_to(cr, 3, 9, 13, 9, 13.5, 14.5), cairo_close_path(cr), cairo_fill(cr);
    } else if (glyph == "speaker" || glyph == "speaker_muted" || glyph == "mute") {
        cairo_move_to(cr, 2, 6), cairo_line_to(cr, 5, 6), cairo_line_to(cr, 9, 2.5), cairo_line_to(cr, 9, 13.5);
        cairo_line_to(cr, 5, 10), cairo_line_to(cr, 2, 10), cairo_close_path(cr), cairo_fill(cr);
        if (glyph == "speaker") {
            // The arcs open to the right, 0.9 radians (about 52 degrees) to either side. Each is
            // stroked by itself, or a line would join them.
            cairo_arc(cr, 9, 8, 3.5, -0.9, 0.9), cairo_stroke(cr);
            cairo_arc(cr, 9, 8, 6, -0.9, 0.9), cairo_stroke(cr);
        } else {
            line(11, 5.5, 15, 10.5), line(15, 5.5, 11, 10.5), cairo_stroke(cr);
        }
    } else if (glyph == "mic" || glyph == "mic_muted") {
        RoundedRect(cr, 6, 1.5, 4, 8, 2), cairo_fill(cr);
        // In cairo y grows downwards, so the arc from 0 to pi is the lower half, a cradle under
        // the capsule.
        cairo_arc(cr, 8, 7, 4.5, 0, std::numbers::pi), cairo_stroke(cr);
        line(8, 11.5, 8, 14.5), line(5, 14.5, 11, 14.5), cairo_stroke(cr);
        if (glyph == "mic_muted") line(2, 2, 14, 14), cairo_stroke(cr);
    } else if (glyph == "warning") {
        cairo_move_to(cr, 8, 1.5), cairo_line_to(cr, 15, 14.5), cairo_line_to(cr, 1, 14.5), cairo_close_path(cr);
        cairo_stroke(cr);
        line(8, 6, 8, 10), cairo_stroke(cr);
        cairo_arc(cr, 8, 12.3, 0.9, 0, 2 * std::numbers::pi), cairo_fill(cr);
    } else if (glyph == "camera") {
        RoundedRect(cr, 1.5, 4.5, 9.5, 7, 1.5), cairo_stroke(cr);
        cairo_move_to(cr, 11, 7), cairo_line_to(cr, 14.5, 5), cairo_line_to(cr, 14.5, 11), cairo_line_to(cr, 11, 9);
        cairo_close_path(cr), cairo_fill(cr);
    }
    cairo_restore(cr);
}

std::string GlyphName(const std::string& label) {
    // "glyph:gear" gives "gear"; a plain text gives an empty name. Searching backwards from
    // position 0 can match only at the start.
    return label.rfind("glyph:", 0) == 0 ? label.substr(6) : std::string();
}

// The outline every shape but the flat ones takes: the whole picture less a 1-pixel margin.
void ButtonFace(cairo_t* cr, const Picture& p, const Look& look, double radius) {
    // A 1-pixel line is centred on its path, so the half-pixel offset makes the edge cover whole
    // pixels. At width 60 the path runs from 0.5 to 59.5.
    RoundedRect(cr, 0.5, 0.5, p.width - 1, p.height - 1, radius);
    Source(cr, look.fill);
    // The fill keeps the path, which the edge stroke below uses again.
    cairo_fill_preserve(cr);
    Source(cr, look.edge);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

void DrawBackground(cairo_t* cr, const Picture& p) {
    const bool keyed = IsKey(p.ground);
    // A key colour marks the window's corners and cannot serve as the face, so keyed backgrounds
    // take a fixed grey.
    const Rgb base = keyed ? Hex("3a3b3f") : Hex(p.ground);
    cairo_pattern_t* shade = cairo_pattern_create_linear(0, 0, 0, p.height);
    // The face fades from 15% lighter at the top to 10% darker at the bottom; min holds light
    // colours at 1.
    cairo_pattern_add_color_stop_rgb(shade, 0, std::min(1.0, base.r * 1.15), std::min(1.0, base.g * 1.15), std::min(1.0, base.b * 1.15));
    cairo_pattern_add_color_stop_rgb(shade, 1, base.r * 0.9, base.g * 0.9, base.b * 0.9);
    if (keyed) {
        // Rounded corners in the window's key colour, drawn without smoothing so no other dark shade appears.
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        // The radius is at most 6 and at most a third of the shorter side: 12 x 30 gets 4.
        RoundedRect(cr, 0, 0, p.width, p.height, std::min(6, std::min(p.width, p.height) / 3));
    } else {
        cairo_rectangle(cr, 0, 0, p.width, p.height);
    }
    cairo_set_source(cr, shade);
    cairo_fill(cr);
    cairo_pattern_destroy(shade);
    // Smoothing comes back on for the lines and text that follow.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    if (p.name == "banner" || p.name == "bottom") {
        Source(cr, Hex("f7921c"));
        // The accent strip is 2 pixels high, on the lower edge of "banner" and the upper edge of
        // "bottom".
        cairo_rectangle(cr, 0, p.name == "banner" ? p.height - 2 : 0, p.width, 2);
        cairo_fill(cr);
    } else if (!keyed && p.width > 40 && p.height > 40) {
        Source(cr, Hex("55565c"));
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, 0.5, 0.5, p.width - 1, p.height - 1);
        cairo_stroke(cr);
    }
    // The box leaves 30 pixels free on the right, and its height stops at 22, so the label stays
    // near the top of a tall background.
    if (!p.label.empty()) Text(cr, p.label, 10, 2, p.width - 40, std::min(22, p.height - 4), 16, Hex("c8c9ca"), false);
}

void DrawPicture(cairo_t* cr, const Picture& p) {
    const Look look = LookOf(p.state);
    const std::string glyph = GlyphName(p.label);
    // The ground covers the whole picture first, so whatever a style leaves undrawn, such as
    // rounded corners, shows it. A style that matches no branch leaves the plain ground and is not
    // an error.
    Source(cr, Hex(p.ground));
    cairo_paint(cr);
    if (p.style == "background") {
        DrawBackground(cr, p);
    } else if (p.style == "button") {
        ButtonFace(cr, p, look, 4);
        // The text starts at 62% of the height but never above 16: height 24 starts at 14.88,
        // height 30 at 16.
        Text(cr, p.label, 3, 1, p.width - 6, p.height - 2, std::min(16.0, p.height * 0.62), look.ink, true);
    } else if (p.style == "base" || p.style == "dropdown") {
        ButtonFace(cr, p, look, 3);
        cairo_set_source_rgb(cr, look.ink.r, look.ink.g, look.ink.b);
        if (!glyph.empty()) Glyph(cr, glyph, 3, (p.height - 14) / 2.0, 14);
        // The arrow's 12-pixel box starts 20 from the right edge, which leaves 8 pixels beside it.
        if (p.style == "dropdown") Glyph(cr, "arrow_down", p.width - 20, (p.height - 12) / 2.0, 12);
    } else if (p.style == "field") {
        RoundedRect(cr, 0.5, 0.5, p.width - 1, p.height - 1, 3);
        Source(cr, Hex("dcdcdc"));
        cairo_fill_preserve(cr);
        Source(cr, Hex("8a8b90"));
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    } else if (p.style == "row") {
        Rgb fill = Hex(p.ground);
        // The normal fill is the ground made 10% lighter, and the three states below replace it.
        // Other states, such as "selected", keep this fill and are told apart by the bar on the
        // left.
        fill = {std::min(1.0, fill.r * 1.1), std::min(1.0, fill.g * 1.1), std::min(1.0, fill.b * 1.1)};
        if (p.state == "hover") fill = Hex("505157");
        if (p.state == "pressed") fill = Hex("6a4a22");
        if (p.state == "active") fill = Hex("4a3b2a");
        Source(cr, fill);
        // The last pixel line is left for the separator drawn next.
        cairo_rectangle(cr, 0, 0, p.width, p.height - 1);
        cairo_fill(cr);
        Source(cr, Hex("2a2b2e"));
        cairo_rectangle(cr, 0, p.height - 1, p.width, 1);
        cairo_fill(cr);
        if (p.state != "normal") {
            Source(cr, Hex("f7921c"));
            cairo_rectangle(cr, 0, 0, 3, p.height - 1);
            cairo_fill(cr);
        }
        if (!glyph.empty()) {
            Source(cr, GlyphInk(p.state));
            // Starting at x = 12 keeps the glyph clear of the 3-pixel state bar.
            Glyph(cr, glyph, 12, (p.height - 18) / 2.0, 18);
        }
    } else if (p.style == "icon") {
        const double side = std::min(p.width, p.height);
        if (p.state == "hover" && side >= 20) {
            RoundedRect(cr, 1, 1, p.width - 2, p.height - 2, 4);
            Source(cr, Hex("55565c"));
            cairo_fill(cr);
        }
        if (p.state == "pressed" && p.name == "user_d") {  // the square the portrait goes into
            Source(cr, Hex("5a5b61"));
            cairo_rectangle(cr, 0, 0, p.width, p.height);
            cairo_fill(cr);
        }
        Source(cr, GlyphInk(p.state));
        // From 20 pixels up the glyph gets a margin: a side of 32 gives 23.04, placed 4.48 in.
        // Smaller icons use the full side so that the lines stay readable.
        const double g = side >= 20 ? side * 0.72 : side;
        Glyph(cr, glyph, (p.width - g) / 2, (p.height - g) / 2, g);
    } else if (p.style == "line") {
        Source(cr, p.name == "bmline" ? Hex("1f2023") : Hex("6a6b70"));
        cairo_rectangle(cr, 0, 0, p.width, p.height);
        cairo_fill(cr);
        // A line at least 2 pixels wide gets a lighter last column; a 1-pixel line would lose its
        // main colour to it.
        if (p.width >= 2) {
            Source(cr, p.name == "bmline" ? Hex("4a4b50") : Hex("8a8b90"));
            cairo_rectangle(cr, p.width - 1, 0, 1, p.height);
            cairo_fill(cr);
        }
    } else if (p.style == "thumb") {
        RoundedRect(cr, 0.5, 0.5, p.width - 1, p.height - 1, std::min(p.width, p.height) / 3.0);
        Source(cr, Hex("c8c9ca"));
        cairo_fill_preserve(cr);
        Source(cr, Hex("f7921c"));
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    } else if (p.style == "check" || p.style == "radio") {
        // The whole picture tells the state: lighter under the pointer, warmer when chosen.
        if (p.state != "normal") {
            Source(cr, p.state == "hover" ? Hex("4b4c52") : Hex("4d3f30"));
            cairo_rectangle(cr, 0, 0, p.width, p.height);
            cairo_fill(cr);
        }
        // The box is at most 12 and leaves 4 pixels of height free: height 16 gives 12 at y = 2,
        // height 14 gives 10, also at y = 2. The picture must be taller than 4 for a box to
        // remain.
        const double box = std::min(12, p.height - 4);
        const double y = (p.height - box) / 2;
        if (p.style == "check") {
            RoundedRect(cr, 2.5, y + 0.5, box - 1, box - 1, 2);
        } else {
            // The centre lies at 2 plus half the box, so the circle takes the same square as the
            // check box and one Glyph call below serves both.
            cairo_arc(cr, 2 + box / 2, y + box / 2, box / 2 - 0.5, 0, 2 * std::numbers::pi);
        }
        Source(cr, Hex("2a2b2e"));
        cairo_fill_preserve(cr);
        Source(cr, p.state == "hover" ? Hex("f7921c") : Hex("c8c9ca"));
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        if (!glyph.empty()) {
            Source(cr, Hex("f7921c"));
            Glyph(cr, glyph, 2, y, box);
        }
    } else if (p.style == "tab") {
        // Without smoothing, corner pixels are either fill or ground, with no shades between.
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        // The shape is 6 pixels wider than the picture, and its right corners fall outside: at
        // width 20 it reaches 26 and its right arcs begin at 20.
        RoundedRect(cr, 0, 0, p.width + 6, p.height, 6);  // rounded on the left, flat against the edge
        Source(cr, p.state == "selected" ? Hex("f7921c") : Hex("4a4b50"));
        cairo_fill(cr);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
        Source(cr, Hex("ffffff"));
        Glyph(cr, glyph, 2, (p.height - 12) / 2.0, 12);
    } else if (p.style == "logo") {
        RoundedRect(cr, 4, 4, p.height - 8, p.height - 8, 6);
        Source(cr, Hex("f7921c"));
        cairo_fill(cr);
        Source(cr, Hex("ffffff"));
        // A triangle pointing right inside the square; for height 48 its corners are (15, 13),
        // (34, 24) and (15, 35).
        cairo_move_to(cr, 15, 13), cairo_line_to(cr, p.height - 14, p.height / 2.0), cairo_line_to(cr, 15, p.height - 13);
        cairo_close_path(cr);
        cairo_fill(cr);
        // The text starts 8 pixels after the square, which ends at height - 4, and stops 4 before
        // the right edge.
        Text(cr, p.label, p.height + 4, 4, p.width - p.height - 8, p.height - 8, 26, Hex("f0f0f0"), false);
    } else if (p.style == "frame") {
        // Opaque round the outside, see-through inside: laid over the portrait with its alpha.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_rectangle(cr, 0, 0, p.width, p.height);
        // The circle runs against the rectangle's direction, so cairo's default winding rule
        // leaves it out of the fill.
        cairo_arc_negative(cr, p.width / 2.0, p.height / 2.0, std::min(p.width, p.height) / 2.0 - 2, 2 * std::numbers::pi, 0);
        Source(cr, Hex(p.ground));
        cairo_fill(cr);
        cairo_arc(cr, p.width / 2.0, p.height / 2.0, std::min(p.width, p.height) / 2.0 - 2, 0, 2 * std::numbers::pi);
        // The source operator writes the zero alpha into the pixels; drawn over them, a
        // transparent colour would change nothing.
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_fill(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_arc(cr, p.width / 2.0, p.height / 2.0, std::min(p.width, p.height) / 2.0 - 2, 0, 2 * std::numbers::pi);
        Source(cr, Hex("c8c9ca"));
        cairo_set_line_width(cr, 1.5);
        cairo_stroke(cr);
    } else if (p.style == "program_icon") {
        // Removes the ground painted at the top, so the corners outside the rounded square stay
        // transparent. This needs the surface with alpha that WritePicture makes for this style.
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        RoundedRect(cr, 1, 1, p.width - 2, p.height - 2, p.width / 5.0);
        Source(cr, Hex("f7921c"));
        cairo_fill(cr);
        Text(cr, p.label, 2, 2, p.width - 4, p.height - 4, p.height * 0.7, Hex("ffffff"), true);
    }
}

// The picture's row number in a 2x2 block near its bottom-right corner (red 0xE0, green the row,
// blue 0x40), and its name in tiny text at the bottom left where it fits.
void DrawMarker(cairo_t* cr, const Picture& p) {
    // Smaller pictures get the coloured block alone, since the name would not fit; a program icon
    // also goes without the name.
    if (p.width >= 60 && p.height >= 22 && p.style != "program_icon") {
        PangoLayout* layout = pango_cairo_create_layout(cr);
        PangoFontDescription* font = pango_font_description_from_string(kFace.c_str());
        pango_font_description_set_absolute_size(font, 7 * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_font_description_free(font);
        pango_layout_set_text(layout, p.name.c_str(), -1);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.4);
        cairo_move_to(cr, 4, p.height - 11);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
    }
    // Pictures of at least 24 x 24 hold the block 3 pixels off the edges: at 100 x 30 it covers x
    // 95 to 97 and y 25 to 27. In a picture 1 pixel wide it shrinks to that pixel.
    const int inset = p.width >= 24 && p.height >= 24 ? 3 : 0;
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // Dividing by 255 makes the stored green byte equal the row number, which is why ReadTable
    // refuses rows above 255. Whole coordinates and the source operator keep the colour unblended.
    cairo_set_source_rgb(cr, 0xE0 / 255.0, p.row / 255.0, 0x40 / 255.0);
    cairo_rectangle(cr, std::max(0, p.width - 2 - inset), std::max(0, p.height - 2 - inset), std::min(2, p.width),
                    std::min(2, p.height));
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
}

// A non-keyed picture never holds a key colour: a stray pixel of one is lifted to a dark grey.
void KeepKeysOut(cairo_surface_t* surface, const Picture& p) {
    // Keyed pictures need their key colour, and those with alpha are left alone. The format check
    // also guarantees the 32-bit pixels that the loop below reads.
    if (IsKey(p.ground) || cairo_image_surface_get_format(surface) != CAIRO_FORMAT_RGB24) return;
    // cairo must finish its drawing before the pixels are touched directly, and must be told of
    // the change afterwards with mark_dirty.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < p.height; ++y) {
        // Rows are found by the stride, which may exceed width x 4.
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
        for (int x = 0; x < p.width; ++x) {
            // The top byte of an RGB24 pixel is unused and may hold anything, so it is masked off
            // before comparing.
            const uint32_t rgb = row[x] & 0xFFFFFF;
            if (rgb == 0x000000 || rgb == 0x000001) row[x] = 0xFF101010;
        }
    }
    cairo_surface_mark_dirty(surface);
}

// Returns false for a file that does not open, for a malformed row and for a table without
// pictures. After a bad row the earlier pictures are still in the vector, so callers must go by
// the result.
bool ReadTable(const std::string& path, std::vector<Picture>* pictures) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // Blank and "#" lines do not count towards row numbers.
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ',')) fields.push_back(cell);
        // getline gives no cell after a final comma, so a row with an empty label arrives as six
        // fields and gets its seventh here. Commas cannot be quoted: one inside a label makes
        // eight fields, and the table is refused.
        if (fields.size() == 6) fields.emplace_back();
        if (fields.size() != 7) return false;
        Picture p;
        p.row = static_cast<int>(pictures->size()) + 1;
        p.name = fields[0];
        // atoi gives 0 for text that is not a number, and the size check below turns that down.
        p.width = std::atoi(fields[1].c_str());
        p.height = std::atoi(fields[2].c_str());
        p.style = fields[3];
        p.ground = fields[4];
        p.state = fields[5];
        p.label = fields[6];
        if (p.width <= 0 || p.height <= 0 || p.row > 255) return false;
        pictures->push_back(p);
    }
    return !pictures->empty();
}

bool WritePicture(const Picture& p, const std::string& folder) {
    // Only these two styles need transparency; the rest have no alpha, which KeepKeysOut relies on
    // to recognise them.
    const bool alpha = p.style == "frame" || p.style == "program_icon";
    cairo_surface_t* surface = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, p.width, p.height);
    cairo_t* cr = cairo_create(surface);
    DrawPicture(cr, p);
    // The marker comes after the picture so that nothing covers it.
    DrawMarker(cr, p);
    cairo_destroy(cr);
    // Runs last, once the context is gone, so it also sees pixels from the marker and the name
    // text.
    KeepKeysOut(surface, p);
    const cairo_status_t status = cairo_surface_write_to_png(surface, (folder + "/" + p.name + ".png").c_str());
    cairo_surface_destroy(surface);
    return status == CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Exits with 2 for wrong arguments, 1 when the table or a picture fails, and 0 when every picture
// was written.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: skin_generator <table.csv> <output folder>\n");
        return 2;
    }
    std::vector<Picture> pictures;
    if (!ReadTable(argv[1], &pictures)) {
        std::fprintf(stderr, "skin_generator: cannot read the table %s\n", argv[1]);
        return 1;
    }
    // The result is not checked because the folder may already exist. Any other failure, such as a
    // missing parent folder, shows up when the first picture is written.
    mkdir(argv[2], 0755);
    int result = 0;
    for (const Picture& p : pictures) {
        if (!WritePicture(p, argv[2])) {
            std::fprintf(stderr, "skin_generator: cannot write %s/%s.png\n", argv[2], p.name.c_str());
            result = 1;
            // The first failure ends the run; pictures written before it stay in the folder.
            break;
        }
    }
    return result;
}
