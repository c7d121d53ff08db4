/*
 * Drives the main window without a display and checks its layout, painting, live state,
 * activities, tray and teardown. A test first sets the fields of config, session and fixture,
 * since most are read while the window is built; Open() then makes the window from Parts() and
 * runs its initialisation. Messages and delivered input go in, and results are read from the
 * controls, the presenter's pictures and the log shared by all fakes, which Take() empties between
 * steps. The engine, preview and panel pointers refer to objects the window owns, so they are
 * valid only while it lives. Portrait drawing, the state texts and the program's live engine are
 * tested without the window.
 */
#include "brelvantopc/ui/main_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "brelvantopc/core/config.h"
#include "brelvantopc/tests/config_fixture.h"
#include "brelvantopc/tests/device_fakes.h"
#include "brelvantopc/tests/scene_fakes.h"
#include "brelvantopc/ui/exit_dialog.h"
#include "brelvantopc/ui/skinned_controls.h"
#include "brelvantopc/ui/tests/main_window_fakes.h"
#include "brelvantopc/ui/window_helpers.h"
#include "platform/shell/shell.h"
#include "platform/window/headless.h"
#include "tests/support/eventually.h"

// Rectangles compare and print by their edges.
inline bool operator==(const CRect& a, const CRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
// EXPECT_EQ prints mismatches through this operator; without it GoogleTest could show a rectangle
// only as raw bytes.
inline std::ostream& operator<<(std::ostream& out, const CRect& r) {
    return out << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

namespace {

namespace win = platform::window;
using namespace main_window_testing;

using zorv::testing::eventually;

// The generated skin's picture sizes.
std::map<std::string, SIZE> SkinSizes() {
    // Each row holds name, width and height, so "logo,120,40" would become SIZE{120, 40}. If the
    // table cannot be opened the map stays empty, and a test's first at() then throws instead of
    // comparing against zero sizes.
    std::map<std::string, SIZE> sizes;
    std::ifstream in(SKIN_TABLE);
    std::string line;
    while (std::getline(in, line)) {
        // Has to come before the parsing, since std::stoi throws on the empty fields such a line
        // would give.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, width, height;
        std::getline(fields, name, ',');
        std::getline(fields, width, ',');
        std::getline(fields, height, ',');
        // emplace keeps the first entry if a name occurs twice.
        sizes.emplace(name, SIZE{std::stoi(width), std::stoi(height)});
    }
    return sizes;
}

// A presenter whose tray can be there or not; notes the icons it was given.
class TrayPresenter : public win::headless_presenter {
public:
    // Returning false tells the window that there is no tray, and it then iconifies instead of
    // hiding. Refused icons are not recorded.
    bool tray_icon_set(const win::tray_icon_state& state) override {
        if (!host) return false;
        icons.push_back(state);
        shownIds.push_back(state.id);
        return true;
    }
    void tray_icon_remove(unsigned id) override { removed.push_back(id); }
    bool host = false;
    std::vector<win::tray_icon_state> icons;
    std::vector<unsigned> shownIds;
    std::vector<unsigned> removed;
};

// Made and installed on the first call and kept for the rest of the process, so every test shares
// it. The constructor of the fixture resets host, but the recorded icons and removals stay: a test
// that counts them depends on what earlier tests left.
TrayPresenter& Presenter() {
    static TrayPresenter* presenter = [] {
        auto* p = new TrayPresenter;
        win::install_presenter(p);
        return p;
    }();
    return *presenter;
}

// A layer the factory makes that notes its deletion.
struct NotedLayer : test_layer {
    NotedLayer(std::shared_ptr<Log> log, int w, int h) : test_layer(w, h, 0x30), log(std::move(log)) {}
    // The name is read at deletion, so whatever the layer was called last is what the log shows.
    ~NotedLayer() override { log->push_back("layer deleted " + platform::narrow(name)); }
    std::shared_ptr<Log> log;
};

struct NotingFactory : test_factory {
    explicit NotingFactory(std::shared_ptr<Log> log) : log(std::move(log)) {}
    // Makes a layer for any kind and source, always 16 x 16 whatever rectangle was stored, and
    // hands the raw pointer to the caller.
    CBaseLayer* MakeLayerFromSource(int kind, const SceneSource& s, uint32_t) override {
        auto* layer = new NotedLayer(log, 16, 16);
        // Screen sources in these tests have an empty name, so their layer gets a fixed one that
        // can be recognised in rows and in the log.
        layer->name = kind == LAYER_KIND_SCREEN ? L"screen" : s.strSourceName;
        return layer;
    }
    std::shared_ptr<Log> log;
};

// The default rectangle serves tests that do not look at positions; those that check sizes pass
// their own.
SceneSource Source(int type, std::wstring name, SceneRect rect = {0, 0, 360, 200}) {
    SceneSource s;
    s.nType = type;
    s.strSourceName = std::move(name);
    s.rect = rect;
    return s;
}

std::wstring SkinPicture(const char* name) { return platform::widen(std::string(PROGRAM_FOLDER) + "/skin/" + name + ".png"); }

// Expected as the first device in the list once the virtual devices are switched on. It is also
// the name the capture calls and the deleted layer are matched against.
constexpr const char* kCamera = "Test Pattern Camera 1";

// GoogleTest builds a new fixture for each test, so config, session and log start afresh. The
// presenter and the environment belong to the process and are put back by the constructor and
// destructor.
class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest() {
        Presenter().host = false;
        // Must be set before a window lists its devices, that is before Open().
        setenv("BRELVANTO_VIRTUAL_DEVICES", "1", 1);
        config = folder.load();
        session = std::make_shared<FakeSession>(log);
        // Puts device stops into the same log as panels and layers, which is how the teardown test
        // can check their order.
        pellucor.on_stop = [this](VideoDevice*) { log->push_back("device stop"); };
    }
    // The window goes first, while the environment is still set and the config, devices and fakes
    // it points to still exist.
    ~MainWindowTest() override {
        window.reset();
        unsetenv("BRELVANTO_VIRTUAL_DEVICES");
    }

    // Replaces the content of the first stored scene, which must exist. The window restores the
    // scene when it is created, so this has to come before Open(). Each source is copied to the
    // heap for AddSource, and the caller's list can go afterwards.
    void SetScene(const std::vector<SceneSource>& sources) {
        CSceneBase& scene = *config->m_listScene.front();
        scene.RemoveAll();
        for (const SceneSource& s : sources) scene.AddSource(new SceneSource(s));
    }

    // The window receives raw pointers to fixture members, and callbacks that capture this, so the
    // fixture must outlive it. A test that needs other parts changes the returned value before
    // building the window itself.
    MainWindowParts Parts() {
        MainWindowParts parts;
        parts.config = config.get();
        parts.session = session;
        parts.programFolder = platform::widen(PROGRAM_FOLDER);
        parts.deviceSeams.pellucor = &pellucor;
        parts.deviceSeams.sysfsRoot = sysfs.root();
        // Checked here, once for each window: changing noDevices after Open() has no effect on the
        // window already made. An empty list takes the place of the normal device names.
        if (noDevices) parts.deviceSeams.listNames = [] { return std::vector<std::string>{}; };
        parts.layerFactory = std::make_shared<NotingFactory>(log);
        parts.makeLiveEngine = [this](win::handle) {
            auto made = std::make_unique<FakeLiveEngine>(log);
            engine = made.get();
            // Copies the hook as it is now. For an engine that already exists a test has to set
            // engine->onDelete directly.
            engine->onDelete = onEngineDelete;
            return made;
        };
        parts.panels = panels.Factories(log);
        parts.panels.preview = [this](CWnd*) {
            auto made = std::make_unique<recording_preview>();
            preview = made.get();
            return made;
        };
        // Records the text and answers yes at once, so no message box can hold up a test.
        parts.showMessage = [this](const std::wstring& text, bool) {
            messages.push_back(text);
            return true;
        };
        // Stands for the exit dialog: exitAnswer is the button that closed it and exitChoice what
        // was selected in it. The count shows whether the question was asked at all.
        parts.askExit = [this](CWnd*, int* choice) {
            ++exitQuestions;
            *choice = exitChoice;
            return exitAnswer;
        };
        return parts;
    }

    // Panels and preview exist once this returns. Loops reset the old window before calling it
    // again, since the assignment below would otherwise build the new window while the old one
    // still lives.
    void Open() {
        Presenter();
        window = std::make_unique<CBrelvantoPCDlg>(Parts());
        ASSERT_TRUE(window->Create(IDD_MAIN_DLG));
    }

    // The id must belong to an existing control, as the pointer is dereferenced unchecked.
    CWnd& Control(UINT id) { return *window->GetDlgItem(int(id)); }
    // Converted to client coordinates, so the expected layout does not depend on where the window
    // stands on the screen.
    CRect RectOf(UINT id) {
        CRect r;
        Control(id).GetWindowRect(&r);
        window->ScreenToClient(&r);
        return r;
    }
    std::wstring StatusText() { return Control(IDC_MAIN_STATUS).GetWindowText(); }
    // The cast to a reference throws if the control is not an image-and-text button, which fails
    // the test instead of reading a wrong type.
    std::wstring ActivityText() { return dynamic_cast<brelvantopc::ui::CImgTxtButton&>(Control(IDC_MAIN_ACTIVITY)).Text(); }
    CRect WindowRect() {
        CRect r;
        window->GetWindowRect(&r);
        return r;
    }
    // The engine is made on demand: EnsureLiveEngine() calls the factory in Parts(), which sets
    // the engine pointer used on the next line. Needs an open window. The state is then forced,
    // without the calls that would normally lead to it.
    FakeLiveEngine& Engine(LiveState state) {
        window->EnsureLiveEngine();
        engine->state = state;
        return *engine;
    }
    // Empties the list in place. The fakes keep pointing to the same object, so their later calls
    // start a new sequence.
    std::vector<std::string> Take() { return std::exchange(*log, {}); }

    // Declared first and so destroyed last of the members: the device callback reaches the log
    // through this.
    std::shared_ptr<Log> log = std::make_shared<Log>();
    config_testing::ConfigFolder folder;
    std::unique_ptr<CConfig> config;
    std::shared_ptr<FakeSession> session;
    recording_pellucor pellucor;
    fake_sysfs sysfs;
    bool noDevices = false;
    FakePanels panels;
    recording_preview* preview = nullptr;
    FakeLiveEngine* engine = nullptr;
    std::function<void()> onEngineDelete;
    std::vector<std::wstring> messages;
    int exitQuestions = 0;
    int exitChoice = CExitDlg::kExit;
    intptr_t exitAnswer = win::IDOK;
    // Declared last, so even without the explicit reset it would be destroyed before the members
    // it uses.
    std::unique_ptr<CBrelvantoPCDlg> window;
};

// Layout.

TEST_F(MainWindowTest, PreviewHeightWindowSizeAndBottomRowFollowTheFrameSizeAndTheSkin) {
    const auto skin = SkinSizes();
    const int B = skin.at("banner").cy, M = skin.at("bottom").cy, R = skin.at("right").cx, L = skin.at("bmline").cx;
    struct Case {
        int width, height, preview;
    };
    // The expected heights keep the frame's proportions at a preview width of 720: 720 * 720 /
    // 1280 = 405, the same for 1920 x 1080, and 720 * 480 / 640 = 540.
    for (const Case c : {Case{1280, 720, 405}, Case{1920, 1080, 405}, Case{640, 480, 540}}) {
        SCOPED_TRACE(c.width);
        config->m_nFrameSizeCX = c.width;
        config->m_nFrameSizeCY = c.height;
        Open();
        const int P = window->PreviewHeight();
        EXPECT_EQ(P, c.preview);
        EXPECT_EQ(WindowRect().Width(), kMainWidth);
        // One of the two extra pixels lies above the banner, as the preview starts at B + 1. The
        // other lies between the preview's end at B + P + 1 and the buttons at B + P + 2.
        EXPECT_EQ(WindowRect().Height(), M + B + P + 2);
        ASSERT_EQ(preview->inits.size(), 1u);
        EXPECT_EQ(preview->inits[0][0], c.width);
        EXPECT_EQ(preview->inits[0][5], B + 1) << "the preview starts below the banner";
        EXPECT_EQ(panels.layout->placement, (std::vector<int>{B + 1, R - 2, P + M}));

        const int y0 = B + P + 2;
        int x = 1;
        for (auto [id, picture] : {std::pair{IDC_MAIN_SCREEN, "screen"}, std::pair{IDC_MAIN_PICTURE, "image"},
                                   std::pair{IDC_MAIN_CAMERA, "camera"}, std::pair{IDC_MAIN_TEXT, "font"}}) {
            EXPECT_EQ(RectOf(id), CRect(x, y0, x + skin.at(picture).cx, y0 + skin.at(picture).cy)) << picture;
            // Every button is followed by a gap as wide as the separator picture, the last one
            // included, so the 12 added after the loop comes on top of that gap.
            x += skin.at(picture).cx + L;
        }
        x += 12;
        // Centred in the bottom bar by integer division: a 20 pixel picture in a 60 pixel bar
        // would start 20 below the bar's offset of B + P + 3.
        const int speakerY = (M - skin.at("spk").cy) / 2 + B + P + 3;
        EXPECT_EQ(RectOf(IDC_MAIN_SPEAKER).left, x);
        EXPECT_EQ(RectOf(IDC_MAIN_SPEAKER).top, speakerY);
        x += skin.at("spk").cx + 10;
        EXPECT_EQ(RectOf(IDC_MAIN_MIC).left, x);
        x += skin.at("mic").cx + 10;
        const int startY = (M - skin.at("start").cy) / 2 + B + P + 3;
        EXPECT_EQ(RectOf(IDC_MAIN_START_STOP), CRect(x, startY, x + skin.at("start").cx, startY + skin.at("start").cy));
        x += skin.at("start").cx + 10;
        EXPECT_EQ(RectOf(IDC_MAIN_RECORD).left, x);
        EXPECT_EQ(RectOf(IDC_MAIN_RECORD).top, startY + 5);
        // The status label sits 5 pixels below the record button, which itself starts at startY +
        // 5, so it depends on the heights of two pictures.
        const int labelY = startY + skin.at("record").cy + 5;
        EXPECT_EQ(RectOf(IDC_MAIN_STATUS), CRect(x, labelY, x + 160, labelY + 20));
        // The next frame size needs a new window and thus a new preview, whose single init is
        // checked again. Take() drops what the teardown logged.
        window.reset();
        Take();
    }
}

TEST_F(MainWindowTest, BannerControlsAndUserPictureSitWhereTheSkinPutsThem) {
    const auto skin = SkinSizes();
    const int B = skin.at("banner").cy;
    Open();
    const SIZE logo = skin.at("logo"), setting = skin.at("setting"), active = skin.at("active"),
               user = skin.at("user"), close = skin.at("close"), minimise = skin.at("minisize");
    EXPECT_EQ(RectOf(IDC_MAIN_LOGO), CRect(1, 1, 1 + logo.cx, 1 + logo.cy));
    // The logo starts at 1 and is followed by 8 pixels of space, hence 9.
    const int x1 = logo.cx + 9;
    const int settingY = (B - setting.cy) / 2 + 1;
    EXPECT_EQ(RectOf(IDC_MAIN_SETTINGS), CRect(x1, settingY, x1 + setting.cx, settingY + setting.cy));
    const int x2 = x1 + setting.cx + 8;
    const int activeY = (B - active.cy) / 2 + 1;
    EXPECT_EQ(RectOf(IDC_MAIN_ACTIVITY), CRect(x2, activeY, x2 + active.cx, activeY + active.cy));
    const int userLeft = x2 + active.cx + 10, userTop = (B - user.cy) / 2 + 1;
    EXPECT_EQ(window->UserRect(), CRect(userLeft, userTop, userLeft + user.cx, userTop + user.cy));
    // The picture's right edge is at x2 + active.cx + 10 + user.cx, so the name starts 5 pixels
    // after it.
    EXPECT_EQ(RectOf(IDC_MAIN_ACCOUNT).left, x2 + active.cx + user.cx + 15);
    EXPECT_EQ(RectOf(IDC_MAIN_ACCOUNT).top, B / 2 - 7);
    // Both window buttons are laid out from the right: their place depends on their own widths and
    // the fixed edge at 711, not on the logo or the account.
    EXPECT_EQ(RectOf(IDC_MAIN_CLOSE), CRect(711 - close.cx, 11, 711, 11 + close.cy));
    // Leaves 12 pixels between the right edge of this button and the left edge of the close
    // button.
    const int minimiseX = 711 - close.cx - minimise.cx - 12;
    EXPECT_EQ(RectOf(IDC_MAIN_MINIMIZE), CRect(minimiseX, 11, minimiseX + minimise.cx, 11 + minimise.cy));
}

TEST_F(MainWindowTest, TheWindowManagerSeesTheCaptionAndTheWindowClass) {
    Open();
    EXPECT_EQ(win::get_window_text(window->m_hWnd), "Ostravel直播");
    EXPECT_EQ(win::get_class_name(window->m_hWnd), "OstravelClass");
    // The window has a caption text for the window manager but no title bar. WS_CAPTION is made of
    // two style bits, and comparing with 0 requires both to be absent.
    EXPECT_EQ(win::get_style(window->m_hWnd) & win::WS_CAPTION, 0u);
    const auto icon = win::get_window_icon(window->m_hWnd);
    ASSERT_NE(icon, nullptr) << "no window icon";
    EXPECT_EQ(icon->width, SkinSizes().at("icon").cx);
    EXPECT_EQ(icon->height, SkinSizes().at("icon").cy);
}

TEST_F(MainWindowTest, TheControlStripWidensAndNarrowsTheWindowByTheRightArea) {
    const int R = SkinSizes().at("right").cx;
    Open();
    const int height = WindowRect().Height();
    // The strip's own rightShown stays false all through this test, so the window has to take the
    // state from the message and remember it.
    window->SendMessage(WM_CTRL_PANEL, 1);
    EXPECT_TRUE(window->RightAreaShown());
    EXPECT_EQ(WindowRect().Width(), kMainWidth + R);
    window->SendMessage(WM_CTRL_PANEL, 1);
    EXPECT_EQ(WindowRect().Width(), kMainWidth + R) << "already shown: no second widening";
    window->ArrangeForPreview(window->PreviewHeight());
    EXPECT_EQ(WindowRect().Width(), kMainWidth + R) << "the layout keeps the right area";
    window->SendMessage(WM_CTRL_PANEL, 0);
    EXPECT_FALSE(window->RightAreaShown());
    EXPECT_EQ(WindowRect().Width(), kMainWidth);
    EXPECT_EQ(WindowRect().Height(), height);
}

TEST_F(MainWindowTest, TheControlStripFollowsTheWindowsMovesAndVisibility) {
    const int B = SkinSizes().at("banner").cy;
    Open();
    ASSERT_NE(panels.strip, nullptr);
    Take();
    // SWP_NOSIZE and SWP_NOZORDER leave only the move. The strip is a separate pop-up in screen
    // coordinates, so the window's 100 and 60 must be added to its offsets.
    window->SetWindowPos(nullptr, 100, 60, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
    EXPECT_EQ(panels.strip->place, (std::vector<int>{100 + kRightAreaLeft, 60 + B, window->PreviewHeight()}));
    // Drops the placing calls, so that the last check sees only what hiding and showing the window
    // cause.
    Take();
    window->ShowWindow(win::SW_HIDE);
    window->ShowWindow(win::SW_SHOW);
    EXPECT_EQ(Take(), (Log{"strip hide", "strip show"}));
}

TEST_F(MainWindowTest, TheCameraButtonIsDisabledOnlyWithoutAnyDevice) {
    for (const bool none : {true, false}) {
        // Set before Open(), because Parts() reads it. The second pass shows that the button is
        // enabled when devices are found, so the first cannot pass just because the button is
        // always disabled.
        noDevices = none;
        Open();
        EXPECT_EQ(Control(IDC_MAIN_CAMERA).IsWindowEnabled() != 0, !none) << none;
        window.reset();
    }
}

TEST_F(MainWindowTest, PanelsAreMadeAndCreatedWithTheirPartsInOrder) {
    Open();
    ASSERT_NE(panels.speaker, nullptr);
    EXPECT_EQ(panels.speaker->notification, WM_SPK_MUTE);
    EXPECT_EQ(panels.mic->notification, WM_MIC_MUTE);
    EXPECT_EQ(panels.mic->engine, window->AudioEngine());
    // The rows must also learn which panel contains them, so the two panels refer to each other;
    // this checks one direction and the attach checks below the other.
    EXPECT_EQ(panels.layout->rows, panels.rows);
    EXPECT_EQ(panels.rows->compositor, window->Compositor());
    EXPECT_EQ(panels.rows->layout, panels.layout);
    EXPECT_EQ(panels.rows->Window()->GetParent(), panels.layout->Window()) << "rows live in the container";
    // The compositor gets the handle of the rows' window, so that window has to exist before this
    // value can be set.
    EXPECT_EQ(window->Compositor()->layerListWindow.load(), panels.rows->Window()->m_hWnd);
    // Keeps only the creation lines of the whole log, which has not been emptied since the fixture
    // was built. The order matters for the scene rows, whose parent is the layout panel's window.
    const Log created = [&] {
        Log only;
        for (const std::string& s : *log)
            if (s.ends_with(" create")) only.push_back(s);
        return only;
    }();
    EXPECT_EQ(created, (Log{"logoff create", "speaker create", "mic create", "activity create", "layout create",
                            "scene rows create", "strip create"}));
}

TEST_F(MainWindowTest, MissingPanelsLeaveTheWindowWorking) {
    // Built by hand instead of through Open(), because the parts are changed in between. The
    // assignment clears the preview factory along with all others, so the window has to check each
    // factory before using it.
    MainWindowParts parts = Parts();
    parts.panels = {};
    window = std::make_unique<CBrelvantoPCDlg>(std::move(parts));
    Presenter();
    ASSERT_TRUE(window->Create(IDD_MAIN_DLG));
    window->SendMessage(WM_CTRL_PANEL, 1);
    window->SendMessage(WM_LOGOFF, 1);
    EXPECT_FALSE(window->IsWindowVisible()) << "log-off still ends the window";
}

// The colour (0x00RRGGBB) of a skin picture's pixel.
uint32_t SkinPixel(const char* name, int x, int y) {
    platform::gdi::image picture;
    // Load() returns 0 on success. The value for a failure has its top byte set, while colours
    // read from the window are masked to 24 bits, so a picture that is missing cannot match by
    // accident.
    if (picture.Load(std::string(PROGRAM_FOLDER) + "/skin/" + name + ".png") != 0) return 0xFFFFFFFF;
    const uint8_t* p = picture.row(y) + x * (picture.GetBPP() / 8);
    // The bytes lie in the order blue, green, red: 0x10, 0x20, 0x30 give 0x302010. This needs a
    // picture with at least three bytes for each pixel.
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

TEST_F(MainWindowTest, PaintingDrawsTheBackgroundsAndTheUserPictureOfTheAccountState) {
    const auto skin = SkinSizes();
    // 405 is the preview height for a 16:9 frame, so this test relies on the loaded configuration
    // having such a frame size.
    const int B = skin.at("banner").cy, P = 405;
    for (const ServerType type : {ServerTypeService, ServerTypeOffline}) {
        SCOPED_TRACE(int(type));
        session->type = type;
        Open();
        // Widens the window, as the right area's background can be sampled only when that area is
        // shown.
        window->SendMessage(WM_CTRL_PANEL, 1);
        window->Invalidate();
        // Invalidate() only asks for a repaint; the queued messages have to be handled before the
        // presenter has the new picture.
        DrainThreadMessages();
        const win::headless_presenter::picture shown = Presenter().shown(window->m_hWnd);
        auto at = [&](int x, int y) { return shown.at(x, y) & 0xFFFFFF; };
        // The backgrounds start one pixel in from the edge, so window pixel (600, 5) is banner
        // pixel (599, 4).
        EXPECT_EQ(at(600, 5), SkinPixel("banner", 599, 4));
        // The first separator follows the first button, which starts at x = 1.
        const int separatorX = skin.at("screen").cx + 1;
        EXPECT_EQ(at(separatorX, B + P + 3 + 10), SkinPixel("bmline", 0, 10));
        EXPECT_EQ(at(kRightAreaLeft + 5, 6), SkinPixel("right", 5, 5));
        const CRect user = window->UserRect();
        const int cx = user.Width() / 2, cy = user.Height() / 2;
        // Without this difference the next check would hold for either picture and prove nothing.
        ASSERT_NE(SkinPixel("user", cx, cy), SkinPixel("user_d", cx, cy)) << "the two pictures tell the states apart";
        EXPECT_EQ(at(user.left + cx, user.top + cy), SkinPixel(type == ServerTypeService ? "user_d" : "user", cx, cy));
        window.reset();
    }
}

TEST_F(MainWindowTest, TheDownloadedPortraitIsDrawnIntoTheLoggedOnPicture) {
    session->portraitAddress = L"http://service.invalid/portrait.png";
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present);
        // Any picture that can be loaded will do as a portrait; a skin picture is at hand. The
        // second pass names a file that does not exist, and the plain logged-on picture must
        // remain.
        session->portraitPath = present ? SkinPicture("bottom") : L"/nonexistent/portrait.png";
        Open();
        window->Invalidate();
        DrainThreadMessages();
        const CRect user = window->UserRect();
        const int cx = user.Width() / 2, cy = user.Height() / 2;
        const uint32_t shown = Presenter().shown(window->m_hWnd).at(user.left + cx, user.top + cy) & 0xFFFFFF;
        // One comparison for both passes: the centre pixel must differ from the frame picture when
        // there is a portrait and equal it when there is none.
        EXPECT_EQ(shown == SkinPixel("user_d", cx, cy), !present);
        window.reset();
    }
}

// The saved scene.

TEST_F(MainWindowTest, TheSavedSceneIsRestoredInStoredOrderWithItsSkips) {
    const std::wstring picture = SkinPicture("logo");
    // Eight sources give five rows. The unknown camera, the empty text and the unknown type 7 are
    // left out, while an empty name is fine for a screen, and the same camera may appear twice.
    SetScene({Source(SOURCE_TYPE_PICTURE, picture), Source(SOURCE_TYPE_DEVICE, platform::widen(kCamera), {0, 0, 360, 180}),
              Source(SOURCE_TYPE_DEVICE, L"No Such Camera"), Source(SOURCE_TYPE_TEXT, L"你好"),
              Source(SOURCE_TYPE_TEXT, L""), Source(SOURCE_TYPE_SCREEN, L""), Source(7, L"unknown"),
              Source(SOURCE_TYPE_DEVICE, platform::widen(kCamera), {0, 0, 360, 180})});
    config->m_nFrameSizeCX = 1280;
    config->m_nFrameSizeCY = 720;
    Open();
    const std::vector<LayerNode*> rows = panels.rows->appended;
    // The compositor's list may lag behind the rows, so the test waits until the counts agree
    // before comparing.
    ASSERT_TRUE(eventually([&] { return window->Compositor()->Nodes().size() == rows.size(); }));
    // Compares node pointers, so the panel and the compositor must share the very same nodes in
    // the same order.
    EXPECT_EQ(window->Compositor()->Nodes(), rows) << "top first, as stored";
    std::vector<std::pair<int, std::wstring>> kinds;
    for (LayerNode* node : rows) kinds.emplace_back(node->kind, node->layer->name);
    EXPECT_EQ(kinds, (std::vector<std::pair<int, std::wstring>>{{LAYER_KIND_PICTURE, picture},
                                                                 {LAYER_KIND_DEVICE, platform::widen(kCamera)},
                                                                 {LAYER_KIND_TEXT, L"你好"},
                                                                 {LAYER_KIND_SCREEN, L"screen"},
                                                                 {LAYER_KIND_DEVICE, platform::widen(kCamera)}}));
    const std::vector<recording_pellucor::call> calls = pellucor.take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().what, "open");
    EXPECT_EQ(calls.front().name, kCamera);
    // A camera that is not in the device list must be skipped without any attempt to open it.
    for (const auto& call : calls) EXPECT_NE(call.name, "No Such Camera");
}

TEST_F(MainWindowTest, ARestoredCameraIsOpenedAtItsRectangleInCanvasPixels) {
    SetScene({Source(SOURCE_TYPE_DEVICE, platform::widen(kCamera), {10, 20, 370, 290})});
    config->m_nFrameSizeCX = 1280;
    config->m_nFrameSizeCY = 720;
    Open();
    const CCaptureDevice* device = window->Devices()->Devices().front().get();
    ASSERT_EQ(device->m_strName, kCamera);
    EXPECT_TRUE(device->IsOpen());
    // Stored rectangles refer to a canvas 720 wide. The rectangle is 360 x 270, and the factor
    // 1280 / 720 turns it into 640 x 480; the height uses the same factor as the width.
    EXPECT_EQ(device->m_nWidth, 360 * 1280 / 720);
    EXPECT_EQ(device->m_nHeight, 270 * 1280 / 720);
}

// The account.

TEST_F(MainWindowTest, TheAccountShowsByServerType) {
    struct Case {
        ServerType type;
        std::wstring label;
        int state;
        bool activityEnabled;
        bool queried;
    };
    // Only the first type is both logged on and offered activities. The other service shows the
    // account too but must not send a query.
    for (const Case& c : {Case{ServerTypeService, L"presenter", kAccountLoggedOn, true, true},
                          Case{ServerTypeOtherService, L"presenter", kAccountLoggedOn, false, false},
                          Case{ServerTypePush, L"未登录", kAccountNone, false, false},
                          Case{ServerTypeOffline, L"未登录", kAccountNone, false, false}}) {
        SCOPED_TRACE(int(c.type));
        session->type = c.type;
        Open();
        EXPECT_EQ(Control(IDC_MAIN_ACCOUNT).GetWindowText(), c.label);
        EXPECT_EQ(window->AccountState(), c.state);
        EXPECT_EQ(Control(IDC_MAIN_ACTIVITY).IsWindowEnabled() != 0, c.activityEnabled);
        const Log taken = Take();
        EXPECT_EQ(std::count(taken.begin(), taken.end(), "query presenter"), c.queried ? 1 : 0);
        if (c.queried) {
            // The answer comes back as a window message, so the query must carry the main window's
            // handle.
            EXPECT_EQ(session->queryReply, window->m_hWnd);
        }
        window.reset();
    }
}

// The portrait: rows or columns of the scaled picture are told apart by their blue byte.
std::unique_ptr<platform::gdi::image> Picture(int w, int h, int bpp,
                                              const std::function<std::vector<uint8_t>(int x, int y)>& pixel) {
    // The callback must return at least bpp / 8 bytes, in the order blue, green, red, alpha. Extra
    // bytes are ignored, which lets one four-byte callback fill 8, 24 and 32 bit pictures.
    auto picture = std::make_unique<platform::gdi::image>();
    picture->allocate(w, h, bpp, false);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::vector<uint8_t> p = pixel(x, y);
            std::memcpy(picture->row(y) + x * (bpp / 8), p.data(), size_t(bpp / 8));
        }
    return picture;
}

TEST(Portrait, TheCentredSquareOfTheScaledPortraitIsCopiedUnderTheFrame) {
    struct Case {
        int frameW, frameH;  // the portrait has the frame's size, so the scale is 1
        int targetBpp;
    };
    for (const Case c : {Case{36, 48, 24}, Case{48, 36, 24}, Case{36, 48, 32}}) {
        SCOPED_TRACE(std::to_string(c.frameW) + "x" + std::to_string(c.frameH) + "@" + std::to_string(c.targetBpp));
        // Each pixel carries its own position, row in blue and column in green, so a target pixel
        // tells which portrait pixel it was copied from.
        auto portrait = Picture(c.frameW, c.frameH, 24, [](int x, int y) {
            return std::vector<uint8_t>{uint8_t(y), uint8_t(x), 0x55};
        });
        // A clear frame with one opaque white pixel at (2, 3).
        auto frame = Picture(c.frameW, c.frameH, 32, [](int x, int y) {
            return x == 2 && y == 3 ? std::vector<uint8_t>{255, 255, 255, 255} : std::vector<uint8_t>{0, 0, 0, 0};
        });
        auto target = Picture(36, 36, c.targetBpp, [](int, int) {
            return std::vector<uint8_t>{9, 9, 9, 9};
        });
        ASSERT_TRUE(DrawPortrait(*portrait, *frame, *target));
        // Half of what exceeds 36 is cut at each side. For 36 x 48 dy is 6, so target row 0 must
        // show portrait row 6; for 48 x 36 the same happens with the columns.
        const int dx = (c.frameW - 36) / 2, dy = (c.frameH - 36) / 2;
        const int bytes = c.targetBpp / 8;
        // Corners, edges and one inner point are sampled. None of them is the white frame pixel's
        // place, so only the portrait should be seen.
        for (int y : {0, 17, 35})
            for (int x : {0, 20, 35}) {
                const uint8_t* p = target->row(y) + x * bytes;
                EXPECT_EQ(p[0], y + dy) << x << "," << y;
                EXPECT_EQ(p[1], x + dx) << x << "," << y;
                if (bytes == 4) {
                    // The frame and the portrait supply no alpha of their own here, so a 32 bit
                    // target must be made opaque: it was filled with 9.
                    EXPECT_EQ(p[3], 255);
                }
            }
    }
}

TEST(Portrait, TheFramePixelLandsWhereTheSquareStarts) {
    // A tall frame: the square starts 6 rows down the scaled portrait, and so does the frame.
    auto portrait = Picture(36, 48, 24, [](int, int) { return std::vector<uint8_t>{0, 0, 0}; });
    // The portrait is all black and the frame clear apart from this pixel, so 255 in the target
    // can come only from here.
    auto frame = Picture(36, 48, 32, [](int x, int y) {
        return x == 2 && y == 3 ? std::vector<uint8_t>{255, 255, 255, 255} : std::vector<uint8_t>{0, 0, 0, 0};
    });
    auto target = Picture(36, 36, 24, [](int, int) { return std::vector<uint8_t>{9, 9, 9}; });
    ASSERT_TRUE(DrawPortrait(*portrait, *frame, *target));
    int whiteRows = 0;
    // Scans the whole column x = 2 through its blue byte, at three bytes per pixel. A frame taken
    // from its own top would put the pixel in the same row here, so the count below also excludes
    // a second copy.
    for (int y = 0; y < 36; ++y)
        if (target->row(y)[2 * 3] == 255) {
            ++whiteRows;
            EXPECT_EQ(y, 3) << "frame pixel (2, 3) lands at the square's (2, 3)";
        }
    EXPECT_EQ(whiteRows, 1);
}

TEST(Portrait, EmptyOrUndrawablePicturesLeaveTheTargetAlone) {
    auto grey = [](int, int) { return std::vector<uint8_t>{9, 9, 9, 9}; };
    // Has no pixels allocated. It is tried in each of the three places in turn.
    platform::gdi::image empty;
    auto portrait = Picture(36, 36, 24, grey);
    auto frame = Picture(36, 36, 32, grey);
    // An 8 bit picture holds colour indexes, not colours, so it must be refused as a portrait.
    auto palette = Picture(36, 36, 8, grey);
    auto target = Picture(36, 36, 24, [](int, int) { return std::vector<uint8_t>{1, 2, 3}; });
    EXPECT_FALSE(DrawPortrait(empty, *frame, *target));
    EXPECT_FALSE(DrawPortrait(*portrait, empty, *target));
    EXPECT_FALSE(DrawPortrait(*portrait, *frame, empty));
    EXPECT_FALSE(DrawPortrait(*palette, *frame, *target));
    // Looks at the target after all four refusals: the 1, 2, 3 it was filled with must still be
    // there.
    EXPECT_EQ(target->row(20)[0], 1);
    EXPECT_EQ(target->row(20)[2], 3);
}

TEST(Portrait, ATargetShorterThanWideIsFilledOnlyToItsHeight) {
    // Under the address sanitizer an overrun of the 36 x 20 target would be reported.
    auto portrait = Picture(40, 40, 32, [](int, int) { return std::vector<uint8_t>{7, 7, 7, 255}; });
    auto frame = Picture(36, 36, 32, [](int, int) { return std::vector<uint8_t>{0, 0, 0, 0}; });
    auto target = Picture(36, 20, 24, [](int, int) { return std::vector<uint8_t>{1, 1, 1}; });
    ASSERT_TRUE(DrawPortrait(*portrait, *frame, *target));
    // Byte 35 * 3 of row 19 is the blue of the last pixel, which was 1 before drawing. It shows
    // that the copy reaches the end of the target as well as stopping there.
    EXPECT_NEAR(target->row(19)[35 * 3], 7, 1) << "the last row and column are the portrait's";
}

// The banner.

TEST_F(MainWindowTest, BannerClicksOpenTheLogoffPanelOnTheUserPictureAndDragElsewhere) {
    Open();
    // Moving the window away from the origin makes client and screen coordinates differ, so a
    // panel placed without the conversion would be noticed.
    window->SetWindowPos(nullptr, 100, 100, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
    const CRect user = window->UserRect();
    const CPoint inside{user.left + 3, user.top + 4};
    Take();
    for (const win::mouse_button button : {win::mouse_button::left, win::mouse_button::right}) {
        win::deliver_mouse(window->m_hWnd, {win::mouse_action::press, button, inside.x, inside.y});
        win::deliver_mouse(window->m_hWnd, {win::mouse_action::release, button, inside.x, inside.y});
        DrainThreadMessages();
        // The pop-up must be moved before it is shown, or it would appear briefly at its old
        // place. The position is the click's point in screen coordinates.
        EXPECT_EQ(Take(), (Log{"logoff move " + Num(100 + inside.x) + " " + Num(100 + inside.y), "logoff show",
                               "logoff autohide 500"}));
    }
    // Right-clicking the banner elsewhere does nothing; pressing and moving drags the window.
    const CPoint banner{600, 44};
    win::deliver_mouse(window->m_hWnd, {win::mouse_action::press, win::mouse_button::right, banner.x, banner.y});
    win::deliver_mouse(window->m_hWnd, {win::mouse_action::release, win::mouse_button::right, banner.x, banner.y});
    DrainThreadMessages();
    EXPECT_EQ(WindowRect().left, 100);
    win::deliver_mouse(window->m_hWnd, {win::mouse_action::press, win::mouse_button::left, banner.x, banner.y});
    // The press has to be handled before the pointer moves, since it is what starts the drag.
    DrainThreadMessages();
    win::deliver_mouse(window->m_hWnd, {win::mouse_action::move, win::mouse_button::none, banner.x + 30, banner.y + 20});
    win::deliver_mouse(window->m_hWnd, {win::mouse_action::release, win::mouse_button::left, banner.x + 30, banner.y + 20});
    DrainThreadMessages();
    // The window follows the pointer's distance, not its position: 100 + 30, and 100 + 20 for the
    // top.
    EXPECT_EQ(WindowRect().left, 130);
    EXPECT_EQ(WindowRect().top, 120);
    for (const std::string& s : Take()) EXPECT_FALSE(s.starts_with("logoff")) << s;
}

// Live state.

TEST(LiveStateText, EveryStateHasItsText) {
    // The last two entries are numbers outside the known states and must give an empty text, like
    // LiveReconnectFailed.
    const std::vector<std::pair<int32_t, std::wstring>> table{
        {LiveIdle, L"停止"},        {LiveStarted, L"准备直播"},   {LiveOpening, L"获取配置"},
        {LiveOpened, L"准备就绪"},  {LiveReconnecting, L"正在重连"}, {LiveReconnectFailed, L""},
        {LiveStopping, L"正在停止"}, {LiveSaving, L"保存文件"},    {10, L""},
        {-1, L""}};
    // A time is passed along although these states do not show one, which proves that it is
    // ignored.
    for (const auto& [state, text] : table) EXPECT_EQ(LiveStateText(state, 3725000), text) << state;
    for (const int32_t state : {LiveRecordingOnly, LiveOnAir}) {
        // 3725000 ms are 3725 s, or 3600 + 2 * 60 + 5.
        EXPECT_EQ(LiveStateText(state, 3725000), L"01:02:05");
        EXPECT_EQ(LiveStateText(state, 0), L"00:00:00");
        // Parts of a second are cut off, not rounded up.
        EXPECT_EQ(LiveStateText(state, 999), L"00:00:00");
        // 360000 s are exactly 100 hours: the hours neither wrap at 24 nor lose their third digit.
        EXPECT_EQ(LiveStateText(state, 360000000), L"100:00:00");
    }
}

TEST_F(MainWindowTest, TheStatusLabelShowsEachReport) {
    Open();
    // The state travels in the first message argument and the elapsed milliseconds in the second.
    window->SendMessage(WM_LIVE_STATE, LiveRecordingOnly, 3725000);
    EXPECT_EQ(StatusText(), L"01:02:05");
    window->SendMessage(WM_LIVE_STATE, LiveSaving, 0);
    EXPECT_EQ(StatusText(), L"保存文件");
    window->SendMessage(WM_LIVE_STATE, LiveReconnectFailed, 0);
    EXPECT_EQ(StatusText(), L"");
    window->SendMessage(WM_LIVE_STATE, LiveIdle, 0);
    EXPECT_EQ(StatusText(), L"停止");
}

TEST_F(MainWindowTest, OnAirReportsAnnounceUntilTheServiceAccepts) {
    Open();
    // The engine itself must be on air, because reports that no longer match its state are
    // ignored.
    Engine(LiveOnAir);
    session->acceptsStart = false;
    Take();
    window->SendMessage(WM_LIVE_STATE, LiveOnAir, 1000);
    window->SendMessage(WM_LIVE_STATE, LiveOnAir, 2000);
    // The first two reports were refused and leave the broadcast unannounced. The third is
    // accepted, so the fourth causes no call, yet the label still moves on to 4 seconds.
    session->acceptsStart = true;
    window->SendMessage(WM_LIVE_STATE, LiveOnAir, 3000);
    window->SendMessage(WM_LIVE_STATE, LiveOnAir, 4000);
    EXPECT_EQ(Take(), (Log{"session start", "session start", "session start"}));
    EXPECT_EQ(StatusText(), L"00:00:04");
}

TEST_F(MainWindowTest, TheDurationLimitEndsOnlyServiceBroadcastsAndNothingFollowsTheStop) {
    struct Case {
        ServerType type;
        int32_t limit;
        int64_t elapsedMs;
        bool stops;
    };
    // The limit is in seconds and the elapsed time in milliseconds: 30 lets 29999 pass and stops
    // at 30000. A limit of 0 stops at the first report and -1 does not stop even after 100 hours.
    // Other server types ignore the limit.
    for (const Case c : {Case{ServerTypeService, 30, 29999, false}, Case{ServerTypeService, 30, 30000, true},
                         Case{ServerTypeService, 0, 0, true}, Case{ServerTypeService, -1, 360000000, false},
                         Case{ServerTypeOtherService, 0, 5000, false}, Case{ServerTypePush, 0, 5000, false},
                         Case{ServerTypeOffline, 0, 5000, false}}) {
        SCOPED_TRACE(std::to_string(int(c.type)) + " " + std::to_string(c.limit) + " " + std::to_string(c.elapsedMs));
        session->type = c.type;
        session->durationLimit = c.limit;
        // The session outlives the windows of this loop, so an announcement accepted in one case
        // would otherwise suppress the next one.
        session->announced = false;
        Open();
        Engine(LiveOnAir);
        Take();
        window->SendMessage(WM_LIVE_STATE, LiveOnAir, c.elapsedMs);
        const Log taken = Take();
        const bool announced = std::count(taken.begin(), taken.end(), "session start") == 1;
        EXPECT_EQ(announced, !c.stops) << "no announcement after the stop";
        EXPECT_EQ(std::count(taken.begin(), taken.end(), "engine stop"), c.stops ? 1 : 0);
        // Stopping must not go through a start-or-stop toggle that could open the engine again.
        EXPECT_EQ(std::count(taken.begin(), taken.end(), "engine open"), 0) << "the limit never starts";
        // After a stop the label must no longer show the running time of the report that caused
        // it.
        EXPECT_EQ(StatusText() == LiveStateText(LiveOnAir, c.elapsedMs), !c.stops);
        window.reset();
    }
}

TEST_F(MainWindowTest, AStaleOnAirReportDoesNothing) {
    // On a live engine, -1 would lead to an announcement and 0 to a stop, so the pair covers both
    // actions a late report could cause.
    for (const int32_t limit : {-1, 0})
        for (const LiveState now : {LiveIdle, LiveStopping, LiveSaving}) {
            SCOPED_TRACE(std::to_string(limit) + " " + std::to_string(now));
            session->durationLimit = limit;
            Open();
            Engine(now);
            // Gives the label a known text, so that a late report which still changed it would be
            // seen.
            window->SendMessage(WM_LIVE_STATE, LiveStopping, 0);
            Take();
            window->SendMessage(WM_LIVE_STATE, LiveOnAir, 120000);
            EXPECT_EQ(Take(), Log{}) << "neither a stop nor an announcement";
            EXPECT_EQ(StatusText(), L"正在停止");
            window.reset();
        }
    // Without any engine too.
    Open();
    // No engine has been made for this window, so the handler has to cope with there being none;
    // the label keeps its initial text.
    window->SendMessage(WM_LIVE_STATE, LiveOnAir, 120000);
    EXPECT_EQ(StatusText(), L"停止");
}

// Activities.

TEST_F(MainWindowTest, ActivityListResults) {
    const std::vector<SessionActivity> two{{11, 0, L"第一"}, {12, 1, L"第二"}};
    struct Case {
        intptr_t result;
        std::optional<std::vector<SessionActivity>> list;
        LRESULT answer;
        int32_t chosen;  // 99: the earlier choice stays
        std::wstring button;
        bool failureShown;
    };
    // A ready list selects its first entry; ready but empty or absent keeps the earlier choice,
    // and only the absent one answers 1. Not offered and failed both clear the choice, but only a
    // failure is shown to the user.
    const std::vector<Case> table{
        {kActivityListReady, two, 0, 11, L"第一", false},
        {kActivityListReady, std::vector<SessionActivity>{}, 0, 99, L"earlier", false},
        {kActivityListReady, std::nullopt, 1, 99, L"earlier", false},
        {kActivityListNotOffered, std::nullopt, 1, -1, L"活动列表", false},
        {kActivityListFailed, std::nullopt, 0, -1, L"活动列表", true},
    };
    Open();
    for (const Case& c : table) {
        SCOPED_TRACE(c.result);
        // Every case starts from activity 99, so that keeping the choice and clearing it can be
        // told apart.
        session->activities = std::vector<SessionActivity>{{99, 0, L"earlier"}};
        window->SendMessage(WM_ACTIVITY_SELECTED, 0);
        ASSERT_EQ(window->ChosenActivity(), 99);
        session->activities = c.list;
        messages.clear();
        Take();
        EXPECT_EQ(window->SendMessage(WM_ACTIVITY_LIST, c.result), c.answer);
        EXPECT_EQ(window->ChosenActivity(), c.chosen);
        EXPECT_EQ(ActivityText(), c.button);
        // Being the first entry, the join must come before anything else the handler logs.
        EXPECT_EQ(Take().front(), "join") << "the worker is joined on every result";
        EXPECT_EQ(messages, c.failureShown ? std::vector<std::wstring>{main_text::list_failed} : std::vector<std::wstring>{});
    }
}

TEST_F(MainWindowTest, ChoosingAnActivityByIndex) {
    Open();
    session->activities = std::vector<SessionActivity>{{11, 0, L"第一"}, {12, 1, L"第二"}};
    EXPECT_EQ(window->SendMessage(WM_ACTIVITY_SELECTED, 1), 0);
    EXPECT_EQ(window->ChosenActivity(), 12);
    EXPECT_EQ(ActivityText(), L"第二");
    // Index 2 is one past the end, and -99 turns into a huge unsigned value, so a check against
    // the size covers both. Index 0 would be valid, but the list is taken away first.
    for (const WPARAM index : {WPARAM(2), WPARAM(-99), WPARAM(0)}) {
        SCOPED_TRACE(index);
        // Restores a valid choice, so that the -1 below is the result of the refused index and not
        // left from the previous pass.
        window->SendMessage(WM_ACTIVITY_SELECTED, 1);
        if (index == 0) session->activities.reset();
        EXPECT_EQ(window->SendMessage(WM_ACTIVITY_SELECTED, index), 1);
        EXPECT_EQ(window->ChosenActivity(), -1);
        EXPECT_EQ(ActivityText(), L"活动列表");
    }
}

// Buttons that follow the panels.

TEST_F(MainWindowTest, MuteNotificationsSelectTheirButtons) {
    Open();
    // Reads the flag from the button itself; the cast to a reference throws if the control is of
    // another type.
    auto selected = [&](UINT id) { return dynamic_cast<brelvantopc::ui::CImageButton&>(Control(id)).m_bSelected; };
    for (auto [message, id, other] : {std::tuple{WM_MIC_MUTE, IDC_MAIN_MIC, IDC_MAIN_SPEAKER},
                                      std::tuple{WM_SPK_MUTE, IDC_MAIN_SPEAKER, IDC_MAIN_MIC}}) {
        window->SendMessage(message, 1);
        EXPECT_TRUE(selected(id));
        EXPECT_FALSE(selected(other));
        window->SendMessage(message, 0);
        EXPECT_FALSE(selected(id));
    }
}

TEST_F(MainWindowTest, AnUnusedDeviceIsStoppedOnlyWhenItIsOpen) {
    SetScene({Source(SOURCE_TYPE_DEVICE, platform::widen(kCamera))});
    Open();
    CCaptureDevice* device = window->Devices()->Devices().front().get();
    ASSERT_TRUE(device->IsOpen());
    Take();
    // An id that no device is expected to have must be ignored.
    window->SendMessage(WM_DEVICE_UNUSED, 9999);
    EXPECT_EQ(Take(), Log{});
    window->SendMessage(WM_DEVICE_UNUSED, device->m_nId);
    EXPECT_EQ(Take(), Log{"device stop"});
    EXPECT_FALSE(device->IsOpen());
    // The device is closed by now, so a repeated notice must not stop it a second time.
    window->SendMessage(WM_DEVICE_UNUSED, device->m_nId);
    EXPECT_EQ(Take(), Log{});
}

// Log-off and exit.

TEST_F(MainWindowTest, LogoffAndExitAreRefusedWhileTheEngineIsNotIdle) {
    Open();
    // Relies on the states from LiveRecordingOnly to LiveSaving being consecutive numbers;
    // LiveIdle lies outside the range and is tried after the loop.
    for (int state = LiveRecordingOnly; state <= LiveSaving; ++state) {
        SCOPED_TRACE(state);
        Engine(LiveState(state));
        messages.clear();
        EXPECT_EQ(window->SendMessage(WM_LOGOFF, 1), 1);
        exitChoice = CExitDlg::kExit;
        // A button click as its parent receives it: the control's id in the low half and the
        // notification code in the high half.
        window->SendMessage(win::WM_COMMAND, IDC_MAIN_CLOSE | (win::BN_CLICKED << 16), 0);
        // One message comes from the log-off and one from the exit, and neither may hide the
        // window.
        EXPECT_EQ(messages, (std::vector<std::wstring>(2, main_text::live_running)));
        EXPECT_TRUE(window->IsWindowVisible());
        EXPECT_EQ(AfxGetMainWnd(), window.get());
    }
    Engine(LiveIdle);
    EXPECT_EQ(window->SendMessage(WM_LOGOFF, 1), 0);
    EXPECT_FALSE(window->IsWindowVisible());
    EXPECT_EQ(AfxGetMainWnd(), nullptr) << "the logon dialog comes next, not the end of the program";
}

TEST_F(MainWindowTest, TheExitQuestionsAnswers) {
    struct Case {
        intptr_t answer;
        int choice;
        bool visible, iconic;
    };
    // The choice counts only when the dialog was confirmed. The tray choice iconifies here,
    // because the presenter has no tray, and an iconified window still counts as visible.
    for (const Case c : {Case{win::IDCANCEL, CExitDlg::kExit, true, false}, Case{win::IDOK, CExitDlg::kToTray, true, true},
                         Case{win::IDOK, CExitDlg::kExit, false, false}}) {
        SCOPED_TRACE(std::to_string(c.answer) + " " + std::to_string(c.choice));
        exitAnswer = c.answer;
        exitChoice = c.choice;
        Open();
        window->SendMessage(win::WM_COMMAND, IDC_MAIN_CLOSE | (win::BN_CLICKED << 16), 0);
        EXPECT_EQ(window->IsWindowVisible() != 0, c.visible);
        EXPECT_EQ(window->IsIconic() != 0, c.iconic);
        window.reset();
    }
}

TEST_F(MainWindowTest, LogoffEndsTheRunWithOkAndExitWithCancel) {
    for (const bool logoff : {true, false}) {
        SCOPED_TRACE(logoff);
        // Runs while the window is being initialised inside DoModal(), the only point at which a
        // test can leave input for the modal loop to find.
        panels.onLogoffCreate = [logoff](CWnd* main) {
            if (logoff)
                main->PostMessage(WM_LOGOFF, 1);
            else
                win::deliver_close(main->m_hWnd);
        };
        // Not opened through Open(), as DoModal() creates the window itself and returns only when
        // it has ended.
        window = std::make_unique<CBrelvantoPCDlg>(Parts());
        Presenter();
        // The caller tells the two endings apart by this value alone: IDOK after a log-off,
        // IDCANCEL after an exit.
        EXPECT_EQ(window->DoModal(), logoff ? win::IDOK : win::IDCANCEL);
        EXPECT_EQ(exitQuestions, logoff ? 0 : 1);
        window.reset();
        exitQuestions = 0;
    }
}

TEST_F(MainWindowTest, EnterEndsNothingAndEscapeAsksTheExitQuestion) {
    // Enter comes first, so if it ended the dialog the exit question would not be asked and the
    // count below would be 0.
    panels.onLogoffCreate = [](CWnd* main) {
        win::deliver_key(main->m_hWnd, {true, win::VK_RETURN});
        win::deliver_key(main->m_hWnd, {false, win::VK_RETURN});
        win::deliver_key(main->m_hWnd, {true, win::VK_ESCAPE});
        win::deliver_key(main->m_hWnd, {false, win::VK_ESCAPE});
    };
    window = std::make_unique<CBrelvantoPCDlg>(Parts());
    Presenter();
    EXPECT_EQ(window->DoModal(), win::IDCANCEL);
    EXPECT_EQ(exitQuestions, 1);
}

// The tray.

TEST_F(MainWindowTest, MinimisingGoesToTheTrayAndAClickOnTheIconBringsTheWindowBack) {
    Presenter().host = true;
    Open();
    EXPECT_EQ(window->Compositor()->previewOn.load(), 1);
    window->SendMessage(win::WM_COMMAND, IDC_MAIN_MINIMIZE | (win::BN_CLICKED << 16), 0);
    // Holds only while no earlier test has had a tray, since the presenter's records are shared.
    ASSERT_EQ(Presenter().icons.size(), 1u);
    // A copy, because each later minimising adds to the vector and could move its elements.
    const win::tray_icon_state icon = Presenter().icons.back();
    EXPECT_EQ(icon.tooltip, "Ostravel直播");
    EXPECT_EQ(icon.notify_window, window->m_hWnd);
    EXPECT_EQ(icon.callback_message, WM_TRAY_NOTIFY);
    EXPECT_GT(icon.icon.width, 0);
    EXPECT_NE(icon.icon.pixels, nullptr);
    EXPECT_FALSE(window->IsWindowVisible());
    EXPECT_TRUE(window->InTray());
    EXPECT_EQ(window->Compositor()->previewOn.load(), 0) << "a window in the tray renders no preview";

    window->SendMessage(WM_TRAY_NOTIFY, icon.id, 512);  // a pointer move
    EXPECT_FALSE(window->IsWindowVisible());
    // Either click code must bring the window back, remove the icon, and switch the preview on
    // again.
    for (const LPARAM click : {LPARAM(513), LPARAM(516)}) {
        window->SendMessage(WM_TRAY_NOTIFY, icon.id, click);
        EXPECT_TRUE(window->IsWindowVisible());
        EXPECT_EQ(Presenter().removed.back(), icon.id);
        EXPECT_NE(window->GetExStyle() & win::WS_EX_TOPMOST, 0u);
        EXPECT_EQ(window->Compositor()->previewOn.load(), 1);
        // Sends the window back to the tray, so that the next click also starts from there.
        window->MinimizeToTray();
    }
}

TEST_F(MainWindowTest, WithoutATrayMinimisingIconifies) {
    Open();
    for (const bool byWindowManager : {false, true}) {
        SCOPED_TRACE(byWindowManager);
        if (byWindowManager) {
            // The window manager can iconify the window without calling MinimizeToTray(), so the
            // preview must also be switched off on this path.
            win::deliver_minimized(window->m_hWnd, true);
            DrainThreadMessages();
        } else {
            window->MinimizeToTray();
        }
        EXPECT_TRUE(window->IsIconic());
        EXPECT_FALSE(window->InTray());
        EXPECT_EQ(window->Compositor()->previewOn.load(), 0);
        window->ShowWindow(win::SW_RESTORE);
        EXPECT_FALSE(window->IsIconic());
        EXPECT_EQ(window->Compositor()->previewOn.load(), 1);
    }
}

// Teardown.

TEST_F(MainWindowTest, DestroyingTheWindowSavesTheSceneAndTheGains) {
    const std::wstring picture = SkinPicture("logo");
    SetScene({Source(SOURCE_TYPE_TEXT, L"标题"), Source(SOURCE_TYPE_PICTURE, picture)});
    // Puts the starting state on disk, so that the file can be compared with it while the engine
    // is being deleted.
    ASSERT_EQ(config->Save(), CONFIG_OK);
    const std::string before = folder.read_user_file();
    Open();
    // The scene is saved from what the window holds, so both layers must have arrived before it is
    // destroyed.
    ASSERT_TRUE(eventually([&] { return window->Compositor()->Nodes().size() == 2; }));
    window->AudioEngine()->micGain.store(0.123456f);
    window->AudioEngine()->spkGain.store(0.654321f);
    Engine(LiveIdle);
    bool unsavedWhenDeleted = false;
    // Set on the engine itself, which exists already. If the saving came first, the file would
    // have changed by the time this runs.
    engine->onDelete = [&] { unsavedWhenDeleted = folder.read_user_file() == before; };
    window->DestroyWindow();
    EXPECT_TRUE(unsavedWhenDeleted) << "the engine goes before the configuration is saved";
    EXPECT_EQ(window->LiveEngine(), nullptr);

    // Loads a second configuration from the folder, so the checks see what was written and not
    // what is still in memory.
    const std::unique_ptr<CConfig> saved = folder.load();
    EXPECT_NEAR(saved->m_fMicGain, 0.123456f, 1e-6);
    EXPECT_NEAR(saved->m_fSpkGain, 0.654321f, 1e-6);
    ASSERT_EQ(saved->m_listScene.size(), 1u);
    std::vector<std::pair<int, std::wstring>> sources;
    for (const auto& s : saved->m_listScene.front()->m_listSource) sources.emplace_back(s->nType, s->strSourceName);
    EXPECT_EQ(sources, (std::vector<std::pair<int, std::wstring>>{{SOURCE_TYPE_TEXT, L"标题"}, {SOURCE_TYPE_PICTURE, picture}}));
}

TEST_F(MainWindowTest, TheDestructorFreesPanelsThenDevicesThenTheScene) {
    SetScene({Source(SOURCE_TYPE_DEVICE, platform::widen(kCamera)), Source(SOURCE_TYPE_SCREEN, L"")});
    Open();
    ASSERT_TRUE(eventually([&] { return window->Compositor()->Nodes().size() == 2; }));
    // Destroyed separately, and its log lines dropped, so that only the destructor's own work is
    // compared below.
    window->DestroyWindow();
    Take();
    window.reset();
    const Log order = Take();
    const Log expected{"activity deleted", "layout deleted", "scene rows deleted", "speaker deleted", "mic deleted",
                       "logoff deleted", "strip deleted", "device stop"};
    // The two more are the layers. The check also has to stop the test here, as the iterators
    // below would otherwise run past the end.
    ASSERT_GE(order.size(), expected.size() + 2);
    // The device is stopped after the last panel and before the first layer goes.
    EXPECT_EQ(Log(order.begin(), order.begin() + long(expected.size())), expected);
    Log layers(order.begin() + long(expected.size()), order.end());
    // The order between the two layers is not part of the rule, so they are sorted before
    // comparing.
    std::sort(layers.begin(), layers.end());
    EXPECT_EQ(layers, (Log{"layer deleted Test Pattern Camera 1", "layer deleted screen"}));
}

// Desktop composition follows CloseAero.

TEST_F(MainWindowTest, CloseAeroSwitchesDesktopComposition) {
    // The second pass also shows that composition is switched on again after the first has
    // disabled it.
    for (const uint8_t closeAero : {uint8_t(1), uint8_t(0)}) {
        config->m_bCloseAero = closeAero;
        Open();
        EXPECT_EQ(platform::shell::dwm_composition_flag(),
                  closeAero ? platform::shell::dwm_ec_disable_composition : platform::shell::dwm_ec_enable_composition);
        window.reset();
    }
}

TEST(ProgramLiveEngine, IsTheMediaCallbacksEngineWhileItLives) {
    // Gives the engine a real window id to report to without building the main window.
    platform::window::target main;
    std::unique_ptr<ILiveEngineLink> engine = MakeProgramLiveEngine(main.id());
    // The media callbacks find the engine through this global pointer, so making the engine must
    // set it and deleting it must clear it.
    EXPECT_NE(g_pLiveEngine.load(), nullptr);
    EXPECT_EQ(engine->State(), LiveIdle);
    EXPECT_EQ(engine->SceneEncoder()->SceneStateWindow(), main.id());
    EXPECT_EQ(engine->Stop(), 0) << "an idle engine has nothing to stop";
    engine.reset();
    EXPECT_EQ(g_pLiveEngine.load(), nullptr);
}

}  // namespace
