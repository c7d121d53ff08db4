// What the layer panel tests share: a main-window stand-in at the screen's origin, a real
// compositor with the core's test layers, the UI thread's pump, pictures read back from the
// presented framebuffer, and a recording stand-in for the settings dialogs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "brelvantopc/core/text_layers.h"
#include "brelvantopc/tests/scene_fakes.h"
#include "brelvantopc/ui/layer_menu_panel.h"
#include "brelvantopc/ui/skin_art.h"
#include "brelvantopc/ui/tests/shown_pictures.h"
#include "platform/window/headless.h"
#include "tests/support/eventually.h"

inline bool operator==(const CRect& a, const CRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline void PrintTo(const CRect& r, std::ostream* out) {
    *out << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << ")";
}

namespace layer_panels_test {

namespace win = platform::window;
namespace gdi = platform::gdi;

inline constexpr UINT kHostDialog = 9401;

inline void pump() {
    win::message m;
    while (win::peek_message(m)) {
        win::translate_message(m);
        win::dispatch_message(m);
    }
}

// Pumps the UI thread until done() holds or `ms` have passed.
inline bool pump_until(const std::function<bool()>& done, int ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pump();
    }
    return true;
}

// The main window: a borderless top-level window at (0, 0), so its client points are screen points.
class Host : public CDialogEx {
public:
    Host() : CDialogEx(kHostDialog) { RegisterDialogTemplate(kHostDialog, {1000, 700, win::WS_POPUP, 0, L"", true, {}}); }
};

// A layer of the class the compositor draws that kind with: the skin's 110 x 26 "menu" picture for
// the two picture kinds, a short text, else a 200 x 100 test layer.
inline CBaseLayer* layer_of_kind(int kind) {
    switch (kind) {
    case LAYER_KIND_PICTURE: return new CPicLayer(L"menu.png", SkinPicture("menu"), 128, kFourccRV24);
    case LAYER_KIND_PICTURE32: return new CPic32Layer(L"menu.png", SkinPicture("menu"));
    case LAYER_KIND_TEXT: return new CTxtLayer(L"words", TxtStyle{}, kFourccRV24);
    default: return new test_layer(200, 100, 0x80);
    }
}

// A scene whose thread runs, with the core's test layers; `sized` gives it a 1440 × 810 canvas
// (scale 2, preview 720 × 405), else it has no canvas and composes nothing.
struct scene_rig {
    explicit scene_rig(bool sized = true) : compositor(owner.id(), &preview, &factory) {
        if (sized) compositor.Init(1440, 810, 50);
    }
    // A test layer node of that kind and name added on top (on the scene thread).
    LayerNode* add_top(int kind, const std::wstring& name, CBaseLayer* layer = nullptr) {
        return post_add(WM_SCENE_ADD_TOP, kind, name, layer);
    }
    LayerNode* add_bottom(int kind, const std::wstring& name) { return post_add(WM_SCENE_ADD_BOTTOM, kind, name, nullptr); }
    // Posts to the scene thread and waits until it has handled everything posted so far.
    void post(unsigned message, LayerNode* node) {
        compositor.PostToScene(message, reinterpret_cast<intptr_t>(node), 0);
        ++posted;
    }
    bool settle() {
        return zorv::testing::eventually([&] { return compositor.HandledMessages() >= posted; });
    }
    // One more message the scene thread ignores: once it is handled, so is everything before it.
    bool settle_with_marker() {
        post(WM_SCENE_UP, nullptr);
        return settle();
    }
    std::vector<std::wstring> order() {
        const std::vector<LayerNode*> nodes = compositor.Nodes();
        std::vector<std::wstring> names;
        compositor.ListLock().ReadLock();
        for (LayerNode* node : nodes) names.push_back(node->layer->name);
        compositor.ListLock().Unlock();
        return names;
    }

    win::target owner;
    recording_preview preview;
    test_factory factory;
    CSceneCompositor compositor;
    uint64_t posted = 0;

private:
    LayerNode* post_add(unsigned message, int kind, const std::wstring& name, CBaseLayer* layer) {
        if (layer == nullptr) {
            layer = layer_of_kind(kind);
            layer->InitRect(1440, 810, 720, 405, 2.0f);
        }
        layer->name = name;
        auto* node = new LayerNode{kind, layer};
        post(message, node);
        return node;
    }
};

// Pixels as 0xRRGGBB, row by row.
using pixels = std::vector<std::uint32_t>;

// What a top-level window shows in a rectangle of its client area.
inline pixels shown_pixels(HWND top, const RECT& r) {
    const auto shown = win::headless().shown(top);
    pixels out;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) out.push_back(shown.at(x, y) & 0xFFFFFF);
    return out;
}

// A skin picture as drawn onto a bitmap of its size.
inline pixels picture_pixels(const char* name) {
    brelvantopc::ui::CImage picture;
    LoadSkinImage(picture, name);
    return shown_pictures::drawn_pixels(picture, picture.GetWidth(), picture.GetHeight());
}

// Which of the candidate pictures a rectangle shows (empty when none matches it exactly).
inline std::string shown_picture(HWND top, const RECT& r, const std::vector<const char*>& candidates) {
    const pixels now = shown_pixels(top, r);
    for (const char* name : candidates)
        if (picture_pixels(name) == now) return name;
    return "";
}

inline bool shows_colour(HWND top, const RECT& r, COLORREF colour) {
    const std::uint32_t rgb = (std::uint32_t(gdi::GetRValue(colour)) << 16) | (gdi::GetGValue(colour) << 8) | gdi::GetBValue(colour);
    for (std::uint32_t p : shown_pixels(top, r))
        if (p == rgb) return true;
    return false;
}

// The settings dialogs: answers set by the test, every opening recorded.
struct recording_dialogs : ILayerSettingsDialogs {
    struct opening {
        std::wstring what;  // "picture" or "text"
        std::wstring fileName;
        int alpha = 0;
        TextLayerSettings text;
        CWnd* anchor = nullptr;
    };
    std::optional<int> EditPicture(const std::wstring& fileName, int alpha, CWnd* anchor) override {
        openings.push_back({L"picture", fileName, alpha, {}, anchor});
        if (during) during();
        return pictureAnswer;
    }
    std::optional<TextLayerSettings> EditText(const TextLayerSettings& current, CWnd* anchor) override {
        openings.push_back({L"text", L"", 0, current, anchor});
        if (during) during();
        return textAnswer;
    }
    std::optional<int> pictureAnswer;
    std::optional<TextLayerSettings> textAnswer;
    std::function<void()> during;  // runs while the dialog is open
    std::vector<opening> openings;
};

}  // namespace layer_panels_test
