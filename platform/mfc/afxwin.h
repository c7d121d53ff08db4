// The class-library subset the dialogs derive from, over platform/window: CWnd (a C++ object
// attached to a window, its messages reaching virtual handlers and a table of further messages),
// CDC and CPaintDC over platform/gdi, CDialog and CDialogEx (dialogs built from code tables of
// controls, modal and modeless). Controls are in afxctrl.h, data exchange in afxddx.h. Text is wide
// in this layer and UTF-8 in the window model.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/gdi/dc.h"
#include "platform/gdi/text.h"
#include "platform/window/dialogs.h"
#include "platform/window/input.h"
#include "platform/window/messages.h"
#include "platform/window/paint.h"
#include "platform/window/queue.h"
#include "platform/window/tree.h"

using HWND = platform::window::handle;
using UINT = unsigned;
using BOOL = int;
using WPARAM = platform::window::wparam_t;
using LPARAM = platform::window::lparam_t;
using LRESULT = platform::window::lresult_t;
using UINT_PTR = std::uintptr_t;
using platform::gdi::COLORREF;
using platform::gdi::HBRUSH;
using platform::gdi::HDC;
using platform::gdi::HFONT;
using platform::gdi::HGDIOBJ;
using platform::gdi::RECT;
using platform::gdi::SIZE;

struct CPoint {
    int x = 0;
    int y = 0;
};

struct CRect : RECT {
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool PtInRect(CPoint p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    void OffsetRect(int dx, int dy) {
        left += dx;
        right += dx;
        top += dy;
        bottom += dy;
    }
    void DeflateRect(int dx, int dy) {
        left += dx;
        right -= dx;
        top += dy;
        bottom -= dy;
    }
};

// Owner drawing (WM_DRAWITEM, lParam points at it).
inline constexpr UINT ODT_BUTTON = 4;
inline constexpr UINT ODS_SELECTED = 0x0001;
inline constexpr UINT ODS_DISABLED = 0x0004;
inline constexpr UINT ODS_FOCUS = 0x0010;
inline constexpr UINT ODA_DRAWENTIRE = 0x0001;
struct DRAWITEMSTRUCT {
    UINT CtlType = ODT_BUTTON;
    UINT CtlID = 0;
    UINT itemID = 0;
    UINT itemAction = ODA_DRAWENTIRE;
    UINT itemState = 0;
    HWND hwndItem = 0;
    HDC hDC = nullptr;
    RECT rcItem{0, 0, 0, 0};
};

// WM_CTLCOLOR kinds.
inline constexpr UINT CTLCOLOR_EDIT = 1;
inline constexpr UINT CTLCOLOR_LISTBOX = 2;
inline constexpr UINT CTLCOLOR_BTN = 3;
inline constexpr UINT CTLCOLOR_DLG = 4;
inline constexpr UINT CTLCOLOR_STATIC = 6;

// The null brush: a WM_CTLCOLOR answer that leaves the background as it is.
HBRUSH NullBrush();

class CDC {
public:
    CDC() = default;
    explicit CDC(HDC dc) : m_hDC(dc) {}
    HDC GetSafeHdc() const { return m_hDC; }
    int FillRect(const RECT* rect, HBRUSH brush);
    void FillSolidRect(const RECT* rect, COLORREF color);
    COLORREF SetTextColor(COLORREF color);
    int SetBkMode(int mode);
    COLORREF SetBkColor(COLORREF color);
    HGDIOBJ SelectObject(HGDIOBJ object);
    int DrawText(const std::wstring& text, RECT* rect, UINT format);
    SIZE GetTextExtent(const std::wstring& text);

    HDC m_hDC = nullptr;
};

class CWnd;

// WM_PAINT's context for the life of the object (BeginPaint ... EndPaint).
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* window);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;
    platform::window::paint_struct m_ps;

private:
    HWND window_;
};

class CDataExchange;

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // The object attached to a window; nullptr when none is.
    static CWnd* FromHandle(HWND h);

    // Creates the window of a class registered here (or "Button", "Static", "Edit", "ListBox",
    // which this layer takes over) and attaches this object to it.
    BOOL CreateEx(std::uint32_t exStyle, const std::string& className, const std::wstring& text, std::uint32_t style,
                  const RECT& rect, CWnd* parent, UINT id);
    BOOL CreateEx(std::uint32_t exStyle, const std::string& className, const std::wstring& text, std::uint32_t style,
                  const RECT& rect, HWND parent, UINT id);
    // Attaches this object to an existing window (a control of a dialog table).
    BOOL SubclassWindow(HWND h);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    HWND Detach();
    virtual BOOL DestroyWindow();
    // After the window's last message (WM_NCDESTROY); this object is detached by then. Objects the
    // control classes made for a window without one delete themselves here.
    virtual void PostNcDestroy();

    HWND GetSafeHwnd() const { return m_hWnd; }
    BOOL IsWindow() const { return platform::window::is_window(m_hWnd); }

    // Window state.
    void SetWindowText(const std::wstring& text);
    std::wstring GetWindowText() const;
    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    BOOL IsIconic() const;
    BOOL EnableWindow(BOOL enable = 1);
    BOOL IsWindowEnabled() const;
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = 1);
    void MoveWindow(const RECT& r, BOOL repaint = 1) { MoveWindow(r.left, r.top, r.right - r.left, r.bottom - r.top, repaint); }
    BOOL SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags);
    void GetWindowRect(RECT* r) const;
    void GetClientRect(RECT* r) const;
    void ClientToScreen(RECT* r) const;
    void ClientToScreen(CPoint* p) const;
    void ScreenToClient(RECT* r) const;
    void ScreenToClient(CPoint* p) const;
    void CenterWindow(CWnd* alternate = nullptr);
    std::uint32_t GetStyle() const;
    std::uint32_t GetExStyle() const;
    BOOL ModifyStyle(std::uint32_t remove, std::uint32_t add, UINT flags = 0);
    BOOL ModifyStyleEx(std::uint32_t remove, std::uint32_t add, UINT flags = 0);
    BOOL SetLayeredWindowAttributes(COLORREF key, std::uint8_t alpha, std::uint32_t flags);
    CWnd* GetParent() const;
    CWnd* GetDlgItem(int id) const;
    HWND GetDlgItemHandle(int id) const;
    int GetDlgCtrlID() const;
    void SetFont(HFONT font, BOOL redraw = 1);
    HFONT GetFont() const;

    // Painting.
    void Invalidate(BOOL erase = 1);
    void InvalidateRect(const RECT* r, BOOL erase = 1);
    void UpdateWindow();
    BOOL RedrawWindow(const RECT* r = nullptr, void* region = nullptr, UINT flags = 0);

    // Messages, timers, focus.
    LRESULT SendMessage(UINT id, WPARAM wparam = 0, LPARAM lparam = 0) const;
    BOOL PostMessage(UINT id, WPARAM wparam = 0, LPARAM lparam = 0) const;
    UINT_PTR SetTimer(UINT_PTR id, UINT ms);
    BOOL KillTimer(UINT_PTR id);
    CWnd* SetFocus();
    static CWnd* GetFocus();
    CWnd* SetCapture();
    BOOL UpdateData(BOOL saveAndValidate = 1);

    // The window procedure of the attached window. Standard messages go to the On* handlers,
    // others to the message table; whatever is left to Default().
    virtual LRESULT WindowProc(UINT id, WPARAM wparam, LPARAM lparam);
    // Before dispatch in a modal loop, from the message's window up to the dialog; true: handled.
    virtual BOOL PreTranslateMessage(platform::window::message* m);
    virtual void DoDataExchange(CDataExchange*) {}
    virtual BOOL OnCommand(WPARAM wparam, LPARAM lparam);
    // Owner drawing reflected to the control (CButton overrides).
    virtual BOOL OnChildNotify(UINT id, WPARAM wparam, LPARAM lparam, LRESULT* result);

    HWND m_hWnd = 0;

protected:
    // The message table: handlers of further messages (user messages, notifications).
    using message_handler = std::function<LRESULT(WPARAM, LPARAM)>;
    void OnMessage(UINT id, message_handler handler) { messageMap_[id] = std::move(handler); }
    // Commands from controls: WM_COMMAND with this control id and notification code.
    void OnControl(UINT code, UINT id, std::function<void()> handler) { commandMap_[{id, code}] = std::move(handler); }
    void OnClicked(UINT id, std::function<void()> handler) { OnControl(platform::window::BN_CLICKED, id, std::move(handler)); }
    // Default processing of the message being handled.
    LRESULT Default();
    LRESULT DefWindowProc(UINT id, WPARAM wparam, LPARAM lparam);

    virtual int OnCreate(void*) { return int(Default()); }
    virtual void OnDestroy() { Default(); }
    virtual void OnPaint() { Default(); }
    virtual BOOL OnEraseBkgnd(CDC*) { return BOOL(Default()); }
    virtual void OnTimer(UINT_PTR) { Default(); }
    virtual void OnMouseMove(UINT, CPoint) { Default(); }
    virtual void OnLButtonDown(UINT, CPoint) { Default(); }
    virtual void OnLButtonUp(UINT, CPoint) { Default(); }
    virtual void OnLButtonDblClk(UINT, CPoint) { Default(); }
    virtual void OnRButtonDown(UINT, CPoint) { Default(); }
    virtual void OnMouseHover(UINT, CPoint) { Default(); }
    virtual void OnMouseLeave() { Default(); }
    virtual BOOL OnSetCursor(CWnd*, UINT, UINT) { return BOOL(Default()); }
    virtual LRESULT OnNcHitTest(CPoint) { return Default(); }
    virtual void OnWindowPosChanging(platform::window::window_pos*) { Default(); }
    virtual void OnMove(int, int) { Default(); }
    virtual void OnSize(UINT, int, int) { Default(); }
    virtual void OnShowWindow(BOOL, UINT) { Default(); }
    virtual void OnKeyDown(UINT, UINT, UINT) { Default(); }
    virtual void OnChar(UINT, UINT, UINT) { Default(); }
    virtual void OnSetFocus(CWnd*) { Default(); }
    virtual void OnKillFocus(CWnd*) { Default(); }
    virtual void OnSysCommand(UINT, LPARAM) { Default(); }
    virtual void OnClose() { Default(); }
    virtual HBRUSH OnCtlColor(CDC*, CWnd*, UINT) { return reinterpret_cast<HBRUSH>(Default()); }
    virtual void OnDrawItem(int id, DRAWITEMSTRUCT* item);
    virtual UINT OnGetDlgCode() { return UINT(Default()); }

private:
    friend LRESULT AfxWndProc(HWND, UINT, WPARAM, LPARAM);
    LRESULT Dispatch(UINT id, WPARAM wparam, LPARAM lparam);

    struct current_message {
        UINT id;
        WPARAM wparam;
        LPARAM lparam;
    };
    std::vector<current_message> current_;
    std::map<UINT, message_handler> messageMap_;
    std::map<std::pair<UINT, UINT>, std::function<void()>> commandMap_;
    platform::window::window_proc superProc_ = nullptr;  // a subclassed window's own procedure
    HFONT font_ = nullptr;
    bool ncDestroyed_ = false;

public:
    // Made by a control class for a window that had no object (a dialog table's control).
    bool m_bAutoDelete = false;
};

// The procedure of the windows this layer creates.
LRESULT AfxWndProc(HWND h, UINT id, WPARAM wparam, LPARAM lparam);
// Registers "AfxWnd", "AfxDialog" and the control classes "Button", "Static", "Edit" and
// "ListBox" (done by the first window this layer makes).
void AfxRegisterClasses();

// One control of a dialog table. Coordinates are client pixels.
struct DialogControl {
    UINT id = 0;
    std::string className;  // "Button", "Static", "Edit", "ListBox"
    std::wstring text;
    std::uint32_t style = 0;  // WS_CHILD and WS_VISIBLE are added unless `hidden`
    RECT rect{0, 0, 0, 0};
    bool hidden = false;
};

// A dialog as a code table: its size, styles, title and controls in tab order.
struct DialogTemplate {
    int width = 0;
    int height = 0;
    std::uint32_t style = 0;
    std::uint32_t exStyle = 0;
    std::wstring title;
    bool visible = true;  // modeless dialogs: shown once made
    std::vector<DialogControl> controls;
    // The window class; empty: "AfxDialog". Another name is registered as a copy of "AfxDialog".
    std::string className = "";
};

// Registers the table of a dialog resource number (replacing one of the same number).
void RegisterDialogTemplate(UINT resource, DialogTemplate table);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT resource, CWnd* parent = nullptr) : resource_(resource), parent_(parent) {}

    // Runs the dialog modally (owner disabled meanwhile, centred on it, focus on the first tab stop
    // when OnInitDialog answers TRUE): the EndDialog result, -1 when it could not be made.
    virtual intptr_t DoModal();
    // Makes the dialog modeless.
    virtual BOOL Create(UINT resource, CWnd* parent = nullptr);
    void EndDialog(int result);
    BOOL PreTranslateMessage(platform::window::message* m) override;
    BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;

protected:
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    void OnClose() override { OnCancel(); }
    LRESULT WindowProc(UINT id, WPARAM wparam, LPARAM lparam) override;

    UINT resource_;
    CWnd* parent_;

private:
    HWND OwnerFor(CWnd* parent) const;
    BOOL Build(CWnd* parent);
    bool modal_ = false;
};

class CDialogEx : public CDialog {
public:
    using CDialog::CDialog;
    // The colour that WM_ERASEBKGND fills the dialog with.
    void SetBackgroundColor(COLORREF color, BOOL repaint = 1);

protected:
    BOOL OnEraseBkgnd(CDC* dc) override;

private:
    bool hasBackground_ = false;
    COLORREF background_ = 0;
};

// AfxGetApp()->m_pMainWnd.
CWnd* AfxGetMainWnd();
void AfxSetMainWnd(CWnd* window);
