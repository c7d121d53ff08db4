// The main window's view of the service session and of the live engine: the calls it makes, as
// interfaces, so that tests give fakes; the program's adapters pass them to CServerSession and
// CLiveEngine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brelvantopc/core/audio_engine.h"
#include "brelvantopc/core/live_engine.h"
#include "brelvantopc/core/scene_compositor.h"
#include "brelvantopc/core/server_session.h"

class ISessionLink {
public:
    virtual ~ISessionLink() = default;
    virtual ServerType Type() = 0;
    virtual std::wstring Account() = 0;
    virtual std::wstring PortraitAddress() = 0;
    // The portrait file the logon downloaded.
    virtual std::wstring PortraitPath() = 0;
    // Its result comes as WM_ACTIVITY_LIST to `reply`.
    virtual void QueryActivityList(const std::wstring& account, platform::window::handle reply) = 0;
    // Waits for the worker of the last query, if one ran.
    virtual void JoinWorker() = 0;
    virtual std::optional<std::vector<SessionActivity>> Activities() = 0;
    // Seconds; below 0 none.
    virtual int32_t DurationLimit() = 0;
    virtual bool Announced() = 0;
    virtual void StartLive() = 0;
    virtual void StopLive() = 0;
    // 1 prepared, 0 failed (LastMessage says why), -1 prepared without the service's recording.
    virtual int Prepare(int32_t activityId) = 0;
    virtual std::wstring LastMessage() = 0;
    virtual std::wstring ServerVersion() = 0;
    virtual std::wstring Host() = 0;
    virtual int32_t Port() = 0;
    virtual int32_t Tube() = 0;
    virtual int32_t Protocol() = 0;
    virtual std::wstring RtmpAddress() = 0;
};

// The program's session.
class CServerSessionLink final : public ISessionLink {
public:
    explicit CServerSessionLink(CServerSession* session) : session_(session) {}
    ServerType Type() override { return session_->Type(); }
    std::wstring Account() override { return session_->Account(); }
    std::wstring PortraitAddress() override { return session_->PortraitAddress(); }
    std::wstring PortraitPath() override { return session_->PortraitPath(); }
    void QueryActivityList(const std::wstring& account, platform::window::handle reply) override {
        session_->QueryActivityList(account, reply);
    }
    void JoinWorker() override { session_->JoinWorker(); }
    std::optional<std::vector<SessionActivity>> Activities() override { return session_->Activities(); }
    int32_t DurationLimit() override { return session_->DurationLimit(); }
    bool Announced() override { return session_->Announced(); }
    void StartLive() override { session_->StartLive(); }
    void StopLive() override { session_->StopLive(); }
    int Prepare(int32_t activityId) override { return session_->Prepare(activityId); }
    std::wstring LastMessage() override { return session_->LastMessage(); }
    std::wstring ServerVersion() override { return session_->GetServerVersion(); }
    std::wstring Host() override { return session_->Host(); }
    int32_t Port() override { return session_->Port(); }
    int32_t Tube() override { return session_->Tube(); }
    int32_t Protocol() override { return session_->Protocol(); }
    std::wstring RtmpAddress() override { return session_->RtmpAddress(); }

private:
    CServerSession* session_;
};

// What the start command copies into the engine before Open.
struct LiveSettings {
    std::wstring saveFolder;
    int32_t frameRate = 25;
    int32_t keyInterval = 3;  // seconds
    int32_t width = 0;
    int32_t height = 0;
    uint32_t videoBitRate = 0;  // bits per second
    uint32_t audioBitRate = 0;
    int32_t audioChannels = 2;
    int32_t audioSampleRate = 48000;
    int32_t target = LiveTargetNone;
    std::wstring host;
    int32_t port = 0;
    int32_t tube = 0;
    std::wstring rtmpAddress;
    bool record = false;
};

// The live engine. Deleting it waits for the recordings handed to its conversion worker.
class ILiveEngineLink {
public:
    virtual ~ILiveEngineLink() = default;
    virtual LiveState State() = 0;
    virtual void Configure(const LiveSettings& settings) = 0;
    // 1 in state 5; 0 in state 0 with LastError saying why.
    virtual int Open() = 0;
    virtual int GoLive() = 0;
    virtual int Stop() = 0;
    virtual std::wstring LastError() = 0;
    // What WM_SCENE_ATTACH hands the scene thread, and where the audio engine sends its sound.
    virtual ISceneEncoder* SceneEncoder() = 0;
    virtual IAudioBlockSink* AudioSink() = 0;
};

// The program's engine: a CLiveEngine reporting to `window`, g_pLiveEngine while it lives.
std::unique_ptr<ILiveEngineLink> MakeProgramLiveEngine(platform::window::handle window);
