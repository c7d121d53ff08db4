/*
 * Tests the text layers from arithmetic up to the composed canvas. The first group replaces text
 * measuring and the clock with fakes, so that sizes, scroll cycles and origins come out as exact
 * numbers. The second draws with real fonts and inspects the pixels for key colour, outline,
 * vertical layout and line count, also writing PNG files to look at. The last group runs layers
 * through a compositor, which handles changes and renders on its own thread, so those tests wait
 * for message and composition counts before they look at the result.
 */
#include "brelvantopc/core/text_layers.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "brelvantopc/core/scene_compositor.h"
#include "brelvantopc/core/scene_layer_factory.h"
#include "brelvantopc/tests/scene_fakes.h"
#include "tests/support/eventually.h"

namespace {

namespace gdi = platform::gdi;
using zorv::testing::eventually;

// The key colour for black text, which could not be told from its background if black were the
// key.
constexpr uint32_t kWhite = 0x00FFFFFF;

// Fixed glyph boxes: at font height h a text is cx_at_50 × h / 50 wide and 6h/5 tall, so
// 200 × 60 at the base height. The clock stands still until a test moves it.
struct FakeGlyphs {
    // The fake is passed as plain function pointers, which cannot carry an object, so its state is
    // static. It is therefore shared by all tests, and the fixture resets it before each one.
    static inline int cx_at_50 = 200;
    // Every measurement adds its font height, so a test can check which height was chosen and also
    // that the text was measured just once.
    static inline std::vector<int> heights;
    static inline uint32_t now = 1000;

    static int measure(gdi::HDC dc, const wchar_t*, int count, gdi::SIZE* size) {
        const int h = dc->font()->logfont.lfHeight;
        heights.push_back(h);
        // At height 100 the width is 200 × 100 / 50 = 400 and the height 120. An empty text has no
        // width but still has a line height, as with a real font.
        size->cx = count == 0 ? 0 : cx_at_50 * h / 50;
        size->cy = h * 6 / 5;
        return 1;
    }
    static uint32_t clock() { return now; }
};

class TextLayerArithmetic : public testing::Test {
protected:
    void SetUp() override {
        // The platform table is global, so the real functions are saved here and put back in
        // TearDown for the rendering tests that follow.
        saved_ = g_textLayerPlatform;
        g_textLayerPlatform = {FakeGlyphs::measure, FakeGlyphs::clock};
        FakeGlyphs::cx_at_50 = 200;
        FakeGlyphs::heights.clear();
        FakeGlyphs::now = 1000;
    }
    void TearDown() override { g_textLayerPlatform = saved_; }

    // Directions 0 and 1 give horizontal text, 2 and 3 vertical. The colour is red, because the
    // lowest byte of a COLORREF holds red.
    static TxtStyle style(int direction, bool hollow = false, int speed = 0) {
        TxtStyle s;
        s.strFaceName = L"DejaVu Sans";
        s.rgbColor = 0x000000FF;
        s.bHollow = hollow ? 1 : 0;
        s.nMoveSpeed = speed;
        s.nMoveDirection = direction;
        return s;
    }

private:
    TextLayerPlatform saved_;
};

TEST_F(TextLayerArithmetic, BaseSizeAtHeightFifty) {
    struct Case {
        int direction;
        bool hollow;
        // For horizontal text the base is 4 wider than the measured text, while the picture is
        // not: 204 against 200. Hollow text adds 3 to both sizes in both dimensions: 200 + 4 + 3 =
        // 207 and 60 + 3 = 63. Vertical text swaps the measured width and height and gets no extra
        // 4, so its base and picture agree.
        int base_width, base_height, picture_width, picture_height;
    } cases[] = {
        {0, false, 204, 60, 200, 60}, {1, false, 204, 60, 200, 60},  //
        {2, false, 60, 200, 60, 200}, {3, false, 60, 200, 60, 200},  //
        {0, true, 207, 63, 203, 63},  {3, true, 63, 203, 63, 203},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << c.direction << (c.hollow ? " hollow" : ""));
        FakeGlyphs::heights.clear();
        CTxtLayer layer(L"text", style(c.direction, c.hollow), kFourccRV24);
        EXPECT_EQ(FakeGlyphs::heights, std::vector<int>{50});
        EXPECT_EQ(layer.baseWidth, c.base_width);
        EXPECT_EQ(layer.baseHeight, c.base_height);
        EXPECT_FLOAT_EQ(layer.aspect, float(c.base_width) / float(c.base_height));
        EXPECT_EQ(layer.scrollCycle, 40) << "2 × cx / 10 in every direction";
        ASSERT_NE(layer.picture, nullptr);
        EXPECT_EQ(layer.picture->width, c.picture_width);
        EXPECT_EQ(layer.picture->height, c.picture_height);
        EXPECT_EQ(layer.keepRatio.load(), 0);
        EXPECT_EQ(layer.name, L"text");
        const gdi::LOGFONTW& font = layer.surface.logFont;
        const bool vertical = c.direction >= 2;
        // Escapement is given in tenths of a degree, so 2700 turns the line by 270 degrees to run
        // downwards. The "@" before the face name selects the font's vertical form, in which the
        // characters stand upright along that line.
        EXPECT_EQ(font.lfEscapement, vertical ? 2700 : 0);
        EXPECT_EQ(std::wstring(font.lfFaceName), vertical ? L"@DejaVu Sans" : L"DejaVu Sans");
        EXPECT_EQ(font.lfQuality, 2);
        EXPECT_EQ(font.lfCharSet, 0);
    }
}

TEST_F(TextLayerArithmetic, FontHeightFollowsTheRectangle) {
    struct Case {
        int direction;
        bool hollow;
        float scale;
        SceneRect rect;  // preview units
        // The font height is 50 times the smaller ratio of canvas rectangle to base. In the first
        // row 408 / 204 and 120 / 60 are both 2, which gives 100. In the last row 30 / 60 is a
        // half and 400 / 200 is 2, so the height is 25 and the text is 100 long. The cycle then
        // adds the rectangle's length along the text, (100 + 400) / 10 = 50.
        int font_height, scroll_cycle;
    } cases[] = {
        // Exactly twice the base on the canvas: height 100, the cycle (cx + length) / 10.
        {0, false, 1.0f, {0, 0, 408, 120}, 100, (400 + 408) / 10},
        {1, false, 2.0f, {10, 10, 214, 70}, 100, (400 + 408) / 10},
        {2, false, 1.0f, {0, 0, 120, 400}, 100, (400 + 400) / 10},
        {0, true, 1.0f, {0, 0, 414, 126}, 100, (400 + 414) / 10},
        // The smaller of the two ratios wins.
        {0, false, 1.0f, {0, 0, 408, 60}, 50, (200 + 408) / 10},
        {3, false, 1.0f, {0, 0, 30, 400}, 25, (100 + 400) / 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << c.direction << " scale " << c.scale);
        CTxtLayer layer(L"text", style(c.direction, c.hollow), kFourccRV24);
        EXPECT_EQ(layer.GetFrame(c.scale, kFourccRV24), layer.picture) << "not dirty: the base picture";
        // The rectangle is set before the flag, because a raised flag makes the next GetFrame fit
        // the font to whatever rectangle it finds.
        layer.rect.set(c.rect);
        layer.dirty.store(1);
        // Drops the measurement made by the constructor, so the list holds only what the fitting
        // does.
        FakeGlyphs::heights.clear();
        av_picture* frame = layer.GetFrame(c.scale, kFourccRV24);
        EXPECT_EQ(FakeGlyphs::heights, std::vector<int>{c.font_height});
        EXPECT_EQ(layer.dirty.load(), 0);
        EXPECT_EQ(layer.scrollCycle, c.scroll_cycle);
        ASSERT_NE(frame, nullptr);
        // The fake's width formula reduced: 200 × h / 50 is 4 × h.
        const int cx = 4 * c.font_height, cy = c.font_height * 6 / 5, margin = c.hollow ? 3 : 0;
        EXPECT_EQ(frame->width, (c.direction >= 2 ? cy : cx) + margin);
        EXPECT_EQ(frame->height, (c.direction >= 2 ? cx : cy) + margin);
        // The base keeps the size measured at height 50. Each later fit can then start from the
        // same numbers and does not build on the rounding of the one before.
        EXPECT_EQ(layer.baseWidth, (c.direction >= 2 ? 60 : 204) + margin) << "the base stays";
    }
}

TEST_F(TextLayerArithmetic, OriginScrollsTenPixelsEveryEightyMillisecondsPerSpeedUnit) {
    struct Case {
        int direction, speed;
        uint32_t elapsed_ms;
        float scale;
        // Elapsed time is first cut to whole units of 80 ms, then multiplied by the speed and
        // reduced by the cycle: 479 ms at speed 2 gives 5 × 2 = 10 steps, or 100 pixels, not 110.
        // Directions 0 and 2 start with the picture just outside the left or top edge and move in;
        // 1 and 3 start at the right or bottom edge. The scale applies to the rectangle but not to
        // the offset, so 800 ms at scale 2 still moves 200 pixels.
        LayerPoint expected;
    } cases[] = {
        // rect (100, 50)-(500, 250) on the canvas; pictures 200 × 60 and 60 × 200; cycle 40.
        {1, 2, 800, 1.0f, {500 - 200, 50}},  // (2 × 10 mod 40) × 10
        {0, 2, 400, 1.0f, {100 - 200 + 100, 50}},
        {1, 2, 400, 1.0f, {500 - 100, 50}},
        {2, 2, 400, 1.0f, {100, 50 - 200 + 100}},
        {3, 2, 400, 1.0f, {100, 250 - 100}},
        {3, 2, 479, 1.0f, {100, 250 - 100}},  // the step is whole
        {1, 2, 1600, 1.0f, {500, 50}},        // 40 mod 40: the cycle restarts
        {1, 1, 3280, 1.0f, {500 - 10, 50}},   // 41 mod 40
        {1, 2, 800, 2.0f, {1000 - 200, 100}},
        {1, 0, 800, 1.0f, {100, 50}},   // no scroll
        {4, 2, 800, 1.0f, {100, 50}},   // directions outside 0-3 stay at (L, T)
        {-1, 2, 800, 1.0f, {100, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << c.direction << " speed " << c.speed << " after "
                                        << c.elapsed_ms << " ms, scale " << c.scale);
        FakeGlyphs::now = 1000;
        // The layer takes its start time from the fake clock while it is being made, so the clock
        // must be back at 1000 before this line.
        CTxtLayer layer(L"text", style(c.direction, false, c.speed), kFourccRV24);
        layer.rect.set({100, 50, 500, 250});
        FakeGlyphs::now = 1000 + c.elapsed_ms;
        const LayerPoint at = layer.GetOrigin(c.scale);
        EXPECT_EQ(at.x, c.expected.x);
        EXPECT_EQ(at.y, c.expected.y);
    }
    // The millisecond clock wraps between the start and now.
    CTxtLayer layer(L"text", style(1, false, 2), kFourccRV24);
    layer.rect.set({100, 50, 500, 250});
    // The start is 16 ms before the wrap and now is 784 ms after it. Unsigned subtraction still
    // gives 800 ms, which is 20 steps or 200 pixels, and 500 - 200 = 300.
    layer.startTime = 0xFFFFFFF0u;
    FakeGlyphs::now = 800 - 16;
    EXPECT_EQ(layer.GetOrigin(1.0f).x, 300);
}

TEST_F(TextLayerArithmetic, NarrowTextScrollsWithACycleOfAtLeastOneStep) {
    FakeGlyphs::cx_at_50 = 4;  // (2 × 4) / 10 = 0 steps
    CTxtLayer layer(L".", style(1, false, 3), kFourccRV24);
    // The computed cycle of 0 is raised to 1. Any step count modulo 1 is 0, so the text stays at
    // the right edge, x = 3, whatever the time.
    EXPECT_EQ(layer.scrollCycle, 1);
    layer.rect.set({0, 0, 3, 200});
    for (uint32_t elapsed : {0u, 80u, 800u, 123456u}) {
        FakeGlyphs::now = 1000 + elapsed;
        EXPECT_EQ(layer.GetOrigin(1.0f).x, 3) << "no modulo by zero; offset 0";
    }
    // Fitted: (cx + 3) / 10 is 0 again.
    layer.dirty.store(1);
    layer.GetFrame(1.0f, kFourccRV24);
    EXPECT_EQ(layer.scrollCycle, 1);
    EXPECT_EQ(layer.GetOrigin(1.0f).x, 3);
}

TEST_F(TextLayerArithmetic, EmptyTextHasNoPictureOnEveryPath) {
    CSceneLayerFactory factory;
    // The source name is left empty. It is the text of a layer made from a source, so this is the
    // path of a saved empty text.
    SceneSource source;
    source.nType = SOURCE_TYPE_TEXT;
    source.txtStyle = style(1, true, 2);
    source.rect = {0, 0, 300, 100};
    TxtStyle direct = style(3);
    // Three ways to make the layer: from a source, from the factory with the style's address
    // passed as an integer, and directly. None may fail; the layer exists and merely has no
    // picture.
    std::unique_ptr<CBaseLayer> layers[] = {
        std::unique_ptr<CBaseLayer>(factory.MakeLayerFromSource(LAYER_KIND_TEXT, source, kFourccRV24)),
        std::unique_ptr<CBaseLayer>(
            factory.MakeLayer(LAYER_KIND_TEXT, L"", reinterpret_cast<intptr_t>(&direct), 0, kFourccRV24)),
        std::make_unique<CTxtLayer>(L"", style(0), kFourccRV24),
    };
    for (auto& layer : layers) {
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->picture, nullptr);
        EXPECT_EQ(layer->GetFrame(1.0f, kFourccRV24), nullptr);
        layer->rect.set(source.rect);
        layer->dirty.store(1);
        EXPECT_EQ(layer->GetFrame(1.0f, kFourccRV24), nullptr) << "fitted, still nothing";
        // No value is checked. The call must simply return although there is no picture whose size
        // it could use.
        layer->GetOrigin(1.0f);
    }
    // A text layer needs a style, and the parameter that should carry its address is 0 here, so
    // the factory returns null instead of reading it.
    EXPECT_EQ(factory.MakeLayer(LAYER_KIND_TEXT, L"x", 0, 0, kFourccRV24), nullptr) << "no style";
}

TEST_F(TextLayerArithmetic, RectangleTooSmallForAFontGivesNoPictureUntilItGrows) {
    CTxtLayer layer(L"text", style(0), kFourccRV24);
    // The base is 204 × 60, so a 3 × 1 rectangle allows a font height of 50 × 3 / 204, which is
    // below 1. The fit leaves no picture, but the base sizes survive, so the full rectangle below
    // brings back height 50 and a width of 200.
    layer.rect.set({0, 0, 3, 1});
    layer.dirty.store(1);
    EXPECT_EQ(layer.GetFrame(1.0f, kFourccRV24), nullptr);
    layer.rect.set({0, 0, 204, 60});
    layer.dirty.store(1);
    ASSERT_NE(layer.GetFrame(1.0f, kFourccRV24), nullptr);
    EXPECT_EQ(layer.picture->width, 200);
}

// ---- Real fonts ----

std::set<uint32_t> colours(const av_picture* p) {
    std::set<uint32_t> seen;
    for (int y = 0; y < p->height; ++y) {
        const uint8_t* row = p->planes[0] + y * p->strides[0];
        for (int x = 0; x < p->width; ++x) {
            seen.insert(gdi::RGB(row[3 * x + 2], row[3 * x + 1], row[3 * x]));
        }
    }
    return seen;
}

gdi::COLORREF pixel(const av_picture* p, int x, int y) {
    const uint8_t* px = p->planes[0] + y * p->strides[0] + 3 * x;
    return gdi::RGB(px[2], px[1], px[0]);
}

struct Ink {
    // The start values lie outside any picture, so the first inked pixel sets all four edges.
    // Right and bottom are one past the last pixel. With a count of 0 the edges mean nothing, so
    // callers check the count first.
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1, count = 0;
};
Ink ink(const av_picture* p, gdi::COLORREF key) {
    Ink box;
    for (int y = 0; y < p->height; ++y) {
        for (int x = 0; x < p->width; ++x) {
            if (pixel(p, x, y) != key) {
                box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1),
                       std::max(box.bottom, y + 1), box.count + 1};
            }
        }
    }
    return box;
}

// The picture as a PNG under the test's working folder (the build tree), for a person to look at.
void dump(const av_picture* p, const std::string& name) {
    std::filesystem::create_directories("text_layer_dumps");
    FILE* file = std::fopen(("text_layer_dumps/" + name + ".png").c_str(), "wb");
    // In a helper, ASSERT returns from the helper only. The test is marked as failed but goes on
    // after the call.
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, p->width, p->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The rows hold blue first while PNG stores red first, so libpng swaps them as it writes.
    png_set_bgr(png);
    png_write_info(png, info);
    for (int y = 0; y < p->height; ++y) {
        png_write_row(png, p->planes[0] + y * p->strides[0]);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// Colours are COLORREF values, 0x00BBGGRR: 0x000000FF is red and 0x0000FFFF is yellow. The text is
// bold, which the fake-font style above is not.
TxtStyle real_style(const wchar_t* face, uint32_t colour, int direction = 0, bool hollow = false) {
    TxtStyle s;
    s.strFaceName = face;
    s.rgbColor = colour;
    s.bBold = 1;
    s.bHollow = hollow ? 1 : 0;
    s.nMoveDirection = direction;
    return s;
}

TEST(TextLayerRendering, BlackTextIsKeyedWhiteAndOtherColoursBlack) {
    struct Case {
        uint32_t colour, key;
    } cases[] = {{0x00000000, kWhite}, {0x000000FF, 0}, {0x00FFFFFF, 0}, {0x00123456, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.colour);
        CTxtLayer layer(L"Keyed 文字", real_style(L"微软雅黑", c.colour), kFourccRV24);
        EXPECT_EQ(layer.keyColor, c.key);
        EXPECT_EQ(layer.KeyRgb(), c.key);
        ASSERT_NE(layer.picture, nullptr);
        // Exactly two colours also means no smoothed edges. A blended edge pixel would equal
        // neither the text nor the key, so it would stay on the canvas as a dark or light fringe.
        EXPECT_EQ(colours(layer.picture), (std::set<uint32_t>{c.key, c.colour})) << "only key and text colours";
        if (c.colour == 0) {
            dump(layer.picture, "black_keyed_white");
        }
        // Fitted at twice the size the picture keeps the rule.
        layer.rect.set({0, 0, 2 * layer.baseWidth, 2 * layer.baseHeight});
        layer.dirty.store(1);
        EXPECT_EQ(colours(layer.GetFrame(1.0f, kFourccRV24)), (std::set<uint32_t>{c.key, c.colour}));
    }
}

TEST(TextLayerRendering, HollowTextKeepsAnOutlineAndKeysItsInside) {
    // Block characters fill nearly their whole cell, so the middle of the inked box is certain to
    // lie inside a glyph. With ordinary letters it could fall in a gap.
    CTxtLayer plain(L"█▇", real_style(L"DejaVu Sans", 0x0000FF00), kFourccRV24);
    CTxtLayer hollow(L"█▇", real_style(L"DejaVu Sans", 0x0000FF00, 0, true), kFourccRV24);
    dump(hollow.picture, "hollow");
    const Ink full = ink(plain.picture, 0), outline = ink(hollow.picture, 0);
    ASSERT_GT(full.count, 0);
    ASSERT_GT(outline.count, 0);
    EXPECT_EQ(colours(hollow.picture), (std::set<uint32_t>{0, 0x0000FF00}));
    // The middle of the outline's box. The checks below walk from here to the top and left edges
    // of the box, where the outline must still have the text colour.
    const int cx = (outline.left + outline.right) / 2, cy = (outline.top + outline.bottom) / 2;
    EXPECT_EQ(pixel(plain.picture, (full.left + full.right) / 2, (full.top + full.bottom) / 2), 0x0000FF00u);
    EXPECT_EQ(pixel(hollow.picture, cx, cy), 0u) << "the inside shows the scene";
    EXPECT_EQ(pixel(hollow.picture, cx, outline.top), 0x0000FF00u) << "the outline stays";
    EXPECT_EQ(pixel(hollow.picture, outline.left, cy), 0x0000FF00u);
    // A filled shape that only lost a few pixels would pass the point checks, so the inked area
    // must also drop below a third.
    EXPECT_LT(outline.count, full.count / 3);
    CTxtLayer words(L"空心 Hollow", real_style(L"宋体", 0x000000FF, 0, true), kFourccRV24);
    dump(words.picture, "hollow_words");
}

TEST(TextLayerRendering, VerticalTextIsTallWithInkFromTheTop) {
    for (int direction : {2, 3}) {
        SCOPED_TRACE(direction);
        CTxtLayer layer(L"竖排文字", real_style(L"宋体", 0x00FFFFFF, direction), kFourccRV24);
        ASSERT_NE(layer.picture, nullptr);
        dump(layer.picture, "vertical_" + std::to_string(direction));
        // Four cells stacked should be about four times as tall as wide. The factor 2 leaves room
        // for the metrics of different fonts, and still fails if the line is drawn horizontally.
        EXPECT_GT(layer.picture->height, 2 * layer.picture->width) << "four cells tall, one wide";
        const Ink box = ink(layer.picture, 0);
        ASSERT_GT(box.count, 0);
        EXPECT_LT(box.top, layer.picture->height / 10) << "the first character at the top";
        EXPECT_GT(box.bottom, layer.picture->height * 8 / 10) << "the last near the bottom";
        EXPECT_GE(box.left, 0);
        EXPECT_LE(box.right, layer.picture->width);
    }
}

TEST(TextLayerRendering, ChineseTextIsDrawn) {
    CTxtLayer layer(L"直播测试 Live", real_style(L"微软雅黑", 0x0000FFFF), kFourccRV24);
    ASSERT_NE(layer.picture, nullptr);
    dump(layer.picture, "chinese");
    const Ink box = ink(layer.picture, 0);
    // The ink must span most of the picture in width and over half in height, so characters that
    // are dropped or cut off at either end fail the test. The limits are loose because the
    // installed font decides the exact shapes.
    EXPECT_GT(box.right - box.left, layer.picture->width * 8 / 10);
    EXPECT_GT(box.bottom - box.top, layer.picture->height / 2);
    // Four CJK characters of about one cell each before the Latin word.
    EXPECT_GT(layer.picture->width, 4 * 40);
}

TEST(TextLayerRendering, InfoLayerDrawsThreeWhiteLinesAtAFixedRectangle) {
    const std::wstring text = L"·视频尺寸：1280*720\r\n·视频码率：1500kbps\r\n·视频帧率：25fps";
    CInfoLayer info(text, kFourccRV24);
    ASSERT_NE(info.picture, nullptr);
    dump(info.picture, "info");
    const int w = info.picture->width, h = info.picture->height;
    EXPECT_EQ(info.surface.logFont.lfHeight, 16);
    EXPECT_EQ(info.surface.logFont.lfWeight, 600);
    // The height is three equal line heights, which the loop below relies on when it cuts the
    // picture into thirds.
    EXPECT_EQ(h % 3, 0);
    // The rectangle is the picture's size moved by 10 in both directions. The base width is 4 more
    // than the picture, as for the other horizontal text.
    EXPECT_EQ(info.rect.get(), (SceneRect{10, 10, w + 10, h + 10}));
    EXPECT_EQ(info.baseWidth, w + 4);
    EXPECT_EQ(colours(info.picture), (std::set<uint32_t>{0, kWhite}));
    for (int line = 0; line < 3; ++line) {
        int inked = 0;
        for (int y = line * h / 3; y < (line + 1) * h / 3; ++y) {
            for (int x = 0; x < w; ++x) {
                // Counts white pixels in one third of the picture. Each line has to reach the
                // limit, so three lines drawn on top of each other would fail.
                inked += pixel(info.picture, x, y) == kWhite;
            }
        }
        EXPECT_GT(inked, 50) << "line " << line;
    }
    info.SetText(L"·视频尺寸：640*360\r\n·视频码率：800kbps\r\n·视频帧率：15fps");
    // The scale of 3 must have no effect. The new text also has three lines, so the height has to
    // be the same as before.
    av_picture* again = info.GetFrame(3.0f, kFourccRV24);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(info.rect.get(), (SceneRect{10, 10, w + 10, h + 10})) << "the rectangle stays";
    EXPECT_EQ(again->height, h);
}

// ---- In the compositor ----

struct TextScene {
    TextScene() : compositor(list_window.id(), &preview, &factory) { compositor.Init(1440, 810, 50); }
    // The count runs from the start of the compositor, so a test passes the total of messages sent
    // so far: 1 after its first change, 2 after its second.
    bool settle(uint64_t messages) {
        return eventually([&] { return compositor.HandledMessages() >= messages; });
    }
    // Waits for two more compositions. The first may have been under way when the change was made
    // and so have missed it; the second began after it.
    bool composed_after_now() {
        const uint64_t seen = compositor.Compositions();
        return eventually([&] { return compositor.Compositions() > seen + 1; });
    }
    // The compositor is given the window's id and pointers to the preview and the factory. It is
    // declared last, so it is made after them and destroyed before them, while they are still
    // valid.
    platform::window::target list_window;
    recording_preview preview;
    CSceneLayerFactory factory;
    CSceneCompositor compositor;
};

TEST(TextLayerScene, TextIsKeyedOntoTheCanvasInsideItsRectangleAndSaved) {
    TextScene scene;
    ASSERT_TRUE(scene.compositor.Started());
    TxtStyle style = real_style(L"微软雅黑", 0x000000FF);
    LayerNode* node = scene.compositor.AddLayer(LAYER_KIND_TEXT, L"直播 Text", reinterpret_cast<intptr_t>(&style), 0);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(scene.settle(1));
    // The rectangle is in preview units. At scale 2 it covers x from 200 to 600 and y from 200 to
    // 320 on the canvas, the limits used in the pixel loop below.
    node->layer->rect.set({100, 100, 300, 160});  // 400 × 120 on the canvas at scale 2
    node->layer->dirty.store(1);
    ASSERT_TRUE(scene.composed_after_now());
    const std::vector<uint8_t> canvas = scene.compositor.CanvasCopy();
    int red = 0, outside = 0;
    for (int y = 0; y < 810; ++y) {
        for (int x = 0; x < 1440; ++x) {
            // The canvas copy is packed, three bytes per pixel without padding, with blue first.
            // Pure red is therefore 0, 0, 255.
            const uint8_t* p = &canvas[(size_t(y) * 1440 + x) * 3];
            const bool lit = p[0] != 0 || p[1] != 0 || p[2] != 0;
            const bool inside = x >= 200 && x < 600 && y >= 200 && y < 320;
            red += inside && p[0] == 0 && p[1] == 0 && p[2] == 255;
            outside += lit && !inside;
        }
    }
    EXPECT_GT(red, 500);
    // The key-coloured part of the picture must not be drawn, and the text itself must not spill
    // over the rectangle.
    EXPECT_EQ(outside, 0);

    CSceneBase saved;
    ASSERT_TRUE(scene.compositor.SaveScene(&saved));
    ASSERT_EQ(saved.m_listSource.size(), 1u);
    const SceneSource& source = *saved.m_listSource[0];
    EXPECT_EQ(source.nType, SOURCE_TYPE_TEXT);
    EXPECT_EQ(source.strSourceName, L"直播 Text");
    // The style has to come back field for field, because the layer is made again from the saved
    // source alone.
    EXPECT_EQ(source.txtStyle, style);
    EXPECT_EQ(source.rect, (SceneRect{100, 100, 300, 160}));
    EXPECT_FALSE(source.bKeepRatio);

    // Restored, it is drawn at its rectangle's size.
    LayerNode* restored = scene.compositor.AddLayerFromSource(LAYER_KIND_TEXT, source);
    ASSERT_NE(restored, nullptr);
    ASSERT_TRUE(scene.settle(2));
    ASSERT_TRUE(scene.composed_after_now());
    // The flag drops when the scene thread has fitted the font, so waiting for it shows that the
    // restored layer was really drawn at its rectangle and not just added.
    ASSERT_TRUE(eventually([&] { return restored->layer->dirty.load() == 0; }));
    auto* text = dynamic_cast<CTxtLayer*>(restored->layer);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->Style(), style);
}

TEST(TextLayerScene, EmptyReplacementAndResizesWhileComposingAreSafe) {
    TextScene scene;
    TxtStyle style = real_style(L"DejaVu Sans", 0x00FFFFFF, 1);
    style.nMoveSpeed = 5;
    LayerNode* node = scene.compositor.AddLayer(LAYER_KIND_TEXT, L"scrolling", reinterpret_cast<intptr_t>(&style), 0);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(scene.settle(1));
    // The user interface drags a resize handle while the scene thread renders and scrolls.
    for (int i = 0; i < 200; ++i) {
        // Alternates between handles 5 and 7 with movements of -1 to 1 and -2 to 2. The steps
        // cancel out over time, so the rectangle changes on each round without running away.
        node->layer->MoveResize(5 + (i % 2) * 2, i % 3 - 1, i % 5 - 2);
        if (i % 50 == 0) {
            // The pause lets the scene thread compose between bursts, so rendering meets many
            // different rectangles and not only the last one.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(scene.composed_after_now());
    // The new layer is handed over as a raw pointer and is not deleted here. From this point the
    // test no longer touches the old layer.
    scene.compositor.ReplaceLayer(node, new CTxtLayer(L"", style, kFourccRV24));
    ASSERT_TRUE(scene.settle(2));
    ASSERT_TRUE(scene.composed_after_now());
    const std::vector<uint8_t> canvas = scene.compositor.CanvasCopy();
    // The replaced text was the only layer, so once the layer without a picture is skipped, every
    // byte of the canvas must be 0.
    EXPECT_EQ(std::count(canvas.begin(), canvas.end(), 0), std::ptrdiff_t(canvas.size())) << "skipped";
    SceneSource empty;
    empty.nType = SOURCE_TYPE_TEXT;
    // The factory does make a layer from a source without text, but the compositor refuses to add
    // one that has no picture and returns null.
    EXPECT_EQ(scene.compositor.AddLayerFromSource(LAYER_KIND_TEXT, empty), nullptr);
}

TEST(TextLayerScene, InfoTextIsMadeOnceAndChangedInPlace) {
    TextScene scene;
    scene.compositor.SetInfoText(L"·视频尺寸：1280*720\r\n·视频码率：1500kbps\r\n·视频帧率：25fps");
    ASSERT_TRUE(scene.settle(1));
    // The layer is made by the scene thread, so it is read only after the first message has been
    // handled.
    CBaseLayer* info = scene.compositor.InfoLayer();
    ASSERT_NE(dynamic_cast<CInfoLayer*>(info), nullptr);
    const SceneRect placed = info->rect.get();
    EXPECT_EQ(placed.left, 10);
    scene.compositor.SetInfoText(L"·视频尺寸：640*360\r\n·视频码率：800kbps\r\n·视频帧率：15fps");
    ASSERT_TRUE(scene.settle(2));
    // The same pointer shows that the second text went into the existing layer. Name and rectangle
    // are compared too, since the new text must replace the old one without moving the layer.
    EXPECT_EQ(scene.compositor.InfoLayer(), info);
    EXPECT_EQ(info->name, L"·视频尺寸：640*360\r\n·视频码率：800kbps\r\n·视频帧率：15fps");
    EXPECT_EQ(info->rect.get(), placed);
}

}  // namespace
