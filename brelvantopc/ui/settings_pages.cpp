/*
 * Builds the settings dialog's three child pages and moves their values between controls and
 * members. Constructing a page registers the control tables; its OnInitDialog runs the base
 * version first, which makes the shared font and brush, then subclasses the controls, loads their
 * pictures and places the buttons by picture size. Clicks run the handlers bound in the
 * constructors, which change members or lists at once. UpdateData leads to DoDataExchange, where
 * the bitrate and the save folder are checked.
 */
#include "brelvantopc/ui/settings_pages.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "brelvantopc/ui/dialog_parts.h"
#include "brelvantopc/ui/list_panel.h"
#include "brelvantopc/ui/skin_art.h"
#include "platform/shell/shell.h"
#include "platform/text/wide_text.h"
#include "platform/window/dialogs.h"

namespace win = platform::window;
namespace gdi = platform::gdi;
using brelvantopc::ui::CImage;
using brelvantopc::ui::CImageButton;
using brelvantopc::ui::CLabel;
using brelvantopc::ui::CListButton;
using brelvantopc::ui::PlaceAtPictureSize;
using brelvantopc::ui::MakeSkinFont;

namespace {

constexpr COLORREF kFieldColor = 0x393A3E;
constexpr COLORREF kFieldTextColor = 0xC8C9CA;
constexpr const wchar_t* kFace = L"微软雅黑";
constexpr int kFontHeight = 18;
constexpr std::uint32_t kDrawn = BS_OWNERDRAW | win::WS_TABSTOP;
// The list buttons open with the pointer only.
constexpr std::uint32_t kList = BS_OWNERDRAW;
constexpr std::uint32_t kPageStyle = win::WS_CHILD;
constexpr std::uint32_t kPageExStyle = win::WS_EX_CONTROLPARENT;

// Without a third name the selected picture is left unloaded, as for buttons that have no checked
// state.
void load_pictures(CImageButton& button, const wchar_t* normal, const wchar_t* hover, const wchar_t* selected = nullptr) {
    button.m_imgNormal.LoadSkin(normal);
    button.m_imgHover.LoadSkin(hover);
    if (selected != nullptr) button.m_imgSelected.LoadSkin(selected);
}

// A list button with its picture and its drop-down's row pictures.
void set_up_list_button(CListButton& button, const wchar_t* picture, const std::string& row) {
    button.m_imgNormal.LoadSkin(picture);
    // The second row picture is the row name plus "_o", so "framesizelist" needs a
    // "framesizelist_o" beside it in the skin.
    brelvantopc::ui::GiveListPanel(button, row, row + "_o");
}

// Each page's constructor comes through here, but the static's initialiser runs once, so the first
// page made registers all three tables. Control rectangles are left, top, right, bottom: {69, 30,
// 252, 54} is 183 wide and 24 high. The buttons' sizes are provisional, since OnInitDialog resizes
// them to their pictures.
void register_tables() {
    static const bool registered = [] {
        RegisterDialogTemplate(
            IDD_VIDEO_DEVICE_PANEL,
            {320, 210, kPageStyle, kPageExStyle, L"", false,
             {{IDC_VIDEO_SIZE_LABEL, "Static", L"尺寸：", 0, {20, 31, 60, 51}},
              {IDC_VIDEO_FRAME_SIZE, "Button", L"", kList, {69, 30, 252, 54}},
              {IDC_VIDEO_BITRATE_LABEL, "Static", L"码流：", 0, {20, 66, 60, 86}},
              {IDC_VIDEO_BITRATE, "Edit", L"", ES_AUTOHSCROLL | win::WS_TABSTOP, {69, 65, 114, 85}},
              {IDC_VIDEO_KBPS_LABEL, "Static", L"Kbps", 0, {120, 66, 150, 86}},
              {IDC_VIDEO_DEINTERLACE_LABEL, "Static", L"去隔行设备：", 0, {20, 101, 90, 121}},
              {IDC_VIDEO_DEINTERLACE_LIST, "ListBox", L"", LBS_NOTIFY | win::WS_TABSTOP, {90, 100, 273, 160}},
              {IDC_VIDEO_DELETE, "Button", L"删除", kDrawn, {278, 136, 302, 160}},
              {IDC_VIDEO_DEVICES, "Button", L"", kList, {90, 170, 273, 194}},
              {IDC_VIDEO_ADD, "Button", L"添加", kDrawn, {278, 170, 302, 194}}}});
        RegisterDialogTemplate(
            IDD_AUDIO_DEVICE_PANEL,
            {320, 210, kPageStyle, kPageExStyle, L"", false,
             {{IDC_AUDIO_MICROPHONE_LABEL, "Static", L"麦克风：", 0, {20, 31, 85, 49}},
              {IDC_AUDIO_MICROPHONE, "Button", L"", kList, {85, 30, 301, 54}},
              {IDC_AUDIO_SPEAKER_LABEL, "Static", L"系统声音：", 0, {20, 66, 85, 84}},
              {IDC_AUDIO_SPEAKER, "Button", L"", kList, {85, 65, 301, 89}}}});
        RegisterDialogTemplate(
            IDD_OTHER_PANEL,
            {320, 210, kPageStyle, kPageExStyle, L"", false,
             {{IDC_OTHER_IPP, "Button", L"", kDrawn, {20, 33, 36, 49}},
              {IDC_OTHER_IPP_LABEL, "Static", L"是否使用硬件加速", 0, {44, 31, 194, 51}},
              {IDC_OTHER_AERO, "Button", L"", kDrawn, {20, 68, 36, 84}},
              {IDC_OTHER_AERO_LABEL, "Static", L"是否关闭AERO(仅部分系统有效)", 0, {44, 66, 244, 86}},
              {IDC_OTHER_FOLDER_LABEL, "Static", L"保存目录：", 0, {20, 101, 85, 121}},
              {IDC_OTHER_SAVE_FOLDER, "Edit", L"", ES_AUTOHSCROLL | win::WS_TABSTOP, {85, 100, 301, 120}},
              {IDC_OTHER_OPEN, "Button", L"打开", kDrawn, {85, 126, 145, 150}},
              {IDC_OTHER_CHANGE, "Button", L"更改", kDrawn, {151, 126, 211, 150}}}});
        return true;
    }();
    (void)registered;
}

}  // namespace

namespace settings_text {

// Both limits come from the constants that DoDataExchange checks against, so the wording follows a
// changed range.
std::wstring BitrateRefused() {
    return L"码流必须是" + std::to_wstring(kMinBitrateKbps) + L"到" + std::to_wstring(kMaxBitrateKbps) +
           L"之间的整数（Kbps），请重新输入。";
}

// An empty field gets its own wording, because quoting an empty folder name would tell the user
// nothing.
std::wstring FolderRefused(const std::wstring& folder) {
    if (folder.empty()) return L"请填写文件保存目录。";
    return L"保存目录“" + folder + L"”不存在或不是文件夹，请重新选择。";
}

}  // namespace settings_text

// The error_code overload does not throw for file system errors: a missing or unreachable path
// simply gives false. Links are followed, so a link to a directory counts as one.
bool IsExistingFolder(const std::wstring& path) {
    if (path.empty()) return false;
    std::error_code error;
    return std::filesystem::is_directory(std::filesystem::path(platform::narrow(path)), error);
}

// ---- CSettingsPage ----

CSettingsPage::CSettingsPage(UINT resource) : CDialogEx(resource) { register_tables(); }

// Both handles stay null until OnInitDialog has run, so a page that was never shown as a window
// has nothing to delete here.
CSettingsPage::~CSettingsPage() {
    if (m_fontField != nullptr) gdi::DeleteObject(m_fontField);
    if (m_brushField != nullptr) gdi::DeleteObject(m_brushField);
}

// Derived pages must call this before anything else: their SetFont calls use m_fontField, which is
// null until it is made here. The page keeps ownership of the font and the brush until its
// destructor.
BOOL CSettingsPage::OnInitDialog() {
    CDialogEx::OnInitDialog();
    m_fontField = MakeSkinFont(kFontHeight);
    m_brushField = gdi::CreateSolidBrush(kFieldColor);
    SetBackgroundColor(kFieldColor);
    SizeToBackground();
    return 0;
}

void CSettingsPage::SizeToBackground() {
    const SIZE background = SkinPictureSize("setting_c");
    // SWP_NOMOVE makes the two zeros for the position meaningless; only the size changes, and the
    // position is left to the dialog around the page.
    SetWindowPos(nullptr, 0, 0, background.cx, background.cy, win::SWP_NOMOVE | win::SWP_NOZORDER);
}

void CSettingsPage::SetUpLabel(CLabel& label, UINT id) {
    // The label has to be attached to its control before the font is set, as the id is what ties
    // the object to the page's window.
    label.SubclassDlgItem(id, this);
    label.SetTextFont(kFace, kFontHeight);
}

void CSettingsPage::OnPaint() {
    CPaintDC dc(this);
    // Drawn at the origin without scaling; it fills the page because SizeToBackground took the
    // page's size from this same picture.
    DrawSkinPicture(dc, SkinPicture("setting_c"), 0, 0);
}

// Edits and lists are filled with the page's own brush, so that brush must live as long as they
// can repaint. Labels get a transparent text background and a null brush, which lets the
// background picture show through. Other kinds get the text colour, then the base class's brush.
HBRUSH CSettingsPage::OnCtlColor(CDC* dc, CWnd* window, UINT kind) {
    dc->SetTextColor(kFieldTextColor);
    if (kind == CTLCOLOR_EDIT || kind == CTLCOLOR_LISTBOX) {
        dc->SetBkColor(kFieldColor);
        return m_brushField;
    }
    if (kind == CTLCOLOR_STATIC) {
        dc->SetBkMode(gdi::TRANSPARENT);
        return NullBrush();
    }
    return CDialogEx::OnCtlColor(dc, window, kind);
}

// ---- CVideoDevicePanel ----

CVideoDevicePanel::CVideoDevicePanel() : CSettingsPage(IDD_VIDEO_DEVICE_PANEL) {
    // Binding by control id works before the window exists, so the handlers can be set in the
    // constructor.
    OnClicked(IDC_VIDEO_ADD, [this] { AddDeinterlaceDevice(); });
    OnClicked(IDC_VIDEO_DELETE, [this] { DeleteDeinterlaceDevice(); });
}

BOOL CVideoDevicePanel::OnInitDialog() {
    CSettingsPage::OnInitDialog();
    m_btnFrameSize.SubclassDlgItem(IDC_VIDEO_FRAME_SIZE, this);
    m_btnDevices.SubclassDlgItem(IDC_VIDEO_DEVICES, this);
    m_btnAdd.SubclassDlgItem(IDC_VIDEO_ADD, this);
    m_btnDelete.SubclassDlgItem(IDC_VIDEO_DELETE, this);
    m_listDeinterlace.SubclassDlgItem(IDC_VIDEO_DEINTERLACE_LIST, this);
    m_editBitrate.SubclassDlgItem(IDC_VIDEO_BITRATE, this);
    SetUpLabel(m_labelSize, IDC_VIDEO_SIZE_LABEL);
    SetUpLabel(m_labelBitrate, IDC_VIDEO_BITRATE_LABEL);
    SetUpLabel(m_labelKbps, IDC_VIDEO_KBPS_LABEL);
    SetUpLabel(m_labelDeinterlace, IDC_VIDEO_DEINTERLACE_LABEL);
    // Pictures are loaded before PlaceControls below, which reads their sizes.
    set_up_list_button(m_btnFrameSize, L"framesize", "framesizelist");
    set_up_list_button(m_btnDevices, L"videodevices", "videodeviceslist");
    load_pictures(m_btnAdd, L"add", L"add_o");
    load_pictures(m_btnDelete, L"delete", L"delete_o");
    for (CListButton* button : {&m_btnFrameSize, &m_btnDevices}) button->SetFont(m_fontField, 0);
    m_editBitrate.SetFont(m_fontField, 0);
    m_listDeinterlace.SetFont(m_fontField, 0);
    PlaceControls();
    return 0;
}

void CVideoDevicePanel::PlaceControls() {
    PlaceAtPictureSize(m_btnFrameSize, m_btnFrameSize.m_imgNormal, 69, 30);
    // The picture's height is subtracted from 160, the lower edge of the de-interlace list, so the
    // button stays aligned with the bottom of the list whatever its picture: a height of 24 gives
    // a top of 136.
    PlaceAtPictureSize(m_btnDelete, m_btnDelete.m_imgNormal, 278, 160 - m_btnDelete.m_imgNormal.GetHeight());
    PlaceAtPictureSize(m_btnDevices, m_btnDevices.m_imgNormal, 90, 170);
    PlaceAtPictureSize(m_btnAdd, m_btnAdd.m_imgNormal, 278, 170);
}

// The range check follows the exchange that fills m_nBitrate, since it tests the member and not
// the control. Both limits are accepted: 256 and 99999 pass, 255 is refused.
void CVideoDevicePanel::DoDataExchange(CDataExchange* dx) {
    DDX_Text(dx, int(IDC_VIDEO_BITRATE), m_nBitrate);
    DDV_MinMaxUInt(dx, m_nBitrate, kMinBitrateKbps, kMaxBitrateKbps);
}

// A device moves between the two lists instead of being copied, so one already chosen is no longer
// offered. The name is held in a local string, which keeps it usable after RemoveItem.
void CVideoDevicePanel::AddDeinterlaceDevice() {
    const std::wstring name = m_btnDevices.GetText();
    if (name.empty()) return;
    m_btnDevices.RemoveItem(name);
    m_listDeinterlace.AddString(name);
}

void CVideoDevicePanel::DeleteDeinterlaceDevice() {
    const int selected = m_listDeinterlace.GetCurSel();
    // The list box reports a negative index when no entry is selected.
    if (selected < 0) return;
    std::wstring name;
    // The text must be read before the deletion; afterwards the same index would name the next
    // entry or none.
    m_listDeinterlace.GetText(selected, name);
    m_listDeinterlace.DeleteString(UINT(selected));
    m_btnDevices.AddItem(name);
    m_btnDevices.Invalidate(0);
}

// The list box is created without a sorting style, so the names come back in the order in which
// they were added.
std::vector<std::wstring> CVideoDevicePanel::DeinterlaceDevices() const {
    std::vector<std::wstring> names;
    for (int i = 0; i < m_listDeinterlace.GetCount(); ++i) {
        std::wstring name;
        m_listDeinterlace.GetText(i, name);
        names.push_back(name);
    }
    return names;
}

// ---- CAudioDevicePanel ----

CAudioDevicePanel::CAudioDevicePanel() : CSettingsPage(IDD_AUDIO_DEVICE_PANEL) {}

BOOL CAudioDevicePanel::OnInitDialog() {
    CSettingsPage::OnInitDialog();
    m_btnMicrophone.SubclassDlgItem(IDC_AUDIO_MICROPHONE, this);
    m_btnSpeaker.SubclassDlgItem(IDC_AUDIO_SPEAKER, this);
    SetUpLabel(m_labelMicrophone, IDC_AUDIO_MICROPHONE_LABEL);
    SetUpLabel(m_labelSpeaker, IDC_AUDIO_SPEAKER_LABEL);
    // Both buttons use the same picture and row pictures; only their place and contents differ.
    for (CListButton* button : {&m_btnMicrophone, &m_btnSpeaker}) {
        set_up_list_button(*button, L"audiodevice", "audiodevicelist");
        button->SetFont(m_fontField, 0);
    }
    PlaceAtPictureSize(m_btnMicrophone, m_btnMicrophone.m_imgNormal, 85, 30);
    PlaceAtPictureSize(m_btnSpeaker, m_btnSpeaker.m_imgNormal, 85, 65);
    return 0;
}

// ---- COtherPanel ----

COtherPanel::COtherPanel() : CSettingsPage(IDD_OTHER_PANEL) {
    // Set here so that an owner can replace it after construction; OpenFolder also accepts an
    // empty function and then opens nothing.
    m_openFolder = [](const std::string& folder) { return platform::shell::open_with_desktop(folder); };
    OnClicked(IDC_OTHER_IPP, [this] { Toggle(m_bUseIpp, m_btnIpp); });
    OnClicked(IDC_OTHER_AERO, [this] { Toggle(m_bCloseAero, m_btnAero); });
    OnClicked(IDC_OTHER_CHANGE, [this] { ChangeFolder(); });
    OnClicked(IDC_OTHER_OPEN, [this] { OpenFolder(); });
}

BOOL COtherPanel::OnInitDialog() {
    CSettingsPage::OnInitDialog();
    m_btnIpp.SubclassDlgItem(IDC_OTHER_IPP, this);
    m_btnAero.SubclassDlgItem(IDC_OTHER_AERO, this);
    m_btnOpen.SubclassDlgItem(IDC_OTHER_OPEN, this);
    m_btnChange.SubclassDlgItem(IDC_OTHER_CHANGE, this);
    m_editSaveFolder.SubclassDlgItem(IDC_OTHER_SAVE_FOLDER, this);
    SetUpLabel(m_labelFolder, IDC_OTHER_FOLDER_LABEL);
    SetUpLabel(m_labelIpp, IDC_OTHER_IPP_LABEL);
    SetUpLabel(m_labelAero, IDC_OTHER_AERO_LABEL);
    // Only the two check buttons have a third picture, shown while m_bSelected is set.
    for (CImageButton* check : {&m_btnIpp, &m_btnAero}) load_pictures(*check, L"check", L"check_o", L"check_s");
    load_pictures(m_btnOpen, L"open", L"open_o");
    load_pictures(m_btnChange, L"change", L"change_o");
    m_editSaveFolder.SetFont(m_fontField, 0);
    PlaceControls();
    return 0;
}

// Positions to the right of a picture depend on its width. A check picture 16 wide puts its label
// at 16 + 28 = 44, leaving 8 pixels after the button at 20. An open picture 60 wide puts the
// change button at 60 + 91 = 151, 6 pixels after the open button's right edge at 145.
void COtherPanel::PlaceControls() {
    const int checkW = m_btnIpp.m_imgNormal.GetWidth();
    PlaceAtPictureSize(m_btnIpp, m_btnIpp.m_imgNormal, 20, 33);
    m_labelIpp.MoveWindow(checkW + 28, 31, 150, 20, 0);
    PlaceAtPictureSize(m_btnAero, m_btnAero.m_imgNormal, 20, 68);
    m_labelAero.MoveWindow(checkW + 28, 66, 200, 20, 0);
    PlaceAtPictureSize(m_btnOpen, m_btnOpen.m_imgNormal, 85, 126);
    PlaceAtPictureSize(m_btnChange, m_btnChange.m_imgNormal, m_btnOpen.m_imgNormal.GetWidth() + 91, 126);
}

// Needed after the flags are assigned from outside, because the buttons draw from their own
// m_bSelected and do not see the members change.
void COtherPanel::ShowFlags() {
    m_btnIpp.m_bSelected = m_bUseIpp;
    m_btnAero.m_bSelected = m_bCloseAero;
    m_btnIpp.Invalidate(0);
    m_btnAero.Invalidate(0);
}

// Changes the member and the button's state together, so a click needs no ShowFlags afterwards.
void COtherPanel::Toggle(bool& flag, CImageButton& check) {
    flag = !flag;
    check.m_bSelected = flag;
    check.Invalidate(0);
}

void COtherPanel::DoDataExchange(CDataExchange* dx) {
    DDX_Text(dx, int(IDC_OTHER_SAVE_FOLDER), m_strSaveFolder);
    // The folder is tested only when reading back, so filling the page accepts a folder that no
    // longer exists. The Failed test comes before the disk is touched and keeps an earlier refusal
    // from being replaced.
    if (dx->m_bSaveAndValidate && !dx->Failed() && !IsExistingFolder(m_strSaveFolder))
        dx->Fail(settings_text::FolderRefused(m_strSaveFolder));
}

void COtherPanel::ChangeFolder() {
    // Taken from the edit and not from the last exchange, so the chooser starts from what the user
    // has typed, even if it was never validated.
    m_strSaveFolder = m_editSaveFolder.GetWindowText();
    win::file_chooser_request request;
    request.owner = m_hWnd;
    request.folder = true;
    request.title = platform::narrow(settings_text::folder_title);
    request.initial_path = platform::narrow(m_strSaveFolder);
    const std::vector<std::string> chosen = win::choose_files(request);
    // A cancelled chooser leaves the edit as it was; m_strSaveFolder then holds the typed text.
    if (chosen.empty() || chosen.front().empty()) return;
    m_strSaveFolder = platform::widen(chosen.front());
    m_editSaveFolder.SetWindowText(m_strSaveFolder);
}

// Only an existing folder is handed over, as the opener's one argument: a typed file, program or
// address is never opened.
void COtherPanel::OpenFolder() {
    // The edit's current text is used, so a folder can be opened before OK has read the page back.
    m_strSaveFolder = m_editSaveFolder.GetWindowText();
    // An empty field ends here without a message, unlike a folder that does not exist.
    if (m_strSaveFolder.empty()) return;
    if (!IsExistingFolder(m_strSaveFolder)) {
        if (m_showMessage) m_showMessage(settings_text::FolderRefused(m_strSaveFolder));
        return;
    }
    if (m_openFolder) m_openFolder(platform::narrow(m_strSaveFolder));
}
