/*
 * Runs the logon window, from filling the fields out of the configuration to storing the digest of
 * a successful logon. The button, the Enter key and the first showing's automatic logon meet in
 * DoLogon, which hands account and digest to the session; WM_LOGON_RESULT later brings the outcome
 * back to OnLogonResult. m_bReady is the gate between the two: it is cleared before an attempt and
 * set again by the result or by a refusal. A remembered digest stays outside the password edit,
 * which shows a placeholder until the user edits it. Choices live in the shared CConfig and are
 * saved when the window is destroyed.
 */
#include "brelvantopc/ui/logon_dialog.h"

#include <algorithm>
#include <cwctype>

#include "brelvantopc/core/config.h"
#include "brelvantopc/core/md5_checksum.h"
#include "brelvantopc/core/server_session.h"
#include "brelvantopc/ui/dialog_parts.h"
#include "brelvantopc/ui/skin_art.h"
#include "platform/shell/shell.h"
#include "platform/text/wide_text.h"

namespace win = platform::window;
namespace gdi = platform::gdi;
using brelvantopc::ui::CImage;
using brelvantopc::ui::PlaceAtPictureSize;
using brelvantopc::ui::MakeSkinFont;

std::wstring g_strAccount;

namespace {

constexpr COLORREF kBackground = gdi::RGB(0xF7, 0x92, 0x1C);
constexpr COLORREF kEditColor = gdi::RGB(220, 220, 220);
constexpr COLORREF kEditTextColor = gdi::RGB(113, 112, 113);
// A COLORREF keeps red in its lowest byte, so 0xC8C9CA is red 202, green 201, blue 200. The
// version colour below, 0x717071, is the same grey as RGB(113, 112, 113) above.
constexpr COLORREF kStatusColor = 0xC8C9CA;
constexpr COLORREF kVersionColor = 0x717071;
constexpr int kTextFontHeight = 16;
constexpr int kEditFontHeight = 18;
// The edits sit 5 pixels below the tops of their frames: 183 against 178 and 218 against 213. Move
// an edit and its frame together.
constexpr int kAccountTop = 183;
constexpr int kPasswordTop = 218;
constexpr int kFieldFrameTop = 178;
constexpr int kPasswordFrameTop = 213;
constexpr int kEditHeight = 18;
constexpr int kLogonTop = 284;
constexpr int kOptionsTop = 213;  // below the logon button: its height plus this
constexpr int kStatusHeight = 19;
// Stands in the password edit for a remembered digest, which never enters the edit.
constexpr const wchar_t* kPlaceholder = L"********";

void register_table() {
    // The static initialiser runs once per process, so building further dialogs does not register
    // the template again. The control sizes are provisional, since PlaceControls resizes them from
    // the pictures.
    static const bool registered = [] {
        const std::uint32_t drawn = BS_OWNERDRAW;
        RegisterDialogTemplate(
            IDD_LOGON_DLG,
            {432, 342, win::WS_POPUP, 0, L"登录", true,
             {{IDC_LOGON_ACCOUNT, "Edit", L"", ES_AUTOHSCROLL | win::WS_TABSTOP, {0, 0, 10, kEditHeight}},
              {IDC_LOGON_PASSWORD, "Edit", L"", ES_PASSWORD | ES_AUTOHSCROLL | win::WS_TABSTOP, {0, 0, 10, kEditHeight}},
              {IDC_LOGON_BUTTON, "Button", L"登录", drawn, {0, 0, 10, 10}},
              {IDC_LOGON_CLOSE, "Button", L"关闭", drawn, {0, 0, 10, 10}},
              {IDC_LOGON_MINIMIZE, "Button", L"最小化", drawn, {0, 0, 10, 10}},
              {IDC_LOGON_REGISTER, "Button", L"立即注册", drawn, {0, 0, 10, 10}},
              {IDC_LOGON_REMEMBER, "Button", L"记住密码", drawn, {0, 0, 10, 10}},
              {IDC_LOGON_AUTO, "Button", L"自动登录", drawn, {0, 0, 10, 10}},
              {IDC_LOGON_OFFLINE, "Button", L"离线使用", drawn, {0, 0, 10, 10}}}});
        return true;
    }();
    (void)registered;
}

void load(CImage& picture, const char* name) {
    picture.Load(platform::widen(SkinFolder() + "/" + name + ".png"));
}

// The range from tab to carriage return also covers line feed, vertical tab and form feed. 0x3000
// is the ideographic space and 0xA0 the no-break space, both of which can arrive with pasted text.
bool is_blank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r') || c == 0x3000 || c == 0xA0; }

// Text of nothing but blanks moves from up to to, so the result is an empty string and the second
// loop does not run.
std::wstring trimmed(const std::wstring& text) {
    std::size_t from = 0;
    std::size_t to = text.size();
    while (from < to && is_blank(text[from])) ++from;
    while (to > from && is_blank(text[to - 1])) --to;
    return text.substr(from, to - from);
}

void wipe(std::wstring& text) {
    // clear() alone would set the length to zero and leave the characters in the buffer, so they
    // are overwritten first. Copies made earlier are not reached.
    std::fill(text.begin(), text.end(), L'\0');
    text.clear();
}

// Colon and square brackets admit ports and IPv6 literals. An @ sign is not in the set, so an
// address carrying a user name is refused, as is one with percent escapes.
bool allowed_in_authority(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
           c == L'-' || c == L':' || c == L'[' || c == L']' || c == L'_';
}

class LogonDialogRun : public ILogonDialog {
public:
    int DoModal(const std::wstring& versionText, bool firstPass) override {
        // A new dialog for each showing takes the session and configuration globals as they are at
        // that moment. Both members must be set before DoModal, because OnInitDialog reads
        // m_bFirstShowing.
        CLogonDlg dialog;
        dialog.m_strVersion = versionText;
        dialog.m_bFirstShowing = firstPass;
        return int(dialog.DoModal());
    }
};

}  // namespace

std::wstring PasswordDigest(const std::wstring& typed) {
    // Trimming comes before hashing, so a password typed with a trailing space gives the same
    // digest as one without. DoLogon treats the empty result as an unfilled field.
    const std::string bytes = platform::wide_to_ansi(trimmed(typed));
    if (bytes.empty()) return {};
    return CMD5Checksum::GetMD5(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string RegistrationPage(const std::wstring& serverAddress) {
    const std::wstring address = trimmed(serverAddress);
    const std::size_t scheme_end = address.find(L"://");
    if (scheme_end == std::wstring::npos) return {};
    std::wstring scheme = address.substr(0, scheme_end);
    // Lower-casing lets HTTPS pass the comparison below, and the lower-case form goes into the
    // result. The host keeps its own case.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
    if (scheme != L"http" && scheme != L"https") return {};
    const std::size_t host_from = scheme_end + 3;
    // The authority ends at the first slash, question mark or hash. For host srv:81 followed by
    // /app?x=1 it is srv:81, and the path and query are dropped.
    std::size_t host_end = address.find_first_of(L"/?#", host_from);
    if (host_end == std::wstring::npos) host_end = address.size();
    const std::wstring authority = address.substr(host_from, host_end - host_from);
    if (authority.empty() || !std::all_of(authority.begin(), authority.end(), allowed_in_authority)) return {};
    return platform::narrow(scheme + L"://" + authority + L"/register/");
}

std::unique_ptr<ILogonDialog> MakeLogonDialog() { return std::make_unique<LogonDialogRun>(); }

CLogonDlg::CLogonDlg(CServerSession* session, CConfig* config, CWnd* parent)
    : CDialogEx(IDD_LOGON_DLG, parent), m_pSession(session), m_pConfig(config) {
    register_table();
    OnClicked(IDC_LOGON_BUTTON, [this] { OnLogonCommand(); });
    OnClicked(IDC_LOGON_CLOSE, [this] { EndDialog(win::IDCANCEL); });
    OnClicked(IDC_LOGON_MINIMIZE, [this] { ShowWindow(win::SW_MINIMIZE); });
    OnClicked(IDC_LOGON_REGISTER, [this] { OnRegister(); });
    OnClicked(IDC_LOGON_REMEMBER, [this] { OnRememberPassword(); });
    OnClicked(IDC_LOGON_AUTO, [this] { OnAutomaticLogon(); });
    OnClicked(IDC_LOGON_OFFLINE, [this] { OnWorkOffline(); });
    OnControl(EN_CHANGE, IDC_LOGON_PASSWORD, [this] { OnPasswordChanged(); });
    // The result arrives as a window message, so OnLogonResult runs on the dialog's thread and can
    // touch controls and members without a lock.
    OnMessage(WM_LOGON_RESULT, [this](WPARAM result, LPARAM) { return OnLogonResult(result); });
}

CLogonDlg::~CLogonDlg() {
    // Both strings can still hold a digest here, for example when the dialog is closed during an
    // attempt. The handles below are null if the window was never initialised.
    wipe(m_strPasswordToSend);
    wipe(m_strRememberedDigest);
    if (m_fontText != nullptr) gdi::DeleteObject(m_fontText);
    if (m_fontEdit != nullptr) gdi::DeleteObject(m_fontEdit);
    if (m_brushEdit != nullptr) gdi::DeleteObject(m_brushEdit);
}

BOOL CLogonDlg::OnInitDialog() {
    // The base call comes first because the controls must exist before they are subclassed. The
    // fonts must exist before LoadPictures and PlaceControls hand them to the controls, and the
    // pictures must be loaded before PlaceControls measures them.
    CDialogEx::OnInitDialog();
    ModifyStyle(win::WS_CAPTION | win::WS_THICKFRAME | win::DS_MODALFRAME, win::WS_POPUP | win::WS_SYSMENU | win::WS_MINIMIZEBOX);
    ModifyStyleEx(win::WS_EX_APPWINDOW | win::WS_EX_DLGMODALFRAME, win::WS_EX_LAYERED);
    SetLayeredWindowAttributes(0, 255, win::LWA_ALPHA);
    SetBackgroundColor(kBackground);
    m_fontText = MakeSkinFont(kTextFontHeight);
    m_fontEdit = MakeSkinFont(kEditFontHeight);
    m_brushEdit = gdi::CreateSolidBrush(kEditColor);

    m_editAccount.SubclassDlgItem(IDC_LOGON_ACCOUNT, this);
    m_editPassword.SubclassDlgItem(IDC_LOGON_PASSWORD, this);
    m_btnLogon.SubclassDlgItem(IDC_LOGON_BUTTON, this);
    m_btnClose.SubclassDlgItem(IDC_LOGON_CLOSE, this);
    m_btnMinimize.SubclassDlgItem(IDC_LOGON_MINIMIZE, this);
    m_btnRegister.SubclassDlgItem(IDC_LOGON_REGISTER, this);
    m_btnRemember.SubclassDlgItem(IDC_LOGON_REMEMBER, this);
    m_btnAutoLogon.SubclassDlgItem(IDC_LOGON_AUTO, this);
    m_btnOffline.SubclassDlgItem(IDC_LOGON_OFFLINE, this);
    LoadPictures();
    PlaceControls();

    // The server is restored before the fields are filled, because FillFromConfig checks the saved
    // digest against the session's current address.
    if (!m_bFirstShowing && m_pSession != nullptr && m_pConfig != nullptr) RestoreConfiguredServer();
    if (m_pConfig != nullptr) FillFromConfig();

    // Typing starts where it is needed: the password once the account is known.
    CEdit& first = m_editAccount.GetWindowText().empty() ? m_editAccount : m_editPassword;
    first.SetFocus();

    if (m_pSession != nullptr && m_pConfig != nullptr && m_bFirstShowing && m_pConfig->m_bAutoLogon &&
        (m_pSession->Type() == ServerTypeService || m_pSession->Type() == ServerTypeOtherService)) {
        // The gate closes before the attempt, as in OnLogonCommand, so Enter or the button cannot
        // start a second one while this one runs.
        m_bReady = false;
        const bool serves = m_pConfig->DigestServes(m_pSession->ServerAddress());
        // A digest saved for another server is replaced by an empty one. DoLogon then refuses it,
        // shows the empty-fields text and opens the gate again, so the user can type a password.
        DoLogon(m_pConfig->m_strAccount, serves ? m_pConfig->m_strEncPassword : std::wstring());
    }
    return 0;  // the focus is set
}

void CLogonDlg::LoadPictures() {
    load(m_btnLogon.m_imgNormal, "logon");
    load(m_btnClose.m_imgNormal, "logonclose");
    load(m_btnClose.m_imgHover, "logonclose_o");
    load(m_btnMinimize.m_imgNormal, "logonmini");
    load(m_btnMinimize.m_imgHover, "logonmini_o");
    load(m_btnRegister.m_imgNormal, "logonwhite");
    load(m_btnOffline.m_imgNormal, "logonwhite");
    for (brelvantopc::ui::CImgTxtButton* check : {&m_btnRemember, &m_btnAutoLogon}) {
        load(check->m_imgNormal, "logoncheck");
        load(check->m_imgHover, "logoncheck_o");
        load(check->m_imgSelected, "logoncheck_d");
    }
    struct text_button {
        brelvantopc::ui::CImgTxtButton& button;
        const wchar_t* text;
        int leftMargin;
    };
    for (const text_button& b : {text_button{m_btnRegister, L"立即注册", 5}, text_button{m_btnRemember, L"记住密码", 15},
                                 text_button{m_btnAutoLogon, L"自动登录", 15}, text_button{m_btnOffline, L"离线使用", 20}}) {
        b.button.SetText(b.text);
        b.button.SetFont(m_fontText, 0);
        b.button.m_nLeftMargin = b.leftMargin;
        b.button.m_nRightMargin = 0;
    }
}

void CLogonDlg::PlaceControls() {
    const SIZE background = SkinPictureSize("logonbg");
    const int logonW = m_btnLogon.m_imgNormal.GetWidth();
    const int logonH = m_btnLogon.m_imgNormal.GetHeight();
    const int closeW = m_btnClose.m_imgNormal.GetWidth();
    const int rememberW = m_btnRemember.m_imgNormal.GetWidth();
    const int rememberH = m_btnRemember.m_imgNormal.GetHeight();
    // The extra pixel matches the background picture, which is drawn at (1, 1). With a background
    // 432 wide and a logon picture 240 wide, x0 is 96 + 1 = 97.
    const int x0 = (background.cx - logonW) / 2 + 1;
    m_nFieldLeft = x0;

    // Each button takes the size of its normal picture.
    const auto place = PlaceAtPictureSize;
    place(m_btnClose, m_btnClose.m_imgNormal, background.cx - closeW - 4, 6);
    // The minimize button ends 5 pixels left of the close button: its right edge is at the
    // background width less closeW less 9, the close button's left edge at the width less closeW
    // less 4.
    place(m_btnMinimize, m_btnMinimize.m_imgNormal, background.cx - closeW - m_btnMinimize.m_imgNormal.GetWidth() - 9, 6);
    place(m_btnLogon, m_btnLogon.m_imgNormal, x0, kLogonTop);
    m_editAccount.MoveWindow(x0 + 4, kAccountTop, logonW - 8, kEditHeight, 0);
    m_editPassword.MoveWindow(x0 + 4, kPasswordTop, logonW - 8, kEditHeight, 0);
    m_editAccount.SetFont(m_fontEdit, 0);
    m_editPassword.SetFont(m_fontEdit, 0);
    const int optionsTop = logonH + kOptionsTop;
    place(m_btnRemember, m_btnRemember.m_imgNormal, x0, optionsTop);
    place(m_btnAutoLogon, m_btnAutoLogon.m_imgNormal, x0 + rememberW, optionsTop);
    place(m_btnOffline, m_btnOffline.m_imgNormal, 344 - m_btnOffline.m_imgNormal.GetWidth(), optionsTop);
    // Centres the register picture on a band as high as the logon picture that starts at 178. With
    // heights 20 and 30 the top is 178 + 5 = 183, and both centres fall on 193.
    place(m_btnRegister, m_btnRegister.m_imgNormal, 350, 178 - (m_btnRegister.m_imgNormal.GetHeight() - logonH) / 2);
    m_rcStatus = CRect(x0, optionsTop + rememberH, x0 + logonW, optionsTop + rememberH + kStatusHeight);
    // Two pixels more than the picture in each direction leave a one-pixel border around it, in
    // the dialog's background colour.
    SetWindowPos(nullptr, 0, 0, background.cx + 2, background.cy + 2, win::SWP_NOMOVE | win::SWP_NOZORDER);
}

void CLogonDlg::FillFromConfig() {
    // Comes first so that a digest left in the configuration while remembering is off is gone
    // before anything below can use it.
    ForgetDigestUnlessRemembered();
    if (!m_pConfig->m_strAccount.empty()) m_editAccount.SetWindowText(m_pConfig->m_strAccount);
    m_btnRemember.m_bSelected = m_pConfig->m_bAutoPWD != 0;
    m_btnAutoLogon.m_bSelected = m_pConfig->m_bAutoLogon != 0;
    // Only a digest saved for the server this logon goes to is offered.
    const std::wstring server = m_pSession != nullptr ? m_pSession->ServerAddress() : m_pConfig->m_strServerURL;
    if (m_pConfig->m_bAutoPWD && m_pConfig->DigestServes(server)) ShowRememberedPassword(m_pConfig->m_strEncPassword);
}

// Undoes a work-offline choice of the last showing.
void CLogonDlg::RestoreConfiguredServer() { m_pSession->ApplyServerURL(m_pConfig->m_strServerURL); }

void CLogonDlg::ShowRememberedPassword(const std::wstring& digest) {
    // The digest is stored before the placeholder text goes in, and the flag is set after it.
    // OnLogonCommand relies on the flag being true only while the digest is held.
    m_strRememberedDigest = digest;
    SetPasswordText(kPlaceholder);
    m_bPlaceholderShown = true;
}

void CLogonDlg::ForgetRememberedPassword() {
    wipe(m_strRememberedDigest);
    m_bPlaceholderShown = false;
}

void CLogonDlg::SetPasswordText(const std::wstring& text) {
    // Setting the text raises EN_CHANGE during the call. Without this flag OnPasswordChanged would
    // take it for typing and wipe the digest that ShowRememberedPassword has just stored.
    m_bSettingPassword = true;
    m_editPassword.SetWindowText(text);
    m_bSettingPassword = false;
}

// Any change the user makes to the password edit ends the remembered digest's turn.
void CLogonDlg::OnPasswordChanged() {
    if (!m_bSettingPassword) ForgetRememberedPassword();
}

// A key that edits the placeholder first empties the edit, so it edits an empty password.
bool CLogonDlg::EditsPlaceholder(const win::message& m) const {
    if (!m_bPlaceholderShown || m.window != m_editPassword.m_hWnd) return false;
    // Backspace arrives as WM_CHAR as well. Delete and Ctrl+V are caught at key-down, before the
    // edit acts on them, while the arrow keys return false and leave the placeholder standing.
    if (m.id == win::WM_CHAR) return true;
    if (m.id != win::WM_KEYDOWN) return false;
    return m.wparam == win::VK_DELETE || (m.wparam == 'V' && win::is_key_down(win::VK_CONTROL));
}

void CLogonDlg::OnLogonCommand() {
    if (!m_bReady) return;
    m_bReady = false;
    const std::wstring account = m_editAccount.GetWindowText();
    // While the placeholder is shown the stored digest is used as it is. Hashing the edit's text
    // would give the digest of eight asterisks.
    std::wstring digest = m_bPlaceholderShown ? m_strRememberedDigest : PasswordDigest(m_editPassword.GetWindowText());
    DoLogon(account, digest);
    wipe(digest);
}

// Callers clear m_bReady first; this method only sets it back, when it refuses. The account and
// digest are kept in g_strAccount and m_strPasswordToSend because OnLogonResult needs them after
// the caller's copies are gone.
void CLogonDlg::DoLogon(const std::wstring& account, const std::wstring& passwordDigest) {
    if (!account.empty() && !passwordDigest.empty() && m_pSession != nullptr) {
        g_strAccount = account;
        m_strPasswordToSend = passwordDigest;
        m_pSession->StartLogon(account, passwordDigest, m_hWnd);
        SetStatus(logon_text::logging_on, false);
    } else {
        SetStatus(logon_text::empty_fields, false);
        m_bReady = true;
    }
}

LRESULT CLogonDlg::OnLogonResult(WPARAM result) {
    // The worker is joined before the gate opens, so a new attempt starts with the previous one
    // finished.
    if (m_pSession != nullptr) m_pSession->JoinWorker();
    m_bReady = true;
    if (result != 1) {
        // The session's text is an argument, never a format.
        SetStatus((m_pSession != nullptr ? m_pSession->LastMessage() : std::wstring()) + logon_text::retry_suffix, false);
        wipe(m_strPasswordToSend);
        return 0;
    }
    SetStatus(logon_text::logged_on, true);
    if (m_pConfig != nullptr) {
        m_pConfig->m_strAccount = g_strAccount;
        if (m_pConfig->m_bAutoPWD) {
            // Stores the digest that was accepted, not the edit's present content, which the user
            // may have changed while waiting. Its server goes with it, so DigestServes can check
            // the pair at the next showing.
            m_pConfig->m_strEncPassword = m_strPasswordToSend;
            m_pConfig->m_strEncPasswordServer = m_pSession->ServerAddress();
        } else {
            m_pConfig->m_strEncPassword.clear();
            m_pConfig->m_strEncPasswordServer.clear();
        }
    }
    wipe(m_strPasswordToSend);
    EndDialog(win::IDOK);
    return 0;
}

void CLogonDlg::OnRememberPassword() {
    if (m_pConfig == nullptr) return;
    m_pConfig->m_bAutoPWD = !m_pConfig->m_bAutoPWD;
    m_btnRemember.m_bSelected = m_pConfig->m_bAutoPWD != 0;
    m_btnRemember.Invalidate(0);
    // Automatic logon needs a remembered digest, so switching remembering off switches it off too.
    // OnAutomaticLogon keeps the same rule from the other side: switching it on switches
    // remembering on, while switching it off leaves remembering alone.
    if (!m_pConfig->m_bAutoPWD && m_pConfig->m_bAutoLogon) {
        m_pConfig->m_bAutoLogon = 0;
        m_btnAutoLogon.m_bSelected = false;
        m_btnAutoLogon.Invalidate(0);
    }
}

void CLogonDlg::OnAutomaticLogon() {
    if (m_pConfig == nullptr) return;
    m_pConfig->m_bAutoLogon = !m_pConfig->m_bAutoLogon;
    m_btnAutoLogon.m_bSelected = m_pConfig->m_bAutoLogon != 0;
    m_btnAutoLogon.Invalidate(0);
    if (m_pConfig->m_bAutoLogon && !m_pConfig->m_bAutoPWD) {
        m_pConfig->m_bAutoPWD = 1;
        m_btnRemember.m_bSelected = true;
        m_btnRemember.Invalidate(0);
    }
}

void CLogonDlg::OnWorkOffline() {
    if (m_pSession != nullptr) {
        m_pSession->ApplyServerURL(L"");
        g_strAccount.clear();
    }
    // Offline work ends with the same code as a successful logon; the cleared g_strAccount tells
    // the two apart.
    EndDialog(win::IDOK);
}

void CLogonDlg::OnRegister() {
    if (m_pSession == nullptr) return;
    const std::string page = RegistrationPage(m_pSession->ServerAddress());
    if (!page.empty()) platform::shell::open_with_desktop(page);
}

void CLogonDlg::SetStatus(const std::wstring& message, bool erase) {
    m_strStatus = message;
    if (m_hWnd != 0) InvalidateRect(&m_rcStatus, erase ? 1 : 0);
}

BOOL CLogonDlg::PreTranslateMessage(win::message* m) {
    // Returning 1 keeps Escape from the base class, where it would cancel the dialog.
    if (m->id == win::WM_KEYDOWN && m->wparam == win::VK_ESCAPE) return 1;  // swallowed
    if (m->id == win::WM_KEYDOWN && m->wparam == win::VK_RETURN) {
        OnLogonCommand();
        return 1;
    }
    if (EditsPlaceholder(*m)) {
        // The digest is dropped first, then the edit is emptied under the m_bSettingPassword flag.
        // The message still goes on to the edit, so a typed letter becomes the first character of
        // the new password.
        ForgetRememberedPassword();
        SetPasswordText(L"");
    }
    return CDialogEx::PreTranslateMessage(m);
}

void CLogonDlg::OnPaint() {
    CPaintDC dc(this);
    // The background goes down before the text, so a new status line covers the old one even when
    // SetStatus asks for no erase.
    DrawSkinPicture(dc, SkinPicture("logonbg"), 1, 1);
    const gdi::image& frame = SkinPicture("logonedit");
    DrawSkinPicture(dc, frame, m_nFieldLeft, kFieldFrameTop);
    DrawSkinPicture(dc, frame, m_nFieldLeft, kPasswordFrameTop);
    dc.SetBkMode(gdi::TRANSPARENT);
    HGDIOBJ old = dc.SelectObject(m_fontText);
    const UINT format = gdi::DT_LEFT | gdi::DT_VCENTER | gdi::DT_SINGLELINE;
    dc.SetTextColor(kStatusColor);
    CRect status = m_rcStatus;
    dc.DrawText(m_strStatus, &status, format);
    dc.SetTextColor(kVersionColor);
    CRect version = m_rcVersion;
    dc.DrawText(m_strVersion, &version, format);
    dc.SelectObject(old);
}

HBRUSH CLogonDlg::OnCtlColor(CDC* dc, CWnd* window, UINT kind) {
    const int id = window != nullptr ? window->GetDlgCtrlID() : 0;
    if (kind == CTLCOLOR_EDIT && (id == int(IDC_LOGON_ACCOUNT) || id == int(IDC_LOGON_PASSWORD))) {
        dc->SetTextColor(kEditTextColor);
        dc->SetBkColor(kEditColor);
        // The brush is used after this returns, so it stays a member until the destructor instead
        // of being made per call.
        return m_brushEdit;
    }
    return CDialogEx::OnCtlColor(dc, window, kind);
}

// The borderless window is dragged by its surface.
void CLogonDlg::OnLButtonDown(UINT flags, CPoint p) {
    CDialogEx::OnLButtonDown(flags, p);
    SendMessage(win::WM_SYSCOMMAND, win::SC_MOVE | win::HTCAPTION, 0);
}

void CLogonDlg::ForgetDigestUnlessRemembered() {
    if (m_pConfig == nullptr || m_pConfig->m_bAutoPWD) return;
    m_pConfig->m_strEncPassword.clear();
    m_pConfig->m_strEncPasswordServer.clear();
}

void CLogonDlg::OnDestroy() {
    CDialogEx::OnDestroy();
    // The configuration is saved on Cancel too, so the two check boxes persist without a logon. A
    // newly typed account does not, because only OnLogonResult writes it.
    ForgetRememberedPassword();
    if (m_pConfig == nullptr) return;
    ForgetDigestUnlessRemembered();
    m_pConfig->Save();
}
