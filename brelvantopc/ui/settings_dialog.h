// The settings window: three tabs over the video, audio and other pages, filled from the
// configuration, the capture-device manager and the audio engine's endpoint tables. OK (or Enter)
// reads the pages back, refusing a bitrate outside 256..99999 or a save folder that is not an
// existing folder, and stores the de-interlace list in the configuration; every other value stays
// in the pages for the main window to apply. Cancel, Escape and close store nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "brelvantopc/ui/settings_pages.h"

class CAudioEngine;
class CConfig;
class CVideoDeviceManager;

inline constexpr UINT IDD_SYS_SETTING_DLG = 159;
inline constexpr UINT IDC_SETTINGS_VIDEO_TAB = 1019;
inline constexpr UINT IDC_SETTINGS_AUDIO_TAB = 1021;
inline constexpr UINT IDC_SETTINGS_OTHER_TAB = 1022;
inline constexpr UINT IDC_SETTINGS_CLOSE = 1033;
inline constexpr COLORREF kSettingsColorKey = 0x010000;

class CSysSettingDlg : public CDialogEx {
public:
    explicit CSysSettingDlg(CWnd* parent = nullptr);

    // Set before the dialog is made; any may be null (its lists stay empty).
    void SetParts(CAudioEngine* audio, CVideoDeviceManager* devices, CConfig* config);
    // The window is centred horizontally on x with its top 2 pixels below y (screen coordinates).
    void SetAnchor(int x, int y);

    // The pages' values from the configuration, the devices and the endpoints.
    void FillPages();
    // Shows that page (0 video, 1 audio, 2 other) and selects its tab.
    void ShowPage(int page);
    int ShownPage() const { return m_nShownPage; }

    // How the dialog tells the user something; a message box over the dialog unless replaced.
    std::function<void(const std::wstring&)> m_showMessage;

    CVideoDevicePanel m_pageVideo;
    CAudioDevicePanel m_pageAudio;
    COtherPanel m_pageOther;
    brelvantopc::ui::CImageButton m_btnVideo, m_btnAudio, m_btnOther, m_btnOK, m_btnCancel, m_btnClose;

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnPaint() override;
    void OnWindowPosChanging(platform::window::window_pos* change) override;

private:
    void CreatePages();
    void LoadPictures();
    void PlaceControls();
    void FillFrameSizes();
    void FillDevices();
    void FillEndpoints();
    // Reads a page back; a refusal shows the page, is told (as `wording` puts it) and leaves the
    // focus in `field` with its text selected.
    bool ReadPage(int index, CDialog& page, CEdit& field, const std::function<std::wstring(const std::wstring&)>& wording);
    void ShowMessage(const std::wstring& text);

    CAudioEngine* m_pAudio = nullptr;
    CVideoDeviceManager* m_pDevices = nullptr;
    CConfig* m_pConfig = nullptr;
    CPoint m_anchor;
    bool m_bAnchored = false;
    std::optional<CPoint> m_place;  // the anchored window's top-left corner
    int m_nShownPage = 0;
};
