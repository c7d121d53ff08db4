// The program's live engine behind the main window's interface.
#include "brelvantopc/ui/main_window_core.h"

#include "brelvantopc/core/scene_live_engine.h"

namespace {

// Adapts a CLiveEngine to the interface the main window calls. The link owns the engine, copies
// the start settings into its public fields, forwards the open, go-live and stop calls, and hands
// out a scene encoder and an audio sink built on the same engine. Configure belongs before Open.
// g_pLiveEngine points to the engine from the end of the link's construction until the engine's
// destructor has returned.
class CLiveEngineLink final : public ILiveEngineLink {
public:
    explicit CLiveEngineLink(platform::window::handle window)
        : engine_(std::make_unique<CLiveEngine>(window)), sceneEncoder_(engine_.get(), window),
          audioSink_(engine_.get()) {
        g_pLiveEngine.store(engine_.get());
    }
    // The engine's destructor ends its threads and waits for its conversions; its media callback
    // still finds it meanwhile.
    ~CLiveEngineLink() override {
        engine_.reset();
        g_pLiveEngine.store(nullptr);
    }

    LiveState State() override { return engine_->State(); }
    void Configure(const LiveSettings& s) override {
        engine_->m_strSaveFolder = s.saveFolder;
        engine_->m_nFrameRate = s.frameRate;
        engine_->m_nKeyInterval = s.keyInterval;
        engine_->m_nWidth = s.width;
        engine_->m_nHeight = s.height;
        engine_->m_nVideoBitRate = s.videoBitRate;
        engine_->m_nAudioBitRate = s.audioBitRate;
        engine_->m_nAudioChannels = s.audioChannels;
        engine_->m_nAudioSampleRate = s.audioSampleRate;
        engine_->m_nTarget = s.target;
        engine_->m_strHost = s.host;
        engine_->m_nPort = s.port;
        engine_->m_nTube = s.tube;
        engine_->m_strRtmpAddress = s.rtmpAddress;
        engine_->m_bRecord = s.record ? 1 : 0;
    }
    int Open() override { return engine_->Open(); }
    int GoLive() override { return engine_->GoLive(); }
    int Stop() override { return engine_->Stop(); }
    std::wstring LastError() override { return engine_->m_strLastError; }
    // This and the audio sink are members of the link, so the pointers end with it; their users
    // must let go first.
    ISceneEncoder* SceneEncoder() override { return &sceneEncoder_; }
    IAudioBlockSink* AudioSink() override { return &audioSink_; }

private:
    // Must stay declared first: members are initialised in declaration order, and both below are
    // built from engine_.get().
    std::unique_ptr<CLiveEngine> engine_;
    CLiveEngineSceneEncoder sceneEncoder_;
    LiveEngineAudioSink audioSink_;
};

}  // namespace

std::unique_ptr<ILiveEngineLink> MakeProgramLiveEngine(platform::window::handle window) {
    return std::make_unique<CLiveEngineLink>(window);
}
