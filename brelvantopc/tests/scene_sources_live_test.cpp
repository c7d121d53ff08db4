// A broadcast scene of every source kind at once, end to end: a virtual camera opened by the device
// manager through Pellucor, a PNG with alpha and a scrolling text on a 1280 × 720 canvas, composed
// and encoded by the scene thread through the live engine to nginx's RTMP module, with the preview
// drawn beside it. ffmpeg decodes the recording: the camera region matches the camera's test
// pattern, the PNG its picture over black, and the text moves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brelvantopc/core/preview_renderer.h"
#include "brelvantopc/core/scene_layer_factory.h"
#include "brelvantopc/core/scene_live_engine.h"
#include "brelvantopc/core/video_device_manager.h"
#include "brelvantopc/tests/preview_surface_fake.h"
#include "brelvantopc/tests/scene_live_support.h"
#include "platform/clock/clock.h"
#include "platform/dshow/registry.h"
#include "platform/text/wide_text.h"
#include "tests/support/eventually.h"
#include "tests/support/nginx_rtmp.h"
#include "tests/support/peer_programs.h"

namespace {

using namespace scene_live_support;

using namespace std::chrono_literals;
using zorv::testing::eventually;
using zorv::testing::run_program;
using zorv::testing::temp_folder;

constexpr int kWidth = 1280, kHeight = 720;
constexpr int kCameraWidth = 640, kCameraHeight = 480;
constexpr const char* kCamera = "Test Pattern Camera 1";  // testsrc2 at 30 fps
constexpr int kPatternFrames = 240;

struct virtual_devices {
    virtual_devices() { setenv(dshow::virtual_devices_variable, "1", 1); }
    ~virtual_devices() { unsetenv(dshow::virtual_devices_variable); }
};

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double e = double(a[i]) - double(b[i]);
        sum += e * e;
    }
    const double mse = sum / static_cast<double>(n);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A region of a packed picture of `channels` bytes a pixel, rows concatenated.
std::vector<uint8_t> crop(const std::vector<uint8_t>& picture, int width, int channels, const SceneRect& r) {
    std::vector<uint8_t> out;
    for (int y = r.top; y < r.bottom; ++y) {
        const auto row = picture.begin() + (static_cast<ptrdiff_t>(y) * width + r.left) * channels;
        out.insert(out.end(), row, row + static_cast<ptrdiff_t>(r.right - r.left) * channels);
    }
    return out;
}

SceneRect canvas_rect(const SceneRect& units, float scale) {
    auto px = [scale](int32_t v) { return static_cast<int32_t>(static_cast<float>(v) * scale); };
    return {px(units.left), px(units.top), px(units.left) + px(units.right - units.left),
            px(units.top) + px(units.bottom - units.top)};
}

std::vector<uint8_t> run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (run_program(argv, &out) != 0) return {};
    return std::vector<uint8_t>(out.begin(), out.end());
}

// The recording's frame n as packed pixels of pix_fmt.
std::vector<uint8_t> decoded_frame(const std::string& recording, int n, const std::string& pix_fmt) {
    return run_ffmpeg({"-i", recording, "-vf", "select=eq(n\\," + std::to_string(n) + ")", "-frames:v", "1", "-f",
                       "rawvideo", "-pix_fmt", pix_fmt, "-"});
}

// Counts pixels of a BGR region near the text colour (pure red).
int red_pixels(const std::vector<uint8_t>& rgb) {
    int n = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) n += rgb[i + 2] > 150 && rgb[i] < 90 && rgb[i + 1] < 90;
    return n;
}

// The globals the device manager's frame callback reaches the scene through.
struct devices_in_use {
    devices_in_use(CVideoDeviceManager* manager, CSceneCompositor* compositor) {
        g_pSceneCompositor = compositor;
        g_pVideoDeviceManager.store(manager);
    }
    ~devices_in_use() {
        g_pVideoDeviceManager.store(nullptr);
        g_pSceneCompositor = nullptr;
    }
};

TEST(SceneSourcesLive, CameraPictureAndScrollingTextReachTheRecording) {
    virtual_devices devices;
    temp_folder dir, server_dir;
    zorv::testing::nginx_rtmp_server server(server_dir);
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string logo = dir.file("logo.png");
    std::string out;
    ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "smptebars=size=320x180", "-vf",
                           "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*255/W'", "-frames:v", "1",
                           "-pix_fmt", "rgba", logo},
                          &out),
              0);
    SceneRect camera_units, logo_units, text_units;
    float scale = 0;
    platform::window::target window, ui;
    auto display = std::make_shared<fake_display_record>();
    {
        CLiveEngine engine(window.id());
        registered reg(engine);
        SetRtmpBroadcast(engine, server, "sources", kWidth, kHeight, 4000000, dir.path());
        ASSERT_EQ(engine.Open(), 1) << platform::narrow(engine.m_strLastError);
        ASSERT_EQ(engine.GoLive(), 1);

        CBGPanel panel(fake_display_maker(display), 3, ui.id());
        CSceneLayerFactory factory;
        CSceneCompositor compositor(window.id(), &panel, &factory);
        panel.compositor.store(&compositor);
        ASSERT_TRUE(compositor.Started());
        compositor.Init(kWidth, kHeight, 0);
        scale = compositor.scale.load();
        compositor.SetInfoText(L"1280x720 4000kbps 25fps");

        // Each new layer goes on top: camera, then picture, then text.
        LayerNode* camera =
            compositor.AddLayer(LAYER_KIND_DEVICE, platform::widen(kCamera), kCameraWidth, kCameraHeight);
        ASSERT_NE(camera, nullptr);
        LayerNode* picture = compositor.AddLayer(LAYER_KIND_PICTURE, platform::widen(logo), 255, 0);
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->kind, LAYER_KIND_PICTURE32);
        TxtStyle style;
        style.strFaceName = L"DejaVu Sans";
        style.rgbColor = 0x000000FF;  // red
        style.bBold = 1;
        style.nMoveSpeed = 8;
        style.nMoveDirection = 0;
        LayerNode* text =
            compositor.AddLayer(LAYER_KIND_TEXT, L"Brelvanto live scene", reinterpret_cast<intptr_t>(&style), 0);
        ASSERT_NE(text, nullptr);
        ASSERT_TRUE(eventually([&] { return compositor.Nodes().size() == 3; }));
        camera_units = {0, 0, 360, 270};  // 640 × 480 on the canvas
        camera->layer->rect.set(camera_units);
        camera->layer->dirty.store(1);
        const SceneRect at = picture->layer->rect.get();
        logo_units = {400, 20, 400 + at.right - at.left, 20 + at.bottom - at.top};
        picture->layer->rect.set(logo_units);
        text_units = {0, 330, 720, 390};
        text->layer->rect.set(text_units);
        text->layer->dirty.store(1);

        // The camera as the main window opens it: listed, then opened through Pellucor by the
        // device manager, whose frame callback dispatches into the compositor.
        CVideoDeviceManager manager(window.id());
        devices_in_use use(&manager, &compositor);
        ASSERT_EQ(manager.Enumerate(), 0);
        CCaptureDevice* device = manager.OpenDevice(kCamera, 0, false, kCameraWidth, kCameraHeight);
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(device->IsOpen());
        EXPECT_EQ(device->m_nFormatCode, kFourccYUY2);

        CLiveEngineSceneEncoder adapter(&engine, window.id());
        const uint64_t start = qpc_ms();
        compositor.PostToScene(WM_SCENE_ATTACH, reinterpret_cast<intptr_t>(&adapter), static_cast<intptr_t>(start));
        FeedSilence(engine, start, 100);
        compositor.PostToScene(WM_SCENE_ATTACH, 0, 0);
        const uint64_t handled = compositor.HandledMessages();
        ASSERT_TRUE(eventually([&] { return compositor.HandledMessages() > handled; }));
        manager.RemoveAll();
        ASSERT_EQ(engine.Stop(), 1);
        EXPECT_TRUE(eventually([&] { return engine.State() == LiveIdle; }, 30000));
    }
    ASSERT_TRUE(server.wait_for_disconnect(1, std::chrono::seconds(10))) << server.log();
    const std::string recording = server.recording("sources");
    const Json::Value streams =
        zorv::testing::ffprobe_json({"-count_packets", "-show_streams", "-select_streams", "v"}, recording);
    ASSERT_EQ(streams["streams"].size(), 1u);
    EXPECT_EQ(streams["streams"][0]["width"].asInt(), kWidth);
    EXPECT_EQ(streams["streams"][0]["height"].asInt(), kHeight);
    // Two frames a third and two thirds in (a sanitizer build under load composes a quarter as many).
    const int frames = std::stoi(streams["streams"][0]["nb_read_packets"].asString());
    ASSERT_GE(frames, 12);
    const int first = frames / 3, second = 2 * frames / 3;

    // The preview was drawn all along, at 720 × 405.
    const auto previews = display->pictures();
    ASSERT_GT(previews.size(), 10u);
    EXPECT_EQ(previews.back().height, 405);

    // The camera region of two frames, each the pattern's best-matching frame.
    const SceneRect camera_px = canvas_rect(camera_units, scale);
    const int cw = camera_px.right - camera_px.left, ch = camera_px.bottom - camera_px.top;
    const std::vector<uint8_t> pattern =
        run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x480:rate=30", "-vf",
                    "scale=" + std::to_string(cw) + ":" + std::to_string(ch) + ":flags=bilinear", "-frames:v",
                    std::to_string(kPatternFrames), "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    const size_t frame_bytes = static_cast<size_t>(cw) * ch;
    ASSERT_EQ(pattern.size(), frame_bytes * kPatternFrames);
    int matched_before = -1;
    for (int n : {first, second}) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const std::vector<uint8_t> gray = decoded_frame(recording, n, "gray");
        ASSERT_EQ(gray.size(), static_cast<size_t>(kWidth * kHeight));
        const std::vector<uint8_t> region = crop(gray, kWidth, 1, camera_px);
        double best = 0;
        int best_at = -1;
        for (int k = 0; k < kPatternFrames; ++k) {
            const double p = psnr(region.data(), pattern.data() + frame_bytes * k, frame_bytes);
            if (p > best) best = p, best_at = k;
        }
        EXPECT_GT(best, 38.0) << "best pattern frame " << best_at;
        std::printf("recording frame %d: camera pattern frame %d, %.1f dB\n", n, best_at, best);
        EXPECT_GT(best_at, matched_before);  // the camera runs on
        matched_before = best_at;
    }

    // The picture over black at its place, in luma (the stream's chroma is a quarter of it).
    const SceneRect logo_px = canvas_rect(logo_units, scale);
    const std::string size =
        std::to_string(logo_px.right - logo_px.left) + ":" + std::to_string(logo_px.bottom - logo_px.top);
    const std::vector<uint8_t> logo_reference =
        run_ffmpeg({"-f", "lavfi", "-i", "color=black:size=" + std::to_string(logo_px.right - logo_px.left) + "x" +
                                             std::to_string(logo_px.bottom - logo_px.top) + ",format=rgb24",
                    "-i", logo, "-filter_complex", "[1]scale=" + size + ",format=rgba[l];[0][l]overlay=0:0:format=rgb",
                    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    const std::vector<uint8_t> late_luma = decoded_frame(recording, second, "gray");
    ASSERT_EQ(late_luma.size(), static_cast<size_t>(kWidth * kHeight));
    const std::vector<uint8_t> logo_region = crop(late_luma, kWidth, 1, logo_px);
    ASSERT_EQ(logo_region.size(), logo_reference.size());
    const double logo_psnr = psnr(logo_region.data(), logo_reference.data(), logo_region.size());
    EXPECT_GT(logo_psnr, 40.0);

    // The text: red ink in its strip, elsewhere in a later frame.
    const SceneRect text_px = canvas_rect(text_units, scale);
    const std::vector<uint8_t> early = decoded_frame(recording, first, "bgr24");
    const std::vector<uint8_t> late = decoded_frame(recording, second, "bgr24");
    const std::vector<uint8_t> strip_early = crop(early, kWidth, 3, text_px),
                               strip_late = crop(late, kWidth, 3, text_px);
    EXPECT_GT(red_pixels(strip_early), 200);
    EXPECT_GT(red_pixels(strip_late), 200);
    const double strip_psnr = psnr(strip_early.data(), strip_late.data(), strip_early.size());
    EXPECT_LT(strip_psnr, 20.0);  // moved
    std::printf("picture %.1f dB; text strip, frame %d against %d: %.1f dB, red pixels %d and %d\n", logo_psnr,
                first, second, strip_psnr, red_pixels(strip_early), red_pixels(strip_late));
}

}  // namespace
