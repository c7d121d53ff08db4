// The volume pop-up above the microphone or speaker button: a vertical slider 0-100 over a level
// line, a mute icon, the engine's gain of its kind following the slider. Muting and unmuting are
// posted to the main window (WM_MIC_MUTE or WM_SPK_MUTE, wParam 1 muted, 0 not).
#pragma once

#include "brelvantopc/core/audio_engine.h"
#include "brelvantopc/ui/popup_panel.h"
#include "brelvantopc/ui/skinned_controls.h"

namespace brelvantopc::ui {

inline constexpr UINT IDC_VOL_SLIDER = 1069;

class CVolPanel : public CPopupPanel {
public:
    // `kind`: kVolumeMicrophone (the engine's microphone gain) or kVolumeSpeaker; `notification`:
    // the message muting and unmuting post.
    CVolPanel(int kind, UINT notification);
    ~CVolPanel() override;

    // Before Create; null: no engine (the slider starts at 50 and moves no gain).
    void SetAudioEngine(CAudioEngine* engine) { engine_ = engine; }
    // The height of the button right below the panel, which the hover test counts.
    void SetButtonHeight(int height) { buttonHeight_ = height; }
    // Shown with its top-left corner at (x, y) of the screen, right above a button of that height.
    void PopUpAbove(int x, int y, int buttonHeight);

    int Kind() const { return kind_; }
    UINT NotifyMessage() const { return notification_; }
    bool Muted() const { return muted_; }
    int Volume() const { return slider_.GetPos(); }
    int ButtonHeight() const { return buttonHeight_; }
    CRect LevelFill() const { return levelFill_; }

    // Client rectangles.
    static CRect LevelLineRect() { return CRect(11, 12, 14, 128); }
    static CRect MuteIconRect() { return CRect(7, 135, 18, 146); }

protected:
    BOOL OnInitDialog() override;
    void OnPaint() override;
    BOOL OnEraseBkgnd(CDC*) override { return 1; }
    BOOL OnSetCursor(CWnd* window, UINT hitTest, UINT message) override;
    void OnLButtonDown(UINT flags, CPoint p) override;
    void OnTimer(UINT_PTR id) override;

private:
    void PlaceSlider();
    float Gain() const;  // with an engine
    int StartValue() const;
    void SetGain(float gain);
    void SetMuted(bool muted);
    LRESULT OnSliderPos(WPARAM centre, LPARAM value);

    const int kind_;
    const UINT notification_;
    CAudioEngine* engine_ = nullptr;
    bool muted_ = false;
    int buttonHeight_ = 0;
    CRect levelFill_;
    HBRUSH orange_ = nullptr;
    CImage background_, levelLine_, muteIcon_;
    CSliderButton slider_;
};

}  // namespace brelvantopc::ui
