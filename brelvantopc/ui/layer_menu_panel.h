// The context menu of a layer: a layered pop-up of nine stacked text buttons that reorder, size,
// delete or edit the layer it was shown for, and EditLayerSettings, the one settings operation
// behind every layer's settings entry. UI thread only; reordering and deleting are posted to the
// layer list window and to the scene thread, never done here.
#pragma once

#include <optional>
#include <string>

#include "brelvantopc/core/scene_compositor.h"
#include "brelvantopc/core/scene_source.h"
#include "brelvantopc/ui/skinned_controls.h"

inline constexpr UINT IDD_MENU_PANEL = 153;
inline constexpr UINT IDC_MENU_UP = 1072;
inline constexpr UINT IDC_MENU_SETTINGS = 1073;
inline constexpr UINT IDC_MENU_RATIO = 1074;
inline constexpr UINT IDC_MENU_DOWN = 1075;
inline constexpr UINT IDC_MENU_ORIGINAL_SIZE = 1076;
inline constexpr UINT IDC_MENU_TOP = 1077;
inline constexpr UINT IDC_MENU_BOTTOM = 1078;
inline constexpr UINT IDC_MENU_DELETE = 1079;
inline constexpr UINT IDC_MENU_MAIN = 1080;

// A skin picture from the skin folder (SkinFolder()); empty when it cannot be read.
void LoadSkinImage(brelvantopc::ui::CImage& image, const char* name);

// Runs use(layer) on the node's layer under the list's read lock: the scene thread swaps a node's
// layer under the write lock.
template <typename Use>
void WithNodeLayer(CSceneCompositor& compositor, LayerNode* node, Use use) {
    compositor.ListLock().ReadLock();
    if (node->layer != nullptr) use(*node->layer);
    compositor.ListLock().Unlock();
}

// What a text layer's settings are edited as.
struct TextLayerSettings {
    std::wstring text;
    TxtStyle style;
};

// The picture and text settings dialogs in edit mode, as editing a layer opens them. With an anchor
// the dialog is centred on that window.
class ILayerSettingsDialogs {
public:
    virtual ~ILayerSettingsDialogs() = default;
    // The picture's file name and transparency shown; the new transparency when it ends with OK.
    virtual std::optional<int> EditPicture(const std::wstring& fileName, int alpha, CWnd* anchor) = 0;
    // Filled from the layer; the dialog's text and style when it ends with OK.
    virtual std::optional<TextLayerSettings> EditText(const TextLayerSettings& current, CWnd* anchor) = 0;
};

// Where layer settings are edited: the scene and the dialogs (both borrowed).
struct LayerSettingsEditing {
    CSceneCompositor* compositor = nullptr;
    ILayerSettingsDialogs* dialogs = nullptr;
};

// Kind 3: the picture dialog sets the layer's transparency. Kind 5: the text dialog's result
// becomes a new text layer at the old rectangle (dirty, visible), swapped in by the scene thread;
// an empty text keeps the old layer. Nothing for other kinds, without compositor or dialogs, or
// when the node left the scene while the dialog was open. True when the layer was changed.
bool EditLayerSettings(const LayerSettingsEditing& editing, LayerNode* node, CWnd* anchor);

class CMenuPanel : public CDialogEx {
public:
    explicit CMenuPanel(CWnd* parent = nullptr);
    ~CMenuPanel() override;

    // Both borrowed; the panel acts only once a compositor is set.
    void SetCompositor(CSceneCompositor* compositor) { editing_.compositor = compositor; }
    void SetSettingsDialogs(ILayerSettingsDialogs* dialogs) { editing_.dialogs = dialogs; }
    // The layer the next showing acts on.
    void SetNode(LayerNode* node) { node_ = node; }
    LayerNode* Node() const { return node_; }
    // Shows the panel beside the screen point (whole on the screen) for the node set, and starts
    // the timer that hides it once the pointer has left the hover rectangle.
    void ShowForLayer(int screenX, int screenY);
    // The node is going away: forgotten, and the panel hidden when it was shown for it.
    void ForgetNode(LayerNode* node);
    void Hide();
    // The client rectangle enlarged by 5 on every side.
    const CRect& HoverRect() const { return hoverRect_; }

    const brelvantopc::ui::CDblImgTxtButton& RatioButton() const { return ratio_; }

protected:
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR id) override;

private:
    void SetUpButton(brelvantopc::ui::CImgTxtButton& button, UINT id, const wchar_t* text);
    void StackButtons();
    // Posts listMessage to the layer list window, then sceneMessage to the scene thread; hides.
    void PostReorder(UINT listMessage, UINT sceneMessage);
    void OnOriginalSize();
    void OnRatio();
    void OnSettings();
    bool CanAct() const { return editing_.compositor != nullptr && node_ != nullptr; }

    LayerSettingsEditing editing_;
    LayerNode* node_ = nullptr;
    HFONT font_ = nullptr;
    CRect hoverRect_;
    brelvantopc::ui::CImgTxtButton up_, down_, top_, bottom_, main_, originalSize_, delete_, settings_;
    brelvantopc::ui::CDblImgTxtButton ratio_;
};
