// Message numbers, flags and the message record of the window model, under the names and values
// the class library's code is written against (WM_PAINT is 0x000F as everywhere).
#pragma once

#include <cstdint>

#include "window.h"

namespace platform::window {

using wparam_t = std::intptr_t;
using lparam_t = std::intptr_t;
using lresult_t = std::intptr_t;

// One message as get_message and peek_message hand it out.
struct message {
    handle window = no_window;  // no_window for thread messages
    unsigned id = 0;
    wparam_t wparam = 0;
    lparam_t lparam = 0;
    std::uint32_t time = 0;     // milliseconds of the model's clock when it was queued or made
    int x = 0;                  // pointer position in screen coordinates when it was queued
    int y = 0;
};

// A window procedure.
using window_proc = lresult_t (*)(handle window, unsigned id, wparam_t wparam, lparam_t lparam);

// Serves for client and screen coordinates alike; the type does not tell them apart, so convert
// before mixing them.
struct point {
    int x = 0;
    int y = 0;
    friend bool operator==(const point&, const point&) = default;
};

// Packs two 16-bit values as lParam and wParam words do (x low, y high, each signed).
inline constexpr lparam_t make_lparam(int low, int high) {
    // The uint16_t casts keep a negative low value out of the high half: make_lparam(-1, 2) is
    // 0x0002FFFF. Values beyond 16 bits wrap, so 70000 is stored as 4464.
    return lparam_t(std::uint32_t(std::uint16_t(low)) | (std::uint32_t(std::uint16_t(high)) << 16));
}
// Unsigned, 0 to 65535, which suits sizes, flags and ids. A coordinate of -1 would read as 65535
// here.
inline constexpr int low_word(std::intptr_t v) { return std::uint16_t(v & 0xFFFF); }
inline constexpr int high_word(std::intptr_t v) { return std::uint16_t((v >> 16) & 0xFFFF); }
// Signed, for coordinates, which are negative left of or above the origin: 0xFFFF reads as -1.
inline constexpr int x_of(lparam_t v) { return std::int16_t(v & 0xFFFF); }
inline constexpr int y_of(lparam_t v) { return std::int16_t((v >> 16) & 0xFFFF); }

// Messages.
inline constexpr unsigned WM_NULL = 0x0000;
inline constexpr unsigned WM_CREATE = 0x0001;
inline constexpr unsigned WM_DESTROY = 0x0002;
// lparam packs the new left and top; read them with x_of and y_of.
inline constexpr unsigned WM_MOVE = 0x0003;
// wparam is a SIZE_ value, lparam packs width and height. deliver_moved posts it after a pure move
// too, so its arrival does not prove a new size.
inline constexpr unsigned WM_SIZE = 0x0005;
// wparam is a WA_ value. deliver_focus has already changed the active window when this arrives.
inline constexpr unsigned WM_ACTIVATE = 0x0006;
// wparam is the window that had the focus before, or no_window.
inline constexpr unsigned WM_SETFOCUS = 0x0007;
// wparam is the window that gets the focus, or no_window; get_focus already returns that one.
inline constexpr unsigned WM_KILLFOCUS = 0x0008;
inline constexpr unsigned WM_ENABLE = 0x000A;
inline constexpr unsigned WM_SETTEXT = 0x000C;
inline constexpr unsigned WM_GETTEXT = 0x000D;
inline constexpr unsigned WM_PAINT = 0x000F;
inline constexpr unsigned WM_CLOSE = 0x0010;
inline constexpr unsigned WM_QUIT = 0x0012;
inline constexpr unsigned WM_ERASEBKGND = 0x0014;
inline constexpr unsigned WM_SHOWWINDOW = 0x0018;
// Sent before moves and presses. lparam holds the hit code in its low word and the mouse message's
// id in its high word.
inline constexpr unsigned WM_SETCURSOR = 0x0020;
inline constexpr unsigned WM_DRAWITEM = 0x002B;
inline constexpr unsigned WM_QUERYDRAGICON = 0x0037;
inline constexpr unsigned WM_WINDOWPOSCHANGING = 0x0046;
inline constexpr unsigned WM_WINDOWPOSCHANGED = 0x0047;
inline constexpr unsigned WM_NCCREATE = 0x0081;
inline constexpr unsigned WM_NCDESTROY = 0x0082;
// lparam is a screen position, and the answer is the return value, so this one has to be sent and
// cannot be posted.
inline constexpr unsigned WM_NCHITTEST = 0x0084;
inline constexpr unsigned WM_GETDLGCODE = 0x0087;
// wparam is the hit code and lparam a screen position, unlike WM_MOUSEMOVE with its key flags and
// client position.
inline constexpr unsigned WM_NCMOUSEMOVE = 0x00A0;
inline constexpr unsigned WM_NCLBUTTONDOWN = 0x00A1;
// wparam is the virtual key. While Alt is down, WM_SYSKEYDOWN comes in its place.
inline constexpr unsigned WM_KEYDOWN = 0x0100;
inline constexpr unsigned WM_KEYUP = 0x0101;
inline constexpr unsigned WM_CHAR = 0x0102;
inline constexpr unsigned WM_SYSKEYDOWN = 0x0104;
inline constexpr unsigned WM_SYSKEYUP = 0x0105;
// Both words are 0; the text is fetched with preedit_text for the top-level window.
inline constexpr unsigned WM_IME_COMPOSITION = 0x010F;
inline constexpr unsigned WM_CUT = 0x0300;
inline constexpr unsigned WM_COPY = 0x0301;
inline constexpr unsigned WM_PASTE = 0x0302;
inline constexpr unsigned WM_INITDIALOG = 0x0110;
inline constexpr unsigned WM_COMMAND = 0x0111;
// wparam is one of the SC_ values.
inline constexpr unsigned WM_SYSCOMMAND = 0x0112;
inline constexpr unsigned WM_TIMER = 0x0113;
inline constexpr unsigned WM_CTLCOLOR = 0x0019;
// wparam holds MK_ flags, lparam the position in the receiving window's client coordinates. The
// button messages below are laid out the same way.
inline constexpr unsigned WM_MOUSEMOVE = 0x0200;
// Down, up and double click have to stay consecutive for each button, because client_message gets
// the other two by adding 1 and 2.
inline constexpr unsigned WM_LBUTTONDOWN = 0x0201;
inline constexpr unsigned WM_LBUTTONUP = 0x0202;
inline constexpr unsigned WM_LBUTTONDBLCLK = 0x0203;
inline constexpr unsigned WM_RBUTTONDOWN = 0x0204;
inline constexpr unsigned WM_RBUTTONUP = 0x0205;
inline constexpr unsigned WM_RBUTTONDBLCLK = 0x0206;
inline constexpr unsigned WM_MBUTTONDOWN = 0x0207;
inline constexpr unsigned WM_MBUTTONUP = 0x0208;
inline constexpr unsigned WM_MBUTTONDBLCLK = 0x0209;
// The high word of wparam is the signed delta, the low word MK_ flags; lparam is a screen
// position.
inline constexpr unsigned WM_MOUSEWHEEL = 0x020A;
// wparam holds the mouse buttons without MK_SHIFT or MK_CONTROL; lparam is a client position.
inline constexpr unsigned WM_MOUSEHOVER = 0x02A1;
inline constexpr unsigned WM_MOUSELEAVE = 0x02A3;
// Taken from user_message_base, so the two cannot drift apart.
inline constexpr unsigned WM_USER = user_message_base;
// Private to the model: a restore-and-raise request (any thread), handled by def_window_proc.
inline constexpr unsigned WM_RAISE_REQUEST = 0x7F00;

// WM_SIZE kinds, WM_ACTIVATE states.
inline constexpr int SIZE_RESTORED = 0;
inline constexpr int SIZE_MINIMIZED = 1;
inline constexpr int WA_INACTIVE = 0;
inline constexpr int WA_ACTIVE = 1;

// WM_SYSCOMMAND.
inline constexpr unsigned SC_MOVE = 0xF010;
inline constexpr unsigned SC_MINIMIZE = 0xF020;
inline constexpr unsigned SC_CLOSE = 0xF060;
inline constexpr unsigned SC_RESTORE = 0xF120;

// WM_NCHITTEST answers.
inline constexpr int HTERROR = -2;
inline constexpr int HTTRANSPARENT = -1;
inline constexpr int HTNOWHERE = 0;
// With another answer cook_mouse takes the non-client path, where just moves and left presses make
// messages.
inline constexpr int HTCLIENT = 1;
inline constexpr int HTCAPTION = 2;

// Mouse key flags in wParam.
inline constexpr unsigned MK_LBUTTON = 0x0001;
// thread_state keeps its held buttons in these same bits, so the button and key flags must not
// overlap.
inline constexpr unsigned MK_RBUTTON = 0x0002;
inline constexpr unsigned MK_SHIFT = 0x0004;
inline constexpr unsigned MK_CONTROL = 0x0008;
inline constexpr unsigned MK_MBUTTON = 0x0010;

// Virtual keys.
inline constexpr unsigned VK_BACK = 0x08;
inline constexpr unsigned VK_TAB = 0x09;
inline constexpr unsigned VK_RETURN = 0x0D;
// With VK_CONTROL and VK_MENU, the keys that is_key_down knows; it answers false for others.
inline constexpr unsigned VK_SHIFT = 0x10;
inline constexpr unsigned VK_CONTROL = 0x11;
inline constexpr unsigned VK_MENU = 0x12;
inline constexpr unsigned VK_SPACE = 0x20;
inline constexpr unsigned VK_ESCAPE = 0x1B;
inline constexpr unsigned VK_LEFT = 0x25;
inline constexpr unsigned VK_UP = 0x26;
inline constexpr unsigned VK_RIGHT = 0x27;
inline constexpr unsigned VK_DOWN = 0x28;
inline constexpr unsigned VK_HOME = 0x24;
inline constexpr unsigned VK_END = 0x23;
inline constexpr unsigned VK_DELETE = 0x2E;

// Window styles.
inline constexpr std::uint32_t WS_OVERLAPPED = 0x00000000;
// The top bit of 32, so styles need an unsigned type.
inline constexpr std::uint32_t WS_POPUP = 0x80000000;
// Also decides how a position is meant: drag_to converts to the parent's client coordinates when
// this is set.
inline constexpr std::uint32_t WS_CHILD = 0x40000000;
inline constexpr std::uint32_t WS_MINIMIZE = 0x20000000;
inline constexpr std::uint32_t WS_VISIBLE = 0x10000000;
inline constexpr std::uint32_t WS_DISABLED = 0x08000000;
inline constexpr std::uint32_t WS_CLIPSIBLINGS = 0x04000000;
inline constexpr std::uint32_t WS_CLIPCHILDREN = 0x02000000;
// Two bits, one of them WS_BORDER. Test for a caption by comparing with the whole value, since a
// nonzero result may come from a border alone.
inline constexpr std::uint32_t WS_CAPTION = 0x00C00000;
inline constexpr std::uint32_t WS_BORDER = 0x00800000;
inline constexpr std::uint32_t WS_VSCROLL = 0x00200000;
inline constexpr std::uint32_t WS_SYSMENU = 0x00080000;
inline constexpr std::uint32_t WS_THICKFRAME = 0x00040000;
inline constexpr std::uint32_t WS_GROUP = 0x00020000;
inline constexpr std::uint32_t WS_TABSTOP = 0x00010000;
// The same bit as WS_GROUP; in Win32 it means a minimize box on a captioned top-level window and a
// group start on a control.
inline constexpr std::uint32_t WS_MINIMIZEBOX = 0x00020000;
inline constexpr std::uint32_t DS_MODALFRAME = 0x00000080;

inline constexpr std::uint32_t WS_EX_DLGMODALFRAME = 0x00000001;
inline constexpr std::uint32_t WS_EX_TOPMOST = 0x00000008;
inline constexpr std::uint32_t WS_EX_TRANSPARENT = 0x00000020;
inline constexpr std::uint32_t WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr std::uint32_t WS_EX_WINDOWEDGE = 0x00000100;
inline constexpr std::uint32_t WS_EX_CONTROLPARENT = 0x00010000;
inline constexpr std::uint32_t WS_EX_APPWINDOW = 0x00040000;
inline constexpr std::uint32_t WS_EX_LAYERED = 0x00080000;

// Class styles.
inline constexpr std::uint32_t CS_DBLCLKS = 0x0008;

// ShowWindow.
inline constexpr int SW_HIDE = 0;
// The SW_ values are choices and not bits: SW_SHOW, 5, contains the bits of 1 and 4, so compare
// with ==.
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;

// SetWindowPos.
inline constexpr unsigned SWP_NOSIZE = 0x0001;
inline constexpr unsigned SWP_NOMOVE = 0x0002;
inline constexpr unsigned SWP_NOZORDER = 0x0004;
inline constexpr unsigned SWP_NOREDRAW = 0x0008;
inline constexpr unsigned SWP_NOACTIVATE = 0x0010;
inline constexpr unsigned SWP_SHOWWINDOW = 0x0040;
inline constexpr unsigned SWP_HIDEWINDOW = 0x0080;
// Insert-after values.
inline constexpr handle HWND_TOP = 0;
// These values share the type of real handles, so a window whose handle equalled one could not be
// named as the one to insert after.
inline constexpr handle HWND_BOTTOM = 1;
inline constexpr handle HWND_TOPMOST = handle(-1);
inline constexpr handle HWND_NOTOPMOST = handle(-2);

// The record of WM_WINDOWPOSCHANGING and WM_WINDOWPOSCHANGED (lParam points at it); the handler
// of WM_WINDOWPOSCHANGING may change x, y, cx and cy.
struct window_pos {
    handle window = no_window;
    handle insert_after = HWND_TOP;
    int x = 0;
    int y = 0;
    int cx = 0;
    int cy = 0;
    // SWP_ bits. In Win32 they tell which other fields count, so a handler checks them before
    // relying on x, y, cx or cy.
    unsigned flags = 0;
};

// PeekMessage.
inline constexpr unsigned PM_NOREMOVE = 0x0000;
// Test for this bit; PM_NOREMOVE is 0 and can't be found with &.
inline constexpr unsigned PM_REMOVE = 0x0001;

// TrackMouseEvent.
inline constexpr unsigned TME_HOVER = 0x00000001;
// May be joined with TME_HOVER; the hover then fires once and the leave stays waiting.
inline constexpr unsigned TME_LEAVE = 0x00000002;
inline constexpr unsigned TME_CANCEL = 0x80000000;
// A marker and not a time: track_mouse_event puts 400 milliseconds in its place.
inline constexpr unsigned HOVER_DEFAULT = 0xFFFFFFFF;

// Dialog codes.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr unsigned DLGC_WANTARROWS = 0x0001;
inline constexpr unsigned DLGC_WANTTAB = 0x0002;
inline constexpr unsigned DLGC_WANTALLKEYS = 0x0004;
// The same bit as DLGC_WANTALLKEYS, so an answer to WM_GETDLGCODE cannot tell the two apart.
inline constexpr unsigned DLGC_WANTMESSAGE = 0x0004;
inline constexpr unsigned DLGC_WANTCHARS = 0x0080;

// Button notifications.
inline constexpr unsigned BN_CLICKED = 0;

// SetLayeredWindowAttributes.
inline constexpr unsigned LWA_COLORKEY = 0x00000001;
inline constexpr unsigned LWA_ALPHA = 0x00000002;

// RedrawWindow.
inline constexpr unsigned RDW_INVALIDATE = 0x0001;
inline constexpr unsigned RDW_ERASE = 0x0004;
inline constexpr unsigned RDW_ALLCHILDREN = 0x0080;
inline constexpr unsigned RDW_UPDATENOW = 0x0100;
inline constexpr unsigned RDW_FRAME = 0x0400;

// Packs a command id and notification as WM_COMMAND's wParam.
inline constexpr wparam_t make_wparam(int low, int high) { return make_lparam(low, high); }

}  // namespace platform::window
