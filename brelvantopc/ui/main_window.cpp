// The main window's construction, initialisation, layout, painting and placement.
#include "brelvantopc/ui/main_window.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "brelvantopc/core/image_ops.h"
#include "brelvantopc/core/text_layers.h"
#include "brelvantopc/ui/message_box.h"
#include "brelvantopc/ui/window_helpers.h"
#include "platform/audio/audio_clock.h"
#include "platform/audio/virtual_endpoints.h"
#include "platform/mfc/afxddx.h"
#include "platform/shell/shell.h"
#include "platform/text/wide_text.h"

namespace win = platform::window;
namespace gdi = platform::gdi;

namespace {

// Stored as blue, green, red from the high byte down: red 0xF7, green 0x92, blue 0x1C. This is the
// same orange as the logon dialog's background.
constexpr COLORREF kDialogBackground = 0x1C92F7;
constexpr COLORREF kLabelText = 0x1C92F7;
constexpr int kTemplateHeight = 520;
constexpr uint8_t kGb2312Charset = 134;
// With the caption hit code added, the system command starts a move as if the title bar had been
// pressed, which is how a window without a caption is dragged.
constexpr UINT kMoveByCaption = win::SC_MOVE | win::HTCAPTION;

void RegisterMainTemplate() {
    // Registration happens once per process, whether RegisterTemplate or a constructor asks first.
    // The rectangles are starting positions; LoadSkin and ArrangeForPreview lay the buttons out
    // again from the picture sizes.
    static const bool registered = [] {
        const std::uint32_t button = BS_OWNERDRAW;
        RegisterDialogTemplate(IDD_MAIN_DLG,
                               {kMainWidth, kTemplateHeight, win::WS_POPUP | win::WS_CAPTION | win::WS_SYSMENU, 0,
                                main_text::caption, true,
                                {{IDC_MAIN_LOGO, "Button", L"WebURL", button, {1, 1, 131, 49}},
                                 {IDC_MAIN_SETTINGS, "Button", L"设置", button, {140, 10, 172, 42}},
                                 {IDC_MAIN_ACTIVITY, "Button", L"活动列表", button, {180, 12, 290, 40}},
                                 {IDC_MAIN_ACCOUNT, "Static", L"", SS_LEFT, {350, 18, 560, 36}},
                                 {IDC_MAIN_MINIMIZE, "Button", L"最小化", button, {640, 11, 664, 35}},
                                 {IDC_MAIN_CLOSE, "Button", L"关闭", button, {687, 11, 711, 35}},
                                 {IDC_MAIN_SCREEN, "Button", L"屏幕", button, {1, 460, 81, 520}},
                                 {IDC_MAIN_PICTURE, "Button", L"图片", button, {83, 460, 163, 520}},
                                 {IDC_MAIN_CAMERA, "Button", L"摄像头", button, {165, 460, 245, 520}},
                                 {IDC_MAIN_TEXT, "Button", L"文字", button, {247, 460, 327, 520}},
                                 {IDC_MAIN_SPEAKER, "Button", L"喇叭", button, {340, 470, 372, 502}},
                                 {IDC_MAIN_MIC, "Button", L"麦克风", button, {382, 470, 414, 502}},
                                 {IDC_MAIN_START_STOP, "Button", L"启动/停止", button, {424, 466, 534, 500}},
                                 {IDC_MAIN_RECORD, "Button", L"录制", button, {544, 466, 634, 488}},
                                 {IDC_MAIN_STATUS, "Static", L"停止", SS_LEFT, {544, 490, 704, 510}}},
                                main_text::window_class});
        return true;
    }();
    (void)registered;
}

HFONT MakeInterfaceFont() {
    gdi::LOGFONTW description{};
    // The structure is zeroed, and the copy of the face name stops one short of LF_FACESIZE, so
    // the name stays null-terminated whatever its length. The caller owns the font; the window's
    // destructor deletes it.
    description.lfHeight = 18;
    description.lfWeight = 1;
    description.lfCharSet = kGb2312Charset;
    const std::wstring face = L"微软雅黑";
    std::wmemcpy(description.lfFaceName, face.data(), std::min<std::size_t>(face.size(), gdi::LF_FACESIZE - 1));
    return gdi::CreateFontIndirectW(&description);
}

// Moves a control to (x, y) with the size of its picture.
void PlaceSized(CWnd& control, const brelvantopc::ui::CImage& picture, int x, int y) {
    control.SetWindowPos(nullptr, x, y, picture.GetWidth(), picture.GetHeight(), win::SWP_NOZORDER);
}

// Moves a control to (x, y), keeping its size.
void PlaceKept(CWnd& control, int x, int y) {
    // The zero width and height are ignored because of SWP_NOSIZE.
    control.SetWindowPos(nullptr, x, y, 0, 0, win::SWP_NOZORDER | win::SWP_NOSIZE);
}

std::vector<std::string> Utf8Names(const std::vector<std::wstring>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::wstring& n : names) out.push_back(platform::narrow(n));
    return out;
}

// The pixels of a picture as packed rows of `channels` bytes (24-bit BGR, 32-bit BGRA).
std::vector<uint8_t> PackedRows(gdi::image& picture, int channels) {
    const int w = picture.GetWidth(), h = picture.GetHeight();
    std::vector<uint8_t> out(size_t(w) * size_t(h) * size_t(channels));
    // Each row is fetched through row(y), so padding at the end of the picture's rows stays out of
    // the packed copy. The resize and blend calls can then use width times channels as the stride.
    for (int y = 0; y < h; ++y) std::memcpy(out.data() + size_t(y) * size_t(w) * size_t(channels), picture.row(y), size_t(w) * size_t(channels));
    return out;
}

}  // namespace

// The info lines drawn by the compositor, for example 1920*1080, 2500kbps and 25fps, each after
// its label and separated by line breaks.
std::wstring MainInfoText(const CConfig& config) {
    return L"·视频尺寸：" + std::to_wstring(config.m_nFrameSizeCX) + L"*" + std::to_wstring(config.m_nFrameSizeCY) +
           L"\r\n·视频码率：" + std::to_wstring(config.m_nBitrate) + L"kbps\r\n·视频帧率：" +
           std::to_wstring(config.m_nFramerate) + L"fps";
}

win::window_icon LoadWindowIcon(const std::wstring& path) {
    brelvantopc::ui::CImage file;
    file.Load(path);
    // This refers to the picture inside file, so file must live until the copy below is done.
    gdi::image& picture = file.Picture();
    win::window_icon icon;
    // A file that failed to load or has no alpha channel gives an icon with no pixels; the caller
    // passes it on without a check of its own.
    if (picture.IsNull() || picture.GetBPP() != 32) return icon;
    icon.width = picture.GetWidth();
    icon.height = picture.GetHeight();
    const size_t rowBytes = size_t(icon.width) * 4;
    icon.pixels.resize(rowBytes * size_t(icon.height));
    for (int y = 0; y < icon.height; ++y) std::memcpy(&icon.pixels[size_t(y) * rowBytes], picture.row(y), rowBytes);
    return icon;
}

// Scales the portrait to the frame's proportions, blends the frame over it and copies the centred
// square into the target. Every failure returns before the first write to the target, so the
// target then keeps its old pixels.
bool DrawPortrait(gdi::image& portrait, gdi::image& frame, gdi::image& target) {
    if (portrait.IsNull() || frame.IsNull() || target.IsNull()) return false;
    if (frame.GetBPP() != 32 || (target.GetBPP() != 24 && target.GetBPP() != 32)) return false;
    const int side = target.GetWidth();
    const int fw = frame.GetWidth(), fh = frame.GetHeight();
    // The shorter side becomes the target's width and the longer follows in proportion. With a
    // target 48 wide and a frame of 60 by 80, sw is 48 and sh is 80 * 48 / 60 = 64.
    const int sw = fw < fh ? side : fw * side / fh;
    const int sh = fw < fh ? fh * side / fw : side;
    if (sw <= 0 || sh <= 0) return false;

    // The portrait scaled to the frame's proportions, as BGR24.
    std::vector<uint8_t> scaled(size_t(sw) * size_t(sh) * 3);
    const int pw = portrait.GetWidth(), ph = portrait.GetHeight();
    if (portrait.GetBPP() == 32) {
        const std::vector<uint8_t> source = PackedRows(portrait, 4);
        std::vector<uint8_t> scaled32(size_t(sw) * size_t(sh) * 4);
        if (IppResize32(source.data(), pw, ph, pw * 4, scaled32.data(), sw, sh, sw * 4) != 0) return false;
        // Copies the first three of every four bytes, which drops the alpha channel and leaves
        // BGR.
        for (size_t i = 0, n = size_t(sw) * size_t(sh); i < n; ++i) std::memcpy(&scaled[i * 3], &scaled32[i * 4], 3);
    } else if (portrait.GetBPP() == 24) {
        const std::vector<uint8_t> source = PackedRows(portrait, 3);
        if (IppResize24(source.data(), pw, ph, pw * 3, scaled.data(), sw, sh, sw * 3) != 0) return false;
    } else {
        return false;
    }

    // The frame over the centred square.
    const int offsetX = sh > sw ? 0 : (sw - side) / 2;
    const int offsetY = sh > sw ? (sh - side) / 2 : 0;
    const std::vector<uint8_t> framePixels = PackedRows(frame, 4);
    // The frame goes in at its own size, without scaling, with its corner at the centred square's
    // corner.
    IppBlendAlpha(scaled.data(), sw, sh, framePixels.data(), fw, fh, offsetX, offsetY);

    // The square into the target, clipped to it, in the target's own pixel format.
    const int rows = std::min({side, target.GetHeight(), sh - offsetY});
    const int columns = std::min(side, sw - offsetX);
    const int bytes = target.GetBPP() / 8;
    for (int y = 0; y < rows; ++y) {
        const uint8_t* from = &scaled[(size_t(y + offsetY) * size_t(sw) + size_t(offsetX)) * 3];
        uint8_t* to = target.row(y);
        for (int x = 0; x < columns; ++x) {
            std::memcpy(to + x * bytes, from + x * 3, 3);
            // A 32-bit target gets full opacity, because the blended source has no alpha to carry
            // over.
            if (bytes == 4) to[x * 4 + 3] = 255;
        }
    }
    return true;
}

CBrelvantoPCDlg::CBrelvantoPCDlg(MainWindowParts parts)
    : CDialogEx(IDD_MAIN_DLG), m_parts(std::move(parts)), m_pConfig(m_parts.config), m_pSession(m_parts.session.get()) {
    RegisterMainTemplate();
    // The preview is made first because the compositor takes its pointer. There is no window yet,
    // so the compositor starts with no_window and OnInitDialog supplies the owner later.
    if (m_parts.panels.preview) m_pPreview = m_parts.panels.preview(this);
    m_pCompositor = std::make_unique<CSceneCompositor>(win::no_window, m_pPreview.get(), m_parts.layerFactory.get());
    // The default audio system is made only when the caller has supplied none, and it must be in
    // place before the audio engine is built on it.
    if (!m_parts.audioSystem)
        m_parts.audioSystem = platform::audio::virtual_endpoint_system::make_default(platform::audio::system_audio_clock());
    m_pAudioEngine = std::make_unique<CAudioEngine>(m_parts.audioSystem);
    MakePanels();
    m_hFont = MakeInterfaceFont();
    g_pSceneCompositor = m_pCompositor.get();
    SetBackgroundColor(kDialogBackground, 0);
    InstallLayeredMenus();
    MapMessages();
}

// A modal run has destroyed the window by now (saving the scene, deleting the live engine); a
// window still there is destroyed first, while this object is whole.
CBrelvantoPCDlg::~CBrelvantoPCDlg() {
    if (IsWindow()) DestroyWindow();
    if (AfxGetMainWnd() == this) AfxSetMainWnd(nullptr);
    gdi::DeleteObject(m_hFont);
    m_hFont = nullptr;
    m_imgUser.Destroy();
    m_imgUserD.Destroy();
    m_pActivePanel.reset();
    m_pLayoutPanel.reset();
    // The panels go before the objects they were given pointers to: the scene rows before the
    // compositor, and the volume panels before the audio engine.
    m_pSceneRows.reset();
    m_pSpeakerPanel.reset();
    m_pMicPanel.reset();
    m_pLogoffPanel.reset();
    m_pCtrlStrip.reset();
    m_pLiveEngine.reset();
    if (m_pDevices) {
        m_pDevices->RemoveAll();
        // The global is cleared before the manager is freed, and only if it still points to this
        // window's manager, so one installed by another owner is left alone. The compositor's
        // global is treated the same way below.
        if (g_pVideoDeviceManager.load() == m_pDevices.get()) g_pVideoDeviceManager.store(nullptr);
        m_pDevices.reset();
    }
    m_pAudioEngine.reset();
    m_imgBanner.Destroy();
    m_imgBottom.Destroy();
    m_imgLine.Destroy();
    m_imgRight.Destroy();
    if (g_pSceneCompositor == m_pCompositor.get()) g_pSceneCompositor = nullptr;
    // Released before the preview, whose pointer it received in the constructor.
    m_pCompositor.reset();
    m_pPreview.reset();
}

void CBrelvantoPCDlg::RegisterTemplate() { RegisterMainTemplate(); }

void CBrelvantoPCDlg::MakePanels() {
    // Each factory is optional, and a missing one leaves its panel null, which is why the later
    // uses test for null. Only the objects are made here; their windows follow in CreatePanels,
    // once this window exists.
    const PanelFactories& f = m_parts.panels;
    if (f.activity) m_pActivePanel = f.activity();
    if (f.layout) m_pLayoutPanel = f.layout();
    if (f.sceneRows) m_pSceneRows = f.sceneRows();
    if (f.volume) {
        // One factory serves both volume panels. The kind and the mute message tell them apart,
        // and MapMessages routes each message to its own handler.
        m_pSpeakerPanel = f.volume(kVolumeSpeaker, WM_SPK_MUTE);
        m_pMicPanel = f.volume(kVolumeMicrophone, WM_MIC_MUTE);
    }
    if (f.logoff) m_pLogoffPanel = f.logoff();
}

void CBrelvantoPCDlg::MapMessages() {
    // The handlers capture this, so they are valid only for this object. The message handlers
    // below pass on just the parameters their methods use and drop the rest.
    OnClicked(IDC_MAIN_START_STOP, [this] { OnStartStop(); });
    OnClicked(IDC_MAIN_MIC, [this] { OnMicVolume(); });
    OnClicked(IDC_MAIN_SPEAKER, [this] { OnSpeakerVolume(); });
    OnClicked(IDC_MAIN_RECORD, [this] { OnRecord(); });
    OnClicked(IDC_MAIN_ACTIVITY, [this] { OnActivityList(); });
    OnClicked(IDC_MAIN_LOGO, [this] { OnLogo(); });
    OnClicked(IDC_MAIN_SCREEN, [this] { OnAddScreen(); });
    OnClicked(IDC_MAIN_PICTURE, [this] { OnAddPicture(); });
    OnClicked(IDC_MAIN_CAMERA, [this] { OnAddCamera(); });
    OnClicked(IDC_MAIN_TEXT, [this] { OnAddText(); });
    OnClicked(IDC_MAIN_SETTINGS, [this] { OnSettings(); });
    OnClicked(IDC_MAIN_CLOSE, [this] { OnClose(); });
    OnClicked(IDC_MAIN_MINIMIZE, [this] { OnMinimize(); });

    OnMessage(WM_LIVE_STATE, [this](WPARAM w, LPARAM l) { return OnLiveState(w, l); });
    OnMessage(WM_ACTIVITY_LIST, [this](WPARAM w, LPARAM) { return OnActivityListReady(w); });
    OnMessage(WM_ACTIVITY_SELECTED, [this](WPARAM w, LPARAM) { return OnActivitySelected(w); });
    OnMessage(WM_MIC_MUTE, [this](WPARAM w, LPARAM) { return OnMicMute(w); });
    OnMessage(WM_SPK_MUTE, [this](WPARAM w, LPARAM) { return OnSpkMute(w); });
    OnMessage(WM_CTRL_PANEL, [this](WPARAM w, LPARAM) { return OnCtrlPanel(w); });
    OnMessage(WM_LOGOFF, [this](WPARAM, LPARAM) { return OnLogoff(); });
    OnMessage(WM_DEVICE_UNUSED, [this](WPARAM w, LPARAM) { return OnDeviceUnused(w); });
    OnMessage(WM_TRAY_NOTIFY, [this](WPARAM w, LPARAM l) { return OnTrayNotify(w, l); });
}

// The base class's OnInitDialog runs this for the first time, which is why the code after that
// call can already use the button and label members.
void CBrelvantoPCDlg::DoDataExchange(CDataExchange* dx) {
    CDialogEx::DoDataExchange(dx);
    DDX_Control(dx, IDC_MAIN_CLOSE, m_btnClose);
    DDX_Control(dx, IDC_MAIN_MINIMIZE, m_btnMinimize);
    DDX_Control(dx, IDC_MAIN_SETTINGS, m_btnSettings);
    DDX_Control(dx, IDC_MAIN_SPEAKER, m_btnSpeaker);
    DDX_Control(dx, IDC_MAIN_MIC, m_btnMic);
    DDX_Control(dx, IDC_MAIN_START_STOP, m_btnStartStop);
    DDX_Control(dx, IDC_MAIN_RECORD, m_btnRecord);
    DDX_Control(dx, IDC_MAIN_ACTIVITY, m_btnActivity);
    DDX_Control(dx, IDC_MAIN_LOGO, m_btnLogo);
    DDX_Control(dx, IDC_MAIN_SCREEN, m_btnScreen);
    DDX_Control(dx, IDC_MAIN_PICTURE, m_btnPicture);
    DDX_Control(dx, IDC_MAIN_CAMERA, m_btnCamera);
    DDX_Control(dx, IDC_MAIN_TEXT, m_btnText);
    DDX_Control(dx, IDC_MAIN_STATUS, m_lblStatus);
    DDX_Control(dx, IDC_MAIN_ACCOUNT, m_lblAccount);
}

BOOL CBrelvantoPCDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    // Makes this the application's main window; the destructor takes it back only if it is still
    // this one.
    AfxSetMainWnd(this);
    win::set_window_icon(m_hWnd, LoadWindowIcon(SkinFile(L"icon")));
    m_btnActivity.SetFont(m_hFont);
    m_lblStatus.SetFont(m_hFont);
    m_lblAccount.SetFont(m_hFont);

    ModifyStyle(win::WS_CAPTION | win::WS_THICKFRAME | win::DS_MODALFRAME, win::WS_POPUP);
    ModifyStyleEx(win::WS_EX_APPWINDOW | win::WS_EX_DLGMODALFRAME, win::WS_EX_LAYERED);
    ModifyStyle(0, win::WS_SYSMENU | win::WS_MINIMIZEBOX);
    // Alpha 255 keeps the layered window fully opaque.
    SetLayeredWindowAttributes(0, 255, win::LWA_ALPHA);

    // The activity list belongs to the service type alone. With no session, or with another server
    // type, the button stays disabled.
    m_btnActivity.EnableWindow(m_pSession != nullptr && m_pSession->Type() == ServerTypeService);
    if (m_pConfig != nullptr) {
        SetDesktopComposition(m_pConfig->m_bCloseAero != 0);
        m_pAudioEngine->micGain.store(m_pConfig->m_fMicGain);
        m_pAudioEngine->spkGain.store(m_pConfig->m_fSpkGain);
    }
    m_pAudioEngine->ListEndpoints();

    // The devices are listed before LoadSkin, which disables the camera button when none are
    // found, and before RestoreScene, which opens the devices of saved layers.
    m_pDevices = std::make_unique<CVideoDeviceManager>(m_hWnd, m_parts.deviceSeams);
    g_pVideoDeviceManager.store(m_pDevices.get());
    m_pDevices->Enumerate();
    if (m_pConfig != nullptr) m_pDevices->SetDeinterlaceDevices(Utf8Names(m_pConfig->m_listDeInterlaceVideoDevice));

    // The owner is set before LoadSkin initialises the compositor and before RestoreScene gives it
    // layers.
    m_pCompositor->owner = m_hWnd;
    LoadSkin();
    if (m_pConfig != nullptr) g_bUseIpp.store(m_pConfig->m_bUseIpp);

    if (!m_pCtrlStrip && m_parts.panels.ctrlStrip) {
        m_pCtrlStrip = m_parts.panels.ctrlStrip();
        // A strip whose window cannot be made is dropped, so a non-null pointer means a usable
        // strip. CreatePanels follows the same rule.
        if (!m_pCtrlStrip->Create(this)) m_pCtrlStrip.reset();
    }
    // Must follow LoadSkin, because CreatePanels runs inside it and either gives the row panel its
    // window or drops the panel.
    if (m_pSceneRows && m_pSceneRows->Window() != nullptr)
        m_pCompositor->layerListWindow.store(m_pSceneRows->Window()->m_hWnd);
    // Comes after LoadSkin has set the canvas size and built the row panel, since each restored
    // layer goes into the scene and also gets a row.
    RestoreScene();
    ShowAccount();
    return 1;
}

std::wstring CBrelvantoPCDlg::SkinFile(const wchar_t* name) const {
    return brelvantopc::ui::SkinPath(m_parts.programFolder, name);
}

// Loads the pictures and derives the layout from their sizes, so a skin with other dimensions
// needs no code change. The panels and the compositor start from here too, because both depend on
// the banner's height or the finished sizes.
void CBrelvantoPCDlg::LoadSkin() {
    m_imgBanner.Load(SkinFile(L"banner"));
    m_imgBottom.Load(SkinFile(L"bottom"));
    m_imgLine.Load(SkinFile(L"bmline"));
    m_imgRight.Load(SkinFile(L"right"));
    const int banner = m_imgBanner.GetHeight();

    // The button parameter is generic, so plain image buttons and those with text share this code.
    // A null name means the button has no picture for that state.
    auto load = [this](auto& button, const wchar_t* normal, const wchar_t* hover, const wchar_t* selected,
                       const wchar_t* disabled) {
        if (normal != nullptr) button.m_imgNormal.Load(SkinFile(normal));
        if (hover != nullptr) button.m_imgHover.Load(SkinFile(hover));
        if (selected != nullptr) button.m_imgSelected.Load(SkinFile(selected));
        if (disabled != nullptr) button.m_imgDisabled.Load(SkinFile(disabled));
    };

    load(m_btnLogo, L"logo", nullptr, nullptr, nullptr);
    PlaceSized(m_btnLogo, m_btnLogo.m_imgNormal, 1, 1);
    load(m_btnSettings, L"setting", L"setting_o", nullptr, L"setting_d");
    const int x1 = m_btnLogo.m_imgNormal.GetWidth() + 9;
    // Centred in the banner, plus one because OnPaint draws the banner at (1, 1). A banner 50 high
    // and a picture 32 high give 9 + 1 = 10.
    PlaceSized(m_btnSettings, m_btnSettings.m_imgNormal, x1, (banner - m_btnSettings.m_imgNormal.GetHeight()) / 2 + 1);
    load(m_btnActivity, L"active", L"active_o", nullptr, L"active_d");
    m_btnActivity.SetText(main_text::activity_button);
    m_btnActivity.m_nLeftMargin = 15;
    m_btnActivity.m_nRightMargin = 30;
    // The row is chained from picture widths: a logo 130 wide puts the settings button at 139, and
    // a settings picture 32 wide puts the activity button at 139 + 32 + 8 = 179.
    const int x2 = x1 + m_btnSettings.m_imgNormal.GetWidth() + 8;
    const int activityWidth = m_btnActivity.m_imgNormal.GetWidth();
    PlaceSized(m_btnActivity, m_btnActivity.m_imgNormal, x2, (banner - m_btnActivity.m_imgNormal.GetHeight()) / 2 + 1);

    m_imgUser.Load(SkinFile(L"user"));
    m_imgUserD.Load(SkinFile(L"user_d"));
    const int userLeft = x2 + activityWidth + 10;
    const int userTop = (banner - m_imgUser.GetHeight()) / 2 + 1;
    m_rcUser = CRect(userLeft, userTop, userLeft + m_imgUser.GetWidth(), userTop + m_imgUser.GetHeight());
    // The offset 15 is the 10 pixels before the user picture plus 5 between it and the account
    // name.
    PlaceKept(m_lblAccount, x2 + activityWidth + m_imgUser.GetWidth() + 15, banner / 2 - 7);

    load(m_btnClose, L"close", L"close_o", nullptr, nullptr);
    load(m_btnMinimize, L"minisize", L"minisize_o", nullptr, nullptr);
    const int closeWidth = m_btnClose.m_imgNormal.GetWidth();
    PlaceSized(m_btnClose, m_btnClose.m_imgNormal, 711 - closeWidth, 11);
    // The close button's right edge stays at 711 whatever its width, and the minimize button ends
    // 12 pixels to its left.
    PlaceSized(m_btnMinimize, m_btnMinimize.m_imgNormal, 711 - closeWidth - m_btnMinimize.m_imgNormal.GetWidth() - 12, 11);

    load(m_btnScreen, L"screen", L"screen_o", nullptr, nullptr);
    load(m_btnPicture, L"image", L"image_o", L"image_s", nullptr);
    load(m_btnCamera, L"camera", L"camera_o", L"camera_s", L"camera_d");
    load(m_btnText, L"font", L"font_o", L"font_s", nullptr);
    // Only the size matters here. ArrangeForPreview moves these buttons, and those of the volume
    // and start group, to their places below the preview.
    for (brelvantopc::ui::CImageButton* b : {&m_btnScreen, &m_btnPicture, &m_btnCamera, &m_btnText})
        PlaceSized(*b, b->m_imgNormal, 0, 0);
    if (m_pDevices == nullptr || m_pDevices->Devices().empty()) m_btnCamera.EnableWindow(0);

    load(m_btnSpeaker, L"spk", L"spk_o", L"spk_s", nullptr);
    load(m_btnMic, L"mic", L"mic_o", L"mic_s", nullptr);
    m_btnStartStop.m_imgNormal.Load(SkinFile(L"start"));
    m_btnStartStop.m_imgHover.Load(SkinFile(L"start_o"));
    // This button holds two picture sets, one for starting and one for stopping, each with its own
    // hover picture.
    m_btnStartStop.m_imgSecondNormal.Load(SkinFile(L"stop"));
    m_btnStartStop.m_imgSecondHover.Load(SkinFile(L"stop_o"));
    load(m_btnRecord, L"record", L"record_o", L"record_d", nullptr);
    PlaceSized(m_btnSpeaker, m_btnSpeaker.m_imgNormal, 0, 0);
    PlaceSized(m_btnMic, m_btnMic.m_imgNormal, 0, 0);
    PlaceSized(m_btnStartStop, m_btnStartStop.m_imgNormal, 0, 0);
    PlaceSized(m_btnRecord, m_btnRecord.m_imgNormal, 0, 0);
    m_btnRecord.m_bSelected = m_bRecord != 0;

    // These values stand unless both configured sizes are positive. Taking the pair together keeps
    // the proportions sensible, and width cannot be zero in the division below.
    int width = 1920, height = 1080;
    if (m_pConfig != nullptr) {
        m_strInfoText = MainInfoText(*m_pConfig);
        m_pCompositor->SetInfoText(m_strInfoText);
        if (m_pConfig->m_nFrameSizeCX > 0 && m_pConfig->m_nFrameSizeCY > 0) {
            width = m_pConfig->m_nFrameSizeCX;
            height = m_pConfig->m_nFrameSizeCY;
        }
    }
    // The panels come before ArrangeForPreview, which positions the layout panel if it exists.
    CreatePanels();
    m_pCompositor->Init(width, height, banner + 1);
    // The preview is 720 wide and keeps the canvas's proportions: 1920 by 1080 gives 1080 * 720 /
    // 1920 = 405. Multiplying first leaves a single truncation at the end.
    ArrangeForPreview(height * 720 / width);
    UpdateData(0);
}

void CBrelvantoPCDlg::CreatePanels() {
    if (m_pLogoffPanel && !m_pLogoffPanel->Create(this)) m_pLogoffPanel.reset();
    // The loop goes over the addresses of the members, so the reset below empties the member
    // itself.
    for (std::unique_ptr<IVolumePanel>* panel : {&m_pSpeakerPanel, &m_pMicPanel}) {
        if (!*panel) continue;
        (*panel)->SetAudioEngine(m_pAudioEngine.get());
        if (!(*panel)->Create(this)) panel->reset();
    }
    if (m_pActivePanel && !m_pActivePanel->Create(this)) m_pActivePanel.reset();
    if (m_pLayoutPanel) {
        m_pLayoutPanel->SetRowPanel(m_pSceneRows.get());
        if (m_pLayoutPanel->Create(this))
            m_pLayoutPanel->Show(true);
        else
            m_pLayoutPanel.reset();
    }
    if (m_pSceneRows) {
        // The rows get the compositor and whatever layout panel survived its own creation. Their
        // window is a child of that panel, so without it the row panel is dropped as well.
        m_pSceneRows->Attach(m_pCompositor.get(), m_pLayoutPanel.get());
        CWnd* parent = m_pLayoutPanel ? m_pLayoutPanel->Window() : nullptr;
        if (parent != nullptr && m_pSceneRows->Create(parent))
            m_pSceneRows->Show(true);
        else
            m_pSceneRows.reset();
    }
}

// Everything below the preview is placed from its height, so this can run again for another
// height. It also stores the height, which OnPaint and PlaceControlStrip read.
void CBrelvantoPCDlg::ArrangeForPreview(int previewHeight) {
    m_nPreviewHeight = previewHeight;
    const int banner = m_imgBanner.GetHeight();
    const int bottom = m_imgBottom.GetHeight();
    const int right = m_imgRight.GetWidth();
    const int line = m_imgLine.GetWidth();
    if (m_pLayoutPanel) m_pLayoutPanel->SetPlacement(banner + 1, right - 2, previewHeight + bottom);

    const int y0 = banner + previewHeight + 2;
    // With pictures 80 wide and separators 2 wide, the four buttons start at 1, 83, 165 and 247,
    // and the speaker button at 247 + 82 + 12 = 341.
    int x = 1;
    PlaceKept(m_btnScreen, x, y0);
    x += m_btnScreen.m_imgNormal.GetWidth() + line;
    PlaceKept(m_btnPicture, x, y0);
    x += m_btnPicture.m_imgNormal.GetWidth() + line;
    PlaceKept(m_btnCamera, x, y0);
    x += m_btnCamera.m_imgNormal.GetWidth() + line;
    PlaceKept(m_btnText, x, y0);
    x += m_btnText.m_imgNormal.GetWidth() + line + 12;

    const int barTop = banner + previewHeight + 3;
    PlaceKept(m_btnSpeaker, x, (bottom - m_btnSpeaker.m_imgNormal.GetHeight()) / 2 + barTop);
    x += m_btnSpeaker.m_imgNormal.GetWidth() + 10;
    PlaceKept(m_btnMic, x, (bottom - m_btnSpeaker.m_imgNormal.GetHeight()) / 2 + barTop);
    x += m_btnMic.m_imgNormal.GetWidth() + 10;
    const int startY = (bottom - m_btnStartStop.m_imgNormal.GetHeight()) / 2 + barTop;
    PlaceKept(m_btnStartStop, x, startY);
    x += m_btnStartStop.m_imgNormal.GetWidth() + 10;
    PlaceKept(m_btnRecord, x, startY + 5);
    // The record button's top is startY + 5, so adding its height puts the status text directly
    // beneath it.
    m_lblStatus.SetWindowPos(nullptr, x, startY + m_btnRecord.m_imgNormal.GetHeight() + 5, 160, 20, win::SWP_NOZORDER);

    // The right area adds its picture's width only while it is shown, so a relayout keeps the
    // present state.
    const int width = kMainWidth + (m_bRightShown ? right : 0);
    SetWindowPos(nullptr, 0, 0, width, bottom + banner + previewHeight + 2, win::SWP_NOMOVE | win::SWP_NOZORDER);
    // Covers the bar from just below the preview to the window's lower edge. The moved buttons
    // uncover old places there, which have to be erased and painted again.
    const CRect strip(0, banner + previewHeight + 1, kMainWidth, bottom + previewHeight + banner + 2);
    InvalidateRect(&strip, 1);
}

void CBrelvantoPCDlg::SetRightAreaShown(bool shown) {
    // An unchanged state returns at once; otherwise the width would grow or shrink by the right
    // area once more.
    if ((m_bRightShown != 0) == shown) return;
    m_bRightShown = shown ? 1 : 0;
    CRect client;
    GetClientRect(&client);
    const int right = m_imgRight.GetWidth();
    SetWindowPos(nullptr, 0, 0, client.Width() + (shown ? right : -right), client.Height(),
                 win::SWP_NOMOVE | win::SWP_NOZORDER);
    // Read again after the resize, because the area to redraw reaches to the new edge.
    // RDW_ALLCHILDREN includes the panels lying in it.
    GetClientRect(&client);
    const CRect area(kRightAreaLeft, 0, client.right, client.bottom);
    RedrawWindow(&area, nullptr, win::RDW_FRAME | win::RDW_ALLCHILDREN | win::RDW_ERASE | win::RDW_INVALIDATE);
}

void CBrelvantoPCDlg::OnPaint() {
    // The paint DC is made before the test for a minimised window, since beginning a paint is what
    // validates the region. Returning without it would bring WM_PAINT back again and again.
    CPaintDC dc(this);
    if (IsIconic()) return;
    const int banner = m_imgBanner.GetHeight();
    const int barTop = banner + m_nPreviewHeight + 1;
    m_imgBanner.BitBlt(dc.m_hDC, 1, 1);
    m_imgBottom.BitBlt(dc.m_hDC, 1, barTop);
    const int step = m_btnScreen.m_imgNormal.GetWidth() + m_imgLine.GetWidth();
    // The separators fill the gaps that ArrangeForPreview leaves. With widths 80 and 2 they fall
    // at 81, 163, 245 and 327, each right behind its button.
    for (int i = 0; i < 4; ++i) m_imgLine.BitBlt(dc.m_hDC, i * step + m_btnScreen.m_imgNormal.GetWidth() + 1, barTop + 2);
    if (m_bRightShown) m_imgRight.BitBlt(dc.m_hDC, kRightAreaLeft, 1);
    const brelvantopc::ui::CImage& user = m_nAccountState == kAccountLoggedOn ? m_imgUserD : m_imgUser;
    user.BitBlt(dc.m_hDC, m_rcUser.left, m_rcUser.top);
}

void CBrelvantoPCDlg::ShowAccount() {
    // No session counts as offline, so the early return below also covers the null pointer and the
    // later uses need no test.
    const ServerType type = m_pSession != nullptr ? m_pSession->Type() : ServerTypeOffline;
    if (type == ServerTypePush || type == ServerTypeOffline) {
        m_lblAccount.SetWindowText(main_text::not_logged_on);
        m_nAccountState = kAccountNone;
        return;
    }
    m_nAccountState = kAccountLoggedOn;
    if (!m_pSession->PortraitAddress().empty()) LoadPortrait();
    const std::wstring account = m_pSession->Account();
    m_lblAccount.SetWindowText(account);
    // Only the service type is asked for activities, matching the condition that enables the
    // activity button.
    if (type == ServerTypeService) m_pSession->QueryActivityList(account, m_hWnd);
}

void CBrelvantoPCDlg::LoadPortrait() {
    if (m_pSession == nullptr) return;
    gdi::image portrait, frame;
    // Load returns 0 on success. If either file cannot be read, m_imgUserD keeps the skin's
    // standard picture for a logged-on user.
    if (portrait.Load(platform::narrow(m_pSession->PortraitPath())) != 0) return;
    if (frame.Load(platform::narrow(SkinFile(L"user_bd"))) != 0) return;
    // Draws into the loaded skin picture in memory, which OnPaint then shows for a logged-on
    // account. No erase is needed because the picture is drawn over its own place.
    if (DrawPortrait(portrait, frame, m_imgUserD.Picture())) InvalidateRect(&m_rcUser, 0);
}

void CBrelvantoPCDlg::PopUpLogoffPanel(CPoint clientPoint) {
    if (!m_pLogoffPanel) return;
    CPoint screen = clientPoint;
    // The panel is placed in screen coordinates, so the click point is converted first. It is
    // moved before it is shown, so it does not appear at its old place.
    ClientToScreen(&screen);
    m_pLogoffPanel->MoveTo(screen.x, screen.y);
    m_pLogoffPanel->Show(true);
    m_pLogoffPanel->StartAutoHide(kAutoHideMs);
}

void CBrelvantoPCDlg::OnLButtonDown(UINT flags, CPoint point) {
    if (m_rcUser.PtInRect(point))
        PopUpLogoffPanel(point);
    else
        SendMessage(win::WM_SYSCOMMAND, kMoveByCaption, 0);
    CDialogEx::OnLButtonDown(flags, point);
}

void CBrelvantoPCDlg::OnRButtonDown(UINT flags, CPoint point) {
    if (m_rcUser.PtInRect(point)) PopUpLogoffPanel(point);
    CDialogEx::OnRButtonDown(flags, point);
}

CPoint CBrelvantoPCDlg::ClientOrigin() {
    CPoint origin;
    ClientToScreen(&origin);
    return origin;
}

// The strip is placed in screen coordinates and does not follow the window by itself, so OnMove
// calls this for every new position. Moves that arrive before the strip exists end at the null
// test.
void CBrelvantoPCDlg::PlaceControlStrip() {
    if (!m_pCtrlStrip) return;
    const CPoint origin = ClientOrigin();
    m_pCtrlStrip->PlaceAt(origin.x + kRightAreaLeft, origin.y + m_imgBanner.GetHeight(), m_nPreviewHeight);
}

void CBrelvantoPCDlg::OnMove(int x, int y) {
    CDialogEx::OnMove(x, y);
    PlaceControlStrip();
}

void CBrelvantoPCDlg::OnShowWindow(BOOL shown, UINT status) {
    CDialogEx::OnShowWindow(shown, status);
    if (m_pCtrlStrip) m_pCtrlStrip->Show(shown != 0);
    // The preview runs only while the window is shown and not minimised. OnSize keeps the same
    // flag for minimising and restoring, where the visibility may not change.
    m_pCompositor->previewOn.store(shown != 0 && !IsIconic() ? 1 : 0);
}

void CBrelvantoPCDlg::OnSize(UINT type, int width, int height) {
    CDialogEx::OnSize(type, width, height);
    if (type == UINT(win::SIZE_MINIMIZED))
        m_pCompositor->previewOn.store(0);
    else if (type == UINT(win::SIZE_RESTORED))
        m_pCompositor->previewOn.store(IsWindowVisible() ? 1 : 0);
}

HBRUSH CBrelvantoPCDlg::OnCtlColor(CDC* dc, CWnd* window, UINT kind) {
    const int id = window != nullptr ? window->GetDlgCtrlID() : 0;
    if (id == int(IDC_MAIN_STATUS) || id == int(IDC_MAIN_ACCOUNT)) {
        dc->SetTextColor(kLabelText);
        dc->SetBkMode(gdi::TRANSPARENT);
        // A null brush with transparent text lets the banner and the bottom bar show through
        // behind the two labels.
        return NullBrush();
    }
    return CDialogEx::OnCtlColor(dc, window, kind);
}

void CBrelvantoPCDlg::OnSysCommand(UINT command, LPARAM lparam) {
    // The system uses the low four bits of the command itself, so they are masked off before
    // comparing: 0xF023 still counts as SC_MINIMIZE, 0xF020. Returning here skips the normal
    // minimise.
    if ((command & 0xFFF0) == win::SC_MINIMIZE) {
        MinimizeToTray();
        return;
    }
    CDialogEx::OnSysCommand(command, lparam);
}

void CBrelvantoPCDlg::RestoreScene() {
    // Only the first scene of the configuration is restored; an empty list or a null first entry
    // leaves the scene empty. Past this test m_pConfig is known to be set, and RestoreSource
    // relies on that.
    if (m_pConfig == nullptr || m_pConfig->m_listScene.empty() || !m_pConfig->m_listScene.front()) return;
    for (const std::unique_ptr<SceneSource>& source : m_pConfig->m_listScene.front()->m_listSource)
        if (source) RestoreSource(*source);
}

void CBrelvantoPCDlg::RestoreSource(const SceneSource& source) {
    LayerNode* node = nullptr;
    switch (source.nType) {
    case SOURCE_TYPE_PICTURE: node = m_pCompositor->AddLayerFromSource(LAYER_KIND_PICTURE, source); break;
    case SOURCE_TYPE_SCREEN: node = m_pCompositor->AddLayerFromSource(LAYER_KIND_SCREEN, source); break;
    case SOURCE_TYPE_DEVICE: {
        const int canvas = m_pConfig->m_nFrameSizeCX;
        // Saved rectangles are in the units of the 720-wide preview, so sizes are scaled to the
        // canvas: 360 wide on a canvas of 1920 becomes 360 * 1920 / 720 = 960. The height uses the
        // same factor because the preview keeps the proportions.
        const int width = (source.rect.right - source.rect.left) * canvas / 720;
        const int height = (source.rect.bottom - source.rect.top) * canvas / 720;
        // The device is opened before its layer is added. One that cannot be opened, for example
        // because it is unplugged, gets neither a layer nor a row.
        if (m_pDevices->OpenDevice(platform::narrow(source.strSourceName), m_pConfig->m_nFramerate, true, width,
                                   height) == nullptr)
            return;
        node = m_pCompositor->AddLayerFromSource(LAYER_KIND_DEVICE, source);
        break;
    }
    case SOURCE_TYPE_TEXT: node = RestoreTextSource(source); break;
    default: return;
    }
    // A row is added only for a layer that was really made, in the order of the saved list.
    if (node != nullptr && m_pSceneRows) m_pSceneRows->AppendRow(node);
}

LayerNode* CBrelvantoPCDlg::RestoreTextSource(const SceneSource& source) {
    // An empty text draws nothing and is left out.
    if (source.strSourceName.empty()) return nullptr;
    auto* node = new LayerNode;
    node->kind = LAYER_KIND_TEXT;
    node->layer = new CTxtLayer(source.strSourceName, source.txtStyle, m_pCompositor->canvasFourcc);
    // All properties are set before the node is posted, because from then on the scene works with
    // it.
    node->layer->rect.set(source.rect);
    node->layer->dirty.store(1);
    node->layer->keepRatio.store(source.bKeepRatio ? 1 : 0);
    node->layer->visible.store(source.bVisible ? 1 : 0);
    // A successful post hands the node and its layer over to the scene, and the returned pointer
    // is then for the row panel, not for deleting. If the post fails, nobody else holds them, so
    // both are freed here.
    if (!m_pCompositor->PostToScene(WM_SCENE_ADD_BOTTOM, reinterpret_cast<intptr_t>(node), 0)) {
        delete node->layer;
        delete node;
        return nullptr;
    }
    return node;
}

ILiveEngineLink* CBrelvantoPCDlg::EnsureLiveEngine() {
    // Made at first use and kept, with this window's handle, so the window must exist by then.
    // Without a factory the result is null, and callers have to allow for that.
    if (!m_pLiveEngine && m_parts.makeLiveEngine) m_pLiveEngine = m_parts.makeLiveEngine(m_hWnd);
    return m_pLiveEngine.get();
}

void CBrelvantoPCDlg::SetDesktopComposition(bool closeAero) {
    if (m_parts.setComposition)
        m_parts.setComposition(!closeAero);
    else
        platform::shell::dwm_enable_composition(closeAero ? platform::shell::dwm_ec_disable_composition
                                                          : platform::shell::dwm_ec_enable_composition);
}

bool CBrelvantoPCDlg::ShowMessage(const std::wstring& text, bool withCancel) {
    // A supplied function takes the place of the real message box, so callers can answer questions
    // without opening a window.
    return m_parts.showMessage ? m_parts.showMessage(text, withCancel) : ShowMessageBox(text, withCancel);
}
