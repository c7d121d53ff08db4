/*
 * Shows a modal message panel drawn from skin pictures and tells whether it was closed with OK.
 * ShowMessageBox stores the text before DoModal; OnInitDialog then makes the font, loads the
 * button pictures, and lays out the text and finally the buttons. Text too wide for the background
 * is wrapped, and the height it needs beyond the text box is kept in extraHeight_, which the
 * button layout and the painting both use. Measuring needs the font, and placing the buttons needs
 * their pictures and that height, so the order of these steps matters.
 */
#include "brelvantopc/ui/message_box.h"

#include <algorithm>

#include "brelvantopc/ui/dialog_parts.h"
#include "brelvantopc/ui/skin_art.h"
#include "platform/mfc/afxddx.h"

namespace win = platform::window;
namespace gdi = platform::gdi;

namespace {

constexpr COLORREF kBackground = gdi::RGB(0xF7, 0x92, 0x1C);
// A COLORREF holds blue, green, red from the high byte down, so this is red 0xCA, green 0xC9, blue
// 0xC8.
constexpr COLORREF kTextColor = 0xC8C9CA;
constexpr std::uint8_t kAlpha = 200;
constexpr int kTextTop = 50;
constexpr int kTextHeight = 40;
constexpr int kIconTop = 45;

void register_table() {
    // The static initialiser runs once per program, however many panels are made.
    static const bool registered = [] {
        // The zero positions here are provisional: the layout methods place the controls and
        // resize the window from the picture sizes.
        RegisterDialogTemplate(IDD_MSG_PANEL,
                               {322, 152, win::WS_POPUP, 0, L"", true,
                                {{win::IDOK, "Button", L"确定", win::WS_TABSTOP | BS_OWNERDRAW, {0, 0, 70, 26}},
                                 {win::IDCANCEL, "Button", L"取消", win::WS_TABSTOP | BS_OWNERDRAW, {0, 0, 70, 26}},
                                 {IDC_MSG_CLOSE, "Button", L"×", BS_OWNERDRAW, {0, 0, 20, 20}},
                                 {IDC_MSG_TEXT, "Static", L"", SS_CENTER, {0, 0, 10, 10}}}});
        return true;
    }();
    (void)registered;
}

HFONT make_ui_font() {
    gdi::LOGFONTW description{};
    // A negative height asks for the size of the characters without the font's internal leading.
    // The caller owns the returned font.
    description.lfHeight = -14;
    description.lfWeight = 400;
    description.lfCharSet = 134;
    const std::wstring face = L"微软雅黑";
    std::copy(face.begin(), face.end(), description.lfFaceName);
    return gdi::CreateFontIndirectW(&description);
}

SIZE extent(CDC& dc, const std::wstring& text) { return dc.GetTextExtent(text); }

std::vector<std::wstring> own_lines(const std::wstring& text) {
    // Starts with one line, so empty text still gives one empty line. In "a\r\nb" the \r is
    // skipped and the \n breaks, giving two lines, not three.
    std::vector<std::wstring> lines(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
        if (text[i] == L'\r' || text[i] == L'\n') {
            lines.emplace_back();
        } else {
            lines.back() += text[i];
        }
    }
    return lines;
}

// The longest head of `line` that fits in `width`: up to its last space when there is one.
std::size_t fitting_length(CDC& dc, const std::wstring& line, int width) {
    // Starts at one character even if that is too wide, so WrapText takes something off the line
    // at every turn.
    std::size_t fits = 1;
    while (fits < line.size() && extent(dc, line.substr(0, fits + 1)).cx <= width) ++fits;
    if (fits == line.size()) return fits;
    // The search includes the first character that did not fit. In "ab cd" with room for two
    // characters the space at 2 is found and 3 is returned, so the whole of "ab" stays. Text
    // without spaces, or with one only at the start, breaks at the last character that fits.
    const std::size_t space = line.rfind(L' ', fits);
    return space != std::wstring::npos && space > 0 ? space + 1 : fits;
}

std::wstring joined(const std::vector<std::wstring>& lines) {
    std::wstring text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? L"" : L"\n") + lines[i];
    return text;
}

}  // namespace

std::vector<std::wstring> WrapText(CDC& dc, const std::wstring& text, int width) {
    std::vector<std::wstring> wrapped;
    for (std::wstring line : own_lines(text)) {
        // A single character wider than the box ends the loop and is kept as its own line.
        while (extent(dc, line).cx > width && line.size() > 1) {
            const std::size_t length = fitting_length(dc, line, width);
            std::wstring head = line.substr(0, length);
            while (head.size() > 1 && head.back() == L' ') head.pop_back();
            wrapped.push_back(head);
            // Erases the untrimmed length, so the spaces dropped from the head do not begin the
            // next line.
            line.erase(0, length);
        }
        wrapped.push_back(line);
    }
    return wrapped;
}

CMsgPanel::CMsgPanel(CWnd* parent) : CDialogEx(IDD_MSG_PANEL, parent) {
    register_table();
    OnClicked(IDC_MSG_CLOSE, [this] { OnCancel(); });
}

CMsgPanel::~CMsgPanel() {
    // The controls only use the font; the panel owns it. It is still null if the dialog was never
    // opened.
    if (font_ != nullptr) gdi::DeleteObject(font_);
}

void CMsgPanel::SetMessage(const std::wstring& text, bool withCancel) {
    text_ = text;
    withCancel_ = withCancel;
}

BOOL CMsgPanel::OnInitDialog() {
    CDialogEx::OnInitDialog();
    // The layered style has to be set before SetLayeredWindowAttributes can apply the opacity, 200
    // of 255.
    ModifyStyleEx(win::WS_EX_WINDOWEDGE | win::WS_EX_DLGMODALFRAME, win::WS_EX_LAYERED);
    SetLayeredWindowAttributes(0, kAlpha, win::LWA_ALPHA);
    SetBackgroundColor(kBackground);
    ok_.SubclassDlgItem(win::IDOK, this);
    cancel_.SubclassDlgItem(win::IDCANCEL, this);
    close_.SubclassDlgItem(IDC_MSG_CLOSE, this);
    textStatic_.SubclassDlgItem(IDC_MSG_TEXT, this);
    font_ = make_ui_font();
    SetFont(font_, 0);
    textStatic_.SetFont(font_, 0);
    LoadButtonPictures();
    LayOutText();
    LayOutButtons();
    return 1;
}

void CMsgPanel::LayOutText() {
    const SIZE background = SkinPictureSize("msg_bg");
    const SIZE icon = SkinPictureSize("warning");
    CDC dc(gdi::CreateCompatibleDC(nullptr));
    // Measuring must use the panel's own font, or the widths would not match what the static
    // control draws.
    gdi::SelectObject(dc.m_hDC, font_);
    std::vector<std::wstring> lines = own_lines(text_);
    int cx = 0;
    for (const std::wstring& line : lines) cx = std::max<int>(cx, extent(dc, line).cx);
    // With a 300 wide background and a 40 wide icon, a 250 wide line fails the test (270 < 290)
    // and wraps in 300 - 15 - 55 = 230. A 200 wide line fits: the icon goes to x 30 and the text
    // runs from 70 to 270.
    if (background.cx - 30 < icon.cx + cx) {
        iconX_ = 15;
        textRect_ = CRect(icon.cx + 15, kTextTop, background.cx - 15, kTextTop + kTextHeight);
        lines = WrapText(dc, text_, textRect_.Width());
    } else {
        iconX_ = (background.cx - cx - icon.cx) / 2;
        textRect_ = CRect(iconX_ + icon.cx, kTextTop, iconX_ + icon.cx + cx, kTextTop + kTextHeight);
    }
    const int lineHeight = extent(dc, L"M").cy;
    const int needed = int(lines.size()) * lineHeight;
    // Three lines of 19 need 57, which is 17 more than the box of 40; text that fits adds nothing.
    extraHeight_ = std::max(0, needed - kTextHeight);
    textRect_.bottom += extraHeight_;
    // The font is taken out of the context before that is deleted, since the controls go on using
    // it.
    gdi::SelectObject(dc.m_hDC, gdi::font_object::stock());
    gdi::DeleteDC(dc.m_hDC);
    textStatic_.SetWindowText(joined(lines));
    textStatic_.MoveWindow(textRect_, 0);
}

void CMsgPanel::LoadButtonPictures() {
    brelvantopc::ui::LoadButtonPictures(ok_, L"ok");
    brelvantopc::ui::LoadButtonPictures(cancel_, L"cancel");
    brelvantopc::ui::LoadButtonPictures(close_, L"msgclose");
}

void CMsgPanel::LayOutButtons() {
    const SIZE background = SkinPictureSize("msg_bg");
    const SIZE ok = PictureSize(ok_.m_imgNormal);
    const SIZE cancel = PictureSize(cancel_.m_imgNormal);
    const SIZE close = PictureSize(close_.m_imgNormal);
    const int buttonTop = background.cy - 30 + extraHeight_;
    if (withCancel_) {
        // Centres both buttons with a gap of 12. With a 300 wide background and buttons of 70, OK
        // starts at 74 and Cancel at 156, leaving 74 on the right.
        const int okX = (background.cx - cancel.cx - ok.cx - 12) / 2;
        ok_.MoveWindow(okX, buttonTop, ok.cx, ok.cy, 0);
        cancel_.MoveWindow(okX + ok.cx + 12, buttonTop, cancel.cx, cancel.cy, 0);
    } else {
        ok_.MoveWindow((background.cx - ok.cx) / 2, buttonTop, ok.cx, ok.cy, 0);
        cancel_.ShowWindow(win::SW_HIDE);
    }
    close_.MoveWindow(background.cx - close.cx - 4, 4, close.cx, close.cy, 0);
    // The two extra pixels leave a one pixel edge around the picture, which OnPaint draws from 1,
    // 1.
    SetWindowPos(nullptr, 0, 0, background.cx + 2, background.cy + 2 + extraHeight_,
                 win::SWP_NOMOVE | win::SWP_NOZORDER);
}

void CMsgPanel::OnPaint() {
    CPaintDC dc(this);
    const gdi::image& background = SkinPicture("msg_bg");
    // The rows below the text box move down by the extra height; the row above the gap repeats.
    const int split = std::min(kTextTop + kTextHeight, background.GetHeight());
    DrawSkinRows(dc, background, 1, 1, 0, split);
    // With a split of 90 and 17 extra rows, picture row 89 is repeated at y 91 to 107 and the
    // remaining rows start at 108, in step with the buttons moved by LayOutButtons.
    for (int row = 0; row < extraHeight_; ++row) DrawSkinRows(dc, background, 1, 1 + split + row, split - 1, split);
    DrawSkinRows(dc, background, 1, 1 + split + extraHeight_, split, background.GetHeight());
    DrawSkinPicture(dc, SkinPicture("warning"), iconX_, kIconTop);
}

HBRUSH CMsgPanel::OnCtlColor(CDC* dc, CWnd* window, UINT kind) {
    if (window != nullptr && window->GetDlgCtrlID() == int(IDC_MSG_TEXT)) {
        dc->SetTextColor(kTextColor);
        dc->SetBkMode(gdi::TRANSPARENT);
        // The null brush and transparent mode let the skin picture show behind the text.
        return NullBrush();
    }
    return CDialogEx::OnCtlColor(dc, window, kind);
}

// Blocks until the panel closes. The close button counts as cancel, so false is possible even
// without a Cancel button.
bool ShowMessageBox(const std::wstring& text, bool withCancel) {
    CMsgPanel box(AfxGetMainWnd());
    box.SetMessage(text, withCancel);
    return box.DoModal() == win::IDOK;
}
