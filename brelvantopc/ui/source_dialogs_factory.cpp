/*
 * Wraps the picture and camera dialogs in the interfaces of the window: each wrapper holds its
 * dialog as a member and passes calls straight on, so what is set before DoModal and what is read
 * after it belong to the same dialog.
 */
#include "brelvantopc/ui/source_dialogs_factory.h"

#include <memory>

#include "brelvantopc/ui/camera_setting_dialog.h"
#include "brelvantopc/ui/picture_setting_dialog.h"

namespace {

class PictureDialog final : public IPictureDialog {
public:
    explicit PictureDialog(CWnd* parent) : dialog_(parent) {}
    void SetAnchor(int x, int y) override { dialog_.SetAnchor(x, y); }
    intptr_t DoModal() override { return dialog_.DoModal(); }
    std::wstring PicturePath() override { return dialog_.PicturePath(); }
    int Transparency() override { return dialog_.Transparency(); }

private:
    CPicSettingDlg dialog_;
};

class CameraDialog final : public ICameraDialog {
public:
    explicit CameraDialog(CWnd* parent) : dialog_(parent) {}
    void SetAnchor(int x, int y) override { dialog_.SetAnchor(x, y); }
    intptr_t DoModal() override { return dialog_.DoModal(); }
    void SetDevices(CVideoDeviceManager* devices) override { dialog_.SetDevices(devices); }
    int32_t ChosenDeviceId() override { return dialog_.ChosenDeviceId(); }

private:
    CCameraSettingDlg dialog_;
};

}  // namespace

void AddSourceDialogFactories(PanelFactories& panels) {
    // The lambdas capture nothing, so they stay usable after this call returns; each use makes a
    // fresh dialog that its caller owns.
    panels.pictureDialog = [](CWnd* parent) { return std::make_unique<PictureDialog>(parent); };
    panels.cameraDialog = [](CWnd* parent) { return std::make_unique<CameraDialog>(parent); };
}
