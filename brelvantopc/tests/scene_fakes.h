// Recording stand-ins for what the compositor meets: the preview panel, the factory of the layers
// other issues build, and an attached live engine.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "brelvantopc/core/scene_compositor.h"
#include "platform/clock/clock.h"

// A layer of one colour at a fixed picture size; counts its pictures and notes when it is asked.
struct test_layer : CBaseLayer {
    // The fill covers stride times height, so row padding gets the shade too and the channels of a
    // pixel are all equal. If no picture could be made, the layer is still built, with a null
    // picture.
    test_layer(int w, int h, uint8_t shade) {
        picture = create_av_picture(w, h, kFourccRV24);
        if (picture != nullptr) {
            std::memset(picture->planes[0], shade, static_cast<size_t>(picture->strides[0]) * static_cast<size_t>(h));
        }
    }
    void PushFrame(const av_picture*) override { pushed.fetch_add(1); }
    // The time is noted before the base class is asked, so a request that yields nothing still
    // counts. The lock is held through the base call, which makes concurrent requests on one layer
    // take turns.
    av_picture* GetFrame(float scale, uint32_t fourcc) override {
        std::lock_guard<std::mutex> hold(lock);
        // The clock counts units of 100 ns, 10000 to a millisecond: 25,000,000 units become 2500.
        asked_at_ms.push_back(platform::GetQpcTime100ns() / 10000u);
        return CBaseLayer::GetFrame(scale, fourcc);
    }
    // Returns a copy taken under the lock, so a test can read it while another thread goes on
    // asking.
    std::vector<uint64_t> asks() {
        std::lock_guard<std::mutex> hold(lock);
        return asked_at_ms;
    }
    std::atomic<int> pushed{0};
    std::mutex lock;
    std::vector<uint64_t> asked_at_ms;
};

struct recording_preview : IScenePreview {
    // The fifth argument is dropped, so x sits at index 4 and y at index 5 of an entry.
    void InitPreview(int cw, int ch, int pw, int ph, uint32_t, int x, int y) override {
        inits.push_back({cw, ch, pw, ph, x, y});
    }
    void DrawPreview(const av_picture*) override { draws.fetch_add(1); }
    LayerNode* SelectedNode() override { return selected.load(); }
    void ClearSelection() override { selected.store(nullptr); }
    // Has no lock, unlike the atomics below: read it only when no InitPreview call can be running.
    std::vector<std::vector<int>> inits;
    std::atomic<int> draws{0};
    std::atomic<LayerNode*> selected{nullptr};
};

// Kinds 1, 2 and 5 as test layers: param1 × param2 pictures (kind 1: 16 × 16).
struct test_factory : ISceneLayerFactory {
    CBaseLayer* MakeLayer(int kind, const std::wstring& name, intptr_t p1, intptr_t p2, uint32_t) override {
        auto* layer = kind == LAYER_KIND_SCREEN ? new test_layer(16, 16, 0x40)
                                                : new test_layer(static_cast<int>(p1), static_cast<int>(p2), 0x80);
        layer->name = name;
        return layer;
    }
    // The rectangle's extents become the picture size: left 10, right 110, top 20, bottom 70 gives
    // 100 × 50. The screen kind ignores them and stays 16 × 16.
    CBaseLayer* MakeLayerFromSource(int kind, const SceneSource& s, uint32_t fourcc) override {
        return MakeLayer(kind, s.strSourceName, s.rect.right - s.rect.left, s.rect.bottom - s.rect.top, fourcc);
    }
    // The fixed 3 is a mark by which a test can tell that saving went through the factory.
    void SaveLayer(int, CBaseLayer*, SceneSource* source) override { source->txtStyle.nMoveSpeed = 3; }
    uint32_t KeyColour(CBaseLayer*) override { return 0; }
    CBaseLayer* MakeInfoLayer(const std::wstring& text, uint32_t) override {
        auto* layer = new test_layer(8, 8, 0);
        layer->name = text;
        return layer;
    }
    void SetInfoText(CBaseLayer* layer, const std::wstring& text) override { layer->name = text; }
};

// An engine whose state the test sets; records every encode call with its stamp and picture.
struct recording_engine : ISceneEncoder {
    int32_t SceneLiveState() override { return state.load(); }
    bool SceneVideoEncoderOpen() override { return encoder_open.load(); }
    int SceneEncodeVideoFrame(av_picture* picture, int64_t stamp) override {
        std::lock_guard<std::mutex> hold(lock);
        // Keeps the size and format, not the pointer, so an entry stays valid after the picture is
        // freed.
        calls.push_back({stamp, platform::GetQpcTime100ns() / 10000u, picture->width, picture->height,
                         picture->fourcc});
        return 0;
    }
    platform::window::handle SceneStateWindow() override { return window.id(); }
    uint32_t SceneGoLiveTime() override { return go_live; }

    struct call {
        int64_t stamp;
        uint64_t at_ms;
        int width, height;
        uint32_t fourcc;
    };
    std::vector<call> recorded() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
    // Atomic, so a test can change the state while another thread polls it.
    std::atomic<int32_t> state{2};
    std::atomic<bool> encoder_open{true};
    uint32_t go_live = platform::tick_ms32();
    platform::window::target window;
    std::mutex lock;
    std::vector<call> calls;
};
