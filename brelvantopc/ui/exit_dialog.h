// The question asked when the main window closes: go to the system tray (the initial choice) or
// end the program. After OK the caller reads ExitChoice(); Cancel and the close button mean
// neither.
#pragma once

#include "brelvantopc/ui/skinned_controls.h"
#include "platform/mfc/afxctrl.h"

inline constexpr UINT IDD_EXIT_DLG = 155;
inline constexpr UINT IDC_EXIT_CLOSE = 1033;
inline constexpr UINT IDC_EXIT_TRAY = 1034;
inline constexpr UINT IDC_EXIT_QUIT = 1076;

class CExitDlg : public CDialogEx {
public:
    enum ExitChoice { kToTray = 0, kExit = 1 };

    explicit CExitDlg(CWnd* parent = nullptr);
    int ExitChoice() const { return choice_; }
    bool TraySelected() const { return tray_.m_bSelected; }
    bool ExitSelected() const { return exit_.m_bSelected; }

protected:
    BOOL OnInitDialog() override;
    void OnPaint() override;

private:
    void LoadPictures();
    void Choose(int choice);

    int choice_ = kToTray;
    brelvantopc::ui::CImageButton ok_, cancel_, close_;
    brelvantopc::ui::CImgTxtButton tray_, exit_;
};
