// Painting through the window model: a full repaint of a skinned window (the message box's
// background and icon, three picture buttons, the generated skin) beside cairo painting the same
// pictures into an image surface; and the preview's way from a 1280x720 scene canvas into the
// panel's window (scale, YUY2, the blit onto the client area, the present), drawn on the window's
// own thread and from a scene thread, beside libswscale scaling the canvas straight into BGRA.
// The preview's benchmarks are in window_paint_preview.cpp (DirectDraw's HWND and RECT are not the
// class library's).
#include <cairo.h>

#include <string>
#include <vector>

#include "brelvantopc/ui/skin.h"
#include "brelvantopc/ui/skin_art.h"
#include "brelvantopc/ui/skinned_controls.h"
#include "median_ratio.h"
#include "platform/text/wide_text.h"
#include "platform/window/headless.h"
#include "platform/window/paint.h"
#include "platform/window/queue.h"

namespace {

namespace win = platform::window;
using namespace brelvantopc::ui;

constexpr UINT kSkinnedDialog = 9401;
constexpr COLORREF kDialogBackground = 0x1C92F7;

void pump() {
    win::message m;
    while (win::peek_message(m)) win::dispatch_message(m);
}

std::wstring skin_file(const char* name) { return platform::widen(std::string(SKIN_FOLDER) + "/" + name + ".png"); }

// Where each picture goes in the 322 x 152 window.
struct placed_picture {
    const char* name;
    int x, y;
};
constexpr placed_picture kBackground{"msg_bg", 1, 1};
constexpr placed_picture kIcon{"warning", 40, 45};
constexpr placed_picture kButtons[] = {{"ok", 88, 120}, {"cancel", 164, 120}, {"msgclose", 296, 4}};

// The message box's pictures in a modeless dialog with the skinned picture buttons.
class skinned_window : public CDialogEx {
public:
    skinned_window() : CDialogEx(kSkinnedDialog) {
        RegisterDialogTemplate(kSkinnedDialog, {322, 152, win::WS_VISIBLE, 0, L"", true, {}});
        SetSkinFolder(SKIN_FOLDER);
    }
    bool open() {
        if (!Create(kSkinnedDialog)) return false;
        MoveWindow(0, 0, 322, 152);
        UINT id = 100;
        for (std::size_t i = 0; i < std::size(kButtons); ++i) {
            const placed_picture& b = kButtons[i];
            buttons_[i].m_imgNormal.Load(skin_file(b.name));
            const int w = buttons_[i].m_imgNormal.GetWidth(), h = buttons_[i].m_imgNormal.GetHeight();
            if (w <= 0 || !buttons_[i].Create(L"", win::WS_VISIBLE | BS_OWNERDRAW, RECT{b.x, b.y, b.x + w, b.y + h}, this, id++))
                return false;
        }
        pump();
        return true;
    }
    void repaint() {
        win::redraw_window(m_hWnd, nullptr, win::RDW_INVALIDATE | win::RDW_ERASE | win::RDW_ALLCHILDREN | win::RDW_UPDATENOW);
    }

protected:
    BOOL OnInitDialog() override {
        CDialogEx::OnInitDialog();
        SetBackgroundColor(kDialogBackground);
        return 1;
    }
    void OnPaint() override {
        CPaintDC dc(this);
        DrawSkinPicture(dc, SkinPicture(kBackground.name), kBackground.x, kBackground.y);
        DrawSkinPicture(dc, SkinPicture(kIcon.name), kIcon.x, kIcon.y);
    }

private:
    CImageButton buttons_[std::size(kButtons)];
};

void BM_SkinnedWindow_FullRepaint(benchmark::State& state) {
    skinned_window window;
    if (!window.open()) {
        state.SkipWithError("the skinned window could not be made (is the skin generated?)");
        return;
    }
    window.repaint();
    // The ok button's picture is on the presented window, not the dialog's background.
    if (win::headless().shown(window.m_hWnd).at(kButtons[0].x + 35, kButtons[0].y + 13) == (0xFF000000u | 0xF7921C)) {
        state.SkipWithError("the buttons were not painted");
    }
    for (auto _ : state) window.repaint();
    window.DestroyWindow();
    pump();
}
BENCHMARK(BM_SkinnedWindow_FullRepaint);

void BM_Cairo_SamePictures(benchmark::State& state) {
    std::vector<cairo_surface_t*> pictures;
    std::vector<placed_picture> places = {kBackground, kIcon};
    places.insert(places.end(), std::begin(kButtons), std::end(kButtons));
    for (const placed_picture& p : places) {
        pictures.push_back(cairo_image_surface_create_from_png((std::string(SKIN_FOLDER) + "/" + p.name + ".png").c_str()));
        if (cairo_surface_status(pictures.back()) != CAIRO_STATUS_SUCCESS) {
            state.SkipWithError("a skin picture could not be read");
        }
    }
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 322, 152);
    cairo_t* cr = cairo_create(target);
    for (auto _ : state) {
        cairo_set_source_rgb(cr, 0xF7 / 255.0, 0x92 / 255.0, 0x1C / 255.0);
        cairo_paint(cr);
        for (std::size_t i = 0; i < places.size(); ++i) {
            cairo_set_source_surface(cr, pictures[i], places[i].x, places[i].y);
            cairo_paint(cr);
        }
        cairo_surface_flush(target);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
    }
    cairo_destroy(cr);
    cairo_surface_destroy(target);
    for (cairo_surface_t* p : pictures) cairo_surface_destroy(p);
}
BENCHMARK(BM_Cairo_SamePictures);

}  // namespace

int main(int argc, char** argv) {
    zorv::bench::median_reporter reporter;
    const int rc = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    zorv::bench::print_ratios(reporter, {
        {"full repaint of a skinned window", "window model", "BM_SkinnedWindow_FullRepaint", "cairo",
         "BM_Cairo_SamePictures"},
        {"1280x720 canvas to a 720x405 preview on the window's thread", "preview", "BM_Preview_CanvasToWindowOnItsThread",
         "libswscale", "BM_Swscale_CanvasToBgra"},
        {"1280x720 canvas to a 720x405 preview from a scene thread", "preview",
         "BM_Preview_CanvasToWindowFromASceneThread", "libswscale", "BM_Swscale_CanvasToBgra"},
    });
    return rc;
}
