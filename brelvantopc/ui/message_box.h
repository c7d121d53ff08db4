// The skinned message box: one message with OK and, on request, Cancel, run modally over the main
// window. The text is shown as given (never read as a format) and wrapped to the box; a message of
// more lines than the text box holds grows the box and the window.
#pragma once

#include <string>
#include <vector>

#include "brelvantopc/ui/skinned_controls.h"
#include "platform/mfc/afxctrl.h"

inline constexpr UINT IDD_MSG_PANEL = 147;
inline constexpr UINT IDC_MSG_CLOSE = 8;
inline constexpr UINT IDC_MSG_TEXT = 1058;

// Splits `text` into lines no wider than `width` in the context's font: at its own line breaks,
// else after the last space that fits, else between characters. Every line holds at least one
// character.
std::vector<std::wstring> WrapText(CDC& dc, const std::wstring& text, int width);

class CMsgPanel : public CDialogEx {
public:
    explicit CMsgPanel(CWnd* parent = nullptr);
    ~CMsgPanel() override;

    void SetMessage(const std::wstring& text, bool withCancel);
    const std::wstring& Message() const { return text_; }

    // The layout OnInitDialog chose (client pixels).
    int IconX() const { return iconX_; }
    CRect TextRect() const { return textRect_; }

protected:
    BOOL OnInitDialog() override;
    void OnPaint() override;
    HBRUSH OnCtlColor(CDC* dc, CWnd* window, UINT kind) override;

private:
    void LayOutText();
    void LoadButtonPictures();
    void LayOutButtons();

    std::wstring text_;
    bool withCancel_ = false;
    int iconX_ = 0;
    int extraHeight_ = 0;  // beyond the background's height, for a text of many lines
    CRect textRect_;
    HFONT font_ = nullptr;
    brelvantopc::ui::CImageButton ok_, cancel_, close_;
    CStatic textStatic_;
};

// Runs the message box over the main window: true exactly when it ended with OK.
bool ShowMessageBox(const std::wstring& text, bool withCancel);
