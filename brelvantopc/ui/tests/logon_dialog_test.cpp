// The logon dialog, headless, over a real session (libhalvecord.so) against the stand-in live
// service and a configuration in a temporary folder.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brelvantopc/core/config.h"
#include "brelvantopc/core/server_session.h"
#include "brelvantopc/ui/logon_dialog.h"
#include "brelvantopc/ui/skin_art.h"
#include "platform/text/wide_text.h"
#include "platform/window/headless.h"
#include "tests/live_service/stand_in_service.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"

namespace {

namespace win = platform::window;
using brelvantopc::ui::CHoverButton;

constexpr const char* kNamespace = "http://service.brelvantix.example/";
// Tests put this digest into the configuration and type the password behind the other one. Because
// the two differ, the password element of a request tells whether the remembered or the typed
// password was sent.
const std::wstring kStoredDigest = L"900150983cd24fb0d6963f7d28e17f72";  // md5("abc")
const std::wstring kSecretDigest = L"5eb65d433a752f20d1da4eb86c784c8a";  // md5("secret")

// An empty indentation makes the JSON writer put the value on one line. answer_logon uses the text
// as a string value inside another JSON object, so the reply is encoded twice.
std::string json_text(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

// Copies the bytes into a string so that tests can search them. The registration test polls this
// before its file has to exist and relies on getting an empty text until then.
std::string file_text(const std::string& path) {
    const auto bytes = zorv::testing::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// A dialog step: acts on the dialog and answers true when it is done; it is asked again at the
// next tick until then.
using step = std::function<bool(CLogonDlg&)>;

// Runs a dialog modally and drives it from a timer of a hidden window, one step per tick. A step
// left undone for 20 s ends the dialog with -2.
class Driver : public CWnd {
public:
    // The window has no visible style and exists to own the timer. Its ticks are dispatched by the
    // message loop of the running dialog, which is how the steps get to act while DoModal blocks
    // the test.
    Driver() { CreateEx(0, "AfxWnd", L"driver", win::WS_POPUP, RECT{0, 0, 10, 10}, static_cast<CWnd*>(nullptr), 0); }
    ~Driver() override { DestroyWindow(); }

    // Sets the script up, blocks in DoModal while OnTimer works through the steps, and hands back
    // the dialog's result. One driver can run several dialogs one after the other, since the
    // script, the position and the clock are set anew here.
    intptr_t Run(CLogonDlg& dialog, std::vector<step> steps) {
        dialog_ = &dialog;
        steps_ = std::move(steps);
        next_ = 0;
        started_ = std::chrono::steady_clock::now();
        // The timer has to run before DoModal, which does not return until the dialog has ended.
        // Early ticks that find no dialog window are dropped by OnTimer.
        SetTimer(1, 10);
        const intptr_t result = dialog.DoModal();
        KillTimer(1);
        // A step that closes the dialog still returns to OnTimer and is counted before DoModal
        // comes back. A script of three steps whose last one closes the dialog leaves 3 - 3 = 0; a
        // dialog that ends during the first wait leaves 3.
        stepsLeft_ = steps_.size() - next_;
        dialog_ = nullptr;
        return result;
    }
    std::size_t StepsLeft() const { return stepsLeft_; }

protected:
    void OnTimer(UINT_PTR) override {
        // Ticks without a dialog window or after the last step do nothing, so the time limit no
        // longer applies once the script is finished. run_until_it_ends therefore adds a step that
        // is never done.
        if (dialog_ == nullptr || !dialog_->IsWindow() || next_ >= steps_.size()) return;
        if (steps_[next_](*dialog_)) {
            ++next_;
            // The clock restarts with each finished step: the 20 s apply to one step and not to
            // the whole script.
            started_ = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - started_ > std::chrono::seconds(20)) {
            ADD_FAILURE() << "step " << next_ << " was not done in time";
            // The value -2 is neither IDOK nor IDCANCEL, so a test that compares the result fails
            // there as well and does not hang in DoModal.
            dialog_->EndDialog(-2);
        }
    }

private:
    CLogonDlg* dialog_ = nullptr;
    std::vector<step> steps_;
    std::size_t next_ = 0;
    // A snapshot that Run takes after the dialog has ended. It holds the value of the latest run
    // until the next one finishes.
    std::size_t stepsLeft_ = 0;
    std::chrono::steady_clock::time_point started_;
};

// GetWindowRect answers in screen coordinates. The conversion to the dialog's client coordinates
// is needed because both the delivered mouse events and the expected places are given in them. The
// control must exist, since its pointer is used directly.
CRect control_rect(CLogonDlg& dialog, UINT id) {
    CRect r;
    dialog.GetDlgItem(int(id))->GetWindowRect(&r);
    dialog.ScreenToClient(&r);
    return r;
}

step click(UINT id) {
    // Only the id is captured. The rectangle is looked up when the step runs, because the step
    // list is built before the dialog has a window. A control from 10 to 30 is clicked at (10 +
    // 30) / 2 = 20.
    return [id](CLogonDlg& dialog) {
        const CRect r = control_rect(dialog, id);
        const int x = (r.left + r.right) / 2;
        const int y = (r.top + r.bottom) / 2;
        // The pointer moves onto the control before the button goes down, the order in which a
        // real mouse would report it.
        win::deliver_mouse(dialog.m_hWnd, {win::mouse_action::move, win::mouse_button::none, x, y});
        win::deliver_mouse(dialog.m_hWnd, {win::mouse_action::press, win::mouse_button::left, x, y});
        win::deliver_mouse(dialog.m_hWnd, {win::mouse_action::release, win::mouse_button::left, x, y});
        return true;
    };
}

step press(unsigned vk, int times = 1) {
    return [vk, times](CLogonDlg& dialog) {
        // All repetitions are delivered within one tick, with no other step between them. Two
        // Enters thus reach the dialog back to back, which is what the double logon test needs.
        for (int i = 0; i < times; ++i) {
            win::deliver_key(dialog.m_hWnd, {true, vk});
            win::deliver_key(dialog.m_hWnd, {false, vk});
        }
        return true;
    };
}

step type(const std::string& utf8) {
    return [utf8](CLogonDlg& dialog) {
        // The text is given to the dialog's window and names no control, so it lands where the
        // focus is. Scripts that fill both fields press Tab between them.
        win::deliver_text(dialog.m_hWnd, utf8);
        return true;
    };
}

// A condition already has the shape of a step: false means ask again at the next tick, true means
// go on. The driver's time limit ends a condition that is never met.
step until(std::function<bool(CLogonDlg&)> condition) { return condition; }

step check(std::function<void(CLogonDlg&)> expectations) {
    return [expectations](CLogonDlg& dialog) {
        // The step counts as done even when an expectation fails. The failure is recorded and the
        // script goes on, so the later step that closes the dialog still runs.
        expectations(dialog);
        return true;
    };
}

step wait_ms(int ms) {
    // The start time is shared because std::function copies the lambda, and the copies must agree
    // on it. It stays at its zero value until the first call, so the wait counts from the moment
    // its turn comes and not from building the list. Such a step is good for one wait.
    auto since = std::make_shared<std::chrono::steady_clock::time_point>();
    return [ms, since](CLogonDlg&) {
        const auto now = std::chrono::steady_clock::now();
        if (*since == std::chrono::steady_clock::time_point{}) *since = now;
        return now - *since >= std::chrono::milliseconds(ms);
    };
}

std::wstring text_of(CLogonDlg& dialog, UINT id) { return dialog.GetDlgItem(int(id))->GetWindowText(); }

bool box_checked(CLogonDlg& dialog, UINT id) {
    auto* box = dynamic_cast<CHoverButton*>(dialog.GetDlgItem(int(id)));
    // A missing control and a control of another type both count as not checked.
    return box != nullptr && box->m_bSelected;
}

// The service is started once for the whole suite, while each test gets its own session,
// configuration, temporary folder and driver. What one test leaves in the service is kept apart by
// setting the answer again and by counting requests from requests_before_.
class LogonDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = std::make_unique<zorv::testing::stand_in_service>();
        SetSkinFolder(SKIN_FOLDER);
    }
    static void TearDownTestSuite() { service_.reset(); }

    void SetUp() override {
        // A fatal failure in SetUp makes the test framework skip the test body but still call
        // TearDown, which copes with a session that was not made.
        ASSERT_TRUE(service_->ready()) << "the stand-in live service did not start";
        // The service is shared, so a delay or an error code set by an earlier test would still be
        // in force without this.
        answer_logon(0, 0);
        // The account is a global that a successful logon fills, so it has to be emptied between
        // tests.
        g_strAccount.clear();
        session_ = std::make_unique<CServerSession>(url());
        session_->ApplyServerURL(url());
        config_ = load_config();
        config_->m_strServerURL = url();
        requests_before_ = service_->requests().size();
    }
    void TearDown() override {
        session_.reset();  // waits for a running logon
    }

    static std::wstring url() { return platform::widen(service_->base_url()); }

    // Builds a configuration over this test's own folder. SetUp makes the working one with it;
    // tests call it again after a dialog has closed to see what really reached the disk and not
    // just the object in memory.
    std::unique_ptr<CConfig> load_config() const {
        return std::make_unique<CConfig>(
            ConfigLocations{folder_.file("config"), folder_.file("program"), url(), L"/tmp/recordings"});
    }
    std::string config_file() const { return folder_.file("config/Config.xml"); }

    // The Logon answer: a result code (0 logs on), after delay_ms.
    static void answer_logon(int code, int delay_ms) {
        Json::Value reply;
        reply["code"] = code;
        reply["msg"] = "ok";
        reply["maxStorage"] = "5000000000";
        reply["duration"] = 7200;
        reply["portrait"] = "";
        Json::Value operations(Json::objectValue);
        operations["Logon"]["result"] = json_text(reply);
        // The delay is left out when it is zero. A positive one holds the answer back, which gives
        // a script time to act while the logon is still running.
        if (delay_ms > 0) operations["Logon"]["delay_ms"] = delay_ms;
        service_->set_scenario(operations, kNamespace);
    }

    // The Logon requests since the test began.
    std::vector<std::string> logons() const {
        std::vector<std::string> found;
        const auto requests = service_->requests();
        // The service keeps the requests of the whole suite. With 5 of them before the test and 7
        // now, just the indexes 5 and 6 are searched. The space after the element name keeps out
        // operations whose names merely begin with Logon.
        for (std::size_t i = requests_before_; i < requests.size(); ++i)
            if (requests[i].find("<snp:Logon ") != std::string::npos) found.push_back(requests[i]);
        return found;
    }
    static std::string password_sent(const std::string& request) {
        const std::size_t from = request.find("<password>");
        const std::size_t to = request.find("</password>");
        if (from == std::string::npos || to == std::string::npos) return "none";
        // The opening tag has 10 characters. For a tag at 0 and a closing tag at 13 this gives the
        // 13 - 0 - 10 = 3 characters from position 10 on.
        return request.substr(from + 10, to - from - 10);
    }
    // Puts the configuration into the state an earlier, remembered logon would have left, in
    // memory only. The digest goes together with the server it belongs to, because the dialog uses
    // it for that server alone.
    void remember(const std::wstring& digest, const std::wstring& server, bool autoLogon) {
        config_->m_strAccount = L"anchor";
        config_->m_bAutoPWD = 1;
        config_->m_bAutoLogon = autoLogon ? 1 : 0;
        config_->m_strEncPassword = digest;
        config_->m_strEncPasswordServer = server;
    }

    intptr_t run(CLogonDlg& dialog, std::vector<step> steps) {
        const intptr_t result = driver_.Run(dialog, std::move(steps));
        // The script has to contain the step that ends the dialog. Zero steps left means that it
        // was not ended before its turn.
        EXPECT_EQ(driver_.StepsLeft(), 0u) << "the dialog ended before its script";
        return result;
    }
    // Runs the steps, then waits for the dialog to end by itself.
    intptr_t run_until_it_ends(CLogonDlg& dialog, std::vector<step> steps) {
        // This step is never done, so it stays behind when the dialog ends by itself: exactly one
        // step left is the good outcome, and two or more mean that the dialog went too early. It
        // also keeps the 20 s limit running while a logon is awaited.
        steps.push_back([](CLogonDlg&) { return false; });
        const intptr_t result = driver_.Run(dialog, std::move(steps));
        EXPECT_EQ(driver_.StepsLeft(), 1u) << "the dialog ended before its script";
        return result;
    }
    std::unique_ptr<CLogonDlg> dialog(bool first = true) {
        // The dialog gets plain pointers to the session and the configuration, which the fixture
        // owns. It must be gone before TearDown releases the session.
        auto d = std::make_unique<CLogonDlg>(session_.get(), config_.get());
        d->m_bFirstShowing = first;
        d->m_strVersion = L"V1.0.0.1";
        return d;
    }

    static inline std::unique_ptr<zorv::testing::stand_in_service> service_;
    zorv::testing::temp_folder folder_;
    std::unique_ptr<CServerSession> session_;
    std::unique_ptr<CConfig> config_;
    std::size_t requests_before_ = 0;
    Driver driver_;
};

TEST(LogonDigest, TheTypedPasswordIsHashedTrimmedAsUtf8) {
    struct row {
        std::wstring typed;
        std::wstring digest;
    };
    // Blanks are trimmed at both ends, including the ideographic space U+3000, while a blank
    // inside the password counts. A text that is blank throughout gives an empty digest and not
    // the digest of an empty text, which lets the dialog treat it as no password.
    for (const row& r : std::vector<row>{
             {L"secret", kSecretDigest},
             {L" \tsecret \r\n", kSecretDigest},
             {L"\u3000secret\u3000", kSecretDigest},
             {L"a b", L"0cc9cd4dd26c5137b675a0d819cb9ab0"},
             {L"密码", L"a8105204604a0b11e916f3879aae3b0b"},
             {L"pässwörd", L"12841e4ba5e37d2fbfc78458c6714ade"},
             // A typed digest is a password like any other: hashed, never sent as it stands.
             {kStoredDigest, L"ec0405c5aef93e771cd80e0db180b88b"},
             {L"   ", L""},
             {L"", L""},
         }) {
        SCOPED_TRACE(platform::narrow(r.typed));
        EXPECT_EQ(PasswordDigest(r.typed), r.digest);
    }
}

TEST(LogonRegistration, OnlyHttpAddressesGiveAPage) {
    struct row {
        std::wstring address;
        std::string page;
    };
    // The page keeps the scheme, in lower case, the host and the port, and replaces the path and
    // the query by /register/. An empty string means that there is no page to open: another
    // scheme, no host, or characters that do not belong in a host.
    for (const row& r : std::vector<row>{
             {L"http://127.0.0.1:8080/", "http://127.0.0.1:8080/register/"},
             {L"HTTPS://live.example/service/x.asmx?wsdl", "https://live.example/register/"},
             {L" http://live.example ", "http://live.example/register/"},
             {L"rtmp://push.example/live/7", ""},
             {L"file:///etc/passwd", ""},
             {L"http://", ""},
             {L"http://evil.example; rm -rf ~/", ""},
             {L"--help", ""},
             {L"", ""},
         }) {
        SCOPED_TRACE(platform::narrow(r.address));
        EXPECT_EQ(RegistrationPage(r.address), r.page);
    }
}

TEST_F(LogonDialog, ControlsArePlacedFromTheSkinPictures) {
    auto d = dialog();
    const SIZE bg = SkinPictureSize("logonbg");
    const SIZE logon = SkinPictureSize("logon");
    const SIZE close = SkinPictureSize("logonclose");
    const SIZE mini = SkinPictureSize("logonmini");
    const SIZE box = SkinPictureSize("logoncheck");
    const SIZE white = SkinPictureSize("logonwhite");
    // All expected places are computed from the picture sizes, so a skin that was not found has to
    // stop the test here.
    ASSERT_GT(bg.cx, 0);
    ASSERT_GT(logon.cx, 0);
    // Centres the logon picture on the background and adds 1, which matches a client area 2 pixels
    // larger than the background. A background of 360 and a picture of 200 would give (360 - 200)
    // / 2 + 1 = 81.
    const int x0 = (bg.cx - logon.cx) / 2 + 1;
    run(*d, {check([&](CLogonDlg& dlg) {
                 CRect client;
                 dlg.GetClientRect(&client);
                 EXPECT_EQ(client.Width(), bg.cx + 2);
                 EXPECT_EQ(client.Height(), bg.cy + 2);
                 struct place {
                     UINT id;
                     CRect rect;
                 };
                 const int options = logon.cy + 213;
                 for (const place& p : std::vector<place>{
                          {IDC_LOGON_CLOSE, {bg.cx - close.cx - 4, 6, bg.cx - 4, 6 + close.cy}},
                          {IDC_LOGON_MINIMIZE, {bg.cx - close.cx - mini.cx - 9, 6, bg.cx - close.cx - 9, 6 + mini.cy}},
                          {IDC_LOGON_BUTTON, {x0, 284, x0 + logon.cx, 284 + logon.cy}},
                          {IDC_LOGON_ACCOUNT, {x0 + 4, 183, x0 + logon.cx - 4, 201}},
                          {IDC_LOGON_PASSWORD, {x0 + 4, 218, x0 + logon.cx - 4, 236}},
                          {IDC_LOGON_REMEMBER, {x0, options, x0 + box.cx, options + box.cy}},
                          {IDC_LOGON_AUTO, {x0 + box.cx, options, x0 + 2 * box.cx, options + box.cy}},
                          {IDC_LOGON_OFFLINE, {344 - white.cx, options, 344, options + white.cy}},
                          {IDC_LOGON_REGISTER,
                           {350, 178 - (white.cy - logon.cy) / 2, 350 + white.cx, 178 - (white.cy - logon.cy) / 2 + white.cy}},
                      }) {
                     SCOPED_TRACE(p.id);
                     const CRect r = control_rect(dlg, p.id);
                     EXPECT_EQ(r.left, p.rect.left);
                     EXPECT_EQ(r.top, p.rect.top);
                     EXPECT_EQ(r.right, p.rect.right);
                     EXPECT_EQ(r.bottom, p.rect.bottom);
                 }
                 const CRect status = dlg.StatusRect();
                 EXPECT_EQ(status.left, x0);
                 EXPECT_EQ(status.top, options + box.cy);
                 EXPECT_EQ(status.Width(), logon.cx);
                 EXPECT_EQ(status.Height(), 19);
             }),
             click(IDC_LOGON_CLOSE)});
}

// Two Enters before the answer start one logon; the service sees the MD5 of the trimmed text and
// never the clear password; success stores the account and, without remember password, no digest.
TEST_F(LogonDialog, TwoEntersLogOnOnceWithTheDigestOfTheTypedPassword) {
    // The 400 ms keep the logon running while the second Enter, the check and the click on the
    // logon button arrive at ticks of 10 ms. Without the delay the dialog could end before they
    // are tried.
    answer_logon(0, 400);
    config_->m_strEncPassword = kStoredDigest;  // left from before, not remembered
    config_->m_strEncPasswordServer = url();
    auto d = dialog();
    const intptr_t result = run_until_it_ends(*d, {check([](CLogonDlg& dlg) {
                                         EXPECT_EQ(win::get_focus(), dlg.GetDlgItemHandle(IDC_LOGON_ACCOUNT));
                                         EXPECT_FALSE(dlg.ShowsRememberedPassword());
                                         EXPECT_EQ(text_of(dlg, IDC_LOGON_PASSWORD), L"");
                                     }),
                                     type("anchor"), press(win::VK_TAB), type(" secret "),
                                     check([](CLogonDlg& dlg) {
                                         EXPECT_EQ(win::get_focus(), dlg.GetDlgItemHandle(IDC_LOGON_PASSWORD));
                                     }),
                                     press(win::VK_RETURN, 2),
                                     check([](CLogonDlg& dlg) {
                                         EXPECT_FALSE(dlg.Ready());
                                         EXPECT_EQ(dlg.StatusMessage(), logon_text::logging_on);
                                     }),
                                     click(IDC_LOGON_BUTTON)});
    EXPECT_EQ(result, win::IDOK);
    const auto sent = logons();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(password_sent(sent[0]), platform::narrow(kSecretDigest));
    EXPECT_NE(sent[0].find("<userId>anchor</userId>"), std::string::npos);
    // The whole request is searched, not just the password element. A hexadecimal digest cannot
    // contain this word, so a hit would be the clear text.
    EXPECT_EQ(sent[0].find("secret"), std::string::npos);
    EXPECT_EQ(g_strAccount, L"anchor");
    EXPECT_EQ(config_->m_strAccount, L"anchor");
    EXPECT_EQ(config_->m_strEncPassword, L"");
    // Saved when the dialog went.
    EXPECT_NE(file_text(config_file()).find("<Account>anchor</Account>"), std::string::npos);
}

TEST_F(LogonDialog, ARememberedDigestStaysOutOfTheEditAndIsSentWhileUntouched) {
    remember(kStoredDigest, url(), false);
    auto d = dialog();
    const intptr_t result = run_until_it_ends(*d, {check([](CLogonDlg& dlg) {
                                         EXPECT_EQ(win::get_focus(), dlg.GetDlgItemHandle(IDC_LOGON_PASSWORD))
                                             << "the account is filled: the password has the focus";
                                         EXPECT_EQ(text_of(dlg, IDC_LOGON_ACCOUNT), L"anchor");
                                         EXPECT_TRUE(dlg.ShowsRememberedPassword());
                                         EXPECT_FALSE(text_of(dlg, IDC_LOGON_PASSWORD).empty());
                                         EXPECT_EQ(text_of(dlg, IDC_LOGON_PASSWORD).find(kStoredDigest), std::wstring::npos);
                                         EXPECT_TRUE(box_checked(dlg, IDC_LOGON_REMEMBER));
                                     }),
                                     press(win::VK_RETURN)});
    EXPECT_EQ(result, win::IDOK);
    const auto sent = logons();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(password_sent(sent[0]), platform::narrow(kStoredDigest));
    EXPECT_EQ(config_->m_strEncPassword, kStoredDigest);
    EXPECT_TRUE(config_->DigestServes(url()));
    // The file is read as raw text: the digest in memory is unchanged, but its plain form must not
    // appear on disk.
    const std::string saved = file_text(config_file());
    EXPECT_EQ(saved.find(platform::narrow(kStoredDigest)), std::string::npos) << "sealed on disk";
}

TEST_F(LogonDialog, EditingThePlaceholderSendsWhatWasTyped) {
    struct row {
        const char* name;
        std::vector<step> edit;
    };
    // No Tab is needed in these scripts. The account is filled, so the focus starts in the
    // password field, and the first key already meets the placeholder.
    for (row& r : std::vector<row>{
             {"typed after it", {type("secret")}},
             {"erased, then typed", {press(win::VK_BACK), type("secret")}},
             {"deleted, then typed", {press(win::VK_DELETE), type("secret")}},
         }) {
        SCOPED_TRACE(r.name);
        // Moves the starting point forward so that logons() sees just the request of this row.
        requests_before_ = service_->requests().size();
        // Set again for each row, because the logon of the row before replaced the stored digest
        // with that of the typed password.
        remember(kStoredDigest, url(), false);
        auto d = dialog();
        std::vector<step> steps = r.edit;
        steps.push_back(check([](CLogonDlg& dlg) {
            EXPECT_FALSE(dlg.ShowsRememberedPassword());
            EXPECT_EQ(text_of(dlg, IDC_LOGON_PASSWORD), L"secret");
        }));
        steps.push_back(press(win::VK_RETURN));
        EXPECT_EQ(run_until_it_ends(*d, steps), win::IDOK);
        const auto sent = logons();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(password_sent(sent[0]), platform::narrow(kSecretDigest));
        EXPECT_EQ(config_->m_strEncPassword, kSecretDigest) << "remembered for the next start";
    }
}

// A digest saved for another server is neither shown nor sent, not even by the automatic logon.
TEST_F(LogonDialog, ADigestOfAnotherServerServesNoLogon) {
    // Automatic logon is switched on and the dialog is a first showing, so a logon would start by
    // itself if the digest were accepted. The status about empty fields shows that it stopped at
    // the missing password.
    remember(kStoredDigest, L"http://elsewhere.invalid/", true);
    auto d = dialog();
    const intptr_t result = run(*d, {check([](CLogonDlg& dlg) {
                                         EXPECT_FALSE(dlg.ShowsRememberedPassword());
                                         EXPECT_EQ(text_of(dlg, IDC_LOGON_PASSWORD), L"");
                                         EXPECT_TRUE(dlg.Ready());
                                         EXPECT_EQ(dlg.StatusMessage(), logon_text::empty_fields);
                                     }),
                                     wait_ms(300), click(IDC_LOGON_CLOSE)});
    EXPECT_EQ(result, win::IDCANCEL);
    EXPECT_TRUE(logons().empty());
}

TEST_F(LogonDialog, AutomaticLogonHappensAtTheFirstShowingOnly) {
    remember(kStoredDigest, url(), true);
    auto first = dialog(true);
    // The empty script shows that no key or click is needed: the automatic logon alone has to end
    // the dialog.
    EXPECT_EQ(run_until_it_ends(*first, {}), win::IDOK);
    ASSERT_EQ(logons().size(), 1u);
    EXPECT_EQ(password_sent(logons()[0]), platform::narrow(kStoredDigest));

    // After a log-off that chose offline work: no automatic logon, and the server is restored.
    session_->ApplyServerURL(L"");
    ASSERT_EQ(session_->Type(), ServerTypeOffline);
    auto later = dialog(false);
    const intptr_t result = run(*later, {check([this](CLogonDlg& dlg) {
                                             EXPECT_TRUE(dlg.Ready());
                                             EXPECT_EQ(session_->Type(), ServerTypeService);
                                             EXPECT_EQ(session_->ServerAddress(), url());
                                             EXPECT_TRUE(dlg.ShowsRememberedPassword());
                                         }),
                                         wait_ms(300), click(IDC_LOGON_CLOSE)});
    EXPECT_EQ(result, win::IDCANCEL);
    EXPECT_EQ(logons().size(), 1u);
}

TEST_F(LogonDialog, TheCheckBoxesAreCoupledAndSavedWhenClosed) {
    struct row {
        const char* name;
        bool autoPwd, autoLogon;
        UINT click;
        bool autoPwdAfter, autoLogonAfter;
    };
    // Automatic logon needs a remembered password, so switching it on switches both on, and
    // switching remember off switches both off. The two other clicks change one box and leave its
    // partner alone.
    for (const row& r : std::vector<row>{
             {"remember on", false, false, IDC_LOGON_REMEMBER, true, false},
             {"remember off clears automatic logon", true, true, IDC_LOGON_REMEMBER, false, false},
             {"automatic logon on checks remember", false, false, IDC_LOGON_AUTO, true, true},
             {"automatic logon off keeps remember", true, true, IDC_LOGON_AUTO, true, false},
         }) {
        SCOPED_TRACE(r.name);
        config_->m_bAutoPWD = r.autoPwd;
        config_->m_bAutoLogon = r.autoLogon;
        // A first showing with automatic logon set could start a logon by itself, so these dialogs
        // are opened as later ones.
        auto d = dialog(false);
        const intptr_t result = run(*d, {click(r.click), check([&r](CLogonDlg& dlg) {
                                             EXPECT_EQ(box_checked(dlg, IDC_LOGON_REMEMBER), r.autoPwdAfter);
                                             EXPECT_EQ(box_checked(dlg, IDC_LOGON_AUTO), r.autoLogonAfter);
                                         }),
                                         click(IDC_LOGON_CLOSE)});
        EXPECT_EQ(result, win::IDCANCEL);
        auto saved = load_config();
        EXPECT_EQ(saved->m_bAutoPWD != 0, r.autoPwdAfter);
        EXPECT_EQ(saved->m_bAutoLogon != 0, r.autoLogonAfter);
    }
    EXPECT_TRUE(logons().empty());
}

// Without "remember password" no digest outlives the dialog, whichever way it ends.
TEST_F(LogonDialog, WithoutRememberPasswordTheDigestIsForgotten) {
    remember(kStoredDigest, url(), false);
    config_->m_bAutoPWD = 0;
    // Writes a configuration file before the dialog opens, so the reload at the end reads what the
    // dialog left on disk and not the defaults of a missing file.
    ASSERT_EQ(config_->Save(), CONFIG_OK);
    auto d = dialog(false);
    EXPECT_EQ(run(*d, {check([](CLogonDlg& dlg) { EXPECT_FALSE(dlg.ShowsRememberedPassword()); }), click(IDC_LOGON_CLOSE)}),
              win::IDCANCEL);
    EXPECT_EQ(config_->m_strEncPassword, L"");
    EXPECT_EQ(load_config()->m_strEncPassword, L"");
    EXPECT_EQ(config_->m_strAccount, L"anchor");
}

TEST_F(LogonDialog, AFailedLogonShowsTheSessionsTextAndKeepsTheDigest) {
    // For the code -2 the session gives its wrong_password text, to which the dialog adds a
    // request to try again. The script waits for Ready because the answer comes back from a
    // worker.
    answer_logon(-2, 0);
    remember(kStoredDigest, url(), false);
    auto d = dialog();
    const intptr_t result =
        run(*d, {press(win::VK_RETURN), until([](CLogonDlg& dlg) { return dlg.Ready(); }), check([](CLogonDlg& dlg) {
                     EXPECT_EQ(dlg.StatusMessage(), std::wstring(session_message::wrong_password) + L"，请检查后重试！");
                 }),
                 press(win::VK_ESCAPE), wait_ms(200), check([](CLogonDlg& dlg) { EXPECT_TRUE(dlg.IsWindowVisible()); }),
                 click(IDC_LOGON_CLOSE)});
    EXPECT_EQ(result, win::IDCANCEL) << "Escape is swallowed; the close button ends it";
    EXPECT_EQ(logons().size(), 1u);
    EXPECT_EQ(config_->m_strEncPassword, kStoredDigest);
}

TEST_F(LogonDialog, EmptyFieldsStartNothing) {
    auto d = dialog();
    // The three blanks are trimmed to nothing, so the password counts as empty although the field
    // holds characters.
    const intptr_t result = run(*d, {type("anchor"), press(win::VK_TAB), type("   "), press(win::VK_RETURN),
                                     check([](CLogonDlg& dlg) {
                                         EXPECT_TRUE(dlg.Ready());
                                         EXPECT_EQ(dlg.StatusMessage(), logon_text::empty_fields);
                                     }),
                                     click(IDC_LOGON_CLOSE)});
    EXPECT_EQ(result, win::IDCANCEL);
    EXPECT_TRUE(logons().empty());
}

// A dialog closed while its logon runs leaves the late result to no window: the next dialog does
// not take it for its own.
TEST_F(LogonDialog, AResultArrivingAfterTheDialogClosedReachesNoWindow) {
    // The answer is held back for 800 ms. The script closes the dialog as soon as the service
    // lists the request, which is well before the answer.
    answer_logon(0, 800);
    auto d = dialog();
    EXPECT_EQ(run(*d, {type("anchor"), press(win::VK_TAB), type("secret"), press(win::VK_RETURN),
                       until([this](CLogonDlg&) { return logons().size() == 1; }), click(IDC_LOGON_CLOSE)}),
              win::IDCANCEL);
    // The handle is copied while the dialog object still exists, so that its window can be asked
    // for after the object is gone.
    const HWND closed = d->m_hWnd;
    d.reset();
    EXPECT_FALSE(win::is_window(closed));

    auto next = dialog(false);
    // Waiting 1500 ms covers the 800 ms delay, so the late result arrives while this second dialog
    // is open. An empty status and a ready dialog show that it was not taken for its own.
    const intptr_t result = run(*next, {wait_ms(1500), check([](CLogonDlg& dlg) {
                                            EXPECT_TRUE(dlg.Ready());
                                            EXPECT_EQ(dlg.StatusMessage(), L"");
                                        }),
                                        click(IDC_LOGON_CLOSE)});
    EXPECT_EQ(result, win::IDCANCEL);
    session_->JoinWorker();
}

TEST_F(LogonDialog, WorkingOfflineEmptiesTheServerAndTheAccount) {
    // A name is set first so that the emptying can be seen.
    g_strAccount = L"someone";
    auto d = dialog();
    EXPECT_EQ(run(*d, {click(IDC_LOGON_OFFLINE)}), win::IDOK);
    EXPECT_EQ(session_->Type(), ServerTypeOffline);
    EXPECT_EQ(session_->ServerAddress(), L"");
    EXPECT_EQ(g_strAccount, L"");
    EXPECT_TRUE(logons().empty());
}

// The register button hands the page to xdg-open as its one argument (a recording stand-in here).
TEST_F(LogonDialog, RegisterOpensTheServicesPage) {
    const std::string bin = folder_.file("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    const std::string record = folder_.file("opened.txt");
    // The script prints the number of its arguments and then each argument, all followed by a bar.
    // It writes to a second name and renames it, so the polling test sees either no file or a
    // complete one.
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << record << ".new'\nmv '" << record
                                     << ".new' '" << record << "'\n";
    ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    auto d = dialog();
    const intptr_t result = run(*d, {click(IDC_LOGON_REGISTER), click(IDC_LOGON_CLOSE)});
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(result, win::IDCANCEL);
    // The opened program runs on its own and may finish after the dialog, hence the polling.
    ASSERT_TRUE(zorv::testing::eventually([&record] { return file_text(record).size() > 0; }));
    EXPECT_EQ(file_text(record), "1|" + service_->base_url() + "register/|");
}

TEST_F(LogonDialog, TheSurfaceDragsTheWindow) {
    auto d = dialog();
    CRect before, after;
    run(*d, {[&before](CLogonDlg& dlg) {
                 dlg.GetWindowRect(&before);
                 // The press has to hit the bare surface, not a control. From (20, 120) to (60,
                 // 150) the pointer travels 40 to the right and 30 down, and the window has to
                 // move by the same amounts while keeping its width.
                 win::deliver_mouse(dlg.m_hWnd, {win::mouse_action::move, win::mouse_button::none, 20, 120});
                 win::deliver_mouse(dlg.m_hWnd, {win::mouse_action::press, win::mouse_button::left, 20, 120});
                 win::deliver_mouse(dlg.m_hWnd, {win::mouse_action::move, win::mouse_button::none, 60, 150});
                 win::deliver_mouse(dlg.m_hWnd, {win::mouse_action::release, win::mouse_button::left, 60, 150});
                 return true;
             },
             wait_ms(100), check([&after](CLogonDlg& dlg) { dlg.GetWindowRect(&after); }), click(IDC_LOGON_CLOSE)});
    EXPECT_EQ(after.left - before.left, 40);
    EXPECT_EQ(after.top - before.top, 30);
    EXPECT_EQ(after.Width(), before.Width());
}

}  // namespace
