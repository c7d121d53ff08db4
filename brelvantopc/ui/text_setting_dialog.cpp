/*
 * Runs the modal dialog in which a text layer's words, face, colour, effects, speed and direction
 * are chosen. The constructor registers the control table and binds the clicks; OnInitDialog
 * attaches the controls, loads their pictures, lays them out by the picture sizes and shows the
 * member values. Clicks on colour, toggles, speed and direction write the members at once, while
 * text and face are taken from their controls only in OnOK, so callers should use the values only
 * after IDOK. The window finds its place when it is shown.
 */
#include "brelvantopc/ui/text_setting_dialog.h"

#include <algorithm>
#include <iterator>

#include "brelvantopc/ui/dialog_parts.h"
#include "brelvantopc/ui/list_panel.h"
#include "brelvantopc/ui/skin_art.h"
#include "platform/mfc/afxddx.h"
#include "platform/text/wide_text.h"

namespace win = platform::window;
namespace gdi = platform::gdi;
using brelvantopc::ui::CImage;
using brelvantopc::ui::CImageButton;
using brelvantopc::ui::PlaceAtPictureSize;
using brelvantopc::ui::MakeSkinFont;

namespace {

constexpr COLORREF kBackground = gdi::RGB(0xF7, 0x92, 0x1C);
constexpr COLORREF kEditBackground = 0x393A3E;
constexpr COLORREF kEditTextColor = 0xC8C9CA;
constexpr int kFontHeight = 16;

// Written as left and top plus size: the edit is 332 by 76 and ends at 352, 116.
constexpr RECT kEditRect{20, 40, 20 + 332, 40 + 76};
constexpr int kFaceListLeft = 20, kFaceListTop = 130;
constexpr RECT kColorRect{120, 130, 120 + 22, 130 + 22};
constexpr int kTogglesTop = 165, kTogglesLeft = 56, kTogglesGap = 4;
constexpr int kSpeedsTop = 188, kSpeedsLeft = 78, kSpeedsGap = 8;
constexpr int kDirectionsTop = 211, kDirectionsLeft = 78, kDirectionsGap = 7;
// Cancel's left edge is the width of the OK picture plus 122. As OK starts at 110, that leaves 12
// pixels between the two.
constexpr int kOkLeft = 110, kCancelLeftAfterOk = 122, kButtonsAboveBottom = 31;

struct PictureNames {
    UINT id;
    const wchar_t* text;
    const char* normal;
    const char* hover;  // empty: the normal picture under the pointer
    const char* selected;
};

// The order must follow the ids and m_btnToggles, because LoadPictures pairs table and buttons by
// index while Button() finds them by id.
constexpr PictureNames kToggles[] = {
    {IDC_TXT_BOLD, L"粗体", "bold", "bold_o", "bold_s"},
    {IDC_TXT_ITALIC, L"斜体", "italic", "italic_o", "italic_s"},
    {IDC_TXT_UNDERLINE, L"下划线", "underline", "underline_o", "underline_s"},
    {IDC_TXT_STRIKEOUT, L"删除线", "strikeout", "strikeout_o", "strikeout_s"},
    {IDC_TXT_HOLLOW, L"镂空", "hollow", "hollow_o", "hollow_s"},
};
// The position in this table is the speed value itself, 0 to 3; the directions below work the same
// way.
constexpr PictureNames kSpeeds[] = {
    {IDC_TXT_SPEED_NONE, L"无", "none", "", "none_s"},
    {IDC_TXT_SPEED_NONE + 1, L"慢", "slow", "", "slow_s"},
    {IDC_TXT_SPEED_NONE + 2, L"中", "middle", "", "middle_s"},
    {IDC_TXT_SPEED_NONE + 3, L"快", "fast", "", "fast_s"},
};
constexpr PictureNames kDirections[] = {
    {IDC_TXT_DIRECTION_L2R, L"左->右", "l2r", "", "l2r_s"},
    {IDC_TXT_DIRECTION_L2R + 1, L"右->左", "r2l", "", "r2l_s"},
    {IDC_TXT_DIRECTION_L2R + 2, L"上->下", "u2d", "", "u2d_s"},
    {IDC_TXT_DIRECTION_L2R + 3, L"下->上", "d2u", "", "d2u_s"},
};

void register_table() {
    // The static initialiser runs once, when the first dialog is constructed, however many dialogs
    // follow.
    static const bool registered = [] {
        const std::uint32_t button = BS_OWNERDRAW | win::WS_TABSTOP;
        DialogTemplate table{374, 282, win::WS_POPUP, 0, L"文字", true, {}};
        // In tab order: the text first, then the style from top to bottom, OK and Cancel.
        table.controls.push_back({IDC_TXT_EDIT, "Edit", L"", ES_MULTILINE | ES_WANTRETURN | win::WS_TABSTOP, kEditRect});
        // The 10 by 10 rectangles here and in the groups are placeholders; PlaceControls gives
        // these buttons their place and size once the pictures are loaded.
        table.controls.push_back({IDC_TXT_FACE_LIST, "Button", L"列表按钮", button, {0, 0, 10, 10}});
        table.controls.push_back({IDC_TXT_COLOR, "Button", L"", button, kColorRect});
        auto add_group = [&table, button](const auto& group) {
            for (const PictureNames& b : group) table.controls.push_back({b.id, "Button", b.text, button, {0, 0, 10, 10}});
        };
        add_group(kToggles);
        add_group(kSpeeds);
        add_group(kDirections);
        table.controls.push_back({win::IDOK, "Button", L"确定", button, {0, 0, 70, 26}});
        table.controls.push_back({win::IDCANCEL, "Button", L"取消", button, {0, 0, 70, 26}});
        // Has no WS_TABSTOP, so Tab passes over the close button.
        table.controls.push_back({IDC_TXT_CLOSE, "Button", L"关闭", BS_OWNERDRAW, {0, 0, 24, 24}});
        RegisterDialogTemplate(IDD_TXT_SETTING_DLG, std::move(table));
        return true;
    }();
    (void)registered;
}

// An empty name leaves the picture unloaded, which is how the speed and direction buttons go
// without a hover picture.
void load(CImage& picture, const char* name) {
    if (*name != '\0') picture.LoadSkin(platform::widen(name));
}

void load_pictures(CImageButton& button, const PictureNames& names) {
    load(button.m_imgNormal, names.normal);
    load(button.m_imgHover, names.hover);
    load(button.m_imgSelected, names.selected);
}

void repaint(CWnd& control) {
    if (control.IsWindow()) control.Invalidate(0);
}

// A row of buttons from x, each `gap` pixels right of the previous one's picture.
template <std::size_t N>
void place_row(CImageButton (&buttons)[N], int x, int y, int gap) {
    // With pictures 20 wide, a start of 56 and a gap of 4, the buttons stand at 56, 80, 104 and so
    // on. The widths are read here, so the normal pictures must be loaded before.
    for (CImageButton& b : buttons) {
        PlaceAtPictureSize(b, b.m_imgNormal, x, y);
        x += b.m_imgNormal.GetWidth() + gap;
    }
}

// The top-left corner that keeps a window of that size whole on the screen.
CPoint on_screen(CPoint at, int width, int height) {
    // The right and bottom limits are applied first and the left and top last, so a window larger
    // than the screen still shows its top-left corner. On a 1920 wide screen a window 300 wide
    // asked for at 1915 goes to 1620.
    const win::screen_rect screen = win::current_presenter().screen();
    at.x = std::max(screen.left, std::min(at.x, screen.right - width));
    at.y = std::max(screen.top, std::min(at.y, screen.bottom - height));
    return at;
}

}  // namespace

CFaceListButton::CFaceListButton() {
    // After a pick the keyboard goes back to the button, so Tab and Enter work in the dialog
    // again.
    OnMessage(brelvantopc::ui::WM_LIST_SELECT, [this](WPARAM index, LPARAM) {
        const LRESULT result = OnListSelect(index);
        SetFocus();
        return result;
    });
}

CTxtSettingDlg::CTxtSettingDlg(CWnd* parent) : CDialogEx(IDD_TXT_SETTING_DLG, parent), m_pMainWindow(parent) {
    register_table();
    OnClicked(IDC_TXT_CLOSE, [this] { OnCancel(); });
    OnClicked(IDC_TXT_COLOR, [this] { OnColorChosen(); });
    OnClicked(IDC_TXT_BOLD, [this] { Toggle(IDC_TXT_BOLD, m_bBold); });
    OnClicked(IDC_TXT_ITALIC, [this] { Toggle(IDC_TXT_ITALIC, m_bItalic); });
    OnClicked(IDC_TXT_UNDERLINE, [this] { Toggle(IDC_TXT_UNDERLINE, m_bUnderline); });
    OnClicked(IDC_TXT_STRIKEOUT, [this] { Toggle(IDC_TXT_STRIKEOUT, m_bStrikeOut); });
    OnClicked(IDC_TXT_HOLLOW, [this] { Toggle(IDC_TXT_HOLLOW, m_bHollow); });
    // Each handler copies its own i, which is both the offset of the button's id and the value it
    // stands for.
    for (int i = 0; i < 4; ++i) {
        OnClicked(IDC_TXT_SPEED_NONE + UINT(i), [this, i] { ShowSpeed(i); });
        OnClicked(IDC_TXT_DIRECTION_L2R + UINT(i), [this, i] { ShowDirection(i); });
    }
}

// Font and brush are made in OnInitDialog and owned here; both are null if the dialog was never
// shown.
CTxtSettingDlg::~CTxtSettingDlg() {
    if (m_font != nullptr) gdi::DeleteObject(m_font);
    if (m_brushEdit != nullptr) gdi::DeleteObject(m_brushEdit);
}

// Only fills the members, so it has to be called before DoModal: OnInitDialog copies them into the
// controls once. Speed and direction are taken as given and brought into range when they are
// shown.
void CTxtSettingDlg::SetStyle(const TxtStyle& style) {
    m_strFaceName = style.strFaceName;
    m_clrText = style.rgbColor;
    m_bBold = style.bBold != 0;
    m_bItalic = style.bItalic != 0;
    m_bUnderline = style.bUnderLine != 0;
    m_bStrikeOut = style.bStrikeOut != 0;
    m_bHollow = style.bHollow != 0;
    m_nSpeed = style.nMoveSpeed;
    m_nDirection = style.nMoveDirection;
}

// Until OK is pressed the face is still the one given, even if another was picked in the list.
TxtStyle CTxtSettingDlg::Style() const {
    TxtStyle style;
    style.strFaceName = m_strFaceName;
    style.rgbColor = m_clrText;
    style.bBold = m_bBold ? 1 : 0;
    style.bItalic = m_bItalic ? 1 : 0;
    style.bUnderLine = m_bUnderline ? 1 : 0;
    style.bStrikeOut = m_bStrikeOut ? 1 : 0;
    style.bHollow = m_bHollow ? 1 : 0;
    style.nMoveSpeed = m_nSpeed;
    style.nMoveDirection = m_nDirection;
    return style;
}

// An id outside the groups that is neither Cancel nor Close gives the OK button, so a wrong id
// changes OK instead of failing.
CImageButton& CTxtSettingDlg::Button(UINT id) {
    if (id >= IDC_TXT_BOLD && id <= IDC_TXT_HOLLOW) return m_btnToggles[id - IDC_TXT_BOLD];
    if (id >= IDC_TXT_SPEED_NONE && id < IDC_TXT_SPEED_NONE + 4) return m_btnSpeeds[id - IDC_TXT_SPEED_NONE];
    if (id >= IDC_TXT_DIRECTION_L2R && id < IDC_TXT_DIRECTION_L2R + 4) return m_btnDirections[id - IDC_TXT_DIRECTION_L2R];
    if (id == UINT(win::IDCANCEL)) return m_btnCancel;
    if (id == IDC_TXT_CLOSE) return m_btnClose;
    return m_btnOk;
}

BOOL CTxtSettingDlg::OnInitDialog() {
    // The base class runs DoDataExchange, which attaches m_editText; the font and focus calls on
    // it below depend on that.
    CDialogEx::OnInitDialog();
    ModifyStyleEx(win::WS_EX_WINDOWEDGE | win::WS_EX_DLGMODALFRAME, win::WS_EX_LAYERED);
    SetLayeredWindowAttributes(0, 255, win::LWA_ALPHA);
    SetBackgroundColor(kBackground);
    m_font = MakeSkinFont(kFontHeight);
    m_brushEdit = gdi::CreateSolidBrush(kEditBackground);

    m_btnFaceList.SubclassDlgItem(IDC_TXT_FACE_LIST, this);
    m_btnColor.SubclassDlgItem(IDC_TXT_COLOR, this);
    // Runs straight from the first toggle to the last direction and so needs the three id groups
    // to follow each other without a gap; Button() would answer an id between them with the OK
    // button.
    for (UINT id = IDC_TXT_BOLD; id < IDC_TXT_DIRECTION_L2R + 4; ++id) Button(id).SubclassDlgItem(id, this);
    m_btnOk.SubclassDlgItem(win::IDOK, this);
    m_btnCancel.SubclassDlgItem(win::IDCANCEL, this);
    m_btnClose.SubclassDlgItem(IDC_TXT_CLOSE, this);
    m_editText.SetFont(m_font, 0);
    m_btnFaceList.SetFont(m_font, 0);

    // Must come before PlaceControls, which reads the sizes of the loaded pictures.
    LoadPictures();
    brelvantopc::ui::GiveListPanel(m_btnFaceList, "facenamelist", "");
    // The faces are added before the text is set, since only a face from the list is shown;
    // another one leaves the button empty.
    for (const wchar_t* face : text_dialog::kFaces) m_btnFaceList.AddItem(face);
    m_btnFaceList.SetText(m_strFaceName);
    PlaceControls();

    m_btnToggles[0].m_bSelected = m_bBold;
    m_btnToggles[1].m_bSelected = m_bItalic;
    m_btnToggles[2].m_bSelected = m_bUnderline;
    m_btnToggles[3].m_bSelected = m_bStrikeOut;
    m_btnToggles[4].m_bSelected = m_bHollow;
    // These two calls also correct the members: a speed of 7 is 0 from here on.
    ShowSpeed(m_nSpeed);
    ShowDirection(m_nDirection);
    SetUpColorButton();

    // Sets the size only. The extra 2 pixels leave a border of one pixel around the picture, which
    // OnPaint draws at (1, 1).
    SetWindowPos(nullptr, 0, 0, m_background.cx + 2, m_background.cy + 2, win::SWP_NOMOVE | win::SWP_NOZORDER);
    m_editText.SetFocus();
    return 0;  // the focus is set
}

// The edit is attached before its text is set, so the caret starts at the text's end.
void CTxtSettingDlg::DoDataExchange(CDataExchange* dx) {
    DDX_Control(dx, int(IDC_TXT_EDIT), m_editText);
    DDX_Text(dx, int(IDC_TXT_EDIT), m_strText);
}

void CTxtSettingDlg::LoadPictures() {
    for (std::size_t i = 0; i < std::size(kToggles); ++i) load_pictures(m_btnToggles[i], kToggles[i]);
    for (std::size_t i = 0; i < std::size(kSpeeds); ++i) load_pictures(m_btnSpeeds[i], kSpeeds[i]);
    for (std::size_t i = 0; i < std::size(kDirections); ++i) load_pictures(m_btnDirections[i], kDirections[i]);
    load(m_btnClose.m_imgNormal, "addclose");
    load(m_btnClose.m_imgHover, "addclose_o");
    load(m_btnOk.m_imgNormal, "ok");
    load(m_btnOk.m_imgHover, "ok_o");
    load(m_btnCancel.m_imgNormal, "cancel");
    load(m_btnCancel.m_imgHover, "cancel_o");
    load(m_btnFaceList.m_imgNormal, "facename");
}

void CTxtSettingDlg::PlaceControls() {
    // Kept in a member because OnInitDialog and PlaceWindow compute the window's size from it
    // afterwards.
    m_background = SkinPictureSize("font_bg");
    const SIZE close = PictureSize(m_btnClose.m_imgNormal);
    const int okWidth = m_btnOk.m_imgNormal.GetWidth();
    PlaceAtPictureSize(m_btnClose, m_btnClose.m_imgNormal, m_background.cx - close.cx + 1, 1);
    m_editText.MoveWindow(kEditRect.left, kEditRect.top, kEditRect.right - kEditRect.left, kEditRect.bottom - kEditRect.top, 0);
    PlaceAtPictureSize(m_btnFaceList, m_btnFaceList.m_imgNormal, kFaceListLeft, kFaceListTop);
    m_btnColor.MoveWindow(kColorRect.left, kColorRect.top, kColorRect.right - kColorRect.left, kColorRect.bottom - kColorRect.top, 0);
    place_row(m_btnToggles, kTogglesLeft, kTogglesTop, kTogglesGap);
    place_row(m_btnSpeeds, kSpeedsLeft, kSpeedsTop, kSpeedsGap);
    place_row(m_btnDirections, kDirectionsLeft, kDirectionsTop, kDirectionsGap);
    PlaceAtPictureSize(m_btnOk, m_btnOk.m_imgNormal, kOkLeft, m_background.cy - kButtonsAboveBottom);
    PlaceAtPictureSize(m_btnCancel, m_btnCancel.m_imgNormal, okWidth + kCancelLeftAfterOk, m_background.cy - kButtonsAboveBottom);
}

void CTxtSettingDlg::SetUpColorButton() {
    m_btnColor.EnableAutomaticButton(text_dialog::kAutomaticLabel, text_dialog::kAutomaticColor);
    m_btnColor.EnableOtherButton(text_dialog::kOtherLabel);
    m_btnColor.SetColor(m_clrText);
    m_btnColor.SetColumnsNumber(text_dialog::kColorColumns);
}

// Expects an array of four buttons. Values outside 1..3 become 0, so -1 and 4 both select the
// first button, and the caller stores the value returned.
int CTxtSettingDlg::ShowChoice(CImageButton* buttons, int value) {
    if (value < 1 || value > 3) value = 0;
    for (int i = 0; i < 4; ++i) {
        buttons[i].m_bSelected = i == value;
        repaint(buttons[i]);
    }
    return value;
}

void CTxtSettingDlg::ShowSpeed(int speed) { m_nSpeed = ShowChoice(m_btnSpeeds, speed); }

void CTxtSettingDlg::ShowDirection(int direction) { m_nDirection = ShowChoice(m_btnDirections, direction); }

// The flag is a reference to the member bound in the constructor, so member and button change
// together.
void CTxtSettingDlg::Toggle(UINT id, bool& flag) {
    flag = !flag;
    CImageButton& button = Button(id);
    button.m_bSelected = flag;
    repaint(button);
}

void CTxtSettingDlg::OnColorChosen() {
    const COLORREF chosen = m_btnColor.GetColor();
    // COLORREF(-1) stands for the automatic entry and is no colour of its own, so it is replaced
    // by the automatic colour before it can reach the style.
    m_clrText = chosen == COLORREF(-1) ? m_btnColor.GetAutomaticColor() : chosen;
    m_btnColor.SetFocus();  // the picker had the keyboard
}

void CTxtSettingDlg::OnOK() {
    // If the transfer fails the dialog stays open and the face is left as it was.
    if (!UpdateData(1)) return;
    m_strFaceName = m_btnFaceList.GetText();
    EndDialog(win::IDOK);
}

// The modal run centres the window after it is made; it takes its own place as it is shown.
void CTxtSettingDlg::OnShowWindow(BOOL show, UINT status) {
    CDialogEx::OnShowWindow(show, status);
    // The message also comes when the window is hidden, and then it must not be moved.
    if (show) PlaceWindow();
}

void CTxtSettingDlg::PlaceWindow() {
    const int width = m_background.cx + 2;
    const int height = m_background.cy + 2;
    // Centred above the anchor: for (640, 700) and a picture of 300 by 200 the corner is (489,
    // 495). The window is 202 high and ends at 697, three pixels above the anchor.
    CPoint at{m_ptAnchor.x - m_background.cx / 2 - 1, m_ptAnchor.y - m_background.cy - 5};
    CWnd* main = m_pMainWindow != nullptr ? m_pMainWindow : AfxGetMainWnd();
    // Without a usable main window an existing layer's dialog falls back to the anchor.
    if (m_bExistingLayer && main != nullptr && main->IsWindow()) {
        CRect r;
        main->GetWindowRect(&r);
        // With a main window from 100 to 900 and a picture 300 wide, left is 100 + 250 - 1 = 349;
        // the 302 wide window then has its middle at 500, the same as the main window.
        at = CPoint{r.left + (r.right - m_background.cx - r.left) / 2 - 1, r.top + (r.bottom - m_background.cy - r.top) / 2 - 1};
    }
    // Applied to both kinds of place, as an anchor or a main window near an edge could push the
    // dialog off the screen.
    at = on_screen(at, width, height);
    SetWindowPos(nullptr, at.x, at.y, width, height, win::SWP_NOZORDER | win::SWP_NOACTIVATE);
}

void CTxtSettingDlg::OnPaint() {
    CPaintDC dc(this);
    DrawSkinPicture(dc, SkinPicture("font_bg"), 1, 1);
}

HBRUSH CTxtSettingDlg::OnCtlColor(CDC* dc, CWnd* window, UINT kind) {
    if (kind == CTLCOLOR_EDIT && window != nullptr && window->GetDlgCtrlID() == int(IDC_TXT_EDIT)) {
        dc->SetTextColor(kEditTextColor);
        dc->SetBkColor(kEditBackground);
        // The dialog keeps ownership of this brush, which must exist as long as the edit is
        // painted; it is deleted only in the destructor.
        return m_brushEdit;
    }
    return CDialogEx::OnCtlColor(dc, window, kind);
}
