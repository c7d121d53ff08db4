// The picture display's draw (zorv_draw_videoshow) of one 1280x720 picture into a window held in
// memory, beside libswscale making the same pixels from the same picture (point sampling, one
// thread): I420 on a 32-bit and a 16-bit desktop without FourCC blits (the display converts, then
// blits 1:1), and YUY2 on a 32-bit desktop with FourCC blits (the display copies the rows, the blit
// converts). The closing lines give the draw's median time over libswscale's.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <string>
#include <vector>

#include "bench/median_ratio.h"
#include "platform/ddraw/ddraw.h"
#include "zorv.h"

namespace {

// Draws one fixed pseudo-random picture per run, either through the display or with libswscale.
// Each row of cases drives both sides: main registers two benchmarks for it and notes a comparison
// under the same names. Each run builds its own memory_window and source_picture, so both sides
// read equal bytes and write to buffers of equal shape. The display reaches the pixels through the
// callbacks in the window's record, while libswscale gets the pointer and pitch directly.
constexpr int width = 1280;
constexpr int height = 720;

// A window's client area in memory.
struct memory_window {
    int bits;
    // Has to stay declared before pixels, whose size is computed from it. A row takes 5120 bytes
    // at 32 bits and 2560 at 16.
    int pitch;
    std::vector<uint8_t> pixels;
    zorv_window_surface record{};

    explicit memory_window(int bits_per_pixel)
        : bits(bits_per_pixel), pitch(width * bits_per_pixel / 8),
          pixels(static_cast<size_t>(pitch) * (height + 1)) {
        record.size = sizeof record;
        // The callbacks find the window through this pointer, so a memory_window must stay where
        // it was built; a copy's record would still lead to the original.
        record.context = this;
        record.get_client = [](void* c, zorv_window_client* out) {
            *out = zorv_window_client{width, height, 0, 0, static_cast<memory_window*>(c)->bits};
            return 0;
        };
        record.lock_client = [](void* c, zorv_window_pixels* out) {
            auto* w = static_cast<memory_window*>(c);
            *out = zorv_window_pixels{w->pixels.data(), w->pitch};
            return 0;
        };
        // Drawing lands in pixels itself, so there is nothing to hand back or repaint.
        record.unlock_client = [](void*, int, int, int, int) {};
        record.repaint = [](void*) {};
    }
};

// The picture points into block, which owns the bytes: do not copy the struct, and do not release
// the picture separately.
struct source_picture {
    std::vector<uint8_t> block;
    av_picture picture{};

    explicit source_picture(uint32_t fourcc) {
        const bool planar = fourcc == ZORV_FOURCC('I', '4', '2', '0');
        // For I420 this is the Y plane alone, 921600 bytes; for YUY2 it is the whole picture,
        // 1843200.
        const size_t luma = static_cast<size_t>(width) * height * (planar ? 1 : 2);
        // I420 adds half as much again for U and V. The 4096 bytes behind the picture stay
        // readable for code that loads past the last pixel.
        block.resize(luma + (planar ? luma / 2 : 0) + 4096);
        // The fixed seed gives both sides the same picture in every run.
        uint32_t x = 12345;
        for (auto& b : block) {
            x = x * 1664525u + 1013904223u;
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods.
            b = static_cast<uint8_t>(x >> 24);
        }
        picture.planes[0] = block.data();
        picture.strides[0] = planar ? width : width * 2;
        if (planar) {
            picture.planes[1] = block.data() + luma;
            picture.planes[2] = picture.planes[1] + luma / 4;
            picture.strides[1] = picture.strides[2] = width / 2;
        }
        picture.width = width;
        picture.height = height;
        picture.fourcc = fourcc;
    }
};

enum class side { display, swscale };

// The fields must agree: from describes the layout of fourcc, and to has to be bits wide, since
// libswscale writes rows at the pitch derived from bits.
struct draw_case {
    const char* name;
    uint32_t fourcc;
    int bits;
    bool fourcc_blits;
    AVPixelFormat from, to;
};
const draw_case cases[] = {
    {"I420_on_32bit", ZORV_FOURCC('I', '4', '2', '0'), 32, false, AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGR0},
    {"I420_on_16bit", ZORV_FOURCC('I', '4', '2', '0'), 16, false, AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB565LE},
    {"YUY2_on_32bit", ZORV_FOURCC('Y', 'U', 'Y', '2'), 32, true, AV_PIX_FMT_YUYV422, AV_PIX_FMT_BGR0},
};

void draw_display(benchmark::State& state, const draw_case& c) {
    // This switch belongs to ddraw as a whole and not to one display, so each case sets its own
    // value before opening.
    ddraw::set_fourcc_blits(c.fourcc_blits);
    memory_window window(c.bits);
    source_picture source(c.fourcc);
    zorv_videoshow* display = zorv_open_videoshow(&window.record, width, height, static_cast<int>(c.fourcc));
    if (display == nullptr) {
        state.SkipWithError("zorv_open_videoshow failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(zorv_draw_videoshow(display, &source.picture));
        // Makes the compiler treat the window's memory as read, so no drawing can be dropped as
        // unused.
        benchmark::ClobberMemory();
    }
    zorv_stop_videoshow(display);
    ddraw::set_fourcc_blits(true);
    // Items are pixels, 921600 per draw. The 64-bit iteration count stands first, so the product
    // does not overflow int.
    state.SetItemsProcessed(state.iterations() * width * height);
}

void draw_swscale(benchmark::State& state, const draw_case& c) {
    memory_window window(c.bits);
    source_picture source(c.fourcc);
    SwsContext* sws = sws_getContext(width, height, c.from, width, height, c.to, SWS_POINT, nullptr, nullptr, nullptr);
    uint8_t* planes[4] = {window.pixels.data()};
    int strides[4] = {window.pitch};
    for (auto _ : state) {
        sws_scale(sws, source.picture.planes, source.picture.strides, 0, height, planes, strides);
        benchmark::ClobberMemory();
    }
    sws_freeContext(sws);
    state.SetItemsProcessed(state.iterations() * width * height);
}

// Registration and comparison both take their names from here; if the two differed, a ratio would
// have no result to find.
std::string run_name(const draw_case& c, side who) {
    return std::string(c.name) + (who == side::display ? "/zorv_draw_videoshow" : "/libswscale");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<zorv::bench::comparison> lines;
    for (const draw_case& c : cases) {
        // The name may be a temporary, because the library keeps its own copy.
        benchmark::RegisterBenchmark(run_name(c, side::display).c_str(), draw_display, c)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(run_name(c, side::swscale).c_str(), draw_swscale, c)->Unit(benchmark::kMillisecond);
        lines.push_back({std::string(c.name) + " 1280x720", "zorv_draw_videoshow", run_name(c, side::display),
                         "libswscale", run_name(c, side::swscale)});
    }
    zorv::bench::median_reporter reporter;
    const int code = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    zorv::bench::print_ratios(reporter, lines);
    return code;
}
