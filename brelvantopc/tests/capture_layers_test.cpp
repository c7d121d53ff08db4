// The capture-device and screen layers: format and size switches, row order end to end (through
// the compositor, and from Pellucor's virtual camera), the output against ffmpeg's scaling of the
// same picture, pushes at 60 fps while the scene composes and deletes, and the screen over a fake
// screen and over an Xvfb server of the test's own.
#include "brelvantopc/core/capture_layers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brelvantopc/core/image_ops.h"
#include "brelvantopc/core/scene_compositor.h"
#include "brelvantopc/core/scene_layer_factory.h"
#include "brelvantopc/tests/picture_difference.h"
#include "pellucor.h"
#include "platform/gdi/x11_screen.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"
#include "tests/support/xvfb_server.h"

namespace {

using zorv::testing::eventually;
using zorv::testing::run_program;
using zorv::testing::temp_folder;

// Stands for a format with no IPP conversion: the UseIpp test pushes it to see the earlier output
// left alone.
constexpr uint32_t kFourccUYVY = ZORV_FOURCC('U', 'Y', 'V', 'Y');

// release_av_picture comes first because it still needs the struct; std::free then gives back the
// struct itself. The pointer must therefore be one the caller owns outright, as those from
// create_av_picture are here.
struct picture_deleter {
    void operator()(av_picture* p) const {
        release_av_picture(p);
        std::free(p);
    }
};
using picture_ptr = std::unique_ptr<av_picture, picture_deleter>;

// Fills plane 0 only, so it suits packed formats. The bytes go in as one block, which puts the
// rows in place only when the stride equals the packed row width. Returns null when the picture
// can't be created; callers push the result without a check.
picture_ptr make_picture(int w, int h, uint32_t fourcc, const std::vector<uint8_t>& bytes) {
    picture_ptr p(create_av_picture(w, h, fourcc));
    if (p != nullptr) {
        // The copy is bounded by the smaller of plane and input, so a short vector leaves the tail
        // of the plane as it was created.
        const size_t size = static_cast<size_t>(p->strides[0]) * static_cast<size_t>(h);
        std::memcpy(p->planes[0], bytes.data(), std::min(size, bytes.size()));
    }
    return p;
}

// Takes whole strides, padding included. Comparing the result with tightly packed ffmpeg output
// therefore relies on a stride without padding.
std::vector<uint8_t> bytes_of(const av_picture* p) {
    return std::vector<uint8_t>(p->planes[0], p->planes[0] + static_cast<size_t>(p->strides[0]) * p->height);
}

// The rows of a packed picture in the other order.
std::vector<uint8_t> rows_reversed(const std::vector<uint8_t>& bytes, int row_bytes) {
    std::vector<uint8_t> out(bytes.size());
    // row_bytes must be nonzero and divide the size; a leftover part row would stay zero at the
    // end. With 3 rows, output row 0 is input row 2 and row 1 stays. An empty input, such as a
    // failed ffmpeg run, gives an empty result.
    const size_t rows = bytes.size() / static_cast<size_t>(row_bytes);
    for (size_t r = 0; r < rows; ++r)
        std::memcpy(&out[r * row_bytes], &bytes[(rows - 1 - r) * row_bytes], static_cast<size_t>(row_bytes));
    return out;
}

// ffmpeg's frames of a lavfi source or of a raw picture, through a filter graph, as raw bytes.
std::vector<uint8_t> ffmpeg_raw(const std::vector<std::string>& input, const std::string& graph, const char* out_fmt,
                                int frames = 1) {
    // ffmpeg applies options to the file named after them, so the input's own options and -i come
    // first, then the filter and output options, and last "-", which sends the raw bytes to
    // standard output for run_program to collect.
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    // With an empty graph no filter is given, and the only conversion is the one that -pix_fmt
    // asks for.
    if (!graph.empty()) argv.insert(argv.end(), {"-vf", graph});
    argv.insert(argv.end(), {"-frames:v", std::to_string(frames), "-f", "rawvideo", "-pix_fmt", out_fmt, "-"});
    std::string out;
    // A failed run gives an empty vector, not a partial picture, so callers can tell failure by
    // the size.
    if (run_program(argv, &out) != 0) return {};
    return std::vector<uint8_t>(out.begin(), out.end());
}

std::vector<std::string> lavfi(const std::string& source) { return {"-f", "lavfi", "-i", source}; }

// Raw video has no header, so the pixel format and size have to be stated before -i; wrong values
// would be read as a different picture without an error.
std::vector<std::string> raw_input(const std::string& file, const char* pix_fmt, int w, int h) {
    return {"-f", "rawvideo", "-pix_fmt", pix_fmt, "-s", std::to_string(w) + "x" + std::to_string(h), "-i", file};
}

using picture_difference::compare;
using picture_difference::difference;

// The w × h region at the canvas's top-left corner.
std::vector<uint8_t> canvas_region(const std::vector<uint8_t>& canvas, int canvas_width, int w, int h) {
    std::vector<uint8_t> out;
    for (int y = 0; y < h; ++y) {
        // Canvas rows are 3 bytes per pixel with no padding: on the 720-wide canvas row 2 starts
        // at 2 * 720 * 3 = 4320. The region must lie inside the canvas, since nothing is clipped
        // here.
        const auto row = canvas.begin() + static_cast<ptrdiff_t>(y) * canvas_width * 3;
        out.insert(out.end(), row, row + w * 3);
    }
    return out;
}

// The Zandrelle converter behind the layers, counted, with the source of its last open.
std::atomic<int> g_opens{0}, g_converts{0}, g_stops{0};
// Plain integers, unlike the counters: the tests that read them call GetFrame on their own thread,
// with no compositor running.
int g_open_width = 0, g_open_height = 0;
uint32_t g_open_fourcc = 0;

// Counts before forwarding, so an open that fails is counted as well.
chroma_xchange* counting_open(uint32_t sf, int sw, int sh, uint32_t df, int dw, int dh) {
    ++g_opens;
    g_open_fourcc = sf;
    g_open_width = sw;
    g_open_height = sh;
    return zorv_open_chromaxchange(sf, sw, sh, df, dw, dh);
}
int counting_convert(chroma_xchange* c, const av_picture* s, av_picture* d) {
    ++g_converts;
    return zorv_chromaxchange(c, s, d);
}
// A null converter is passed on but not counted, so g_stops is the number of real converters
// closed and can be set against g_opens.
void counting_stop(chroma_xchange* c) {
    if (c != nullptr) ++g_stops;
    zorv_stop_chromaxchange(c);
}

// Counts the converter's calls and restores UseIpp and the screen at the end.
struct capture_fixture : ::testing::Test {
    // The old converter and flag are saved before they are replaced. The counting functions go in
    // before a test makes its first layer, so each converter is opened, used and closed through
    // the same table.
    void SetUp() override {
        saved_converter_ = g_layerConverter;
        saved_ipp_ = g_bUseIpp.load();
        g_layerConverter = {counting_open, counting_convert, counting_stop};
        g_opens = g_converts = g_stops = 0;
    }
    // Runs also after a failed ASSERT has left the test early, so a changed UseIpp or screen
    // doesn't leak into the next test. The layers are locals of the test body and are already gone
    // when the converter table is put back.
    void TearDown() override {
        g_layerConverter = saved_converter_;
        g_bUseIpp.store(saved_ipp_);
        platform::gdi::set_screen_source(nullptr);
    }
    LayerConverter saved_converter_;
    uint8_t saved_ipp_ = 1;
};

// A grey YUY2 picture whose luma is `y` everywhere.
std::vector<uint8_t> flat_yuy2(int w, int h, uint8_t y) {
    std::vector<uint8_t> bytes(static_cast<size_t>(w) * h * 2);
    // YUY2 stores Y U Y V, so the even bytes are luma and the odd ones chroma; 128 is neutral
    // chroma and makes the picture grey. The byte count is w * h * 2, with w expected to be even.
    for (size_t i = 0; i < bytes.size(); i += 2) {
        bytes[i] = y;
        bytes[i + 1] = 128;
    }
    return bytes;
}

using DevLayer = capture_fixture;

// Follows one layer through a chain of switches, so the counts add up from step to step: PushFrame
// remakes latest and raises formatChanged, and the next GetFrame clears the flag and reopens the
// converter. Everything runs on this thread, which makes exact counts possible.
TEST_F(DevLayer, SizeOrFormatSwitchRemakesLatestAndReopensTheScaler) {
    g_bUseIpp.store(0);
    CDevLayer layer(L"cam", 640, 480, kFourccRV24);
    EXPECT_FLOAT_EQ(layer.aspect, 640.0f / 480.0f);
    EXPECT_EQ(layer.bottomUp, 1);
    layer.rect.set({0, 0, 320, 240});
    EXPECT_EQ(layer.GetFrame(1.0f, kFourccRV24), nullptr) << "nothing before the first picture";

    // Has the size the layer was made with but not its format, so this first push is a format
    // switch alone.
    picture_ptr vga = make_picture(640, 480, kFourccYUY2, flat_yuy2(640, 480, 120));
    layer.PushFrame(vga.get());
    ASSERT_NE(layer.latest, nullptr);
    EXPECT_EQ(layer.latest->fourcc, kFourccYUY2);
    EXPECT_EQ(layer.formatChanged.load(), 1);
    av_picture* out = layer.GetFrame(1.0f, kFourccRV24);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->width, 320);
    EXPECT_EQ(out->height, 240);
    EXPECT_EQ(layer.bottomUp, 0) << "YUY2 comes top row first";
    EXPECT_EQ(layer.formatChanged.load(), 0);
    EXPECT_EQ(g_opens, 1);
    EXPECT_EQ(g_open_fourcc, kFourccYUY2);
    EXPECT_EQ(g_converts, 1);

    // The same pointer comes back, so a caller can ask on each composition without paying for a
    // conversion.
    EXPECT_EQ(layer.GetFrame(1.0f, kFourccRV24), out);
    EXPECT_EQ(g_converts, 1) << "no new picture, not dirty: no conversion";

    // The pointer is kept to show that an equal picture is copied into the existing buffer: the
    // push adds a conversion (2) but no open (still 1).
    av_picture* const kept = layer.latest;
    layer.PushFrame(vga.get());
    EXPECT_EQ(layer.latest, kept) << "same size and format: latest stays";
    EXPECT_EQ(layer.formatChanged.load(), 0);
    EXPECT_EQ(layer.GetFrame(1.0f, kFourccRV24), out);
    EXPECT_EQ(g_opens, 1);
    EXPECT_EQ(g_converts, 2);

    picture_ptr hd = make_picture(1280, 720, kFourccYUY2, flat_yuy2(1280, 720, 60));
    layer.PushFrame(hd.get());
    EXPECT_EQ(layer.latest->width, 1280);
    EXPECT_EQ(layer.formatChanged.load(), 1);
    ASSERT_NE(layer.GetFrame(1.0f, kFourccRV24), nullptr);
    // The first open had no converter to close. This size switch closes the 640 × 480 one and
    // opens a second, hence 1 stop and 2 opens.
    EXPECT_EQ(g_stops, 1);
    EXPECT_EQ(g_opens, 2);
    EXPECT_EQ(g_open_width, 1280);
    EXPECT_EQ(g_open_height, 720);
    EXPECT_FLOAT_EQ(layer.aspect, 1280.0f / 720.0f);

    // Same size as the picture before, so only the format differs; that alone has to reopen the
    // converter and turn the row order back to bottom-up.
    picture_ptr rgb = make_picture(1280, 720, kFourccRV24, std::vector<uint8_t>(1280 * 720 * 3, 77));
    layer.PushFrame(rgb.get());
    ASSERT_NE(layer.GetFrame(1.0f, kFourccRV24), nullptr);
    EXPECT_EQ(layer.bottomUp, 1) << "RV24 comes bottom row first";
    EXPECT_EQ(g_opens, 3);
    EXPECT_EQ(g_open_fourcc, kFourccRV24);

    // A resize without a new picture converts again at the new size.
    layer.MoveResize(6, 40, 0);
    // The drag marks the layer dirty, and that is what makes the next GetFrame convert although no
    // picture was pushed.
    EXPECT_EQ(layer.dirty.load(), 1);
    out = layer.GetFrame(1.0f, kFourccRV24);
    ASSERT_NE(out, nullptr);
    // The drag widens 320 by 40. The height no longer stays at 240 but follows the picture's
    // ratio: 360 * 720 / 1280 = 202.5, of which 202 is kept.
    EXPECT_EQ(out->width, 360);
    EXPECT_EQ(out->height, 202);  // keep-ratio: 360 / (1280 / 720)
    // The converter is opened for one output size as well as one source, so the new rectangle
    // costs a fourth open.
    EXPECT_EQ(g_opens, 4);

    // An empty rectangle is no picture, now and until the next conversion.
    layer.rect.set({0, 0, 0, 0});
    layer.dirty.store(1);
    // Asked twice on purpose: the first call finds the layer dirty, the second has nothing new to
    // do and must not hand back the output of the earlier size.
    EXPECT_EQ(layer.GetFrame(1.0f, kFourccRV24), nullptr);
    EXPECT_EQ(layer.GetFrame(1.0f, kFourccRV24), nullptr);
    // Right lies left of left, a width of -5 with a height of 30. The push makes a new picture
    // wait, so the null result comes from the rectangle.
    layer.rect.set({10, 10, 5, 40});
    layer.PushFrame(rgb.get());
    EXPECT_EQ(layer.GetFrame(1.0f, kFourccRV24), nullptr);

    CDevLayer flat(L"cam", 640, 0, kFourccRV24);  // a saved source with no height
    // A ratio of 640 / 0 has no use, so the layer falls back to 1 and makes no latest. Even when
    // dirty it then gives no picture, until a push brings a real size.
    EXPECT_FLOAT_EQ(flat.aspect, 1.0f);
    EXPECT_EQ(flat.latest, nullptr);
    flat.rect.set({0, 0, 64, 48});
    flat.dirty.store(1);
    EXPECT_EQ(flat.GetFrame(1.0f, kFourccRV24), nullptr);
    flat.PushFrame(vga.get());
    EXPECT_NE(flat.GetFrame(1.0f, kFourccRV24), nullptr);
}

TEST_F(DevLayer, UseIppWithAnotherFormatKeepsTheOutput) {
    g_bUseIpp.store(1);
    CDevLayer layer(L"cam", 64, 48, kFourccRV24);
    layer.rect.set({0, 0, 64, 48});
    picture_ptr grey = make_picture(64, 48, kFourccYUY2, flat_yuy2(64, 48, 180));
    layer.PushFrame(grey.get());
    av_picture* out = layer.GetFrame(1.0f, kFourccRV24);
    ASSERT_NE(out, nullptr);
    const std::vector<uint8_t> shown = bytes_of(out);
    // Studio-range luma 180 expands to (180 - 16) * 255 / 219 = 190 in integer arithmetic; the
    // margin of 2 allows for the converter's rounding.
    EXPECT_NEAR(shown[0], (180 - 16) * 255 / 219, 2) << "BT.601 studio range";

    // The bytes differ from the grey picture, so a conversion by mistake would show in the output.
    std::vector<uint8_t> uyvy(64 * 48 * 2, 30);
    picture_ptr other = make_picture(64, 48, kFourccUYVY, uyvy);
    layer.PushFrame(other.get());
    // The push still remakes latest in the new format; it is only the output that stays as it was.
    EXPECT_EQ(layer.latest->fourcc, kFourccUYVY);
    EXPECT_EQ(layer.GetFrame(1.0f, kFourccRV24), out);
    EXPECT_EQ(bytes_of(out), shown) << "no IPP path for UYVY: the previous picture stays";

    picture_ptr rgb = make_picture(64, 48, kFourccRV24, std::vector<uint8_t>(64 * 48 * 3, 9));
    layer.PushFrame(rgb.get());
    out = layer.GetFrame(1.0f, kFourccRV24);
    ASSERT_NE(out, nullptr);
    // Source, target and format all agree here, so the bytes must come through unchanged. This
    // also shows that the layer recovers after the format it couldn't convert.
    EXPECT_EQ(bytes_of(out), std::vector<uint8_t>(64 * 48 * 3, 9));
    EXPECT_EQ(g_opens, 0) << "the IPP form uses no Zandrelle converter";
}

TEST_F(DevLayer, OutputMatchesFfmpegScalingTheSamePicture) {
    temp_folder folder;
    struct scale_case {
        int w, h, tw, th;
    };
    // One enlargement by 1.5 and one reduction by 3.2, since the filters behave differently in the
    // two directions.
    for (const scale_case& s : {scale_case{320, 240, 480, 360}, scale_case{640, 480, 200, 150}}) {
        const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
        const std::string target = std::to_string(s.tw) + ":" + std::to_string(s.th);
        // Blurred, so that the two bilinear filters' sample placement shows less at sharp edges.
        const std::vector<uint8_t> yuy2 = ffmpeg_raw(lavfi("testsrc2=size=" + size), "gblur=sigma=2", "yuyv422");
        const std::vector<uint8_t> bgr = ffmpeg_raw(lavfi("testsrc2=size=" + size), "gblur=sigma=2", "bgr24");
        // Stops here when ffmpeg can't deliver; otherwise the references would be made from empty
        // files.
        ASSERT_FALSE(yuy2.empty());
        ASSERT_FALSE(bgr.empty());
        // The very bytes that are pushed to the layer are also what ffmpeg scales for the
        // reference, so a difference can only come from the scaling or conversion. The files are
        // overwritten for the second size.
        const std::string yuy2_file = folder.file("in.yuy2"), bgr_file = folder.file("in.bgr");
        ASSERT_TRUE(zorv::testing::write_file(yuy2_file, yuy2));
        ASSERT_TRUE(zorv::testing::write_file(bgr_file, bgr));
        for (uint8_t ipp : {uint8_t{0}, uint8_t{1}}) {
            g_bUseIpp.store(ipp);
            // The plain form scales with the Zandrelle converter (bicubic), the IPP form bilinearly.
            // The IPP form converts at the camera's size and then scales B, G, R bilinearly (planar
            // RGB, so that libswscale too scales in RGB rather than through YUV).
            const std::string graph = ipp ? "format=bgr24,format=gbrp,scale=" + target + ":flags=bilinear"
                                          : "scale=" + target + ":flags=bicubic";
            // Both byte vectors are in the row order of the camera format, so they can be compared
            // with the layer's output as it stands.
            struct format_case {
                const char* name;
                uint32_t fourcc;
                std::vector<uint8_t> pushed;
                std::vector<uint8_t> reference;
            };
            const format_case formats[] = {
                {"YUY2", kFourccYUY2, yuy2, ffmpeg_raw(raw_input(yuy2_file, "yuyv422", s.w, s.h), graph, "bgr24")},
                // A bottom-up RV24 camera: the output keeps its rows bottom-up for the flipped copy.
                {"RV24", kFourccRV24, rows_reversed(bgr, s.w * 3),
                 rows_reversed(ffmpeg_raw(raw_input(bgr_file, "bgr24", s.w, s.h), graph, "bgr24"), s.tw * 3)},
            };
            for (const format_case& f : formats) {
                SCOPED_TRACE(std::string(f.name) + " " + size + " to " + target + (ipp ? ", UseIpp" : ""));
                // Made as RV24 in both cases; for YUY2 the first push is thus also a format
                // switch.
                CDevLayer layer(L"cam", s.w, s.h, kFourccRV24);
                layer.rect.set({0, 0, s.tw, s.th});
                picture_ptr pushed = make_picture(s.w, s.h, f.fourcc, f.pushed);
                layer.PushFrame(pushed.get());
                av_picture* out = layer.GetFrame(1.0f, kFourccRV24);
                ASSERT_NE(out, nullptr);
                const difference d = compare(bytes_of(out), f.reference);
                // The plain form is libswscale as ffmpeg runs it (measured: at most 1 apart). libyuv
                // places its bilinear samples and rounds its own way (measured: at most 23, mean
                // 1.6). A flipped picture or swapped channels are tens apart on average.
                EXPECT_LE(d.largest, ipp ? 32 : 2);
                EXPECT_LT(d.mean, ipp ? 2.5 : 0.05);
            }
        }
    }
}

// A scene of the capture layers on a canvas at scale 1.
struct capture_scene {
    capture_scene() : compositor(platform::window::no_window, nullptr, &factory) { compositor.Init(720, 540, 0); }
    // Two passes by default, because the one under way when the count is read may have looked at
    // the layer before the change. If the count is 7, the pass that makes it 8 may show the old
    // state, but the next one began after the change. False means the wait ran out.
    bool composed_after_now(int passes = 2) {
        const uint64_t now = compositor.Compositions();
        return eventually([&] { return compositor.Compositions() >= now + static_cast<uint64_t>(passes); });
    }
    // Declared before the compositor, which is given its address: members are built in this order
    // and destroyed in reverse, so the factory outlives its user.
    CSceneLayerFactory factory;
    CSceneCompositor compositor;
};

TEST_F(DevLayer, RowOrderOfEachCameraFormatShowsUprightOnTheCanvas) {
    constexpr int W = 64, H = 48;
    // Top half red, bottom half blue, as B, G, R rows top-down; and its YUY2 form (BT.601).
    std::vector<uint8_t> top_down(W * H * 3);
    // The halves differ only vertically, so a flip swaps red and blue and is 255 off. Each row has
    // a single colour, so YUY2, which shares chroma between horizontal neighbours, loses nothing
    // at the edge between the halves.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t* p = &top_down[(y * W + x) * 3];
            p[0] = y < H / 2 ? 0 : 255;
            p[2] = y < H / 2 ? 255 : 0;
        }
    temp_folder folder;
    ASSERT_TRUE(zorv::testing::write_file(folder.file("in.bgr"), top_down));
    const std::vector<uint8_t> yuy2 = ffmpeg_raw(raw_input(folder.file("in.bgr"), "bgr24", W, H), "", "yuyv422");
    ASSERT_EQ(yuy2.size(), static_cast<size_t>(W * H * 2));
    const std::vector<uint8_t> bottom_up = rows_reversed(top_down, W * 3);
    // Each picture is stored in the row order its format implies: RV24 reversed, YUY2 as it is.
    // Both show the same scene.
    picture_ptr rv24 = make_picture(W, H, kFourccRV24, bottom_up), yuy2_picture = make_picture(W, H, kFourccYUY2, yuy2);
    // Borrows the pictures; the two picture_ptr above own them and outlive the cases.
    struct camera_case {
        const char* name;
        std::vector<const av_picture*> pushes;  // the last one is shown
    };
    // The last two cases change the row order on a living layer, which fails if the order is fixed
    // when the layer is made and not taken from the current picture.
    const camera_case cameras[] = {
        {"RV24, bottom row first", {rv24.get()}},
        {"YUY2, top row first", {yuy2_picture.get()}},
        {"YUY2, then RV24", {yuy2_picture.get(), rv24.get()}},
        {"RV24, then YUY2", {rv24.get(), yuy2_picture.get()}},
    };
    for (uint8_t ipp : {uint8_t{0}, uint8_t{1}}) {
        g_bUseIpp.store(ipp);
        for (const camera_case& c : cameras) {
            SCOPED_TRACE(std::string(c.name) + (ipp ? ", UseIpp" : ""));
            capture_scene scene;
            // Opened at another size, as a restored source may be: the first picture remakes latest.
            LayerNode* node = scene.compositor.AddLayer(LAYER_KIND_DEVICE, L"cam", 2 * W, 2 * H);
            ASSERT_NE(node, nullptr);
            // Rectangle and picture have the same size and sit at the canvas corner, so no scaling
            // blurs the comparison.
            node->layer->rect.set({0, 0, W, H});
            for (const av_picture* picture : c.pushes) {
                // Repeated until exactly one layer reports taking the picture, since the layer
                // just added need not be reachable at once.
                ASSERT_TRUE(eventually([&] { return scene.compositor.DispatchDeviceFrame(L"cam", picture) == 1; }));
                // Waits after each push, so that the first format is really composed before the
                // second replaces it; otherwise the switch cases would test only their last
                // picture.
                ASSERT_TRUE(scene.composed_after_now());
            }
            const std::vector<uint8_t> shown = canvas_region(scene.compositor.CanvasCopy(), 720, W, H);
            const difference d = compare(shown, top_down);
            // The margin of 6 is for rounding on the way through YUV; a wrong row order would give
            // 255.
            EXPECT_LE(d.largest, 6) << "the canvas is not the camera's picture upright";
        }
    }
}

// What a camera delivers through Pellucor, handed on as the device manager does.
struct pellucor_feed {
    static int on_frame(int type, void* user, int length, void* data, void*) {
        auto* self = static_cast<pellucor_feed*>(user);
        // Only a captured picture with length 0 is read as an av_picture; other callbacks pass
        // without their data being touched.
        if (type == MEDIA_CALLBACK_CAPTURED_PICTURE && length == 0) {
            const auto* picture = static_cast<const av_picture*>(data);
            if (picture->fourcc == kFourccRV24) self->rv24.store(true);
            self->compositor->DispatchDeviceFrame(self->name, picture);
            // Counted after the dispatch has returned, so a waiting test knows that this many
            // pictures have been handed over. The dispatch result is not looked at, so the count
            // says nothing about a layer having taken them.
            self->pictures.fetch_add(1);
        }
        return 0;
    }
    // Not owned. Compositor and feed must both stay alive until the device is stopped, as the
    // callback uses them.
    CSceneCompositor* compositor;
    std::wstring name;
    std::atomic<int> pictures{0};
    std::atomic<bool> rv24{false};
};

TEST_F(DevLayer, PellucorRv24CameraShowsUprightEndToEnd) {
    // Set before the camera is opened below, and left set for the rest of the process.
    setenv("BRELVANTO_VIRTUAL_DEVICES", "1", 1);
    constexpr int W = 320, H = 240;
    // The virtual camera's own pattern, top row first, as ffmpeg renders it: its first 90 frames.
    const std::vector<uint8_t> frames = ffmpeg_raw(lavfi("testsrc=size=320x240:rate=30"), "", "bgr24", 90);
    const size_t frame_bytes = static_cast<size_t>(W) * H * 3;
    // 90 frames at 30 per second cover three seconds, so the canvas has to be copied within that
    // much of the pattern for a match to exist.
    ASSERT_EQ(frames.size(), frame_bytes * 90);
    for (uint8_t ipp : {uint8_t{0}, uint8_t{1}}) {
        g_bUseIpp.store(ipp);
        SCOPED_TRACE(ipp ? "UseIpp" : "plain");
        capture_scene scene;
        // A layer made at the canvas format and another size: the first picture remakes latest.
        LayerNode* node = scene.compositor.AddLayer(LAYER_KIND_DEVICE, L"Test Pattern Camera 2", 640, 480);
        ASSERT_NE(node, nullptr);
        node->layer->rect.set({0, 0, W, H});
        // The name must equal the layer's, since DispatchDeviceFrame finds its layer by name.
        pellucor_feed feed{&scene.compositor, L"Test Pattern Camera 2"};
        VideoDevice* device = brelvanto_open_videodevice("Test Pattern Camera 2", W, H, 30.0f, "RV24", -1, 0,
                                                         pellucor_feed::on_frame, &feed);
        ASSERT_NE(device, nullptr);
        brelvanto_start_videodevice(device);
        ASSERT_TRUE(eventually([&] { return feed.pictures.load() >= 5; }));
        ASSERT_TRUE(scene.composed_after_now());
        const std::vector<uint8_t> shown = canvas_region(scene.compositor.CanvasCopy(), 720, W, H);
        // Stopped after the canvas copy and before the long comparison, while the feed and scene
        // that its callback uses still exist.
        brelvanto_stop_videodevice(device);
        EXPECT_TRUE(feed.rv24.load());
        // The best match among the pattern's frames, upright and upside down.
        double upright = 256, flipped = 256;
        // Which frame was on the canvas depends on timing, so each of the 90 is tried and the best
        // match counts.
        for (size_t f = 0; f < 90; ++f) {
            const std::vector<uint8_t> frame(frames.begin() + f * frame_bytes, frames.begin() + (f + 1) * frame_bytes);
            upright = std::min(upright, compare(shown, frame).mean);
            flipped = std::min(flipped, compare(shown, rows_reversed(frame, W * 3)).mean);
        }
        EXPECT_LT(upright, 0.5) << "the canvas is none of the pattern's frames upright";
        // Even the best upside-down match must be far off. This shows that the pattern can tell
        // the two orders apart, and so that the upright match means something.
        EXPECT_GT(flipped, 10.0);
    }
}

TEST_F(DevLayer, PushesAt60FpsWhileTheSceneComposesAndDeletesTheLayer) {
    capture_scene scene;
    const std::vector<uint8_t> small = flat_yuy2(320, 240, 90), large = flat_yuy2(640, 360, 150);
    picture_ptr pictures[2] = {make_picture(320, 240, kFourccYUY2, small),
                               make_picture(640, 360, kFourccYUY2, large)};
    // Even rounds use the plain form and odd rounds the IPP form, each with a new layer under the
    // same name.
    for (int round = 0; round < 4; ++round) {
        g_bUseIpp.store(round % 2);
        LayerNode* node = scene.compositor.AddLayer(LAYER_KIND_DEVICE, L"cam", 320, 240);
        ASSERT_NE(node, nullptr);
        // Two flags, because the threads end at different times: the resizing must stop before the
        // layer is deleted, while the camera has to go on pushing past that point.
        std::atomic<bool> pushing{true}, resizing{true};
        std::atomic<int> taken{0};
        std::thread camera([&] {
            for (int n = 0; pushing.load(); ++n) {
                // The size switches every ten pictures: latest is remade under the scene's feet.
                if (scene.compositor.DispatchDeviceFrame(L"cam", pictures[(n / 10) % 2].get()) > 0) taken.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(16667));
            }
        });
        std::thread ui([&] {  // the user drags the layer and asks for its default rectangle
            for (int n = 0; resizing.load(); ++n) {
                // Over four turns both handles, 6 and 8, are dragged by 7 and by -7; InitRect then
                // competes with the drag for the same rectangle.
                node->layer->MoveResize(n % 2 == 0 ? 6 : 8, n % 4 < 2 ? 7 : -7, 5);
                node->layer->InitRect(720, 540, 720, 540, 1.0f);
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        // Pictures 0 to 9 are small and 10 to 19 large, so twenty accepted pushes include at least
        // one remake of latest.
        ASSERT_TRUE(eventually([&] { return taken.load() >= 20; }));
        ASSERT_TRUE(scene.composed_after_now(5));
        resizing.store(false);
        // The ui thread uses node directly and so must have ended before DeleteLayer. The camera
        // thread goes by name and may keep running.
        ui.join();
        scene.compositor.DeleteLayer(node);
        // The deletion is awaited rather than assumed, as the compositor need not have dropped the
        // node when DeleteLayer returns.
        ASSERT_TRUE(eventually([&] { return scene.compositor.Nodes().empty(); }));
        const int after_delete = taken.load();
        // At about 60 pushes a second this leaves time for some six more, none of which may find a
        // layer.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(taken.load(), after_delete) << "a deleted layer took pictures";
        pushing.store(false);
        camera.join();
    }
}

// A screen of a known pattern at a size the test changes, with an opaque 2 × 2 white cursor.
uint8_t screen_pattern(int x, int y, int c) { return static_cast<uint8_t>(c == 0 ? x * 3 : c == 1 ? y * 4 : x + y); }

struct fake_screen : platform::gdi::screen_source {
    platform::gdi::SIZE size() override { return screen_size; }
    bool read(int x, int y, int w, int h, uint8_t* top_row, ptrdiff_t step, int bpp) override {
        // Writes rows top-down, step bytes apart, from the screen position (x, y). Only three
        // channels are set, so with a bpp of 4 the fourth byte is left as it was.
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                for (int c = 0; c < 3; ++c) top_row[j * step + i * bpp + c] = screen_pattern(x + i, y + j, c);
        return true;
    }
    bool cursor(platform::gdi::cursor_state* state) override {
        auto image = std::make_shared<platform::gdi::cursor_image>();
        image->width = image->height = 2;
        image->argb.assign(4, 0xFFFFFFFFu);
        *state = {{10, 5}, true, image};
        return true;
    }
    // The test changes this between GetFrame calls. At the largest size used, 80 × 60, the pattern
    // peaks at 79 * 3 = 237, 59 * 4 = 236 and 79 + 59 = 138, so no channel wraps round.
    platform::gdi::SIZE screen_size{64, 48};
};

using ScrLayer = capture_fixture;

TEST_F(ScrLayer, ScreenSizeChangeRemakesPictureAndBitmapAtTheNextCompose) {
    for (uint8_t ipp : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(ipp ? "UseIpp" : "plain");
        g_bUseIpp.store(ipp);
        // Reset for each form, since the fixture clears the counters only once per test and the
        // checks below expect them to start at zero.
        g_opens = g_stops = 0;
        auto screen = std::make_shared<fake_screen>();
        // Installed before the layer is made, because the constructor already takes its picture
        // and ratio from the screen.
        platform::gdi::set_screen_source(screen);
        CScrLayer layer(kFourccRV24);
        ASSERT_NE(layer.picture, nullptr);
        EXPECT_FLOAT_EQ(layer.aspect, 64.0f / 48.0f);
        EXPECT_EQ(layer.bottomUp, 0);
        layer.rect.set({0, 0, 64, 48});
        av_picture* frame = layer.GetFrame(1.0f, kFourccRV24);
        ASSERT_EQ(frame, layer.picture) << "at the screen's own size the capture itself";
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) {
                const uint8_t* p = frame->planes[0] + y * frame->strides[0] + x * 3;
                // The 2 × 2 cursor at (10, 5) covers x 10 and 11 and y 5 and 6; each pixel outside
                // it must be the pattern exactly.
                const bool cursor = x >= 10 && x < 12 && y >= 5 && y < 7;  // drawn at its position, top-left
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(p[c], cursor ? 255 : screen_pattern(x, y, c)) << x << ", " << y << " channel " << c;
            }
        layer.rect.set({0, 0, 32, 24});
        frame = layer.GetFrame(1.0f, kFourccRV24);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->width, 32);
        EXPECT_EQ(g_opens, ipp ? 0 : 1);

        // Only the screen changes: the rectangle stays and dirty isn't set, so GetFrame has to
        // notice the new size by itself.
        screen->screen_size = {80, 60};
        frame = layer.GetFrame(1.0f, kFourccRV24);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(layer.picture->width, 80);
        EXPECT_EQ(layer.picture->height, 60);
        EXPECT_FLOAT_EQ(layer.aspect, 80.0f / 60.0f);
        // The output still follows the rectangle, not the screen.
        EXPECT_EQ(frame->width, 32);
        EXPECT_EQ(frame->height, 24);
        if (!ipp) {
            // The converter opened for a 64 × 48 source can't serve 80 × 60, so it is closed and a
            // second one opened although the target is unchanged.
            EXPECT_EQ(g_stops, 1);
            EXPECT_EQ(g_opens, 2);
            EXPECT_EQ(g_open_width, 80);
            EXPECT_EQ(g_open_height, 60);
        }
        // The new bitmap holds the whole new screen: its bottom-right pixel reaches the picture.
        layer.rect.set({0, 0, 80, 60});
        frame = layer.GetFrame(1.0f, kFourccRV24);
        ASSERT_EQ(frame, layer.picture);
        // Pixel (79, 59) lies outside the old 64 × 48 area, so a bitmap left at the old size
        // couldn't supply its value of 138.
        EXPECT_EQ(frame->planes[0][59 * frame->strides[0] + 79 * 3 + 2], screen_pattern(79, 59, 2));
        layer.rect.set({0, 0, 0, 24});
        EXPECT_EQ(layer.GetFrame(1.0f, kFourccRV24), nullptr);
        platform::gdi::set_screen_source(nullptr);
    }
}

TEST_F(ScrLayer, WithoutAScreenTheLayerStaysEmptyAndARestoredOneIsKept) {
    auto screen = std::make_shared<fake_screen>();
    screen->screen_size = {0, 0};
    platform::gdi::set_screen_source(screen);
    capture_scene scene;
    EXPECT_EQ(scene.compositor.AddLayer(LAYER_KIND_DEVICE, L"", 320, 240), nullptr) << "a device needs its name";
    LayerNode* added = scene.compositor.AddLayer(LAYER_KIND_SCREEN, L"", 0, 0);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->layer->picture, nullptr);
    EXPECT_FLOAT_EQ(added->layer->aspect, 1.0f);
    // Given a real size, so that the null below is due to the lack of a picture and not to an
    // empty rectangle.
    added->layer->rect.set({0, 0, 64, 48});
    EXPECT_EQ(added->layer->GetFrame(1.0f, kFourccRV24), nullptr);

    SceneSource screen_source;
    screen_source.nType = SOURCE_TYPE_SCREEN;
    screen_source.rect = {10, 20, 330, 260};
    SceneSource device_source;
    device_source.nType = SOURCE_TYPE_DEVICE;
    device_source.strSourceName = L"Test Pattern Camera 1";
    device_source.rect = {0, 0, 320, 180};
    LayerNode* restored = scene.compositor.AddLayerFromSource(LAYER_KIND_SCREEN, screen_source);
    ASSERT_NE(restored, nullptr) << "a saved screen layer has no name and is restored";
    LayerNode* device = scene.compositor.AddLayerFromSource(LAYER_KIND_DEVICE, device_source);
    ASSERT_NE(device, nullptr);
    // Reaches latest, which the base layer doesn't show, and checks at the same time that the
    // factory made a device layer.
    auto* dev = dynamic_cast<CDevLayer*>(device->layer);
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(dev->latest, nullptr);
    // No camera has delivered yet, so the size comes from the saved rectangle: 320 - 0 by 180 - 0.
    EXPECT_EQ(dev->latest->width, 320);
    EXPECT_EQ(dev->latest->height, 180);
    ASSERT_TRUE(eventually([&] { return scene.compositor.Nodes().size() == 3; }));
    EXPECT_EQ(scene.compositor.hasScreenLayer.load(), 1);
    CSceneBase saved;
    ASSERT_TRUE(scene.compositor.SaveScene(&saved));
    // The sources are saved in the order the layers were added: the new screen layer, the restored
    // one, the device.
    ASSERT_EQ(saved.m_listSource.size(), 3u);
    EXPECT_EQ(saved.m_listSource[0]->nType, SOURCE_TYPE_SCREEN);
    EXPECT_EQ(saved.m_listSource[1]->nType, SOURCE_TYPE_SCREEN);
    // The screen has no size, yet the saved rectangle must survive unchanged, or saving while no
    // screen is present would lose the user's layout.
    EXPECT_EQ(saved.m_listSource[1]->rect, screen_source.rect);
    EXPECT_TRUE(saved.m_listSource[1]->strSourceName.empty());
    EXPECT_EQ(saved.m_listSource[2]->nType, SOURCE_TYPE_DEVICE);
    EXPECT_EQ(saved.m_listSource[2]->strSourceName, device_source.strSourceName);
    EXPECT_EQ(saved.m_listSource[2]->rect, device_source.rect);
    ASSERT_TRUE(scene.composed_after_now());
    const std::vector<uint8_t> canvas = scene.compositor.CanvasCopy();
    EXPECT_EQ(canvas, std::vector<uint8_t>(canvas.size(), 0)) << "nothing to draw yet";
}

// ImageMagick's reading of the root window (no cursor), as B, G, R rows.
std::vector<uint8_t> import_root(const std::string& display, const temp_folder& folder) {
    const std::string png = folder.file("root.png");
    // An empty result makes the comparison with the painted picture fail, so a missing tool
    // doesn't pass unnoticed.
    if (run_program({"import", "-display", display, "-window", "root", png}, nullptr) != 0) return {};
    return ffmpeg_raw({"-i", png}, "", "bgr24");
}

TEST_F(ScrLayer, GrabOfXvfbEqualsThePaintedRootOutsideTheCursor) {
    constexpr int W = 320, H = 240;
    // The cast wraps values past a byte: at x = 300 blue is 300 - 256 = 44 and red is 255 - 300 +
    // 256 = 211. Row and column both show in the colour, so a shifted or flipped grab can't match.
    std::vector<uint8_t> painted(W * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) painted[(y * W + x) * 3 + c] = static_cast<uint8_t>(c == 0 ? x : c == 1 ? y : 255 - x);
    zorv::testing::xvfb_server server(W, H);
    ASSERT_FALSE(server.display().empty()) << server.log();
    ASSERT_TRUE(server.paint_root(painted, W, H));
    ASSERT_TRUE(server.move_pointer(100, 80));
    std::shared_ptr<platform::gdi::x11_screen> x11 = platform::gdi::open_x11_screen(server.display().c_str());
    ASSERT_NE(x11, nullptr);
    platform::gdi::set_screen_source(x11);
    // The structure's first field must hold its own size before GetCursorInfo is called, as in the
    // Windows call of that name.
    platform::gdi::CURSORINFO info{sizeof info, 0, nullptr, {0, 0}};
    ASSERT_NE(platform::gdi::GetCursorInfo(&info), 0);
    ASSERT_NE(info.hCursor, nullptr);
    // The cursor's size depends on the server's cursor, so the area to leave out is measured and
    // not assumed.
    const int cw = info.hCursor->width, ch = info.hCursor->height;
    temp_folder folder;
    const std::vector<uint8_t> imported = import_root(server.display(), folder);
    // A second program reads the root window first, so a later mismatch points to the layer and
    // not to the painting.
    ASSERT_EQ(imported, painted) << "the root window is not the painted picture";

    for (uint8_t ipp : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(ipp ? "UseIpp" : "plain");
        g_bUseIpp.store(ipp);
        capture_scene scene;
        LayerNode* node = scene.compositor.AddLayer(LAYER_KIND_SCREEN, L"", 0, 0);
        ASSERT_NE(node, nullptr);
        // Added with size 0 × 0, the layer takes the screen's own 320 × 240, which fits the canvas
        // and needs no scaling; that allows an exact comparison.
        EXPECT_EQ(node->layer->rect.get(), (SceneRect{0, 0, W, H}));
        ASSERT_TRUE(eventually([&] { return scene.compositor.hasScreenLayer.load() == 1; }));
        ASSERT_TRUE(scene.composed_after_now());
        const std::vector<uint8_t> shown = canvas_region(scene.compositor.CanvasCopy(), 720, W, H);
        int outside_differs = 0, inside_differs = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // The area starts at the pointer itself, with no hot spot subtracted, the same
                // placing that the fake screen's test expects.
                const bool under_cursor = x >= 100 && x < 100 + cw && y >= 80 && y < 80 + ch;
                const size_t at = (static_cast<size_t>(y) * W + x) * 3;
                const bool same = std::memcmp(&shown[at], &painted[at], 3) == 0;
                (under_cursor ? inside_differs : outside_differs) += !same;
            }
        EXPECT_EQ(outside_differs, 0) << "pixels away from the cursor that are not the root window's";
        // One differing pixel is enough, since transparent parts of the cursor image still show
        // the root window.
        EXPECT_GT(inside_differs, 0) << "the cursor is not in the picture";
        scene.compositor.DeleteLayer(node);
        ASSERT_TRUE(eventually([&] { return scene.compositor.hasScreenLayer.load() == 0; }));
    }
    // Done here and not left to TearDown, which runs only after the local server is gone: the
    // connection to it should be dropped while it is still running.
    platform::gdi::set_screen_source(nullptr);
}

}  // namespace
