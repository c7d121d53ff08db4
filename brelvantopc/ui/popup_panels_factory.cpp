/*
 * Adapts the pop-up dialogs to the interfaces through which the main window drives them, and puts
 * a maker for each in PanelFactories. A maker builds only the adapter; the window comes later with
 * Create, and until then Window() gives null. The activity, volume and log-off adapters hold their
 * dialog as a member, so dialog and adapter live and die together. The control strip deletes
 * itself with its window, so its adapter keeps a handle and looks the object up again on each
 * call.
 */
#include "brelvantopc/ui/popup_panels_factory.h"

#include <memory>
#include <utility>

#include "brelvantopc/ui/active_panel.h"
#include "brelvantopc/ui/ctrl_panel.h"
#include "brelvantopc/ui/logoff_panel.h"
#include "brelvantopc/ui/vol_panel.h"

namespace brelvantopc::ui {

namespace win = platform::window;

namespace {

// The window calls every pop-up shares, on a panel the adapter owns.
template <typename Interface, typename Panel>
class OwnedPanel : public Interface {
public:
    template <typename... Args>
    explicit OwnedPanel(Args&&... args) : panel_(std::forward<Args>(args)...) {}

    bool Create(CWnd* parent) override { return panel_.Create(parent) != 0; }
    CWnd* Window() override { return panel_.IsWindow() ? &panel_ : nullptr; }
    void MoveTo(int x, int y) override {
        panel_.SetWindowPos(nullptr, x, y, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
    }
    void Show(bool shown) override { panel_.ShowWindow(shown ? win::SW_SHOW : win::SW_HIDE); }
    SIZE Size() override {
        CRect r;
        panel_.GetWindowRect(&r);
        return SIZE{r.Width(), r.Height()};
    }

protected:
    Panel panel_;
};

// The timer runs on the panel's own window, so Create must have succeeded before StartAutoHide.
// `this->` is needed because panel_ belongs to a base that depends on the template arguments.
template <typename Interface, typename Panel>
class AutoHidePanel : public OwnedPanel<Interface, Panel> {
public:
    using OwnedPanel<Interface, Panel>::OwnedPanel;
    void StartAutoHide(UINT periodMs) override { this->panel_.SetTimer(kAutoHideTimer, periodMs); }
};

class ActivityPanel final : public OwnedPanel<IActivityPanel, CActivePanel> {
public:
    void ShowList(int left, int bottom, int buttonHeight, const std::vector<SessionActivity>& activities) override {
        panel_.ShowList(left, bottom, buttonHeight, activities);
    }
};

class VolumePanel final : public AutoHidePanel<IVolumePanel, CVolPanel> {
public:
    VolumePanel(int kind, UINT notification) : AutoHidePanel(kind, notification) {}
    void SetAudioEngine(CAudioEngine* engine) override { panel_.SetAudioEngine(engine); }
    void SetButtonHeight(int height) override { panel_.SetButtonHeight(height); }
};

class LogoffPanel final : public AutoHidePanel<ILogoffPanel, CLogoffPanel> {};

// The strip deletes itself with its window (made on the heap, possibly destroyed with its owner),
// so it is reached through its window handle once made; before that this object owns it.
class CtrlStrip final : public ICtrlStrip {
public:
    CtrlStrip() : pending_(new CCtrlPanel) {}
    // One of the two steps applies: before a successful Create the strip is still pending_ and is
    // deleted here; afterwards pending_ is null, the delete does nothing, and destroying the
    // window makes the strip delete itself.
    ~CtrlStrip() override {
        delete pending_;
        if (CWnd* strip = Window()) strip->DestroyWindow();
    }
    CtrlStrip(const CtrlStrip&) = delete;
    CtrlStrip& operator=(const CtrlStrip&) = delete;

    bool Create(CWnd* parent) override {
        // A failed Create leaves pending_ set, so this object still owns the strip. A call after a
        // successful one returns false.
        if (pending_ == nullptr || !pending_->Create(parent)) return false;
        window_ = pending_->m_hWnd;
        pending_ = nullptr;
        return true;
    }
    CWnd* Window() override { return Strip(); }
    void MoveTo(int x, int y) override {
        if (CCtrlPanel* strip = Strip()) strip->SetWindowPos(nullptr, x, y, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
    }
    void Show(bool shown) override {
        if (CCtrlPanel* strip = Strip()) strip->ShowWindow(shown ? win::SW_SHOW : win::SW_HIDE);
    }
    SIZE Size() override {
        CRect r;
        if (CCtrlPanel* strip = Strip()) strip->GetWindowRect(&r);
        return SIZE{r.Width(), r.Height()};
    }
    void PlaceAt(int x, int top, int previewHeight) override {
        if (CCtrlPanel* strip = Strip()) strip->PlaceAt(x, top, previewHeight);
    }
    bool RightAreaShown() override {
        const CCtrlPanel* strip = Strip();
        return strip != nullptr && strip->RightAreaShown();
    }

private:
    // The handle is checked on each call because the strip may already have gone with its owner
    // window. Callers must accept null and should not keep the pointer.
    CCtrlPanel* Strip() const {
        return win::is_window(window_) ? dynamic_cast<CCtrlPanel*>(CWnd::FromHandle(window_)) : nullptr;
    }

    CCtrlPanel* pending_;
    HWND window_ = 0;
};

}  // namespace

void AddPopupPanelFactories(PanelFactories& panels) {
    panels.activity = [] { return std::make_unique<ActivityPanel>(); };
    panels.volume = [](int kind, UINT notification) { return std::make_unique<VolumePanel>(kind, notification); };
    panels.logoff = [] { return std::make_unique<LogoffPanel>(); };
    panels.ctrlStrip = [] { return std::make_unique<CtrlStrip>(); };
}

}  // namespace brelvantopc::ui
