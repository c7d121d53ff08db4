// The picture file and transparency of a picture layer. For a new layer the dialog stands above
// its anchor, the path typed or chosen through the window system's file chooser; for an existing
// layer (EditExisting) the path is fixed, browse is disabled and the dialog is centred on its
// parent. The slider's 0-100 stands for the transparency 0-255 (255 opaque). After OK, the path as
// the edit holds it and the transparency.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brelvantopc/ui/skinned_controls.h"
#include "platform/mfc/afxctrl.h"

inline constexpr UINT IDD_PIC_SETTING_DLG = 133;
inline constexpr UINT IDC_PIC_PATH = 1002;
inline constexpr UINT IDC_PIC_BROWSE = 1011;
inline constexpr UINT IDC_PIC_CLOSE = 1033;
inline constexpr UINT IDC_PIC_PATH_LABEL = 1049;
inline constexpr UINT IDC_PIC_ALPHA_LABEL = 1050;
inline constexpr UINT IDC_PIC_SLIDER = 1069;

// The browse chooser's filters: (label, patterns), the patterns matching any letter case.
std::vector<std::pair<std::string, std::string>> PictureChooserFilters();

// The slider's place for a transparency and the transparency of a place (integer division).
inline int SliderValueOfAlpha(int alpha) { return alpha * 100 / 255; }
inline int AlphaOfSliderValue(int value) { return value * 255 / 100; }

class CPicSettingDlg : public CDialogEx {
public:
    explicit CPicSettingDlg(CWnd* parent = nullptr);
    ~CPicSettingDlg() override;
    CPicSettingDlg(const CPicSettingDlg&) = delete;
    CPicSettingDlg& operator=(const CPicSettingDlg&) = delete;

    // Before the dialog is made. A new picture: the screen point its bottom-left stands by.
    void SetAnchor(int x, int y) { anchor_ = CPoint(x, y); }
    // An existing layer: its file (fixed) and its transparency.
    void EditExisting(const std::wstring& path, int alpha);

    const std::wstring& PicturePath() const { return path_; }
    int Transparency() const { return alpha_; }
    bool EditsExisting() const { return existing_; }

    // For the owner's and tests' view: the slider and the client rectangles of the track and of the
    // area whose presses move the thumb.
    const brelvantopc::ui::CSliderButton& Slider() const { return slider_; }
    CRect TrackRect() const { return track_; }
    CRect ClickArea() const { return clickArea_; }
    bool PointerOverClickArea() const { return overClickArea_; }

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnPaint() override;
    void OnShowWindow(BOOL shown, UINT status) override;
    HBRUSH OnCtlColor(CDC* dc, CWnd* window, UINT kind) override;
    void OnLButtonDown(UINT flags, CPoint p) override;
    void OnMouseMove(UINT flags, CPoint p) override;
    BOOL OnSetCursor(CWnd* window, UINT hitTest, UINT message) override;

private:
    void LoadPictures();
    void PlaceControls();
    void PlaceSlider();
    void Place();
    void OnBrowse();
    LRESULT OnSliderPos(LPARAM value);

    bool existing_ = false;
    std::wstring path_;
    int alpha_ = 255;
    CPoint anchor_;
    SIZE background_{0, 0};
    CRect track_;
    CRect clickArea_;
    bool overClickArea_ = false;
    HFONT editFont_ = nullptr;
    HBRUSH editBrush_ = nullptr;
    brelvantopc::ui::CImage trackPicture_;
    brelvantopc::ui::CImageButton browse_, ok_, cancel_, close_;
    // Presses and moves over a label reach the dialog (the transparency label meets the click area).
    class PassThroughLabel : public brelvantopc::ui::CLabel {
    protected:
        LRESULT OnNcHitTest(CPoint) override { return platform::window::HTTRANSPARENT; }
    };
    PassThroughLabel pathLabel_, alphaLabel_;
    CEdit pathEdit_;
    brelvantopc::ui::CSliderButton slider_;
};

// Runs the dialog for an existing picture layer over the main window: the new transparency after
// OK, nullopt after Cancel.
std::optional<int> EditPictureTransparency(CWnd* mainWindow, const std::wstring& path, int alpha);
