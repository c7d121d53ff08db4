/*
 * Implements push button, static text, edit and list box controls that paint themselves and report
 * to their parent through WM_COMMAND. Input handlers change the control's state, invalidate it
 * and, where the parent should know, call tell_parent; OnPaint later draws from that state. The
 * edit keeps its text in the window and only the caret and selection in members, so typing,
 * deleting and pasting all run through ReplaceSel and setText to keep the two in step. The list
 * box owns its strings and moves current_ and top_ along when items come or go.
 */
#include <algorithm>

#include "afxctrl.h"
#include "platform/text/wide_text.h"

namespace win = platform::window;
namespace gdi = platform::gdi;

namespace {

// Packs the control's id and the notification code into wparam and its handle into lparam. The
// send is synchronous: the parent's handler has finished when this returns, and may have changed
// the control meanwhile.
void tell_parent(HWND control, UINT code) {
    const HWND parent = win::get_parent(control);
    if (parent != 0)
        win::send_message(parent, win::WM_COMMAND, win::make_wparam(win::get_dlg_ctrl_id(control), int(code)), LPARAM(control));
}

// The parent's colours for a control: its brush (nullptr: none given, NullBrush(): leave it).
HBRUSH parent_colors(HWND control, CDC& dc) {
    const HWND parent = win::get_parent(control);
    if (parent == 0) return nullptr;
    return reinterpret_cast<HBRUSH>(win::send_message(parent, win::WM_CTLCOLOR, WPARAM(dc.m_hDC), LPARAM(control)));
}

// An edit's or list's field: black text drawn transparently over the parent's brush, or white;
// the client rectangle.
CRect paint_field(HWND control, CDC& dc) {
    const win::screen_rect client = win::get_client_rect(control);
    CRect r(client.left, client.top, client.right, client.bottom);
    dc.SetTextColor(0);
    dc.SetBkMode(gdi::TRANSPARENT);
    // Asked after the defaults are set, so a text colour or background mode the parent puts on the
    // DC stays in force.
    HBRUSH brush = parent_colors(control, dc);
    if (brush != nullptr)
        dc.FillRect(&r, brush);
    else
        dc.FillSolidRect(&r, gdi::RGB(255, 255, 255));
    return r;
}

// Breaks at CR LF, a lone CR or a lone LF. The result has at least one line, which placeCaret
// relies on when it calls back(), and a trailing break adds an empty one: "a\r\n" gives "a" and
// "".
std::vector<std::wstring> split_lines(const std::wstring& text) {
    std::vector<std::wstring> lines(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Steps over the CR of a pair so that the LF alone makes the break; otherwise each CR LF
        // would count as two.
        if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
        if (text[i] == L'\n' || text[i] == L'\r')
            lines.emplace_back();
        else
            lines.back() += text[i];
    }
    return lines;
}

int line_height(CDC& dc) {
    const SIZE s = dc.GetTextExtent(L"Ag");
    // Falls back to 16 pixels when no height could be measured, since a step of zero would draw
    // all lines on top of each other.
    return s.cy > 0 ? s.cy : 16;
}

}  // namespace

// CButton

BOOL CButton::Create(const std::wstring& text, std::uint32_t style, const RECT& rect, CWnd* parent, UINT id) {
    return CreateEx(0, "Button", text, style | win::WS_CHILD, rect, parent, id);
}

BOOL CButton::OnChildNotify(UINT id, WPARAM, LPARAM lparam, LRESULT* result) {
    if (id != win::WM_DRAWITEM) return 0;
    DrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(lparam));
    // This is the reply OnPaint looks for: when it comes back through the parent, the item is not
    // drawn a second time.
    if (result != nullptr) *result = 1;
    return 1;
}

void CButton::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    // The low four bits hold the button type as a number, not as separate flags, hence the mask
    // and the comparison.
    if ((GetStyle() & 0x0F) == BS_OWNERDRAW) {
        DRAWITEMSTRUCT item;
        item.CtlID = UINT(GetDlgCtrlID());
        item.itemState = (IsWindowEnabled() ? 0 : ODS_DISABLED) | (pressed_ ? ODS_SELECTED : 0) |
                         (win::get_focus() == m_hWnd ? ODS_FOCUS : 0);
        item.hwndItem = m_hWnd;
        item.hDC = dc.m_hDC;
        item.rcItem = r;
        const HWND parent = win::get_parent(m_hWnd);
        // The parent draws first. The button draws itself when there is no parent or the reply is
        // zero.
        if (parent == 0 || win::send_message(parent, win::WM_DRAWITEM, WPARAM(item.CtlID), LPARAM(&item)) == 0) DrawItem(&item);
        return;
    }
    dc.FillSolidRect(&r, pressed_ ? gdi::RGB(0xC0, 0xC0, 0xC0) : gdi::RGB(0xE1, 0xE1, 0xE1));
    dc.SetBkMode(gdi::TRANSPARENT);
    dc.SetTextColor(IsWindowEnabled() ? 0 : gdi::RGB(0x80, 0x80, 0x80));
    dc.DrawText(GetWindowText(), &r, gdi::DT_CENTER | gdi::DT_VCENTER | gdi::DT_SINGLELINE);
}

void CButton::OnLButtonDown(UINT, CPoint) {
    if (GetStyle() & win::WS_TABSTOP) SetFocus();
    // With the mouse captured, the release arrives here even if the pointer has left the button,
    // so pressed_ gets cleared.
    SetCapture();
    pressed_ = true;
    Invalidate(0);
}

void CButton::OnLButtonUp(UINT, CPoint p) {
    // Ignores a release whose press began elsewhere.
    if (!pressed_) return;
    win::release_capture();
    pressed_ = false;
    Invalidate(0);
    CRect r;
    GetClientRect(&r);
    // Moving off the button before letting go cancels the click. Capture and pressed_ are already
    // reset, because the parent's handler may open a dialog or destroy the button.
    if (r.PtInRect(p)) Clicked();
}

void CButton::OnKeyDown(UINT key, UINT, UINT) {
    if (key == win::VK_SPACE)
        Clicked();
    else
        Default();
}

void CButton::OnKillFocus(CWnd*) {
    Default();
    // The look can depend on the focus: owner-drawn buttons receive ODS_FOCUS in their item state.
    Invalidate(0);
}

void CButton::Clicked() { tell_parent(m_hWnd, win::BN_CLICKED); }

// CStatic

BOOL CStatic::Create(const std::wstring& text, std::uint32_t style, const RECT& rect, CWnd* parent, UINT id) {
    return CreateEx(0, "Static", text, style | win::WS_CHILD, rect, parent, id);
}

void CStatic::OnPaint() {
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    dc.SetTextColor(0);
    dc.SetBkMode(gdi::TRANSPARENT);
    // Without a brush nothing is filled, unlike in paint_field, which then paints white.
    if (HBRUSH brush = parent_colors(m_hWnd, dc); brush != nullptr) dc.FillRect(&r, brush);
    const UINT align = (GetStyle() & SS_CENTER) != 0 ? gdi::DT_CENTER : gdi::DT_LEFT;
    const int step = line_height(dc);
    CRect line = r;
    for (const std::wstring& text : split_lines(GetWindowText())) {
        line.bottom = line.top + step;
        dc.DrawText(text, &line, align | gdi::DT_SINGLELINE);
        line.top += step;
    }
}

LRESULT CStatic::WindowProc(UINT id, WPARAM wparam, LPARAM lparam) {
    const LRESULT result = CWnd::WindowProc(id, wparam, lparam);
    // Repaints only after the base class has handled the message, so that OnPaint reads the new
    // text.
    if (id == win::WM_SETTEXT) Invalidate();
    return result;
}

// CEdit

BOOL CEdit::Create(std::uint32_t style, const RECT& rect, CWnd* parent, UINT id) {
    return CreateEx(0, "Edit", L"", style | win::WS_CHILD, rect, parent, id);
}

// Replaces each character by one mask character, so an offset such as caret_ fits both the real
// and the shown text.
std::wstring CEdit::ShownText() const {
    const std::wstring text = GetWindowText();
    return password() ? std::wstring(text.size(), passwordChar_) : text;
}

// A negative start drops the selection at the caret, and a negative end means the end of the text.
// Other values are clamped and put in order: in a text of 5, SetSel(7, 2) becomes 5 and 2, then
// selects 2 to 5 with the caret at 5.
void CEdit::SetSel(int start, int end) {
    const int n = int(GetWindowText().size());
    if (start < 0) {
        selStart_ = selEnd_ = caret_;
        return;
    }
    selStart_ = std::clamp(start, 0, n);
    selEnd_ = end < 0 ? n : std::clamp(end, 0, n);
    if (selEnd_ < selStart_) std::swap(selStart_, selEnd_);
    caret_ = selEnd_;
    placeCaret();
}

void CEdit::GetSel(int& start, int& end) const {
    start = selStart_;
    end = selEnd_;
}

// The single path for user edits, so read-only, digits-only and length rules are enforced here.
// Replaces the selection, or inserts at the caret if there is none, and leaves the caret behind
// the new text.
void CEdit::ReplaceSel(const std::wstring& typed) {
    if ((GetStyle() & ES_READONLY) != 0) return;
    std::wstring text = GetWindowText();
    const int from = selStart_ != selEnd_ ? selStart_ : caret_;
    const int to = selStart_ != selEnd_ ? selEnd_ : caret_;
    std::wstring insert = typed;
    if ((GetStyle() & ES_NUMBER) != 0)
        insert.erase(std::remove_if(insert.begin(), insert.end(), [](wchar_t c) { return c < L'0' || c > L'9'; }), insert.end());
    if (!multiLine()) insert.erase(std::remove_if(insert.begin(), insert.end(), [](wchar_t c) { return c == L'\r' || c == L'\n'; }), insert.end());
    // Characters being replaced free their room: with a limit of 10, a text of 8 and 3 selected, 5
    // remain and 5 may be added. Comparing first keeps the unsigned subtraction from wrapping. The
    // filters ran earlier, so dropped characters use up no room.
    const std::size_t room = limit_ > text.size() - std::size_t(to - from) ? limit_ - (text.size() - std::size_t(to - from)) : 0;
    if (insert.size() > room) insert.resize(room);
    text.replace(std::size_t(from), std::size_t(to - from), insert);
    setText(text, from + int(insert.size()));
}

void CEdit::setText(const std::wstring& text, int caret) {
    // Tells the WM_SETTEXT case to leave the caret alone, as it would otherwise jump to the end
    // after every keystroke. EN_CHANGE goes out during SetWindowText, before the caret takes its
    // new position.
    internalSet_ = true;
    SetWindowText(text);
    internalSet_ = false;
    caret_ = selStart_ = selEnd_ = caret;
    placeCaret();
}

// Measures the text before the caret in a temporary DC with the control's font and hands the
// resulting rectangle to the window layer. Does nothing without focus; OnSetFocus calls it again.
void CEdit::placeCaret() {
    if (win::get_focus() != m_hWnd) return;
    HDC dc = gdi::CreateCompatibleDC(nullptr);
    if (GetFont() != nullptr) gdi::SelectObject(dc, GetFont());
    const std::wstring shown = ShownText();
    // The last piece is the part of the caret's line to its left, and the number of pieces gives
    // the row. caret_ must not exceed the text length, or substr throws.
    const std::vector<std::wstring> lines = split_lines(shown.substr(0, std::size_t(caret_)));
    SIZE size{0, 16};
    gdi::GetTextExtentPoint32W(dc, lines.back().c_str(), int(lines.back().size()), &size);
    SIZE cell{0, 16};
    gdi::GetTextExtentPoint32W(dc, L"Ag", 2, &cell);
    // The control's font is selected out first, because the DC is about to be deleted while the
    // font stays in use.
    gdi::SelectObject(dc, gdi::font_object::stock());
    gdi::DeleteDC(dc);
    // A single line is centred as DT_VCENTER does in OnPaint: a height of 24 and a cell of 16 give
    // a top of 4. The 2 added to the x position matches OnPaint's left inset.
    const int top = multiLine() ? int(lines.size() - 1) * cell.cy : (win::get_client_rect(m_hWnd).height() - cell.cy) / 2;
    win::set_caret(m_hWnd, {2 + size.cx, top, 3 + size.cx, top + cell.cy});
}

void CEdit::OnPaint() {
    CPaintDC dc(this);
    const CRect r = paint_field(m_hWnd, dc);
    CRect line = r;
    line.left += 2;
    if (!multiLine()) {
        dc.DrawText(ShownText(), &line, gdi::DT_LEFT | gdi::DT_VCENTER | gdi::DT_SINGLELINE);
        return;
    }
    const int step = line_height(dc);
    for (const std::wstring& text : split_lines(ShownText())) {
        line.bottom = line.top + step;
        dc.DrawText(text, &line, gdi::DT_LEFT | gdi::DT_SINGLELINE);
        line.top += step;
    }
}

void CEdit::OnChar(UINT c, UINT, UINT) {
    if (c == win::VK_BACK) {
        // With nothing selected, the character before the caret is selected and then removed like
        // any selection; at position 0 nothing happens.
        if (selStart_ == selEnd_ && caret_ > 0) SetSel(caret_ - 1, caret_);
        if (selStart_ != selEnd_) ReplaceSel(L"");
        return;
    }
    if (c == win::VK_RETURN) {
        if (multiLine()) ReplaceSel(L"\r\n");
        return;
    }
    // Ctrl with a letter also arrives as a control character, for example 3 for Ctrl+C; OnKeyDown
    // deals with those shortcuts.
    if (c < 0x20 || c == 0x7F) return;
    ReplaceSel(std::wstring(1, wchar_t(c)));
}

void CEdit::OnKeyDown(UINT key, UINT, UINT) {
    const int n = int(GetWindowText().size());
    const bool control = win::is_key_down(win::VK_CONTROL);
    if (control && key == 'A') return SetSel(0, -1);
    if (control && key == 'C') return Copy();
    if (control && key == 'X') return Cut();
    if (control && key == 'V') return Paste();
    switch (key) {
    case win::VK_LEFT: caret_ = std::max(0, caret_ - 1); break;
    case win::VK_RIGHT: caret_ = std::min(n, caret_ + 1); break;
    case win::VK_HOME: caret_ = 0; break;
    case win::VK_END: caret_ = n; break;
    case win::VK_DELETE:
        if (selStart_ == selEnd_ && caret_ < n) SetSel(caret_, caret_ + 1);
        ReplaceSel(L"");
        return;
    default: Default(); return;
    }
    // Reached by the caret keys alone; moving the caret drops the selection.
    selStart_ = selEnd_ = caret_;
    placeCaret();
}

void CEdit::OnLButtonDown(UINT, CPoint) {
    SetFocus();
    caret_ = selStart_ = selEnd_ = int(GetWindowText().size());
    placeCaret();
}

void CEdit::OnSetFocus(CWnd*) {
    win::set_text_input(m_hWnd, true);
    placeCaret();
    Invalidate(0);
}

void CEdit::OnKillFocus(CWnd*) {
    win::set_text_input(m_hWnd, false);
    Invalidate(0);
}

UINT CEdit::OnGetDlgCode() { return win::DLGC_WANTCHARS | win::DLGC_WANTARROWS; }

LRESULT CEdit::WindowProc(UINT id, WPARAM wparam, LPARAM lparam) {
    switch (id) {
    case win::WM_SETTEXT: {
        const LRESULT result = CWnd::WindowProc(id, wparam, lparam);
        // Text set from outside puts the caret at its end, so old offsets cannot point past a
        // shorter text. ReplaceSel's own changes set the caret in setText.
        if (!internalSet_) caret_ = selStart_ = selEnd_ = int(GetWindowText().size());
        Invalidate();
        tell_parent(m_hWnd, EN_CHANGE);
        return result;
    }
    case win::WM_COPY:
    case win::WM_CUT: {
        if (password() || selStart_ == selEnd_) return 0;  // a password never leaves the edit
        const std::wstring text = GetWindowText();
        win::set_clipboard_text(platform::narrow(text.substr(std::size_t(selStart_), std::size_t(selEnd_ - selStart_))));
        // In a read-only edit ReplaceSel refuses, so cutting there only copies.
        if (id == win::WM_CUT) ReplaceSel(L"");
        return 0;
    }
    // Going through ReplaceSel applies the read-only, digit, line-break and length rules to pasted
    // text too.
    case win::WM_PASTE: ReplaceSel(platform::widen(win::clipboard_text())); return 0;
    case win::WM_IME_COMPOSITION: Invalidate(0); return 0;
    case win::WM_GETDLGCODE:
        // A multi-line edit with ES_WANTRETURN keeps Enter; Tab and Escape stay the dialog's.
        if (wparam == win::VK_RETURN && multiLine() && (GetStyle() & ES_WANTRETURN) != 0)
            return OnGetDlgCode() | win::DLGC_WANTMESSAGE;
        return OnGetDlgCode();
    default: return CWnd::WindowProc(id, wparam, lparam);
    }
}

// CListBox

BOOL CListBox::Create(std::uint32_t style, const RECT& rect, CWnd* parent, UINT id) {
    return CreateEx(0, "ListBox", L"", style | win::WS_CHILD, rect, parent, id);
}

int CListBox::AddString(const std::wstring& text) {
    items_.push_back(text);
    Invalidate();
    return int(items_.size()) - 1;
}

int CListBox::InsertString(int index, const std::wstring& text) {
    // Any index out of range, including -1, appends.
    if (index < 0 || index > int(items_.size())) index = int(items_.size());
    items_.insert(items_.begin() + index, text);
    // Keeps the same item selected: with item 1 current, inserting at 1 moves it to 2. LB_ERR is
    // below every valid index and so stays.
    if (current_ >= index) ++current_;
    Invalidate();
    return index;
}

int CListBox::DeleteString(UINT index) {
    // The parameter is unsigned, so a negative argument turns into a huge value and is refused
    // here as well.
    if (index >= items_.size()) return LB_ERR;
    items_.erase(items_.begin() + std::ptrdiff_t(index));
    if (current_ == int(index))
        current_ = LB_ERR;
    else if (current_ > int(index))
        --current_;
    // Keeps the first visible row on an existing item, or at 0 once the list is empty.
    top_ = std::min(top_, std::max(0, int(items_.size()) - 1));
    Invalidate();
    return int(items_.size());
}

void CListBox::ResetContent() {
    items_.clear();
    current_ = LB_ERR;
    top_ = 0;
    Invalidate();
}

int CListBox::SetCurSel(int index) {
    if (index < 0 || index >= int(items_.size())) {
        current_ = LB_ERR;
        Invalidate();
        // An index of -1 is a request to clear and succeeds; other bad indexes clear the selection
        // too but report LB_ERR.
        return index == -1 ? 0 : LB_ERR;
    }
    select(index, false);
    return index;
}

int CListBox::GetText(int index, std::wstring& out) const {
    if (index < 0 || index >= int(items_.size())) return LB_ERR;
    out = items_[std::size_t(index)];
    return int(out.size());
}

int CListBox::GetTextLen(int index) const {
    return index < 0 || index >= int(items_.size()) ? LB_ERR : int(items_[std::size_t(index)].size());
}

// Searches from the item behind after, wraps round and tries after itself last: with 3 items and
// after 1 the order is 2, 0, 1. Passing -1 starts at item 0. An empty list skips the loop, so the
// modulo never divides by zero.
int CListBox::FindStringExact(int after, const std::wstring& text) const {
    const int n = int(items_.size());
    for (int k = 1; k <= n; ++k) {
        const int i = (after + k + n) % n;
        if (items_[std::size_t(i)] == text) return i;
    }
    return LB_ERR;
}

void CListBox::select(int index, bool notify) {
    current_ = index;
    // Counts whole rows, and at least one: with zero, the scroll test below would move top_ past
    // the selected item.
    const int rows = std::max(1, win::get_client_rect(m_hWnd).height() / itemHeight_);
    if (index < top_) top_ = index;
    // Scrolls just far enough to make the item the last full row: with 6 rows, selecting item 9
    // from top 0 gives top 4.
    if (index >= top_ + rows) top_ = index - rows + 1;
    Invalidate();
    if (notify && (GetStyle() & LBS_NOTIFY) != 0) tell_parent(m_hWnd, LBN_SELCHANGE);
}

void CListBox::OnPaint() {
    CPaintDC dc(this);
    const CRect r = paint_field(m_hWnd, dc);
    for (int i = top_; i < int(items_.size()); ++i) {
        CRect row(r.left, r.top + (i - top_) * itemHeight_, r.right, r.top + (i - top_ + 1) * itemHeight_);
        if (row.top >= r.bottom) break;
        if (i == current_) {
            dc.FillSolidRect(&row, gdi::RGB(0x33, 0x99, 0xFF));
            dc.SetTextColor(gdi::RGB(255, 255, 255));
        }
        CRect text = row;
        text.left += 2;
        dc.DrawText(items_[std::size_t(i)], &text, gdi::DT_LEFT | gdi::DT_VCENTER | gdi::DT_SINGLELINE);
        // Back to black, or the rows after the selected one would be drawn in white.
        if (i == current_) dc.SetTextColor(0);
    }
}

void CListBox::OnLButtonDown(UINT, CPoint p) {
    SetFocus();
    const int index = top_ + p.y / itemHeight_;
    if (index >= 0 && index < int(items_.size())) select(index, true);
}

void CListBox::OnLButtonDblClk(UINT flags, CPoint p) {
    // The second press of a double click arrives as this message instead of a button-down, so it
    // has to select the item itself before the parent is told.
    OnLButtonDown(flags, p);
    if ((GetStyle() & LBS_NOTIFY) != 0) tell_parent(m_hWnd, LBN_DBLCLK);
}

void CListBox::OnKeyDown(UINT key, UINT, UINT) {
    // Without items the Up key would select index 0, which does not exist.
    if (items_.empty()) return;
    // With no selection current_ is -1, so Down goes to item 0. At the last item the index stays
    // put, but the parent is notified again.
    if (key == win::VK_DOWN) select(std::min(int(items_.size()) - 1, current_ + 1), true);
    if (key == win::VK_UP) select(std::max(0, current_ - 1), true);
}
