// What the main window needs of its panels and of the dialogs its commands open: each as a narrow
// interface, made through one struct of factories. A factory left empty means that panel or dialog
// is absent; the window then skips what would use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brelvantopc/core/scene_compositor.h"
#include "brelvantopc/core/scene_source.h"
#include "brelvantopc/core/server_session.h"
#include "platform/mfc/afxwin.h"

class CAudioEngine;
class CConfig;
class CVideoDeviceManager;
class IScenePreview;

// Posted to the main window by its panels (wParam as noted, lParam 0).
inline constexpr UINT WM_ACTIVITY_SELECTED = platform::window::WM_USER + 200;  // activity index
inline constexpr UINT WM_LOGOFF = platform::window::WM_USER + 301;             // 1
inline constexpr UINT WM_MIC_MUTE = platform::window::WM_USER + 530;           // non-zero: muted
inline constexpr UINT WM_SPK_MUTE = platform::window::WM_USER + 531;           // non-zero: muted
inline constexpr UINT WM_CTRL_PANEL = platform::window::WM_USER + 532;         // non-zero: right area shown
// From the tray icon: wParam the icon's id, lParam the mouse message.
inline constexpr UINT WM_TRAY_NOTIFY = platform::window::WM_USER + 1001;

// Dialog tables of the panels.
inline constexpr UINT IDD_ACTIVE_PANEL = 145;
inline constexpr UINT IDD_CTRL_PANEL = 149;
inline constexpr UINT IDD_SCENE_CTRL_PANEL = 150;
inline constexpr UINT IDD_VOL_PANEL = 152;
inline constexpr UINT IDD_LAYOUT_PANEL = 154;
inline constexpr UINT IDD_LOGOFF_PANEL = 161;

// The auto-hide timer the main window starts on the log-off and volume panels.
inline constexpr UINT_PTR kAutoHideTimer = 1;
inline constexpr UINT kAutoHideMs = 500;

// Volume panel kinds.
inline constexpr int kVolumeSpeaker = 0;
inline constexpr int kVolumeMicrophone = 1;

// A panel: one modeless window of the main window, created once from its dialog table and shown and
// hidden many times.
class IPanelWindow {
public:
    virtual ~IPanelWindow() = default;
    // Makes the window with `parent` as its parent (pop-up or child as the panel's table says).
    virtual bool Create(CWnd* parent) = 0;
    // The panel's window object (null before Create).
    virtual CWnd* Window() = 0;
    // Top-left corner in screen coordinates for a pop-up, in the parent's client coordinates for a
    // child; the size is kept.
    virtual void MoveTo(int x, int y) = 0;
    virtual void Show(bool shown) = 0;
    // The window's width and height.
    virtual SIZE Size() = 0;
};

// A pop-up that hides itself once the pointer has left it, tested by its timer.
class IAutoHidePanel : public IPanelWindow {
public:
    // Starts timer kAutoHideTimer with that period.
    virtual void StartAutoHide(UINT periodMs) = 0;
};

// The log-off panel at the user picture; posts WM_LOGOFF.
class ILogoffPanel : public IAutoHidePanel {};

// The volume pop-up above the microphone or speaker button; posts its mute notification.
class IVolumePanel : public IAutoHidePanel {
public:
    // Before Create.
    virtual void SetAudioEngine(CAudioEngine* engine) = 0;
    // The height of the button it belongs to (its hover test includes the button).
    virtual void SetButtonHeight(int height) = 0;
};

// The activity list below the activity-list button; posts WM_ACTIVITY_SELECTED.
class IActivityPanel : public IPanelWindow {
public:
    // Rows for the activities, placed at (left + 10, bottom) in screen coordinates, shown.
    virtual void ShowList(int left, int bottom, int buttonHeight, const std::vector<SessionActivity>& activities) = 0;
};

class ISceneRowsPanel;

// The fixed container of the layer list at the right of the preview.
class ILayoutPanel : public IPanelWindow {
public:
    // Before Create: the row panel it scrolls.
    virtual void SetRowPanel(ISceneRowsPanel* rows) = 0;
    // Placed at (723, y) in the main window's client, that size.
    virtual void SetPlacement(int y, int width, int height) = 0;
};

// The rows of the layer list, one per layer, top layer first; a child of the layout panel. Its
// window receives the scene's WM_LAYER_SELECTED.
class ISceneRowsPanel : public IPanelWindow {
public:
    // Before Create.
    virtual void Attach(CSceneCompositor* compositor, ILayoutPanel* layout) = 0;
    // A row at the end (a restored layer).
    virtual void AppendRow(LayerNode* node) = 0;
    // A row at the top (a layer added by a command).
    virtual void InsertLayerRow(LayerNode* node) = 0;
};

// The control strip at the right edge of the preview; posts WM_CTRL_PANEL when toggled.
class ICtrlStrip : public IPanelWindow {
public:
    // Its right edge at x, vertically centred on the preview that starts at `top` and is
    // `previewHeight` tall (screen coordinates); shown.
    virtual void PlaceAt(int x, int top, int previewHeight) = 0;
    // Whether the right area is shown by it.
    virtual bool RightAreaShown() = 0;
};

// The modal dialogs of the source and settings commands. The anchor is a screen point the dialog
// places itself by; DoModal answers IDOK or IDCANCEL.
class IAnchoredDialog {
public:
    virtual ~IAnchoredDialog() = default;
    virtual void SetAnchor(int x, int y) = 0;
    virtual intptr_t DoModal() = 0;
};

// A new picture layer: after OK, its file and transparency (0-255, 255 opaque).
class IPictureDialog : public IAnchoredDialog {
public:
    // Before DoModal, for an existing layer in place of an anchor: its file (fixed) and its
    // transparency; the dialog is centred on its parent.
    virtual void EditExisting(const std::wstring& path, int transparency) = 0;
    virtual std::wstring PicturePath() = 0;
    virtual int Transparency() = 0;
};

// A new capture-device layer: after OK, the id of the chosen device of the manager's list.
class ICameraDialog : public IAnchoredDialog {
public:
    virtual void SetDevices(CVideoDeviceManager* devices) = 0;
    virtual int32_t ChosenDeviceId() = 0;
};

// A new text layer: after OK, the text and its style.
class ITextDialog : public IAnchoredDialog {
public:
    // Before DoModal, for an existing layer in place of an anchor: its text and style shown; the
    // dialog is centred on its parent.
    virtual void EditExisting(const std::wstring& text, const TxtStyle& style) = 0;
    virtual std::wstring Text() = 0;
    virtual TxtStyle Style() = 0;
};

// The settings: after OK, what its pages hold. The de-interlace list is edited in the configuration
// itself.
class ISettingsDialog : public IAnchoredDialog {
public:
    virtual void SetParts(CAudioEngine* audio, CVideoDeviceManager* devices, CConfig* config) = 0;
    // A label of the frame-size table, or empty.
    virtual std::wstring FrameSizeLabel() = 0;
    virtual int32_t Bitrate() = 0;  // kilobits per second
    // Endpoint names, or empty.
    virtual std::wstring MicrophoneName() = 0;
    virtual std::wstring SpeakerName() = 0;
    virtual bool UseIpp() = 0;
    virtual bool CloseAero() = 0;
    virtual std::wstring SaveFolder() = 0;
};

struct PanelFactories {
    // The preview drawn by the scene thread, a child of the main window made by InitPreview.
    std::function<std::unique_ptr<IScenePreview>(CWnd* mainWindow)> preview;
    std::function<std::unique_ptr<IActivityPanel>()> activity;
    std::function<std::unique_ptr<ILayoutPanel>()> layout;
    std::function<std::unique_ptr<ISceneRowsPanel>()> sceneRows;
    // kind: kVolumeSpeaker or kVolumeMicrophone; notification: WM_SPK_MUTE or WM_MIC_MUTE.
    std::function<std::unique_ptr<IVolumePanel>(int kind, UINT notification)> volume;
    std::function<std::unique_ptr<ILogoffPanel>()> logoff;
    std::function<std::unique_ptr<ICtrlStrip>()> ctrlStrip;
    // The dialogs, made for each command with the main window as parent.
    std::function<std::unique_ptr<IPictureDialog>(CWnd* parent)> pictureDialog;
    std::function<std::unique_ptr<ICameraDialog>(CWnd* parent)> cameraDialog;
    std::function<std::unique_ptr<ITextDialog>(CWnd* parent)> textDialog;
    std::function<std::unique_ptr<ISettingsDialog>(CWnd* parent)> settingsDialog;
};
