// The three pages of the settings dialog, child dialogs that it shows one at a time: the video
// page (frame size, bitrate, de-interlaced capture devices), the audio page (microphone and system
// sound endpoints) and the other page (hardware acceleration, desktop composition, save folder).
// Each holds its values; the settings dialog fills them and reads them back through UpdateData.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "brelvantopc/ui/skinned_controls.h"
#include "platform/mfc/afxddx.h"

inline constexpr UINT IDD_AUDIO_DEVICE_PANEL = 139;
inline constexpr UINT IDD_VIDEO_DEVICE_PANEL = 140;
inline constexpr UINT IDD_OTHER_PANEL = 148;

// Video page.
inline constexpr UINT IDC_VIDEO_FRAME_SIZE = 1083;
inline constexpr UINT IDC_VIDEO_BITRATE = 1026;
inline constexpr UINT IDC_VIDEO_DEINTERLACE_LIST = 1027;
inline constexpr UINT IDC_VIDEO_DEVICES = 1084;
inline constexpr UINT IDC_VIDEO_ADD = 1020;
inline constexpr UINT IDC_VIDEO_DELETE = 1019;
inline constexpr UINT IDC_VIDEO_SIZE_LABEL = 1046;
inline constexpr UINT IDC_VIDEO_BITRATE_LABEL = 1047;
inline constexpr UINT IDC_VIDEO_KBPS_LABEL = 1048;
inline constexpr UINT IDC_VIDEO_DEINTERLACE_LABEL = 1053;
// Audio page.
inline constexpr UINT IDC_AUDIO_MICROPHONE = 1084;
inline constexpr UINT IDC_AUDIO_SPEAKER = 1085;
inline constexpr UINT IDC_AUDIO_MICROPHONE_LABEL = 1044;
inline constexpr UINT IDC_AUDIO_SPEAKER_LABEL = 1045;
// Other page.
inline constexpr UINT IDC_OTHER_IPP = 1059;
inline constexpr UINT IDC_OTHER_AERO = 1061;
inline constexpr UINT IDC_OTHER_SAVE_FOLDER = 1035;
inline constexpr UINT IDC_OTHER_OPEN = 1081;
inline constexpr UINT IDC_OTHER_CHANGE = 1037;
inline constexpr UINT IDC_OTHER_FOLDER_LABEL = 1043;
inline constexpr UINT IDC_OTHER_IPP_LABEL = 1060;
inline constexpr UINT IDC_OTHER_AERO_LABEL = 1062;

inline constexpr unsigned kMinBitrateKbps = 256;
inline constexpr unsigned kMaxBitrateKbps = 99999;

namespace settings_text {
inline constexpr const wchar_t* folder_title = L"请选择文件保存目录";
// The refusals, each naming what is wrong.
std::wstring BitrateRefused();
std::wstring FolderRefused(const std::wstring& folder);
}  // namespace settings_text

// True for a path that names an existing directory.
bool IsExistingFolder(const std::wstring& path);

// What the pages share: the "setting_c" background, the face "微软雅黑" 18 for edits and lists, the
// field brush, and keys left to the settings dialog that holds the page.
class CSettingsPage : public CDialogEx {
public:
    explicit CSettingsPage(UINT resource);
    ~CSettingsPage() override;

protected:
    BOOL OnInitDialog() override;
    void OnPaint() override;
    // Tab, Enter and Escape belong to the settings dialog around the page.
    BOOL PreTranslateMessage(platform::window::message*) override { return 0; }
    void OnOK() override {}
    void OnCancel() override {}
    // Text 0xC8C9CA: on the field colour for edits and lists, transparent for labels.
    HBRUSH OnCtlColor(CDC* dc, CWnd* window, UINT kind) override;
    void SetUpLabel(brelvantopc::ui::CLabel& label, UINT id);
    // The page as large as its background.
    void SizeToBackground();

    HFONT m_fontField = nullptr;
    HBRUSH m_brushField = nullptr;
};

class CVideoDevicePanel : public CSettingsPage {
public:
    CVideoDevicePanel();

    // The shown device goes to the de-interlace list; nothing without one.
    void AddDeinterlaceDevice();
    // The selected entry of the de-interlace list goes back to the devices; nothing without one.
    void DeleteDeinterlaceDevice();
    // The de-interlace list box's texts in order.
    std::vector<std::wstring> DeinterlaceDevices() const;

    unsigned m_nBitrate = 0;  // kilobits per second
    brelvantopc::ui::CListButton m_btnFrameSize, m_btnDevices;
    brelvantopc::ui::CImageButton m_btnAdd, m_btnDelete;
    CListBox m_listDeinterlace;
    CEdit m_editBitrate;

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;

private:
    void PlaceControls();
    brelvantopc::ui::CLabel m_labelSize, m_labelBitrate, m_labelKbps, m_labelDeinterlace;
};

class CAudioDevicePanel : public CSettingsPage {
public:
    CAudioDevicePanel();

    brelvantopc::ui::CListButton m_btnMicrophone, m_btnSpeaker;

protected:
    BOOL OnInitDialog() override;

private:
    brelvantopc::ui::CLabel m_labelMicrophone, m_labelSpeaker;
};

class COtherPanel : public CSettingsPage {
public:
    COtherPanel();

    // Show the flags in the check buttons.
    void ShowFlags();
    // The folder chooser, preselecting the save folder; a chosen folder becomes the save folder.
    void ChangeFolder();
    // Opens the typed save folder with the desktop when it is an existing folder; else tells why.
    void OpenFolder();

    bool m_bUseIpp = false;
    bool m_bCloseAero = false;
    std::wstring m_strSaveFolder;
    brelvantopc::ui::CImageButton m_btnIpp, m_btnAero, m_btnOpen, m_btnChange;
    CEdit m_editSaveFolder;

    // How the page tells the user something, and how a folder is opened (xdg-open by default).
    std::function<void(const std::wstring&)> m_showMessage;
    std::function<bool(const std::string&)> m_openFolder;

protected:
    BOOL OnInitDialog() override;
    // The save folder must be an existing folder.
    void DoDataExchange(CDataExchange* dx) override;

private:
    void PlaceControls();
    void Toggle(bool& flag, brelvantopc::ui::CImageButton& check);
    brelvantopc::ui::CLabel m_labelFolder, m_labelIpp, m_labelAero;
};
