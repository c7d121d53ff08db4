/*
 * Connects the settings dialog to the main window: the factory stored in the panel table builds a
 * wrapper that owns one CSysSettingDlg. The hooks go in at construction; the parts and the anchor
 * are passed on before the dialog runs modally. The value getters read the pages' members and
 * button texts, which live inside the wrapper, so it must be kept after DoModal until they have
 * been fetched.
 */
#include "brelvantopc/ui/settings_dialog_factory.h"

#include <memory>
#include <utility>

#include "brelvantopc/ui/settings_dialog.h"

namespace brelvantopc::ui {

namespace {

// The dialog and, after OK, what its pages hold.
class SettingsDialog final : public ISettingsDialog {
public:
    SettingsDialog(CWnd* parent, const SettingsDialogHooks& hooks) : dialog_(parent) {
        if (hooks.showMessage) dialog_.m_showMessage = hooks.showMessage;
        // COtherPanel's constructor has already set a default opener, so an empty hook must not
        // overwrite it.
        if (hooks.openFolder) dialog_.m_pageOther.m_openFolder = hooks.openFolder;
    }

    void SetAnchor(int x, int y) override { dialog_.SetAnchor(x, y); }
    intptr_t DoModal() override { return dialog_.DoModal(); }
    void SetParts(CAudioEngine* audio, CVideoDeviceManager* devices, CConfig* config) override {
        dialog_.SetParts(audio, devices, config);
    }
    std::wstring FrameSizeLabel() override { return dialog_.m_pageVideo.m_btnFrameSize.GetText(); }
    int32_t Bitrate() override { return static_cast<int32_t>(dialog_.m_pageVideo.m_nBitrate); }
    std::wstring MicrophoneName() override { return dialog_.m_pageAudio.m_btnMicrophone.GetText(); }
    std::wstring SpeakerName() override { return dialog_.m_pageAudio.m_btnSpeaker.GetText(); }
    bool UseIpp() override { return dialog_.m_pageOther.m_bUseIpp; }
    bool CloseAero() override { return dialog_.m_pageOther.m_bCloseAero; }
    std::wstring SaveFolder() override { return dialog_.m_pageOther.m_strSaveFolder; }

private:
    CSysSettingDlg dialog_;
};

}  // namespace

void AddSettingsDialogFactory(PanelFactories& panels, SettingsDialogHooks hooks) {
    panels.settingsDialog = [hooks = std::move(hooks)](CWnd* parent) {
        return std::make_unique<SettingsDialog>(parent, hooks);
    };
}

}  // namespace brelvantopc::ui
