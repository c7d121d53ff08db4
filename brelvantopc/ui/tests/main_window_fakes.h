// Recording stand-ins for what the main window meets: the session, the live engine, its panels and
// dialogs. Every call is noted in one shared log, so tests can check order across them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brelvantopc/ui/main_window.h"
#include "platform/text/wide_text.h"

namespace main_window_testing {

using Log = std::vector<std::string>;

// Taking long long lets int, UINT and converted sizes share one decimal form, sign included:
// Num(-1) gives "-1" and Num(500) gives "500".
inline std::string Num(long long v) { return std::to_string(v); }

// Answers come from the public fields, which a test may change between calls. Calls with an effect
// are logged and plain getters are silent, so comparing the whole log does not depend on how often
// the window reads a value.
class FakeSession : public ISessionLink {
public:
    explicit FakeSession(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    ServerType Type() override { return type; }
    std::wstring Account() override { return account; }
    std::wstring PortraitAddress() override { return portraitAddress; }
    std::wstring PortraitPath() override { return portraitPath; }
    // Only records the request and the window waiting for its answer. No reply is sent from here,
    // so a test has to send WM_ACTIVITY_LIST itself.
    void QueryActivityList(const std::wstring& a, platform::window::handle reply) override {
        note("query " + platform::narrow(a));
        queryReply = reply;
    }
    void JoinWorker() override { note("join"); }
    // No value and an empty list are different answers: the window treats the first as a missing
    // result and the second as a result with nothing in it.
    std::optional<std::vector<SessionActivity>> Activities() override { return activities; }
    int32_t DurationLimit() override { return durationLimit; }
    bool Announced() override { return announced; }
    // The outcome is readable only through Announced(). While acceptsStart is false the flag stays
    // false, so the window's next on-air report finds the broadcast still unannounced.
    void StartLive() override {
        note("session start");
        announced = acceptsStart;
    }
    // Leaves announced as it is; a test that reuses the session for another broadcast has to reset
    // the flag.
    void StopLive() override { note("session stop"); }
    int Prepare(int32_t id) override {
        note("prepare " + Num(id));
        return prepareResult;
    }
    std::wstring LastMessage() override { return lastMessage; }
    std::wstring ServerVersion() override { return serverVersion; }
    std::wstring Host() override { return host; }
    int32_t Port() override { return port; }
    int32_t Tube() override { return tube; }
    int32_t Protocol() override { return protocol; }
    std::wstring RtmpAddress() override { return rtmpAddress; }

    ServerType type = ServerTypeService;
    std::wstring account = L"presenter";
    std::wstring portraitAddress;
    std::wstring portraitPath;
    platform::window::handle queryReply = platform::window::no_window;
    std::optional<std::vector<SessionActivity>> activities;
    // In seconds. The tests use -1 for no limit, while 0 is a real limit that has already been
    // reached at the first report.
    int32_t durationLimit = -1;
    bool announced = false;
    bool acceptsStart = true;
    int prepareResult = 1;
    std::wstring lastMessage;
    std::wstring serverVersion;
    std::wstring host = L"127.0.0.1";
    int32_t port = 1935;
    int32_t tube = 7;
    int32_t protocol = LiveTargetRtmp;
    std::wstring rtmpAddress = L"rtmp://127.0.0.1/live/7";

private:
    void note(const std::string& what) { log_->push_back(what); }
    // Shared ownership, because destructors write to the log too and the list must outlive the
    // last fake.
    std::shared_ptr<Log> log_;
};

class FakeLiveEngine : public ILiveEngineLink {
public:
    explicit FakeLiveEngine(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    // The hook runs before the log line and while the members still exist, so a test can look at
    // the outside world at the moment the window gives up its engine.
    ~FakeLiveEngine() override {
        if (onDelete) onDelete();
        log_->push_back("engine deleted");
    }

    LiveState State() override { return state; }
    // Keeps a copy, whose target later decides which state GoLive() enters.
    void Configure(const LiveSettings& s) override {
        settings = s;
        log_->push_back("engine configure");
    }
    // Any non-zero openResult counts as success and gives LiveOpened; 0 puts the engine back to
    // LiveIdle, as a failed opening would.
    int Open() override {
        log_->push_back("engine open");
        state = openResult != 0 ? LiveOpened : LiveIdle;
        return openResult;
    }
    // Succeeds from any state, without checking that Open() came first. With LiveTargetNone
    // nothing is sent out, so the result is LiveRecordingOnly instead of LiveStarted.
    int GoLive() override {
        log_->push_back("engine go live");
        state = settings.target == LiveTargetNone ? LiveRecordingOnly : LiveStarted;
        return 1;
    }
    // Reports 1 even when already idle, unlike the program's own engine, which answers 0 then.
    int Stop() override {
        log_->push_back("engine stop");
        state = LiveIdle;
        return 1;
    }
    std::wstring LastError() override { return lastError; }
    ISceneEncoder* SceneEncoder() override { return nullptr; }
    IAudioBlockSink* AudioSink() override { return nullptr; }

    LiveState state = LiveIdle;
    int openResult = 1;
    std::wstring lastError;
    LiveSettings settings;
    std::function<void()> onDelete;

private:
    std::shared_ptr<Log> log_;
};

// A panel as a plain window (a pop-up owned by, or a child of, its parent) that notes its calls as
// "<name> <call> <arguments>".
template <class Interface>
class FakePanel : public Interface {
public:
    // The name becomes the prefix of every log line, and child chooses between a window inside the
    // parent and a pop-up owned by it.
    FakePanel(std::string name, std::shared_ptr<Log> log, bool child)
        : name_(std::move(name)), log_(std::move(log)), child_(child) {}
    ~FakePanel() override { note("deleted"); }

    // The call is noted before the window is made, so a failed creation is logged as well.
    // onCreate runs only after success and receives the parent, which lets a test queue input for
    // the main window while that is still being set up.
    bool Create(CWnd* parent) override {
        note("create");
        const std::uint32_t style = child_ ? platform::window::WS_CHILD : platform::window::WS_POPUP;
        const RECT rect{0, 0, width, height};
        if (!window_.CreateEx(0, "AfxWnd", L"", style, rect, parent, 0)) return false;
        if (onCreate) onCreate(parent);
        return true;
    }
    // Null until Create() has succeeded, so the answer also tells whether the panel has a window.
    CWnd* Window() override { return window_.m_hWnd != 0 ? &window_ : nullptr; }
    void MoveTo(int x, int y) override {
        note("move " + Num(x) + " " + Num(y));
        // The two flags make the zero size and the null neighbour count for nothing: the panel
        // keeps its size and its place in the stacking order.
        window_.SetWindowPos(nullptr, x, y, 0, 0, platform::window::SWP_NOSIZE | platform::window::SWP_NOZORDER);
    }
    void Show(bool shown) override {
        note(shown ? "show" : "hide");
        window_.ShowWindow(shown ? platform::window::SW_SHOW : platform::window::SW_HIDE);
    }
    // Reports the fields, not the window's real rectangle. Changing them after Create() alters
    // this answer but not the window.
    SIZE Size() override { return SIZE{width, height}; }

    int width = 40;
    int height = 30;
    std::function<void(CWnd* parent)> onCreate;

protected:
    // For the panel "logoff", "autohide 500" is logged as "logoff autohide 500".
    void note(const std::string& what) { log_->push_back(name_ + " " + what); }

private:
    std::string name_;
    std::shared_ptr<Log> log_;
    bool child_;
    CWnd window_;
};

class FakeLogoffPanel : public FakePanel<ILogoffPanel> {
public:
    FakeLogoffPanel(std::shared_ptr<Log> log) : FakePanel("logoff", std::move(log), false) {}
    void StartAutoHide(UINT ms) override { note("autohide " + Num(ms)); }
};

class FakeVolumePanel : public FakePanel<IVolumePanel> {
public:
    // Any kind but kVolumeMicrophone is logged as "speaker". In the base's arguments, kind is the
    // parameter, since the member of that name is not initialised until the base is built.
    FakeVolumePanel(int kind, UINT notification, std::shared_ptr<Log> log)
        : FakePanel(kind == kVolumeMicrophone ? "mic" : "speaker", std::move(log), false), kind(kind),
          notification(notification) {}
    void StartAutoHide(UINT ms) override { note("autohide " + Num(ms)); }
    void SetAudioEngine(CAudioEngine* e) override {
        note("audio engine");
        engine = e;
    }
    void SetButtonHeight(int h) override { note("button height " + Num(h)); }
    int kind;
    UINT notification;
    CAudioEngine* engine = nullptr;
};

class FakeActivityPanel : public FakePanel<IActivityPanel> {
public:
    explicit FakeActivityPanel(std::shared_ptr<Log> log) : FakePanel("activity", std::move(log), false) {}
    // Only the length of the list is logged, so two activities at 10, 500 with height 30 give
    // "activity list 10 500 30 2".
    void ShowList(int left, int bottom, int h, const std::vector<SessionActivity>& list) override {
        note("list " + Num(left) + " " + Num(bottom) + " " + Num(h) + " " + Num(long(list.size())));
    }
};

class FakeLayoutPanel : public FakePanel<ILayoutPanel> {
public:
    // The last argument makes this a child window; the scene rows are the other panel made that
    // way.
    explicit FakeLayoutPanel(std::shared_ptr<Log> log) : FakePanel("layout", std::move(log), true) {}
    void SetRowPanel(ISceneRowsPanel* r) override {
        note("rows");
        rows = r;
    }
    void SetPlacement(int y, int w, int h) override {
        note("placement " + Num(y) + " " + Num(w) + " " + Num(h));
        placement = {y, w, h};
    }
    ISceneRowsPanel* rows = nullptr;
    // Empty until SetPlacement() is called, then y, width and height of the latest call.
    std::vector<int> placement;
};

class FakeSceneRows : public FakePanel<ISceneRowsPanel> {
public:
    explicit FakeSceneRows(std::shared_ptr<Log> log) : FakePanel("scene rows", std::move(log), true) {}
    void Attach(CSceneCompositor* c, ILayoutPanel* l) override {
        note("attach");
        compositor = c;
        layout = l;
    }
    // Appended and inserted rows are kept apart, each in call order. The rows of a restored scene
    // arrive through this call. The nodes are not owned here.
    void AppendRow(LayerNode* node) override {
        note("append");
        appended.push_back(node);
    }
    void InsertLayerRow(LayerNode* node) override {
        note("insert");
        inserted.push_back(node);
    }
    CSceneCompositor* compositor = nullptr;
    ILayoutPanel* layout = nullptr;
    std::vector<LayerNode*> appended;
    std::vector<LayerNode*> inserted;
};

class FakeCtrlStrip : public FakePanel<ICtrlStrip> {
public:
    explicit FakeCtrlStrip(std::shared_ptr<Log> log) : FakePanel("strip", std::move(log), false) {}
    void PlaceAt(int x, int top, int p) override {
        note("place " + Num(x) + " " + Num(top) + " " + Num(p));
        place = {x, top, p};
    }
    // Answers from a field only the test changes; Show() and PlaceAt() do not touch it.
    bool RightAreaShown() override { return rightShown; }
    std::vector<int> place;
    bool rightShown = false;
};

// The panels a window was given, as the fakes they are (null until the window asked for them).
struct FakePanels {
    // These pointers do not own: the window holds the panels, so they dangle once it is gone and
    // are replaced when the next window asks its factories.
    FakeActivityPanel* activity = nullptr;
    FakeLayoutPanel* layout = nullptr;
    FakeSceneRows* rows = nullptr;
    FakeVolumePanel* speaker = nullptr;
    FakeVolumePanel* mic = nullptr;
    FakeLogoffPanel* logoff = nullptr;
    FakeCtrlStrip* strip = nullptr;
    // Copied into the log-off panel when that is made, so it must be set before the window is
    // opened.
    std::function<void(CWnd* parent)> onLogoffCreate;

    // Factories that make the fakes and remember them here.
    PanelFactories Factories(const std::shared_ptr<Log>& log) {
        // The factories capture this, so the FakePanels object must stay where it is for as long
        // as they may be called.
        PanelFactories f;
        f.activity = [this, log] { return Keep(activity, std::make_unique<FakeActivityPanel>(log)); };
        f.layout = [this, log] { return Keep(layout, std::make_unique<FakeLayoutPanel>(log)); };
        f.sceneRows = [this, log] { return Keep(rows, std::make_unique<FakeSceneRows>(log)); };
        f.volume = [this, log](int kind, UINT notification) {
            // The raw pointer is stored in the slot for its kind before ownership leaves with the
            // return.
            auto panel = std::make_unique<FakeVolumePanel>(kind, notification, log);
            (kind == kVolumeMicrophone ? mic : speaker) = panel.get();
            return panel;
        };
        f.logoff = [this, log] {
            auto panel = std::make_unique<FakeLogoffPanel>(log);
            panel->onCreate = onLogoffCreate;
            return Keep(logoff, std::move(panel));
        };
        f.ctrlStrip = [this, log] { return Keep(strip, std::make_unique<FakeCtrlStrip>(log)); };
        return f;
    }

private:
    // Notes the address first, because returning made moves the ownership out to the caller.
    template <class T>
    static std::unique_ptr<T> Keep(T*& slot, std::unique_ptr<T> made) {
        slot = made.get();
        return made;
    }
};

}  // namespace main_window_testing
