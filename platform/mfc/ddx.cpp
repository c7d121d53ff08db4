/*
 * Moves values between a dialog's controls and its variables, and checks them on the way back. A
 * single CDataExchange goes through the DDX_ and DDV_ calls of one pass: its m_bSaveAndValidate
 * gives the direction, and once it has failed the remaining calls do nothing. A DDV_ check has no
 * control of its own, so it must directly follow the DDX_ call for its value, because Fail moves
 * the focus to the control looked up last.
 */
#include "afxddx.h"

#include <string>

#include "platform/text/wide_text.h"

namespace win = platform::window;

namespace {

std::function<void(const std::wstring&)>& reporter() {
    static std::function<void(const std::wstring&)> r;
    return r;
}

// Writes out only on success: " -42 " gives -42, while "", "-" and "1 2" are refused and leave it
// alone.
bool parse_integer(const std::wstring& text, long long& out) {
    std::size_t at = 0;
    while (at < text.size() && text[at] == L' ') ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == L'-' || text[at] == L'+')) negative = text[at++] == L'-';
    if (at == text.size()) return false;
    long long v = 0;
    for (; at < text.size() && text[at] != L' '; ++at) {
        if (text[at] < L'0' || text[at] > L'9') return false;
        v = v * 10 + (text[at] - L'0');
        // Tested after each digit, so v stays far below the limit of long long however long the
        // text is; 4294967295 passes and 4294967296 does not.
        if (v > 0xFFFFFFFFLL) return false;
    }
    while (at < text.size() && text[at] == L' ') ++at;
    if (at != text.size()) return false;
    out = negative ? -v : v;
    return true;
}

// The message box of AfxMessageBox: the text above an OK button, centred on its owner.
class CMessageBox : public CDialog {
public:
    explicit CMessageBox(const std::wstring& text) : CDialog(kResource), text_(text) {
        RegisterDialogTemplate(kResource, {320, 120, win::WS_POPUP, 0, L"", true,
                                           {{1, "Static", L"", 0, {16, 16, 304, 64}},
                                            {win::IDOK, "Button", L"OK", win::WS_TABSTOP, {120, 80, 200, 104}}}});
    }

protected:
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        // The registered table is the same for every box, so the text is set per box here.
        if (CWnd* label = GetDlgItem(1)) label->SetWindowText(text_);
        return 1;
    }

private:
    static constexpr UINT kResource = 0xFFF0;
    std::wstring text_;
};

}  // namespace

HWND CDataExchange::PrepareCtrl(int id) {
    last_ = win::get_dlg_item(m_pDlgWnd->m_hWnd, id);
    return last_;
}

void CDataExchange::Fail(const std::wstring& message) {
    if (failed_) return;
    failed_ = true;
    if (reporter())
        reporter()(message);
    else
        AfxMessageBox(message);
    // Comes after the message, because a modal box takes the focus while it is open.
    if (last_ != 0) win::set_focus(last_);
}

void SetValidationReporter(std::function<void(const std::wstring&)> r) { reporter() = std::move(r); }

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    // Exchanges run many times over a dialog's life; the handle test attaches the control just
    // once.
    if (dx->Failed() || control.m_hWnd != 0) return;
    control.SubclassWindow(dx->PrepareCtrl(id));
}

void DDX_Text(CDataExchange* dx, int id, std::wstring& value) {
    if (dx->Failed()) return;
    const HWND h = dx->PrepareCtrl(id);
    if (dx->m_bSaveAndValidate)
        value = platform::widen(win::get_window_text(h));
    else
        win::set_window_text(h, platform::narrow(value));
}

void DDX_Text(CDataExchange* dx, int id, unsigned& value) {
    if (dx->Failed()) return;
    const HWND h = dx->PrepareCtrl(id);
    if (!dx->m_bSaveAndValidate) {
        win::set_window_text(h, std::to_string(value));
        return;
    }
    long long v = 0;
    // Together with the parser's upper bound this leaves 0 to 4294967295, so the cast below keeps
    // the value.
    if (!parse_integer(platform::widen(win::get_window_text(h)), v) || v < 0) {
        dx->Fail(L"Please enter a positive integer.");
        return;
    }
    value = unsigned(v);
}

void DDX_Text(CDataExchange* dx, int id, int& value) {
    if (dx->Failed()) return;
    const HWND h = dx->PrepareCtrl(id);
    if (!dx->m_bSaveAndValidate) {
        win::set_window_text(h, std::to_string(value));
        return;
    }
    long long v = 0;
    // The parser lets 3000000000 through, which does not fit an int, so the range is tested before
    // the cast.
    if (!parse_integer(platform::widen(win::get_window_text(h)), v) || v < -2147483648LL || v > 2147483647LL) {
        dx->Fail(L"Please enter an integer.");
        return;
    }
    value = int(v);
}

void DDV_MinMaxUInt(CDataExchange* dx, unsigned value, unsigned minimum, unsigned maximum) {
    // The value is already stored by now: 255 against 256 to 99999 stays in the variable although
    // the exchange fails.
    if (dx->Failed() || !dx->m_bSaveAndValidate || (value >= minimum && value <= maximum)) return;
    dx->Fail(L"Please enter an integer between " + std::to_wstring(minimum) + L" and " + std::to_wstring(maximum) + L".");
}

void DDV_MinMaxInt(CDataExchange* dx, int value, int minimum, int maximum) {
    if (dx->Failed() || !dx->m_bSaveAndValidate || (value >= minimum && value <= maximum)) return;
    dx->Fail(L"Please enter an integer between " + std::to_wstring(minimum) + L" and " + std::to_wstring(maximum) + L".");
}

void DDV_MaxChars(CDataExchange* dx, const std::wstring& value, int count) {
    if (dx->Failed() || !dx->m_bSaveAndValidate || int(value.size()) <= count) return;
    dx->Fail(L"Enter no more than " + std::to_wstring(count) + L" characters.");
}

// Returns -1 when the box could not be built, otherwise the result its modal loop ended with.
int AfxMessageBox(const std::wstring& text) {
    CMessageBox box(text);
    return int(box.DoModal());
}
