/*
 * Runs the modal settings dialog: three pages (video, audio, other) behind picture tabs, framed by
 * a skin background. SetParts and, if wanted, SetAnchor must be called before the modal run,
 * because OnInitDialog makes the pages, loads the pictures, places everything by picture size and
 * fills the pages from the config, the devices and the audio tables. OnOK reads the pages back and
 * keeps the dialog open when the video or the other page refuses its input. Refusals are caught as
 * text and shown by the dialog itself after it has switched to the page concerned.
 */
#include "brelvantopc/ui/settings_dialog.h"

#include "brelvantopc/core/audio_engine.h"
#include "brelvantopc/core/config.h"
#include "brelvantopc/core/video_device_manager.h"
#include "brelvantopc/ui/dialog_parts.h"
#include "brelvantopc/ui/message_box.h"
#include "brelvantopc/ui/skin_art.h"
#include "platform/text/wide_text.h"

namespace win = platform::window;
namespace gdi = platform::gdi;
using brelvantopc::ui::CImageButton;
using brelvantopc::ui::CListButton;
using brelvantopc::ui::PlaceAtPictureSize;
using brelvantopc::ui::LoadButtonPictures;

namespace {

constexpr COLORREF kBackground = gdi::RGB(0xF7, 0x92, 0x1C);
constexpr int kPageLeft = 80;
constexpr int kPageTop = 25;
constexpr int kTabTop = 26;
constexpr int kTabGap = 2;
constexpr int kButtonsFromBottom = 29;
constexpr int kOkLeft = 152;
// Added to the OK picture's width, not to its right edge: 164 is kOkLeft plus a gap of 12. With a
// picture 70 wide OK ends at 222 and Cancel starts at 234.
constexpr int kCancelAfterOk = 164;

// Registered once, on the first construction. The positions are all zero because PlaceControls
// sets them from the pictures, but the ids must be here for SubclassDlgItem to find the controls.
void register_table() {
    static const bool registered = [] {
        const std::uint32_t drawn = BS_OWNERDRAW;
        RegisterDialogTemplate(
            IDD_SYS_SETTING_DLG,
            {406, 274, win::WS_POPUP, 0, L"设置", true,
             {{IDC_SETTINGS_VIDEO_TAB, "Button", L"视频", drawn, {0, 0, 78, 30}},
              {IDC_SETTINGS_AUDIO_TAB, "Button", L"音频", drawn, {0, 0, 78, 30}},
              {IDC_SETTINGS_OTHER_TAB, "Button", L"其它", drawn, {0, 0, 78, 30}},
              {win::IDOK, "Button", L"确定", drawn | win::WS_TABSTOP, {0, 0, 70, 26}},
              {win::IDCANCEL, "Button", L"取消", drawn | win::WS_TABSTOP, {0, 0, 70, 26}},
              {IDC_SETTINGS_CLOSE, "Button", L"关闭", drawn, {0, 0, 24, 24}}}});
        return true;
    }();
    (void)registered;
}

// The suffixes select the state: `_o` for hover, `_s` for selected. OK and Cancel are loaded
// without a selected picture, as only the tabs are marked as selected.
void load(CImageButton& button, const std::wstring& name, bool withSelected) {
    button.m_imgNormal.LoadSkin(name);
    button.m_imgHover.LoadSkin(name + L"_o");
    if (withSelected) button.m_imgSelected.LoadSkin(name + L"_s");
}

// Shows the configured name when it is empty or an item; otherwise the empty text.
void show_configured(CListButton& button, const std::wstring& configured) {
    button.SetText(button.HasItem(configured) ? configured : std::wstring());
}

// Puts the validation refusal in the dialog's words while it lives; the class library's box after.
class RefusalWording {
public:
    // The reporter is cleared in the destructor so that an early return restores it too, and so
    // that it cannot outlive the locals it refers to. A copy would clear it too soon, hence the
    // deleted copy operations.
    explicit RefusalWording(std::function<void(const std::wstring&)> report) { SetValidationReporter(std::move(report)); }
    ~RefusalWording() { SetValidationReporter({}); }
    RefusalWording(const RefusalWording&) = delete;
    RefusalWording& operator=(const RefusalWording&) = delete;
};

}  // namespace

CSysSettingDlg::CSysSettingDlg(CWnd* parent) : CDialogEx(IDD_SYS_SETTING_DLG, parent) {
    register_table();
    OnClicked(IDC_SETTINGS_VIDEO_TAB, [this] { ShowPage(0); });
    OnClicked(IDC_SETTINGS_AUDIO_TAB, [this] { ShowPage(1); });
    OnClicked(IDC_SETTINGS_OTHER_TAB, [this] { ShowPage(2); });
    OnClicked(IDC_SETTINGS_CLOSE, [this] { OnCancel(); });
    m_pageOther.m_showMessage = [this](const std::wstring& text) { ShowMessage(text); };
}

// The pointers are borrowed and must stay valid while the dialog runs. Each may be null, in which
// case FillPages skips what depends on it.
void CSysSettingDlg::SetParts(CAudioEngine* audio, CVideoDeviceManager* devices, CConfig* config) {
    m_pAudio = audio;
    m_pDevices = devices;
    m_pConfig = config;
}

// Read once, in PlaceControls, so a call after the window is made moves nothing. With a background
// 406 wide, an anchor at (600, 100) puts the window at (397, 102).
void CSysSettingDlg::SetAnchor(int x, int y) {
    m_anchor = CPoint{x, y};
    m_bAnchored = true;
}

BOOL CSysSettingDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    ModifyStyle(win::WS_CAPTION | win::WS_THICKFRAME | win::DS_MODALFRAME, win::WS_POPUP);
    ModifyStyleEx(win::WS_EX_WINDOWEDGE | win::WS_EX_DLGMODALFRAME, win::WS_EX_LAYERED);
    // Needs the layered style set just above. Pixels of the key colour become transparent and the
    // rest stay opaque at alpha 255.
    SetLayeredWindowAttributes(kSettingsColorKey, 255, win::LWA_COLORKEY | win::LWA_ALPHA);
    SetBackgroundColor(kBackground);
    m_btnVideo.SubclassDlgItem(IDC_SETTINGS_VIDEO_TAB, this);
    m_btnAudio.SubclassDlgItem(IDC_SETTINGS_AUDIO_TAB, this);
    m_btnOther.SubclassDlgItem(IDC_SETTINGS_OTHER_TAB, this);
    m_btnOK.SubclassDlgItem(win::IDOK, this);
    m_btnCancel.SubclassDlgItem(win::IDCANCEL, this);
    m_btnClose.SubclassDlgItem(IDC_SETTINGS_CLOSE, this);
    CreatePages();
    // The pictures come before PlaceControls, which takes its sizes from them, and the pages must
    // exist before FillPages writes to their controls.
    LoadPictures();
    PlaceControls();
    FillPages();
    ShowPage(0);
    return 0;  // the focus is in the video page
}

void CSysSettingDlg::CreatePages() {
    m_pageVideo.Create(IDD_VIDEO_DEVICE_PANEL, this);
    m_pageAudio.Create(IDD_AUDIO_DEVICE_PANEL, this);
    m_pageOther.Create(IDD_OTHER_PANEL, this);
    for (CWnd* page : {static_cast<CWnd*>(&m_pageVideo), static_cast<CWnd*>(&m_pageAudio), static_cast<CWnd*>(&m_pageOther)})
        page->SetWindowPos(nullptr, kPageLeft, kPageTop, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
}

void CSysSettingDlg::LoadPictures() {
    LoadButtonPictures(m_btnClose, L"addclose");
    load(m_btnVideo, L"video", true);
    load(m_btnAudio, L"audio", true);
    load(m_btnOther, L"other", true);
    load(m_btnOK, L"ok", false);
    load(m_btnCancel, L"cancel", false);
}

void CSysSettingDlg::PlaceControls() {
    const SIZE background = SkinPictureSize("sys_bg");
    // OnPaint draws the background at (1, 1), so a picture `cx` wide ends at cx + 1. Subtracting
    // the button's width and adding 1 makes the button end there too: 406 wide with a button of 24
    // gives left 383, right 407.
    PlaceAtPictureSize(m_btnClose, m_btnClose.m_imgNormal, background.cx - m_btnClose.m_imgNormal.GetWidth() + 1, 1);
    // The tabs are stacked by picture height: with pictures 30 high they start at 26, 58 and 90.
    const int audioTop = kTabTop + m_btnVideo.m_imgNormal.GetHeight() + kTabGap;
    PlaceAtPictureSize(m_btnVideo, m_btnVideo.m_imgNormal, 1, kTabTop);
    PlaceAtPictureSize(m_btnAudio, m_btnAudio.m_imgNormal, 1, audioTop);
    PlaceAtPictureSize(m_btnOther, m_btnOther.m_imgNormal, 1, audioTop + m_btnAudio.m_imgNormal.GetHeight() + kTabGap);
    PlaceAtPictureSize(m_btnOK, m_btnOK.m_imgNormal, kOkLeft, background.cy - kButtonsFromBottom);
    PlaceAtPictureSize(m_btnCancel, m_btnCancel.m_imgNormal, m_btnOK.m_imgNormal.GetWidth() + kCancelAfterOk,
          background.cy - kButtonsFromBottom);
    // Anchored: centred on the anchor's x, its top 2 below it; else centred on the owner by DoModal.
    // A top-level window is kept whole on the screen by the window model.
    if (m_bAnchored) m_place = CPoint{m_anchor.x - background.cx / 2, m_anchor.y + 2};
    // The zeros are never used as a position: without a place, SWP_NOMOVE is set. The 2 added to
    // each side length leaves a one-pixel border around the background.
    const int x = m_place ? m_place->x : 0;
    const int y = m_place ? m_place->y : 0;
    SetWindowPos(nullptr, x, y, background.cx + 2, background.cy + 2, win::SWP_NOZORDER | (m_place ? 0u : win::SWP_NOMOVE));
}

// The modal run centres the window on its owner once made; an anchored window stays at its place.
void CSysSettingDlg::OnWindowPosChanging(win::window_pos* change) {
    // Every move is redirected to the fixed place, while a change with SWP_NOMOVE passes
    // untouched. Before PlaceControls has set m_place, and in an unanchored dialog, nothing is
    // altered.
    if (m_place && (change->flags & win::SWP_NOMOVE) == 0) {
        change->x = m_place->x;
        change->y = m_place->y;
    }
    CDialogEx::OnWindowPosChanging(change);
}

void CSysSettingDlg::FillPages() {
    if (m_pConfig != nullptr) {
        FillFrameSizes();
        // A negative bitrate is shown as 0; converted directly to unsigned, -1 would become
        // 4294967295.
        m_pageVideo.m_nBitrate = m_pConfig->m_nBitrate < 0 ? 0u : unsigned(m_pConfig->m_nBitrate);
        m_pageOther.m_bUseIpp = m_pConfig->m_bUseIpp != 0;
        m_pageOther.m_bCloseAero = m_pConfig->m_bCloseAero != 0;
        m_pageOther.m_strSaveFolder = m_pConfig->m_strLocalSaveFolder;
    }
    // UpdateData(0) copies members to controls, so the members above have to be set first.
    m_pageVideo.UpdateData(0);
    m_pageOther.ShowFlags();
    m_pageOther.UpdateData(0);
    if (m_pDevices != nullptr && m_pConfig != nullptr) FillDevices();
    if (m_pAudio != nullptr && m_pConfig != nullptr) FillEndpoints();
    m_pageAudio.UpdateData(0);
}

void CSysSettingDlg::FillFrameSizes() {
    CListButton& sizes = m_pageVideo.m_btnFrameSize;
    sizes.RemoveAllItems();
    std::wstring chosen;
    for (const FrameSizeEntry& entry : m_pConfig->m_listFrameSize) {
        sizes.AddItem(entry.strLabel);
        // Both sides must match. If several entries do, the last one's label is shown; if none
        // does, the text is empty.
        if (entry.nWidth == m_pConfig->m_nFrameSizeCX && entry.nHeight == m_pConfig->m_nFrameSizeCY) chosen = entry.strLabel;
    }
    sizes.SetText(chosen);
}

void CSysSettingDlg::FillDevices() {
    CListButton& others = m_pageVideo.m_btnDevices;
    others.RemoveAllItems();
    m_pageVideo.m_listDeinterlace.ResetContent();
    for (const auto& device : m_pDevices->Devices()) {
        if (device == nullptr) continue;
        // Each device goes into one of two lists: those the config names for deinterlacing into
        // the list box, the others into the drop-down. OnOK reads the first group back.
        if (m_pConfig->IsDeinterlaceDevice(device->m_strWideName))
            m_pageVideo.m_listDeinterlace.AddString(device->m_strWideName);
        else
            others.AddItem(device->m_strWideName);
    }
    others.SetText(L"");
}

void CSysSettingDlg::FillEndpoints() {
    CListButton& microphones = m_pageAudio.m_btnMicrophone;
    CListButton& speakers = m_pageAudio.m_btnSpeaker;
    microphones.RemoveAllItems();
    speakers.RemoveAllItems();
    for (int slot = 0; slot < m_pAudio->micTable.slots; ++slot) microphones.AddItem(m_pAudio->micTable.Name(slot));
    for (int slot = 0; slot < m_pAudio->spkTable.slots; ++slot) speakers.AddItem(m_pAudio->spkTable.Name(slot));
    // Must follow the loops, since a configured name is looked up among the items just added. A
    // device that is no longer present shows as empty text.
    show_configured(microphones, m_pConfig->m_strMicAudioDevice);
    show_configured(speakers, m_pConfig->m_strSpkAudioDevice);
}

// Pages are numbered 0 video, 1 audio, 2 other, and both arrays keep that order. The focus is set
// after the page has been shown; the audio page leaves it where it was.
void CSysSettingDlg::ShowPage(int page) {
    m_nShownPage = page;
    CImageButton* tabs[] = {&m_btnVideo, &m_btnAudio, &m_btnOther};
    CWnd* pages[] = {&m_pageVideo, &m_pageAudio, &m_pageOther};
    for (int i = 0; i < 3; ++i) {
        tabs[i]->m_bSelected = i == page;
        tabs[i]->Invalidate(0);
        pages[i]->ShowWindow(i == page ? win::SW_SHOW : win::SW_HIDE);
    }
    // Typing starts in the page's first field.
    if (page == 0) m_pageVideo.m_editBitrate.SetFocus();
    if (page == 2) m_pageOther.m_editSaveFolder.SetFocus();
}

bool CSysSettingDlg::ReadPage(int index, CDialog& page, CEdit& field,
                              const std::function<std::wstring(const std::wstring&)>& wording) {
    std::wstring refusal;
    bool refused = false;
    {
        RefusalWording words([&](const std::wstring& message) {
            refusal = wording(message);
            refused = true;
        });
        // UpdateData(1) copies controls to members and fails when validation refuses a value. The
        // reporter only stores the wording, so the message appears after this scope has ended,
        // with the right page already in front.
        if (page.UpdateData(1)) return true;
    }
    ShowPage(index);
    if (refused) ShowMessage(refusal);
    field.SetFocus();
    // Selects the whole text, so that typing replaces the refused value.
    field.SetSel(0, -1);
    return false;
}

void CSysSettingDlg::OnOK() {
    const auto bitrateRefusal = [](const std::wstring&) { return settings_text::BitrateRefused(); };
    const auto ownWords = [](const std::wstring& message) { return message; };
    // The first refusal ends the method with the dialog still open and the config untouched. The
    // bitrate refusal gets fixed wording, while the save folder page's message is shown as it
    // comes.
    if (!ReadPage(0, m_pageVideo, m_pageVideo.m_editBitrate, bitrateRefusal)) return;
    m_pageAudio.UpdateData(1);
    if (!ReadPage(2, m_pageOther, m_pageOther.m_editSaveFolder, ownWords)) return;
    if (m_pConfig != nullptr) m_pConfig->m_listDeInterlaceVideoDevice = m_pageVideo.DeinterlaceDevices();
    // Of the page values this method writes only the deinterlace list to the config; the others
    // stay in the page members that UpdateData filled.
    EndDialog(win::IDOK);
}

void CSysSettingDlg::ShowMessage(const std::wstring& text) {
    // A reporter set in m_showMessage replaces the modal box entirely.
    if (m_showMessage) {
        m_showMessage(text);
        return;
    }
    CMsgPanel box(this);
    box.SetMessage(text, false);
    box.DoModal();
}

void CSysSettingDlg::OnPaint() {
    // Constructing the CPaintDC also validates the update region; without it Windows would keep
    // sending WM_PAINT.
    CPaintDC dc(this);
    DrawSkinPicture(dc, SkinPicture("sys_bg"), 1, 1);
}
