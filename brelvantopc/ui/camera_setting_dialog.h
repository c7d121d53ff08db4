// The capture device for a new layer: one row per device of the manager's list, in its order, each
// row's control id the device's id, the first one selected; the dialog stands centred above its
// anchor with its bottom 3 pixels above it. After OK, ChosenDeviceId() is the selected row's id;
// with no device listed there are no rows and it is kNoDeviceChosen.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "brelvantopc/ui/skinned_controls.h"
#include "platform/mfc/afxctrl.h"

class CVideoDeviceManager;

inline constexpr UINT IDD_CAMERA_SETTING_DLG = 146;
inline constexpr UINT IDC_CAMERA_SETTING_CLOSE = 1033;
inline constexpr int32_t kNoDeviceChosen = -1;

class CCameraSettingDlg : public CDialogEx {
public:
    explicit CCameraSettingDlg(CWnd* parent = nullptr);
    ~CCameraSettingDlg() override;
    CCameraSettingDlg(const CCameraSettingDlg&) = delete;
    CCameraSettingDlg& operator=(const CCameraSettingDlg&) = delete;

    // Before the dialog is made: the list it shows (borrowed; null shows none) and the screen point
    // it stands above (the centre of the camera button's top edge).
    void SetDevices(CVideoDeviceManager* devices) { devices_ = devices; }
    void SetAnchor(int x, int y) { anchor_ = CPoint(x, y); }
    int32_t ChosenDeviceId() const { return chosen_; }

    // The rows in the list's order while the dialog exists.
    const std::vector<std::unique_ptr<brelvantopc::ui::CImgTxtButton>>& Rows() const { return rows_; }

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
    void OnPaint() override;
    void OnShowWindow(BOOL shown, UINT status) override;
    void OnDestroy() override;

private:
    void LoadPictures();
    int AddRows(int top);
    void Choose(int32_t id);
    bool IsRow(HWND control) const;
    void PlaceAboveAnchor();

    CVideoDeviceManager* devices_ = nullptr;
    CPoint anchor_;
    int32_t chosen_ = kNoDeviceChosen;
    int width_ = 0;
    int height_ = 0;
    HFONT rowFont_ = nullptr;
    std::vector<std::unique_ptr<brelvantopc::ui::CImgTxtButton>> rows_;
    brelvantopc::ui::CImageButton ok_, cancel_, close_;
};
