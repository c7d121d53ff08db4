// The logon dialog: account and password, the remembered digest, automatic logon, work offline and
// the registration page. The logon runs on the session's worker, which answers with
// WM_LOGON_RESULT; the dialog ends with OK after a logon or the offline choice, Cancel when closed.
#pragma once

#include <memory>
#include <string>

#include "brelvantopc/core/config.h"
#include "brelvantopc/core/start_up.h"
#include "brelvantopc/ui/skinned_controls.h"

inline constexpr UINT IDD_LOGON_DLG = 156;
inline constexpr UINT IDC_LOGON_BUTTON = 1031;
inline constexpr UINT IDC_LOGON_CLOSE = 1033;
inline constexpr UINT IDC_LOGON_MINIMIZE = 1034;
inline constexpr UINT IDC_LOGON_REGISTER = 1036;
inline constexpr UINT IDC_LOGON_REMEMBER = 1037;
inline constexpr UINT IDC_LOGON_AUTO = 1038;
inline constexpr UINT IDC_LOGON_OFFLINE = 1039;
inline constexpr UINT IDC_LOGON_ACCOUNT = 1078;
inline constexpr UINT IDC_LOGON_PASSWORD = 1079;

namespace logon_text {
inline constexpr const wchar_t* logging_on = L"正在尝试登录，请稍等...";
inline constexpr const wchar_t* empty_fields = L"用户名密码不能为空！";
inline constexpr const wchar_t* logged_on = L"登录成功,欢迎使用客户端";
inline constexpr const wchar_t* retry_suffix = L"，请检查后重试！";  // after the session's message
}  // namespace logon_text

// The account name of the run: set when a logon starts, empty for offline work.
extern std::wstring g_strAccount;

// The digest a typed password is sent as: the MD5 of its UTF-8 text without white space at both
// ends, as 32 lower-case hex digits; empty when nothing is left.
std::wstring PasswordDigest(const std::wstring& typed);

// The service's registration page: the scheme and host of an http or https address followed by
// "/register/"; empty for any other address.
std::string RegistrationPage(const std::wstring& serverAddress);

class CLogonDlg : public CDialogEx {
public:
    // The session and configuration it works on (the process's by default).
    explicit CLogonDlg(CServerSession* session = g_pServerSession, CConfig* config = g_pConfig, CWnd* parent = nullptr);
    ~CLogonDlg() override;

    // Starts a logon with the account and the digest to send; refused (and ready again) when
    // either is empty.
    void DoLogon(const std::wstring& account, const std::wstring& passwordDigest);

    // Set before the dialog is shown: the first showing of a run restores no server and may log on
    // automatically; the version text is drawn.
    bool m_bFirstShowing = true;
    std::wstring m_strVersion;

    // What the dialog shows and holds, for its owner and tests.
    bool Ready() const { return m_bReady; }
    const std::wstring& StatusMessage() const { return m_strStatus; }
    CRect StatusRect() const { return m_rcStatus; }
    // True while the password edit shows the placeholder of a remembered digest.
    bool ShowsRememberedPassword() const { return m_bPlaceholderShown; }

protected:
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(platform::window::message* m) override;
    void OnOK() override { OnLogonCommand(); }
    void OnPaint() override;
    HBRUSH OnCtlColor(CDC* dc, CWnd* window, UINT kind) override;
    void OnLButtonDown(UINT flags, CPoint p) override;
    void OnDestroy() override;

private:
    void LoadPictures();
    void PlaceControls();
    void FillFromConfig();
    void RestoreConfiguredServer();
    void ShowRememberedPassword(const std::wstring& digest);
    void ForgetRememberedPassword();
    void SetPasswordText(const std::wstring& text);
    void OnPasswordChanged();
    bool EditsPlaceholder(const platform::window::message& m) const;
    void OnLogonCommand();
    LRESULT OnLogonResult(WPARAM result);
    void OnRememberPassword();
    void OnAutomaticLogon();
    void OnWorkOffline();
    void OnRegister();
    void SetStatus(const std::wstring& message, bool erase);
    void ForgetDigestUnlessRemembered();

    CServerSession* m_pSession;
    CConfig* m_pConfig;
    bool m_bReady = true;
    std::wstring m_strPasswordToSend;
    std::wstring m_strRememberedDigest;  // shown as the placeholder, never put into the edit
    bool m_bPlaceholderShown = false;
    bool m_bSettingPassword = false;
    std::wstring m_strStatus;
    CRect m_rcStatus;
    CRect m_rcVersion{350, 90, 420, 106};
    int m_nFieldLeft = 0;
    HFONT m_fontText = nullptr;
    HFONT m_fontEdit = nullptr;
    HBRUSH m_brushEdit = nullptr;

    brelvantopc::ui::CImageButton m_btnLogon, m_btnClose, m_btnMinimize;
    brelvantopc::ui::CImgTxtButton m_btnRegister, m_btnRemember, m_btnAutoLogon, m_btnOffline;
    CEdit m_editAccount, m_editPassword;
};

// The logon dialog as the start-up runs it: one CLogonDlg per showing.
std::unique_ptr<ILogonDialog> MakeLogonDialog();
