// The controls the dialogs use: CButton (owner-drawn through DrawItem, or a plain face), CStatic,
// CEdit (single-line, password, multi-line), CListBox, and CMFCColorButton with a small own picker.
#pragma once

#include <string>
#include <vector>

#include "afxwin.h"

inline constexpr std::uint32_t BS_PUSHBUTTON = 0x0000;
inline constexpr std::uint32_t BS_OWNERDRAW = 0x000B;
inline constexpr std::uint32_t SS_LEFT = 0x0000;
inline constexpr std::uint32_t SS_CENTER = 0x0001;
inline constexpr std::uint32_t ES_LEFT = 0x0000;
inline constexpr std::uint32_t ES_MULTILINE = 0x0004;
inline constexpr std::uint32_t ES_PASSWORD = 0x0020;
inline constexpr std::uint32_t ES_AUTOHSCROLL = 0x0080;
inline constexpr std::uint32_t ES_READONLY = 0x0800;
inline constexpr std::uint32_t ES_WANTRETURN = 0x1000;
inline constexpr std::uint32_t ES_NUMBER = 0x2000;
inline constexpr std::uint32_t LBS_NOTIFY = 0x0001;
inline constexpr UINT EN_CHANGE = 0x0300;
inline constexpr UINT LBN_SELCHANGE = 1;
inline constexpr UINT LBN_DBLCLK = 2;
inline constexpr int LB_ERR = -1;

class CButton : public CWnd {
public:
    BOOL Create(const std::wstring& text, std::uint32_t style, const RECT& rect, CWnd* parent, UINT id);
    // Owner-drawn buttons (BS_OWNERDRAW) draw here on every paint.
    virtual void DrawItem(DRAWITEMSTRUCT*) {}
    BOOL OnChildNotify(UINT id, WPARAM wparam, LPARAM lparam, LRESULT* result) override;
    bool IsPressed() const { return pressed_; }

protected:
    void OnPaint() override;
    BOOL OnEraseBkgnd(CDC*) override { return 1; }
    void OnLButtonDown(UINT flags, CPoint p) override;
    void OnLButtonDblClk(UINT flags, CPoint p) override { OnLButtonDown(flags, p); }
    void OnLButtonUp(UINT flags, CPoint p) override;
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;
    void OnKillFocus(CWnd* next) override;
    // Tells the parent: WM_COMMAND with BN_CLICKED.
    virtual void Clicked();

private:
    bool pressed_ = false;
};

class CStatic : public CWnd {
public:
    BOOL Create(const std::wstring& text, std::uint32_t style, const RECT& rect, CWnd* parent, UINT id = 0xFFFF);

protected:
    // The parent's WM_CTLCOLOR chooses colours and background (none: left as it is); the text is
    // drawn from the top-left (SS_CENTER: centred), one line per line break.
    void OnPaint() override;
    BOOL OnEraseBkgnd(CDC*) override { return 1; }
    LRESULT WindowProc(UINT id, WPARAM wparam, LPARAM lparam) override;
};

class CEdit : public CWnd {
public:
    BOOL Create(std::uint32_t style, const RECT& rect, CWnd* parent, UINT id);
    void SetLimitText(UINT chars) { limit_ = chars; }
    void LimitText(UINT chars) { limit_ = chars; }
    void SetPasswordChar(wchar_t c) { passwordChar_ = c; Invalidate(); }
    void SetSel(int start, int end);
    void GetSel(int& start, int& end) const;
    void ReplaceSel(const std::wstring& text);
    void Copy() { SendMessage(platform::window::WM_COPY); }
    void Paste() { SendMessage(platform::window::WM_PASTE); }
    void Cut() { SendMessage(platform::window::WM_CUT); }
    // The text as shown: the password character for each character of a password edit.
    std::wstring ShownText() const;
    int Caret() const { return caret_; }

protected:
    void OnPaint() override;
    BOOL OnEraseBkgnd(CDC*) override { return 1; }
    void OnChar(UINT c, UINT repeat, UINT flags) override;
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;
    void OnLButtonDown(UINT flags, CPoint p) override;
    void OnSetFocus(CWnd* old) override;
    void OnKillFocus(CWnd* next) override;
    UINT OnGetDlgCode() override;
    LRESULT WindowProc(UINT id, WPARAM wparam, LPARAM lparam) override;

private:
    bool multiLine() const { return (GetStyle() & ES_MULTILINE) != 0; }
    bool password() const { return (GetStyle() & ES_PASSWORD) != 0 && !multiLine(); }
    void setText(const std::wstring& text, int caret);
    void placeCaret();

    int caret_ = 0;
    int selStart_ = 0;
    int selEnd_ = 0;
    UINT limit_ = 30000;
    wchar_t passwordChar_ = L'*';
    bool internalSet_ = false;
};

class CListBox : public CWnd {
public:
    BOOL Create(std::uint32_t style, const RECT& rect, CWnd* parent, UINT id);
    int AddString(const std::wstring& text);
    int InsertString(int index, const std::wstring& text);
    int DeleteString(UINT index);
    void ResetContent();
    int GetCount() const { return int(items_.size()); }
    int GetCurSel() const { return current_; }
    int SetCurSel(int index);
    int GetText(int index, std::wstring& out) const;
    int GetTextLen(int index) const;
    int FindStringExact(int after, const std::wstring& text) const;
    void SetItemHeight(int height) { itemHeight_ = height; Invalidate(); }
    int GetItemHeight() const { return itemHeight_; }

protected:
    void OnPaint() override;
    BOOL OnEraseBkgnd(CDC*) override { return 1; }
    void OnLButtonDown(UINT flags, CPoint p) override;
    void OnLButtonDblClk(UINT flags, CPoint p) override;
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;
    UINT OnGetDlgCode() override { return platform::window::DLGC_WANTARROWS; }

private:
    void select(int index, bool notify);
    std::vector<std::wstring> items_;
    int current_ = LB_ERR;
    int top_ = 0;
    int itemHeight_ = 18;
};

// A colour button: its face shows the chosen colour; a click opens a palette of SetColumnsNumber
// columns with, when enabled, an automatic entry above and an "other" entry below. A choice
// reaches the parent as BN_CLICKED.
class CMFCColorButton : public CButton {
public:
    CMFCColorButton();
    ~CMFCColorButton() override;
    // (COLORREF)-1 chooses the automatic colour.
    void SetColor(COLORREF color);
    // The chosen colour; (COLORREF)-1 while the automatic entry is chosen.
    COLORREF GetColor() const { return color_; }
    COLORREF GetAutomaticColor() const { return automatic_; }
    void EnableAutomaticButton(const std::wstring& label, COLORREF automatic, BOOL enable = 1);
    void EnableOtherButton(const std::wstring& label, BOOL altColorDialog = 1, BOOL enable = 1);
    void SetColumnsNumber(int columns) { columns_ = columns < 1 ? 1 : columns; }
    const std::vector<COLORREF>& GetPalette() const { return palette_; }
    // The picker window while open (0 when closed).
    HWND GetPickerHandle() const;
    // Opens the picker below the button (a click does this).
    void ShowPicker();

    // The picker's geometry: the entry at a point of it (-1 automatic, -2 other, -3 none, else a
    // palette index), and each cell's size.
    static constexpr int kCell = 16;
    int EntryAt(CPoint p) const;
    // Applies a choice made in the picker: an entry as EntryAt gives it. The "other" entry opens
    // the presenter's colour chooser from the current (or automatic) colour; a colour chosen there
    // is taken and told like a palette choice, a cancel changes nothing and tells nothing.
    void Choose(int entry);

protected:
    void OnPaint() override;
    virtual void OnDraw(CDC* dc, const RECT& rect, UINT state);
    virtual void OnDrawFocusRect(CDC* dc, const RECT& rect);
    void Clicked() override { ShowPicker(); }

private:
    void ChooseOther();
    class Picker;
    friend class Picker;
    COLORREF color_ = COLORREF(-1);
    COLORREF automatic_ = 0;
    bool automaticEnabled_ = false;
    bool otherEnabled_ = false;
    std::wstring automaticLabel_;
    std::wstring otherLabel_;
    int columns_ = 8;
    std::vector<COLORREF> palette_;
    Picker* picker_ = nullptr;
};
