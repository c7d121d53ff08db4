// The program's preview panel, as the main window's preview factory makes it.
#include "brelvantopc/ui/preview_panel_parts.h"

#include "brelvantopc/ui/preview_display.h"
#include "brelvantopc/ui/preview_panel.h"

void AddPreviewPanelFactory(PanelFactories& factories, ILayerSettingsDialogs* dialogs) {
    factories.preview = [dialogs](CWnd* mainWindow) -> std::unique_ptr<IScenePreview> {
        // The main window makes its compositor right after this and names it the scene's before
        // the first InitPreview, when the panel's window is made.
        return std::make_unique<CPreviewPanel>(mainWindow, WindowPreviewDisplayMaker(),
                                               [] { return g_pSceneCompositor; }, dialogs);
    };
}
