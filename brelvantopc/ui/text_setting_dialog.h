// The text dialog: the text of a text layer and its style (face, colour, five toggles, scrolling
// speed and direction). It changes no layer: after OK the caller reads the text and Style(). A new
// layer's dialog stands centred above its anchor point; an existing layer's is centred on the main
// window.
#pragma once

#include <optional>
#include <string>

#include "brelvantopc/core/scene_source.h"
#include "brelvantopc/ui/layer_menu_panel.h"
#include "brelvantopc/ui/skinned_controls.h"
#include "platform/mfc/afxddx.h"

inline constexpr UINT IDD_TXT_SETTING_DLG = 131;
inline constexpr UINT IDC_TXT_COLOR = 1001;
inline constexpr UINT IDC_TXT_EDIT = 1014;
inline constexpr UINT IDC_TXT_CLOSE = 1033;
inline constexpr UINT IDC_TXT_BOLD = 1051;
inline constexpr UINT IDC_TXT_ITALIC = 1052;
inline constexpr UINT IDC_TXT_UNDERLINE = 1053;
inline constexpr UINT IDC_TXT_STRIKEOUT = 1054;
inline constexpr UINT IDC_TXT_HOLLOW = 1055;
inline constexpr UINT IDC_TXT_SPEED_NONE = 1056;  // then slow, medium, fast
inline constexpr UINT IDC_TXT_DIRECTION_L2R = 1060;  // then right to left, top down, bottom up
inline constexpr UINT IDC_TXT_FACE_LIST = 1082;

namespace text_dialog {
inline constexpr const wchar_t* kFaces[] = {L"宋体", L"微软雅黑"};
inline constexpr const wchar_t* kAutomaticLabel = L"默认值";
inline constexpr const wchar_t* kOtherLabel = L"其它颜色";
inline constexpr COLORREF kAutomaticColor = 0xFFFFFF;
inline constexpr int kColorColumns = 10;
}  // namespace text_dialog

// The font list: a pick from its drop-down gives the keyboard back to the button, so Enter and Tab
// go on from there.
class CFaceListButton : public brelvantopc::ui::CListButton {
public:
    CFaceListButton();
};

class CTxtSettingDlg : public CDialogEx {
public:
    explicit CTxtSettingDlg(CWnd* parent = nullptr);
    ~CTxtSettingDlg() override;

    // Before showing: the values to show. After OK: the values chosen, the face being the font
    // list's text (empty when the face set was neither item and none was picked).
    std::wstring m_strText;
    std::wstring m_strFaceName = L"微软雅黑";
    COLORREF m_clrText = text_dialog::kAutomaticColor;
    bool m_bBold = false, m_bItalic = false, m_bUnderline = false, m_bStrikeOut = false, m_bHollow = false;
    int m_nSpeed = 0;      // 0 none, 1 slow, 2 medium, 3 fast
    int m_nDirection = 0;  // 0 left to right, 1 right to left, 2 top down, 3 bottom up
    // A new layer: the screen point the dialog stands centred above. An existing layer: centred
    // on the main window (the parent, else the class library's main window).
    CPoint m_ptAnchor;
    bool m_bExistingLayer = false;

    void SetStyle(const TxtStyle& style);
    TxtStyle Style() const;

    // Selects only the button of the value; any value outside 1-3 selects the first and is kept as 0.
    void ShowSpeed(int speed);
    void ShowDirection(int direction);

    const brelvantopc::ui::CListButton& FaceList() const { return m_btnFaceList; }
    brelvantopc::ui::CImageButton& Button(UINT id);

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnOK() override;
    void OnPaint() override;
    void OnShowWindow(BOOL show, UINT status) override;
    HBRUSH OnCtlColor(CDC* dc, CWnd* window, UINT kind) override;

private:
    void LoadPictures();
    void PlaceControls();
    void SetUpColorButton();
    void PlaceWindow();
    void Toggle(UINT id, bool& flag);
    void OnColorChosen();
    static int ShowChoice(brelvantopc::ui::CImageButton* buttons, int value);

    CWnd* m_pMainWindow;
    HFONT m_font = nullptr;
    HBRUSH m_brushEdit = nullptr;
    SIZE m_background{0, 0};

    CEdit m_editText;
    CFaceListButton m_btnFaceList;
    brelvantopc::ui::CSkinColorButton m_btnColor;
    brelvantopc::ui::CImageButton m_btnToggles[5];
    brelvantopc::ui::CImageButton m_btnSpeeds[4];
    brelvantopc::ui::CImageButton m_btnDirections[4];
    brelvantopc::ui::CImageButton m_btnOk, m_btnCancel, m_btnClose;
};

// An existing text layer's settings in the dialog, prefilled and centred on the main window: the
// text and style chosen on OK, nullopt on Cancel.
std::optional<TextLayerSettings> EditTextSettings(CWnd* mainWindow, const TextLayerSettings& current);
