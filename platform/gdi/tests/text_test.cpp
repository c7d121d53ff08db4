/*
 * Draws text into in-memory bitmaps and checks the pixels that result. TextDc ties together a
 * device context, a 24-bit bitmap and a font; a test sets the colours, calls DrawText on its dc,
 * then reads the picture back through ink, colours and pixel. extent supplies the measured size
 * that the drawn ink is held against, and matched_family asks fontconfig itself which font a name
 * leads to. Several tests also save their picture as a PNG. The results depend on the installed
 * fonts.
 */
#include "platform/gdi/text.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

namespace {

using namespace platform::gdi;

constexpr COLORREF kWhite = 0x00FFFFFF;

// A memory context over a bottom-up 24-bit section filled with `background`, with a font and the
// text state the text layers use.
class TextDc {
public:
    // The height is passed on unchanged, and a positive one means the cell height. The escapement
    // is in tenths of a degree, so 2700 is 270 degrees.
    TextDc(int width, int height, COLORREF background, const wchar_t* face, int font_height, int escapement = 0,
           int weight = 400) {
        dc = CreateCompatibleDC(nullptr);
        BITMAPINFO info = {};
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
        bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, nullptr, nullptr, 0);
        old_bitmap = SelectObject(dc, bitmap);
        LOGFONTW description = {};
        description.lfHeight = font_height;
        description.lfEscapement = escapement;
        description.lfWeight = weight;
        description.lfQuality = 2;
        // The structure starts zeroed and at most LF_FACESIZE - 1 characters are copied, so the
        // name stays terminated even when it is cut short.
        std::wcsncpy(description.lfFaceName, face, LF_FACESIZE - 1);
        font = CreateFontIndirect(&description);
        old_font = SelectObject(dc, font);
        HBRUSH brush = CreateSolidBrush(background);
        const RECT all = {0, 0, width, height};
        // The fill goes to whatever bitmap is selected, so it has to follow the SelectObject
        // above.
        FillRect(dc, &all, brush);
        DeleteObject(brush);
        // With a transparent background, drawing changes only the pixels of the glyphs and rules,
        // which is what lets ink and colours describe the text alone.
        SetBkMode(dc, TRANSPARENT);
    }
    ~TextDc() {
        // Font and bitmap must be out of the context before they are deleted, so the old objects
        // return first. A test that selects another font has to undo that itself.
        SelectObject(dc, old_font);
        SelectObject(dc, old_bitmap);
        DeleteObject(font);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    COLORREF pixel(int x, int y) const {
        const uint8_t* p = bitmap->row(y) + x * 3;
        // The bitmap stores B, G, R, while a COLORREF keeps red in its lowest byte. RGB(0x12,
        // 0x34, 0x56) lies in memory as 56 34 12.
        return RGB(p[2], p[1], p[0]);
    }
    // The smallest box holding every pixel that differs from `background`; empty when none does.
    RECT ink(COLORREF background) const {
        // Starts inside out, so that the first differing pixel sets all four sides. If there is
        // none, left stays greater than right, and for that reason tests check left < right. Right
        // and bottom are one past the ink: a lone pixel at (3, 5) gives 3, 5, 4, 6.
        RECT box = {bitmap->width(), bitmap->height(), 0, 0};
        for (int y = 0; y < bitmap->height(); ++y) {
            for (int x = 0; x < bitmap->width(); ++x) {
                if (pixel(x, y) != background) {
                    box = {std::min<int>(box.left, x), std::min<int>(box.top, y), std::max<int>(box.right, x + 1),
                           std::max<int>(box.bottom, y + 1)};
                }
            }
        }
        return box;
    }
    // The exact set of colours in the picture. One blended edge pixel adds a member, so comparing
    // the set shows whether glyph edges were smoothed.
    std::set<COLORREF> colours() const {
        std::set<COLORREF> seen;
        for (int y = 0; y < bitmap->height(); ++y) {
            for (int x = 0; x < bitmap->width(); ++x) {
                seen.insert(pixel(x, y));
            }
        }
        return seen;
    }
    // Writes the picture as an RGB PNG under the test's working folder, for a person to look at.
    void dump(const std::string& name) const {
        std::filesystem::create_directories("text_dumps");
        const std::string path = "text_dumps/" + name + ".png";
        FILE* file = std::fopen(path.c_str(), "wb");
        // A fatal failure here leaves only dump; the calling test goes on to its own checks but is
        // marked as failed.
        ASSERT_NE(file, nullptr);
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, file);
        png_set_IHDR(png, info, bitmap->width(), bitmap->height(), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // The rows are stored as B, G, R; without this libpng would take blue for red.
        png_set_bgr(png);
        png_write_info(png, info);
        for (int y = 0; y < bitmap->height(); ++y) {
            png_write_row(png, bitmap->row(y));
        }
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
    }

    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ old_bitmap;
    HFONT font;
    HGDIOBJ old_font;
};

SIZE extent(HDC dc, const std::wstring& text) {
    // Starts at -1, so a call that never wrote the size is not mistaken for an empty text. The
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    SIZE size = {-1, -1};
    EXPECT_EQ(GetTextExtentPoint32(dc, text.c_str(), int(text.size()), &size), 1);
    return size;
}

// The family fontconfig actually opens for `family`.
std::string matched_family(const std::string& family) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
    // fontconfig needs both substitutions, the configured rules and then the defaults, before a
    // match. FcFontMatch returns the closest font rather than failing on an unknown family, so a
    // missing font shows up as another name.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string name;
    FcChar8* value = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FAMILY, 0, &value) == FcResultMatch) {
        // The string belongs to `match`, so it is copied before the pattern is destroyed.
        name = reinterpret_cast<const char*>(value);
    }
    if (match != nullptr) {
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return name;
}

TEST(GdiText, FaceTableReachesInstalledFonts) {
    EXPECT_EQ(face_family(L"微软雅黑"), "WenQuanYi Micro Hei");
    EXPECT_EQ(face_family(L"宋体"), "Noto Serif CJK SC");
    // A face outside the table passes through under its own name, and an empty one becomes the
    // generic family.
    EXPECT_EQ(face_family(L"DejaVu Serif"), "DejaVu Serif");
    EXPECT_EQ(face_family(L""), "sans-serif");
    // These two hold only where the fonts are installed; the checks above need nothing but the
    // table.
    EXPECT_EQ(matched_family(face_family(L"微软雅黑")), "WenQuanYi Micro Hei");
    EXPECT_EQ(matched_family(face_family(L"宋体")), "Noto Serif CJK SC");
}

TEST(GdiText, ExtentIsTheCellHeightAndGrowsWithTheFont) {
    // The bitmap may be tiny because measuring does not depend on its size.
    TextDc at50(8, 8, kWhite, L"DejaVu Sans", 50);
    TextDc at100(8, 8, kWhite, L"DejaVu Sans", 100);
    const SIZE small = extent(at50.dc, L"Hello, world");
    const SIZE large = extent(at100.dc, L"Hello, world");
    EXPECT_NEAR(small.cy, 50, 1) << "a positive LOGFONT height is the cell height";
    EXPECT_NEAR(large.cy, 100, 1);
    EXPECT_GT(small.cx, 200);
    // Twice the height should give twice the width. The slack of 8 leaves room for rounding in the
    // twelve advances.
    EXPECT_NEAR(large.cx, 2 * small.cx, 8);
    EXPECT_EQ(extent(at50.dc, L"").cx, 0);
    EXPECT_EQ(extent(at50.dc, L"中文").cx, 2 * extent(at50.dc, L"中").cx) << "advances add up";
}

TEST(GdiText, BlackTextOnWhiteUsesOnlyTheTwoColoursAndIsCentredVertically) {
    TextDc t(260, 80, kWhite, L"DejaVu Sans", 40, 0, 700);
    SetTextColor(t.dc, 0);
    RECT rect = {0, 0, 260, 80};
    // A length of -1 means the text runs to its terminating null.
    EXPECT_GT(DrawText(t.dc, L"Keyed text", -1, &rect, DT_SINGLELINE | DT_VCENTER), 0);
    t.dump("black_on_white");
    EXPECT_EQ(t.colours(), (std::set<COLORREF>{0, kWhite})) << "no blended edge pixels";
    const RECT ink = t.ink(kWhite);
    ASSERT_LT(ink.left, ink.right);
    EXPECT_LT(ink.left, 6) << "left aligned";
    // The 40-pixel cell sits 20 pixels down in the 80-pixel rectangle.
    EXPECT_GE(ink.top, 20);
    EXPECT_LE(ink.bottom, 60);
}

TEST(GdiText, ClipsToTheRectangleAndKeepsTheColourExact) {
    TextDc t(200, 60, 0, L"DejaVu Sans", 50);
    // Three different channel values, so a swap of red and blue would change the colour and fail
    // the check.
    SetTextColor(t.dc, RGB(0x12, 0x34, 0x56));
    // The rectangle is 50 pixels wide, far too narrow for six W's, so clipping has to cut the text
    // on the right.
    RECT rect = {10, 0, 60, 60};
    DrawText(t.dc, L"WWWWWW", -1, &rect, DT_SINGLELINE | DT_VCENTER);
    const RECT ink = t.ink(0);
    EXPECT_GE(ink.left, 10);
    EXPECT_LE(ink.right, 60);
    EXPECT_EQ(t.colours(), (std::set<COLORREF>{0, RGB(0x12, 0x34, 0x56)}));
    RECT unclipped = {10, 0, 60, 60};
    // Drawn over the clipped text, so any ink past column 100 must come from this call.
    DrawText(t.dc, L"WWWWWW", -1, &unclipped, DT_SINGLELINE | DT_VCENTER | DT_NOCLIP);
    EXPECT_GT(t.ink(0).right, 100);
}

TEST(GdiText, SeveralLinesStartAtTheTopOneCellApart) {
    TextDc t(120, 150, 0, L"微软雅黑", 16, 0, 600);
    SetTextColor(t.dc, kWhite);
    RECT rect = {0, 0, 120, 150};
    // The text mixes both kinds of line break, and each must count once. Vertical centring applies
    // only together with DT_SINGLELINE, so the first line still starts at the top.
    const int drawn = DrawText(t.dc, L"one\r\ntwo\nthree", -1, &rect, DT_VCENTER);
    t.dump("three_lines");
    const int cell = extent(t.dc, L"one").cy;
    EXPECT_NEAR(cell, 16, 1);
    EXPECT_EQ(drawn, 3 * cell);
    // Ink in each of the three cells, none below them.
    for (int line = 0; line < 3; ++line) {
        bool inked = false;
        for (int y = line * cell + 2; y < (line + 1) * cell - 2 && !inked; ++y) {
            for (int x = 0; x < 120 && !inked; ++x) {
                inked = t.pixel(x, y) != 0;
            }
        }
        EXPECT_TRUE(inked) << "line " << line;
    }
    EXPECT_LE(t.ink(0).bottom, drawn + 1);
}

TEST(GdiText, VerticalFaceRunsDownFromTheTopInsideAReversedRectangle) {
    // The @ asks for the vertical form of the face, and 2700 turns the line to run downwards. The
    // extent is still measured along the line, so cx is the length of the column and cy its width.
    TextDc measure(8, 8, 0, L"@宋体", 40, 2700);
    const SIZE size = extent(measure.dc, L"竖排文字");
    EXPECT_EQ(size.cx, 4 * extent(measure.dc, L"竖").cx) << "four upright cells along the line";
    EXPECT_NEAR(size.cy, 40, 1) << "the cell across the line";
    // The picture is the extent turned: cy wide, cx tall.
    TextDc t(size.cy, size.cx, 0, L"@宋体", 40, 2700);
    SetTextColor(t.dc, kWhite);
    // Left is greater than right here. Taken literally such a rectangle is empty and would clip
    // everything away, so the drawing has to put its sides in order.
    RECT rect = {size.cy, 0, 0, size.cx};
    DrawText(t.dc, L"竖排文字", -1, &rect, DT_VCENTER);
    t.dump("vertical");
    const RECT ink = t.ink(0);
    ASSERT_LT(ink.left, ink.right) << "ink inside the reversed rectangle";
    EXPECT_LT(ink.top, 10) << "from the top";
    EXPECT_GT(ink.bottom, size.cx - 16) << "down to the last character";
    EXPECT_GT(ink.bottom - ink.top, 3 * (ink.right - ink.left)) << "tall, not wide";

    // Latin letters lie along the line, turned clockwise, CJK stands upright.
    const SIZE mixed = extent(measure.dc, L"竖排 Live");
    TextDc m(mixed.cy, mixed.cx, 0, L"@宋体", 40, 2700);
    SetTextColor(m.dc, kWhite);
    RECT mixed_rect = {mixed.cy, 0, 0, mixed.cx};
    DrawText(m.dc, L"竖排 Live", -1, &mixed_rect, DT_VCENTER);
    m.dump("vertical_mixed");
    // Only the start of the column is checked here; which way the letters are turned can be seen
    // in the dumped picture.
    EXPECT_LT(m.ink(0).top, 10);
}

TEST(GdiText, ChineseTextIsDrawnInTheMappedFace) {
    TextDc t(260, 60, 0, L"微软雅黑", 50);
    SetTextColor(t.dc, RGB(255, 255, 0));
    RECT rect = {0, 0, 260, 60};
    DrawText(t.dc, L"直播中文", -1, &rect, DT_SINGLELINE | DT_VCENTER);
    t.dump("chinese");
    const RECT ink = t.ink(0);
    // Wider than three advances, so ink has to reach into the cell of the fourth character.
    EXPECT_GT(ink.right - ink.left, 3 * extent(t.dc, L"直").cx) << "four wide characters";
    EXPECT_GT(ink.bottom - ink.top, 35);
    EXPECT_EQ(t.colours(), (std::set<COLORREF>{0, RGB(255, 255, 0)}));
}

TEST(GdiText, UnderlineAndStrikeOutDrawRulesAcrossTheLine) {
    for (bool underline : {true, false}) {
        SCOPED_TRACE(underline ? "underline" : "strike-out");
        TextDc t(200, 60, 0, L"DejaVu Sans", 50);
        // Copies the description of the font in use and sets one flag, so the rule is the only
        // thing that changes.
        LOGFONTW description = t.font->logfont;
        (underline ? description.lfUnderline : description.lfStrikeOut) = 1;
        HFONT ruled = CreateFontIndirect(&description);
        SelectObject(t.dc, ruled);
        SetTextColor(t.dc, kWhite);
        RECT rect = {0, 0, 200, 60};
        // Thin letters with wide gaps: no letter makes a long unbroken run of ink in a row, so
        // such a run has to be the rule.
        DrawText(t.dc, L"i i i", -1, &rect, DT_SINGLELINE);
        t.dump(underline ? "underline" : "strike_out");
        const RECT ink = t.ink(0);
        const int width = ink.right - ink.left;
        int longest_run = 0;
        int row_of_run = -1;
        for (int y = 0; y < 60; ++y) {
            int run = 0;
            for (int x = 0; x < 200; ++x) {
                run = t.pixel(x, y) != 0 ? run + 1 : 0;
                // Strictly greater, so for a rule several pixels thick the topmost of its longest
                // rows is kept.
                if (run > longest_run) {
                    longest_run = run, row_of_run = y;
                }
            }
        }
        EXPECT_GE(longest_run, width - 4) << "a rule under the gaps between the letters";
        // Without DT_VCENTER the 50-pixel cell starts at row 0. An underline is expected below row
        // 38 and a strike-out in rows 16 to 37, through the letters.
        EXPECT_TRUE(underline ? row_of_run > 38 : (row_of_run > 15 && row_of_run < 38)) << row_of_run;
        // Puts the first font back, so `ruled` is no longer selected when it is deleted.
        SelectObject(t.dc, t.font);
        DeleteObject(ruled);
    }
}

TEST(GdiText, OpaqueModeFillsTheCellsWithTheBackgroundColour) {
    TextDc t(200, 60, 0, L"DejaVu Sans", 30);
    SetBkMode(t.dc, OPAQUE);
    SetBkColor(t.dc, RGB(0, 0, 255));
    SetTextColor(t.dc, kWhite);
    RECT rect = {0, 0, 200, 60};
    DrawText(t.dc, L"ab", -1, &rect, 0);
    const SIZE size = extent(t.dc, L"ab");
    // The corner lies inside the first cell but outside the letter, so it shows the background
    // colour. The two pixels after it lie just beyond the measured width and height and must stay
    // black, so the fill ends with the text and not with the rectangle.
    EXPECT_EQ(t.pixel(0, 0), RGB(0, 0, 255));
    EXPECT_EQ(t.pixel(size.cx + 1, 0), 0u);
    EXPECT_EQ(t.pixel(0, size.cy + 1), 0u);
    EXPECT_EQ(t.colours(), (std::set<COLORREF>{0, kWhite, RGB(0, 0, 255)}));
}

TEST(GdiText, RefusesWithoutABitmap) {
    HDC dc = CreateCompatibleDC(nullptr);
    RECT rect = {0, 0, 10, 10};
    // Nothing was selected into this context, so there is nowhere to draw and the call returns 0.
    EXPECT_EQ(DrawText(dc, L"x", -1, &rect, 0), 0);
    SIZE size;
    EXPECT_EQ(GetTextExtentPoint32(dc, L"x", 1, &size), 1) << "measuring needs no pixels";
    // DrawText reads -1 as "up to the terminating null", but the measuring call needs a real count
    // and refuses it.
    EXPECT_EQ(GetTextExtentPoint32(dc, L"x", -1, &size), 0);
    DeleteDC(dc);
}

}  // namespace
