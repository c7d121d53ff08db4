/*
 * Ties CWnd objects to platform windows and turns window messages into calls of their virtual
 * handlers. CreateEx or SubclassWindow makes the tie, after which AfxWndProc finds the object for
 * a handle and calls its Dispatch. Dispatch records the message, so that Default can pass it on,
 * and runs WindowProc, which tries the message map before its own switch. The tie ends with
 * WM_NCDESTROY, and an auto-deleting object then deletes itself, so code must not touch such an
 * object after a call that may destroy its window. Thin wrappers for drawing stand beside this.
 */
#include "afxwin.h"

#include "afxctrl.h"
#include "afxddx.h"
#include "platform/text/wide_text.h"

namespace win = platform::window;
namespace gdi = platform::gdi;

namespace {

// The object whose window is just being made: set by CreateEx and taken by AfxWndProc at the first
// message. It is per thread, so a window made on another thread cannot pick it up.
thread_local CWnd* g_creating = nullptr;
CWnd* g_mainWnd = nullptr;

CPoint point_of(LPARAM lp) { return {win::x_of(lp), win::y_of(lp)}; }

// The control classes: a window made without an object gets one of its class, deleted with it.
template <typename Control>
LRESULT control_proc(HWND h, UINT id, WPARAM wparam, LPARAM lparam) {
    // With g_creating set, an object is already waiting and AfxWndProc attaches that one. It is
    // null when a dialog makes its controls with win::create_window, so those get an object here.
    if (id == win::WM_NCCREATE && g_creating == nullptr && CWnd::FromHandle(h) == nullptr) {
        auto* made = new Control;
        // No one else owns this object, so it deletes itself in PostNcDestroy or when
        // SubclassWindow replaces it.
        made->m_bAutoDelete = true;
        made->m_hWnd = h;
        win::set_window_object(h, made);
    }
    return AfxWndProc(h, id, wparam, lparam);
}

// A class registered with a further control_proc has to be listed here. Otherwise SubclassWindow
// would store that procedure in superProc_, and DefWindowProc would lead back through AfxWndProc
// to the same object without end.
bool is_own_proc(win::window_proc p) {
    return p == AfxWndProc || p == control_proc<CButton> || p == control_proc<CStatic> || p == control_proc<CEdit> ||
           p == control_proc<CListBox>;
}

}  // namespace

void AfxRegisterClasses() {
    // The static's initialiser runs once, so calling this before each window creation costs next
    // to nothing.
    static const bool registered = [] {
        win::register_class({"AfxWnd", AfxWndProc, win::CS_DBLCLKS, win::cursor_shape::arrow, std::nullopt, false});
        win::register_class({"AfxDialog", AfxWndProc, win::CS_DBLCLKS, win::cursor_shape::arrow, std::nullopt, false});
        win::register_class({"Button", control_proc<CButton>, win::CS_DBLCLKS, win::cursor_shape::arrow, std::nullopt, false});
        win::register_class({"Static", control_proc<CStatic>, 0, win::cursor_shape::arrow, std::nullopt, false});
        win::register_class({"Edit", control_proc<CEdit>, win::CS_DBLCLKS, win::cursor_shape::ibeam, std::nullopt, false});
        win::register_class({"ListBox", control_proc<CListBox>, win::CS_DBLCLKS, win::cursor_shape::arrow, std::nullopt, false});
        return true;
    }();
    (void)registered;
}

namespace {

void register_own_classes() { AfxRegisterClasses(); }

}  // namespace

// A marker recognised by its address, meaning "paint no background". It is shared and lives as
// long as the process, so it must not be deleted.
HBRUSH NullBrush() {
    static gdi::brush_object* none = new gdi::brush_object(0);  // never filled with
    return none;
}

int CDC::FillRect(const RECT* rect, HBRUSH brush) {
    // Reports success without drawing, so callers need no special case.
    if (brush == NullBrush()) return 1;
    return gdi::FillRect(m_hDC, rect, brush);
}

void CDC::FillSolidRect(const RECT* rect, COLORREF color) {
    HBRUSH brush = gdi::CreateSolidBrush(color);
    gdi::FillRect(m_hDC, rect, brush);
    // The brush is made for this one call and is released at once.
    gdi::DeleteObject(brush);
}

COLORREF CDC::SetTextColor(COLORREF color) { return gdi::SetTextColor(m_hDC, color); }
int CDC::SetBkMode(int mode) { return gdi::SetBkMode(m_hDC, mode); }
COLORREF CDC::SetBkColor(COLORREF color) { return gdi::SetBkColor(m_hDC, color); }
HGDIOBJ CDC::SelectObject(HGDIOBJ object) { return gdi::SelectObject(m_hDC, object); }

int CDC::DrawText(const std::wstring& text, RECT* rect, UINT format) {
    return gdi::DrawTextW(m_hDC, text.c_str(), int(text.size()), rect, format);
}

SIZE CDC::GetTextExtent(const std::wstring& text) {
    SIZE size{0, 0};
    gdi::GetTextExtentPoint32W(m_hDC, text.c_str(), int(text.size()), &size);
    return size;
}

// Pairs with the destructor: the object has to live for exactly as long as the painting takes.
CPaintDC::CPaintDC(CWnd* window) : window_(window->m_hWnd) {
    win::begin_paint(window_, m_ps);
    m_hDC = m_ps.hdc;
    if (HFONT font = window->GetFont()) gdi::SelectObject(m_hDC, font);
}

CPaintDC::~CPaintDC() {
    // Puts the stock font back so that the context does not keep hold of the window's font after
    // painting.
    if (m_hDC != nullptr) gdi::SelectObject(m_hDC, gdi::font_object::stock());
    win::end_paint(window_, m_ps);
}

LRESULT AfxWndProc(HWND h, UINT id, WPARAM wparam, LPARAM lparam) {
    CWnd* w = CWnd::FromHandle(h);
    // The first message of a window made by CreateEx. g_creating is cleared before the message is
    // handled, because a handler may create further windows, which must not be tied to this
    // object.
    if (w == nullptr && g_creating != nullptr) {
        w = g_creating;
        g_creating = nullptr;
        w->m_hWnd = h;
        win::set_window_object(h, w);
    }
    if (w == nullptr) return win::def_window_proc(h, id, wparam, lparam);
    return w->Dispatch(id, wparam, lparam);  // `w` may be gone once it returns
}

CWnd::~CWnd() {
    if (m_hWnd != 0 && win::is_window(m_hWnd)) {
        // Untied first, so the messages sent during destruction go to the default procedure and
        // not to an object whose derived parts are already gone. OnDestroy of a derived class
        // therefore does not run on this path.
        win::set_window_object(m_hWnd, nullptr);
        win::destroy_window(m_hWnd);
    }
}

CWnd* CWnd::FromHandle(HWND h) { return static_cast<CWnd*>(win::get_window_object(h)); }

BOOL CWnd::CreateEx(std::uint32_t exStyle, const std::string& className, const std::wstring& text, std::uint32_t style,
                    const RECT& rect, CWnd* parent, UINT id) {
    return CreateEx(exStyle, className, text, style, rect, parent != nullptr ? parent->m_hWnd : HWND(0), id);
}

BOOL CWnd::CreateEx(std::uint32_t exStyle, const std::string& className, const std::wstring& text, std::uint32_t style,
                    const RECT& rect, HWND parent, UINT id) {
    register_own_classes();
    win::create_params p;
    p.class_name = className;
    p.text = platform::narrow(text);
    p.style = style;
    p.ex_style = exStyle;
    p.x = rect.left;
    p.y = rect.top;
    p.width = rect.right - rect.left;
    p.height = rect.bottom - rect.top;
    p.parent = parent;
    p.control_id = int(id);
    const auto cls = win::get_class_info(className);
    const bool ours = cls && is_own_proc(cls->proc);
    // Windows of these classes are tied at their first message, so the object also sees the
    // creation messages. Windows of foreign classes are attached after creation, and their object
    // misses those.
    if (ours) g_creating = this;
    const HWND h = win::create_window(p);
    // Also needed when creation fails before any message: a leftover pointer would be tied to the
    // next window made.
    g_creating = nullptr;
    if (h == 0) return 0;
    if (!ours) SubclassWindow(h);
    return 1;
}

BOOL CWnd::SubclassWindow(HWND h) {
    if (!win::is_window(h)) return 0;
    if (CWnd* present = FromHandle(h)) {
        // A window that already belongs to an object with another owner is refused; only
        // self-deleting objects are replaced.
        if (!present->m_bAutoDelete) return 0;
        // With the handle cleared, the destructor leaves the window alone, which is about to get
        // its new object.
        present->m_hWnd = 0;  // the stand-in made by its class gives way
        delete present;
    }
    m_hWnd = h;
    win::set_window_object(h, this);
    const win::window_proc old = win::set_window_proc(h, AfxWndProc);
    // One of the library's own procedures is not kept, as calling it would come straight back to
    // this object; DefWindowProc then uses the platform's default.
    superProc_ = is_own_proc(old) ? nullptr : old;
    return 1;
}

void CWnd::PostNcDestroy() {
    // The handle is already zero here, so the destructor does not try to destroy the window a
    // second time.
    if (m_bAutoDelete) delete this;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) { return SubclassWindow(win::get_dlg_item(parent->m_hWnd, int(id))); }

// Gives the window back its former procedure and leaves it open. With no handle, the object can
// afterwards be destroyed without closing the window.
HWND CWnd::Detach() {
    const HWND h = m_hWnd;
    if (h != 0) {
        win::set_window_object(h, nullptr);
        if (superProc_ != nullptr) win::set_window_proc(h, superProc_);
    }
    m_hWnd = 0;
    return h;
}

BOOL CWnd::DestroyWindow() { return m_hWnd != 0 && win::destroy_window(m_hWnd) ? 1 : 0; }

void CWnd::SetWindowText(const std::wstring& text) { win::set_window_text(m_hWnd, platform::narrow(text)); }
std::wstring CWnd::GetWindowText() const { return platform::widen(win::get_window_text(m_hWnd)); }
BOOL CWnd::ShowWindow(int command) { return win::show_window(m_hWnd, command) ? 1 : 0; }
BOOL CWnd::IsWindowVisible() const { return win::is_window_visible(m_hWnd) ? 1 : 0; }
BOOL CWnd::IsIconic() const { return win::is_iconic(m_hWnd) ? 1 : 0; }
BOOL CWnd::EnableWindow(BOOL enable) { return win::enable_window(m_hWnd, enable != 0) ? 1 : 0; }
BOOL CWnd::IsWindowEnabled() const { return win::is_window_enabled(m_hWnd) ? 1 : 0; }

void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
    win::move_window(m_hWnd, x, y, width, height, repaint != 0);
}

BOOL CWnd::SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags) {
    // A null insertAfter means the top of the order.
    return win::set_window_pos(m_hWnd, insertAfter != nullptr ? insertAfter->m_hWnd : win::HWND_TOP, x, y, cx, cy, flags);
}

void CWnd::GetWindowRect(RECT* r) const {
    const win::screen_rect s = win::get_window_rect(m_hWnd);
    *r = {s.left, s.top, s.right, s.bottom};
}

void CWnd::GetClientRect(RECT* r) const {
    const win::screen_rect s = win::get_client_rect(m_hWnd);
    *r = {s.left, s.top, s.right, s.bottom};
}

void CWnd::ClientToScreen(CPoint* p) const {
    const win::point s = win::client_to_screen(m_hWnd, {p->x, p->y});
    *p = {s.x, s.y};
}

void CWnd::ClientToScreen(RECT* r) const {
    // Moves the rectangle by the client area's origin, which keeps its size: with the origin at
    // 100,50, {10, 10, 60, 40} becomes {110, 60, 160, 90}.
    const win::point s = win::client_to_screen(m_hWnd, {0, 0});
    *r = {r->left + s.x, r->top + s.y, r->right + s.x, r->bottom + s.y};
}

void CWnd::ScreenToClient(CPoint* p) const {
    const win::point c = win::screen_to_client(m_hWnd, {p->x, p->y});
    *p = {c.x, c.y};
}

void CWnd::ScreenToClient(RECT* r) const {
    const win::point c = win::screen_to_client(m_hWnd, {0, 0});
    *r = {r->left + c.x, r->top + c.y, r->right + c.x, r->bottom + c.y};
}

// Centres on the given window, else on what get_parent returns, else on the screen. A 300 by 200
// window over a 640 by 480 area at 0,0 goes to 170,140.
void CWnd::CenterWindow(CWnd* alternate) {
    const HWND around = alternate != nullptr ? alternate->m_hWnd : win::get_parent(m_hWnd);
    win::screen_rect area = around != 0 ? win::get_window_rect(around) : platform::window::current_presenter().screen();
    const win::screen_rect me = win::get_window_rect(m_hWnd);
    int x = area.left + (area.width() - me.width()) / 2;
    int y = area.top + (area.height() - me.height()) / 2;
    // A child's position counts from its parent's client area, so the screen point is converted
    // first.
    if ((GetStyle() & win::WS_CHILD) != 0) {
        const win::point c = win::screen_to_client(win::get_parent(m_hWnd), {x, y});
        x = c.x;
        y = c.y;
    }
    win::set_window_pos(m_hWnd, win::HWND_TOP, x, y, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
}

std::uint32_t CWnd::GetStyle() const { return win::get_style(m_hWnd); }
std::uint32_t CWnd::GetExStyle() const { return win::get_ex_style(m_hWnd); }

// A bit in both remove and add ends up set. The result compares the style read back with the old
// one, so it is 0 when nothing changed.
BOOL CWnd::ModifyStyle(std::uint32_t remove, std::uint32_t add, UINT) {
    const std::uint32_t before = GetStyle();
    win::set_style(m_hWnd, (before & ~remove) | add);
    return before != GetStyle();
}

BOOL CWnd::ModifyStyleEx(std::uint32_t remove, std::uint32_t add, UINT) {
    const std::uint32_t before = GetExStyle();
    win::set_ex_style(m_hWnd, (before & ~remove) | add);
    return before != GetExStyle();
}

BOOL CWnd::SetLayeredWindowAttributes(COLORREF key, std::uint8_t alpha, std::uint32_t flags) {
    // Swaps the byte order: a COLORREF has red in its low byte, while this call gets red highest,
    // so RGB(0x12, 0x34, 0x56) becomes 0x123456.
    const std::uint32_t rgb = std::uint32_t(gdi::GetRValue(key)) << 16 | std::uint32_t(gdi::GetGValue(key)) << 8 | gdi::GetBValue(key);
    return win::set_layered_attributes(m_hWnd, rgb, alpha, flags) ? 1 : 0;
}

CWnd* CWnd::GetParent() const { return FromHandle(win::get_parent(m_hWnd)); }
// Null both when there is no such control and when the control has no object; GetDlgItemHandle
// tells the two apart.
CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(win::get_dlg_item(m_hWnd, id)); }
HWND CWnd::GetDlgItemHandle(int id) const { return win::get_dlg_item(m_hWnd, id); }
int CWnd::GetDlgCtrlID() const { return win::get_dlg_ctrl_id(m_hWnd); }

void CWnd::SetFont(HFONT font, BOOL redraw) {
    // The handle is stored as given, so the font has to stay alive while the window uses it.
    font_ = font;
    if (redraw) Invalidate();
}

HFONT CWnd::GetFont() const { return font_; }

void CWnd::Invalidate(BOOL erase) { win::invalidate_rect(m_hWnd, nullptr, erase != 0); }

void CWnd::InvalidateRect(const RECT* r, BOOL erase) {
    // A null rectangle means the whole client area.
    if (r == nullptr) {
        Invalidate(erase);
        return;
    }
    const win::screen_rect s{r->left, r->top, r->right, r->bottom};
    win::invalidate_rect(m_hWnd, &s, erase != 0);
}

void CWnd::UpdateWindow() { win::update_window(m_hWnd); }

BOOL CWnd::RedrawWindow(const RECT* r, void*, UINT flags) {
    const win::screen_rect s = r != nullptr ? win::screen_rect{r->left, r->top, r->right, r->bottom} : win::screen_rect{};
    // Flags of 0 are treated as a plain request to invalidate.
    return win::redraw_window(m_hWnd, r != nullptr ? &s : nullptr, flags == 0 ? win::RDW_INVALIDATE : flags) ? 1 : 0;
}

LRESULT CWnd::SendMessage(UINT id, WPARAM wparam, LPARAM lparam) const { return win::send_message(m_hWnd, id, wparam, lparam); }
BOOL CWnd::PostMessage(UINT id, WPARAM wparam, LPARAM lparam) const { return win::post_message(m_hWnd, id, wparam, lparam) ? 1 : 0; }
UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT ms) { return win::set_timer(m_hWnd, id, ms); }
BOOL CWnd::KillTimer(UINT_PTR id) { return win::kill_timer(m_hWnd, id) ? 1 : 0; }

CWnd* CWnd::SetFocus() { return FromHandle(win::set_focus(m_hWnd)); }
CWnd* CWnd::GetFocus() { return FromHandle(win::get_focus()); }
CWnd* CWnd::SetCapture() { return FromHandle(win::set_capture(m_hWnd)); }

BOOL CWnd::UpdateData(BOOL saveAndValidate) {
    // A new exchange for each pass, so an earlier failure does not block the next attempt.
    CDataExchange dx(this, saveAndValidate != 0);
    DoDataExchange(&dx);
    return dx.Failed() ? 0 : 1;
}

BOOL CWnd::PreTranslateMessage(win::message*) { return 0; }

BOOL CWnd::OnCommand(WPARAM wparam, LPARAM) {
    // The key is the control's number with the notification code, so a click and a selection
    // change of one control are separate entries.
    const auto found = commandMap_.find({UINT(win::low_word(wparam)), UINT(win::high_word(wparam))});
    if (found == commandMap_.end()) return 0;
    found->second();
    return 1;
}

BOOL CWnd::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*) { return 0; }

// Hands the drawing back to the control's own object; Default runs when the control has none or
// declines.
void CWnd::OnDrawItem(int, DRAWITEMSTRUCT* item) {
    LRESULT result = 0;
    CWnd* control = item != nullptr ? FromHandle(item->hwndItem) : nullptr;
    if (control != nullptr && control->OnChildNotify(win::WM_DRAWITEM, WPARAM(item->CtlID), LPARAM(item), &result)) return;
    Default();
}

LRESULT CWnd::Default() {
    // Outside of a dispatched message there is nothing to pass on.
    if (current_.empty()) return 0;
    // A copy, because handling it may dispatch further messages to this object, and the growing
    // list would invalidate a reference.
    const current_message m = current_.back();
    return DefWindowProc(m.id, m.wparam, m.lparam);
}

LRESULT CWnd::DefWindowProc(UINT id, WPARAM wparam, LPARAM lparam) {
    // A window attached from a foreign class keeps its original behaviour through the procedure it
    // had before.
    if (superProc_ != nullptr) return win::call_window_proc(superProc_, m_hWnd, id, wparam, lparam);
    return win::def_window_proc(m_hWnd, id, wparam, lparam);
}

LRESULT CWnd::Dispatch(UINT id, WPARAM wparam, LPARAM lparam) {
    // A stack, as a handler may send its own window another message. After the inner one returns,
    // Default refers to the outer message again.
    current_.push_back({id, wparam, lparam});
    const LRESULT result = WindowProc(id, wparam, lparam);
    current_.pop_back();
    // Done after the handler, which can still use m_hWnd during WM_NCDESTROY.
    if (id == win::WM_NCDESTROY) {
        win::set_window_object(m_hWnd, nullptr);
        m_hWnd = 0;
        ncDestroyed_ = true;
    }
    // PostNcDestroy (which may delete this) waits until no handler of this object is running.
    if (ncDestroyed_ && current_.empty()) {
        // Reset first, since the object may no longer exist after the next call. When a click
        // handler destroys its own window, the click is still on the stack at WM_NCDESTROY, so
        // this step waits for the click's Dispatch; result is a local and stays valid.
        ncDestroyed_ = false;
        PostNcDestroy();
    }
    return result;
}

LRESULT CWnd::WindowProc(UINT id, WPARAM wparam, LPARAM lparam) {
    // An entry in the map replaces the virtual handler below; the handler is not called in
    // addition.
    if (const auto found = messageMap_.find(id); found != messageMap_.end()) return found->second(wparam, lparam);
    switch (id) {
    case win::WM_CREATE: return OnCreate(reinterpret_cast<void*>(lparam));
    case win::WM_DESTROY: OnDestroy(); return 0;
    case win::WM_PAINT: OnPaint(); return 0;
    case win::WM_ERASEBKGND: {
        // wparam carries the device context, which the wrapper only borrows for this call.
        CDC dc(reinterpret_cast<HDC>(wparam));
        return OnEraseBkgnd(&dc);
    }
    case win::WM_TIMER: OnTimer(UINT_PTR(wparam)); return 0;
    case win::WM_MOUSEMOVE: OnMouseMove(UINT(wparam), point_of(lparam)); return 0;
    case win::WM_LBUTTONDOWN: OnLButtonDown(UINT(wparam), point_of(lparam)); return 0;
    case win::WM_LBUTTONUP: OnLButtonUp(UINT(wparam), point_of(lparam)); return 0;
    case win::WM_LBUTTONDBLCLK: OnLButtonDblClk(UINT(wparam), point_of(lparam)); return 0;
    case win::WM_RBUTTONDOWN: OnRButtonDown(UINT(wparam), point_of(lparam)); return 0;
    case win::WM_MOUSEHOVER: OnMouseHover(UINT(wparam), point_of(lparam)); return 0;
    case win::WM_MOUSELEAVE: OnMouseLeave(); return 0;
    case win::WM_SETCURSOR:
        return OnSetCursor(FromHandle(HWND(wparam)), UINT(win::low_word(lparam)), UINT(win::high_word(lparam)));
    case win::WM_NCHITTEST: return OnNcHitTest(point_of(lparam));
    case win::WM_WINDOWPOSCHANGING: OnWindowPosChanging(reinterpret_cast<win::window_pos*>(lparam)); return 0;
    case win::WM_MOVE: OnMove(win::x_of(lparam), win::y_of(lparam)); return 0;
    case win::WM_SIZE: OnSize(UINT(wparam), win::low_word(lparam), win::high_word(lparam)); return 0;
    case win::WM_SHOWWINDOW: OnShowWindow(BOOL(wparam), UINT(lparam)); return 0;
    case win::WM_KEYDOWN: OnKeyDown(UINT(wparam), 1, UINT(lparam >> 16)); return 0;
    case win::WM_CHAR: OnChar(UINT(wparam), 1, 0); return 0;
    case win::WM_SETFOCUS: OnSetFocus(FromHandle(HWND(wparam))); return 0;
    case win::WM_KILLFOCUS: OnKillFocus(FromHandle(HWND(wparam))); return 0;
    case win::WM_SYSCOMMAND: OnSysCommand(UINT(wparam), lparam); return 0;
    case win::WM_CLOSE: OnClose(); return 0;
    case win::WM_COMMAND:
        // A command that no handler takes still goes to the default procedure.
        if (OnCommand(wparam, lparam)) return 0;
        return Default();
    case win::WM_CTLCOLOR: {
        CDC dc(reinterpret_cast<HDC>(wparam));
        CWnd* control = FromHandle(HWND(lparam));
        const std::string cls = win::get_class_name(HWND(lparam));
        // One message covers the kinds of control, so the kind comes from the class name; names
        // not listed count as static.
        const UINT kind = cls == "Edit" ? CTLCOLOR_EDIT : cls == "ListBox" ? CTLCOLOR_LISTBOX : cls == "Button" ? CTLCOLOR_BTN : CTLCOLOR_STATIC;
        return LRESULT(OnCtlColor(&dc, control, kind));
    }
    case win::WM_DRAWITEM: OnDrawItem(int(wparam), reinterpret_cast<DRAWITEMSTRUCT*>(lparam)); return 1;
    case win::WM_GETDLGCODE: return OnGetDlgCode();
    default: return Default();
    }
}

CWnd* AfxGetMainWnd() { return g_mainWnd; }

// Keeps a bare pointer and passes the current handle on, so the window must already be created,
// and its owner must reset this to null before the object goes.
void AfxSetMainWnd(CWnd* window) {
    g_mainWnd = window;
    win::set_main_window(window != nullptr ? window->m_hWnd : 0);
}
