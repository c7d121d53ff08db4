/*
 * Builds dialogs from tables kept by resource number and runs them modally or modelessly. DoModal
 * and Create both go through Build, which makes the hidden window, then its controls, and then
 * sends WM_INITDIALOG, so OnInitDialog finds the controls in place and fills them through
 * UpdateData. OnOK reads them back and leaves the dialog open when the exchange fails. A table
 * must be registered before its dialog is built.
 */
#include <map>

#include "afxwin.h"
#include "platform/text/wide_text.h"

namespace win = platform::window;
namespace gdi = platform::gdi;

namespace {

std::map<UINT, DialogTemplate>& templates() {
    static std::map<UINT, DialogTemplate> t;
    return t;
}

// The objects from a message's window up to its top-level window, innermost first.
bool pre_translate_chain(win::message m) {
    for (HWND h = m.window; h != 0;) {
        if (CWnd* w = CWnd::FromHandle(h); w != nullptr && w->PreTranslateMessage(&m)) return true;
        // The walk ends at the first window without WS_CHILD, so whatever get_parent gives for a
        // popup is not asked.
        if ((win::get_style(h) & win::WS_CHILD) == 0) break;
        h = win::get_parent(h);
    }
    return false;
}

}  // namespace

void RegisterDialogTemplate(UINT resource, DialogTemplate table) { templates()[resource] = std::move(table); }

HWND CDialog::OwnerFor(CWnd* parent) const {
    HWND owner = parent != nullptr ? parent->m_hWnd : win::get_active_window();
    // The last resort when there is neither a parent nor an active window; a dialog that is itself
    // the main window must not own itself.
    if (owner == 0 && AfxGetMainWnd() != this && AfxGetMainWnd() != nullptr) owner = AfxGetMainWnd()->m_hWnd;
    return owner;
}

// The template's class, registered as a copy of "AfxDialog" at its first use.
static std::string DialogClass(const DialogTemplate& t) {
    if (t.className.empty() || win::get_class_info(t.className)) return t.className.empty() ? "AfxDialog" : t.className;
    // The lookup below needs "AfxDialog" to exist, and CreateEx, which also registers the classes,
    // runs only later.
    AfxRegisterClasses();
    std::optional<win::window_class> c = win::get_class_info("AfxDialog");
    if (!c) return "AfxDialog";
    c->name = t.className;
    c->system = false;
    win::register_class(*c);
    return t.className;
}

BOOL CDialog::Build(CWnd* parent) {
    const auto found = templates().find(resource_);
    if (found == templates().end()) return 0;
    const DialogTemplate& t = found->second;
    const HWND owner = OwnerFor(parent);
    // WS_VISIBLE is dropped so that nothing shows before the controls exist and OnInitDialog has
    // run; the callers show the window.
    const std::uint32_t style = (t.style | win::WS_POPUP) & ~(win::WS_VISIBLE | win::WS_CHILD);
    const bool childDialog = (t.style & win::WS_CHILD) != 0;
    const RECT rect{0, 0, t.width, t.height};
    const std::string className = DialogClass(t);
    if (!CreateEx(t.exStyle, className, t.title, childDialog ? (t.style & ~win::WS_VISIBLE) : style, rect,
                  childDialog && parent != nullptr ? parent->m_hWnd : owner, 0))
        return 0;
    for (const DialogControl& c : t.controls) {
        win::create_params p;
        p.class_name = c.className;
        p.text = platform::narrow(c.text);
        p.style = c.style | win::WS_CHILD | (c.hidden ? 0 : win::WS_VISIBLE);
        p.parent = m_hWnd;
        p.control_id = int(c.id);
        p.x = c.rect.left;
        p.y = c.rect.top;
        p.width = c.rect.right - c.rect.left;
        p.height = c.rect.bottom - c.rect.top;
        // No object is passed in. The library's control classes make one for themselves, which
        // DDX_Control can replace later.
        win::create_window(p);
    }
    // An OnInitDialog that has set the focus itself returns 0 to keep it; otherwise the first tab
    // stop gets it.
    if (SendMessage(win::WM_INITDIALOG, 0, 0) != 0) {
        const HWND first = win::next_tab_item(m_hWnd, 0, false);
        if (first != 0) win::set_focus(first);
    }
    return 1;
}

intptr_t CDialog::DoModal() {
    // The owner is disabled before the dialog is made, and enabled again before it goes.
    const HWND owner = OwnerFor(parent_);
    const HWND ownerTop = owner != 0 ? win::get_toplevel(owner) : HWND(0);
    // Remembers whether this call did the disabling, so a nested dialog does not enable an owner
    // that an outer one had already disabled.
    const bool disabled = ownerTop != 0 && win::is_window_enabled(ownerTop);
    if (disabled) win::enable_window(ownerTop, false);
    if (!Build(parent_)) {
        if (disabled) win::enable_window(ownerTop, true);
        return -1;
    }
    modal_ = true;
    if ((GetStyle() & win::WS_CHILD) == 0) CenterWindow();
    ShowWindow(win::SW_SHOW);
    const HWND focus = win::get_focus();
    // Without the focus inside the dialog, keys would go to a window outside it.
    if (focus == 0 || !win::is_child(m_hWnd, focus)) win::set_focus(m_hWnd);
    const int result = win::run_modal_loop(m_hWnd, [](const win::message& m) { return pre_translate_chain(m); });
    modal_ = false;
    if (disabled && win::is_window(ownerTop)) win::enable_window(ownerTop, true);
    if (m_hWnd != 0 && win::is_window(m_hWnd)) {
        ShowWindow(win::SW_HIDE);
        DestroyWindow();
    }
    return result;
}

BOOL CDialog::Create(UINT resource, CWnd* parent) {
    resource_ = resource;
    parent_ = parent;
    if (!Build(parent)) return 0;
    const auto found = templates().find(resource_);
    if (found->second.visible) ShowWindow(win::SW_SHOW);
    return 1;
}

// A modal dialog only leaves its loop here, and DoModal destroys the window. A modeless one is
// just hidden, and its window lives until it is destroyed separately.
void CDialog::EndDialog(int result) {
    if (modal_ && win::end_modal_loop(m_hWnd, result)) return;
    ShowWindow(win::SW_HIDE);
}

BOOL CDialog::PreTranslateMessage(win::message* m) { return win::is_dialog_message(m_hWnd, *m) ? 1 : 0; }

BOOL CDialog::OnCommand(WPARAM wparam, LPARAM lparam) {
    // Mapped handlers come first, so an entry for IDOK takes the place of OnOK.
    if (CWnd::OnCommand(wparam, lparam)) return 1;
    if (win::high_word(wparam) != win::BN_CLICKED) return 0;
    if (win::low_word(wparam) == win::IDOK) {
        OnOK();
        return 1;
    }
    if (win::low_word(wparam) == win::IDCANCEL) {
        OnCancel();
        return 1;
    }
    return 0;
}

BOOL CDialog::OnInitDialog() {
    UpdateData(0);
    return 1;
}

void CDialog::OnOK() {
    if (!UpdateData(1)) return;
    EndDialog(win::IDOK);
}

// No exchange takes place, so the variables keep what they held.
void CDialog::OnCancel() { EndDialog(win::IDCANCEL); }

LRESULT CDialog::WindowProc(UINT id, WPARAM wparam, LPARAM lparam) {
    // Answered ahead of the message map, so an entry for WM_INITDIALOG there is not reached.
    if (id == win::WM_INITDIALOG) return OnInitDialog();
    return CWnd::WindowProc(id, wparam, lparam);
}

void CDialogEx::SetBackgroundColor(COLORREF color, BOOL repaint) {
    hasBackground_ = true;
    background_ = color;
    if (repaint && m_hWnd != 0) Invalidate();
}

BOOL CDialogEx::OnEraseBkgnd(CDC* dc) {
    if (!hasBackground_) return CDialog::OnEraseBkgnd(dc);
    CRect r;
    GetClientRect(&r);
    dc->FillSolidRect(&r, background_);
    return 1;
}
