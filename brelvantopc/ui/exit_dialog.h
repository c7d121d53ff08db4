// The question asked when the main window closes: go to the system tray (the initial choice) or
// end the program. After OK the caller reads ExitChoice(); Cancel and the close button mean
// neither.
#pragma once

#include "platform/mfc/afxctrl.h"

inline constexpr UINT IDD_EXIT_DLG = 155;
inline constexpr UINT IDC_EXIT_CLOSE = 1033;
inline constexpr UINT IDC_EXIT_TRAY = 1034;
inline constexpr UINT IDC_EXIT_QUIT = 1076;

// A choice button: a plain button that keeps a selected state where the skin's picture-and-text
// button goes.
class CChoiceButton : public CButton {
public:
    void SetSelected(bool selected) {
        selected_ = selected;
        Invalidate();
    }
    bool IsSelected() const { return selected_; }

private:
    bool selected_ = false;
};

class CExitDlg : public CDialogEx {
public:
    enum ExitChoice { kToTray = 0, kExit = 1 };

    explicit CExitDlg(CWnd* parent = nullptr);
    int ExitChoice() const { return choice_; }
    bool TraySelected() const { return tray_.IsSelected(); }
    bool ExitSelected() const { return exit_.IsSelected(); }

protected:
    BOOL OnInitDialog() override;
    void OnPaint() override;

private:
    void Choose(int choice);

    int choice_ = kToTray;
    CButton ok_, cancel_, close_;
    CChoiceButton tray_, exit_;
};
