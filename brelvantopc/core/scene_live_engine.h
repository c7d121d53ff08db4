// The live engine as the scene thread sees it: its state, its window and its video entry point.
#pragma once

#include "brelvantopc/core/live_engine.h"
#include "brelvantopc/core/scene_compositor.h"

static_assert(kSceneLiveStateMessage == WM_LIVE_STATE);

class CLiveEngineSceneEncoder : public ISceneEncoder {
public:
    // window: where the engine posts its states (the main window).
    CLiveEngineSceneEncoder(CLiveEngine* engine, platform::window::handle window) : engine_(engine), window_(window) {}

    int32_t SceneLiveState() override { return engine_->State(); }
    // The engine refuses a picture itself while its encoder is not open.
    bool SceneVideoEncoderOpen() override { return true; }
    int SceneEncodeVideoFrame(av_picture* picture, int64_t stampMs) override {
        return engine_->EncodeVideoFrame(picture, stampMs);
    }
    platform::window::handle SceneStateWindow() override { return window_; }
    uint32_t SceneGoLiveTime() override { return engine_->GoLiveTime(); }

private:
    CLiveEngine* engine_;
    platform::window::handle window_;
};
