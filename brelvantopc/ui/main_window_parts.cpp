// The parts the program's main window is made of.
#include <cstdlib>
#include <cstring>

#include "brelvantopc/core/config.h"
#include "brelvantopc/core/scene_layer_factory.h"
#include "brelvantopc/core/server_address.h"
#include "brelvantopc/core/start_up.h"
#include "brelvantopc/ui/live_control.h"
#include "brelvantopc/ui/main_window.h"
#include "brelvantopc/ui/layer_panels_factory.h"
#include "brelvantopc/ui/popup_panels_factory.h"
#include "brelvantopc/ui/preview_panel_parts.h"
#include "brelvantopc/ui/settings_dialog_factory.h"
#include "brelvantopc/ui/source_dialogs_factory.h"
#include "brelvantopc/ui/text_dialog_factory.h"
#include "platform/audio/audio_clock.h"
#include "platform/audio/virtual_endpoints.h"

namespace {

// Assembles what the program's main window works with: configuration, session, audio endpoints,
// layers, live engine and dialog factories. Virtual audio endpoints replace the PulseAudio ones
// only when the environment variable is exactly "1". The layer settings object is made after the
// picture and text dialog factories and is then shared by the layer list and the preview panel.
bool VirtualDevicesAsked() {
    const char* value = std::getenv("BRELVANTO_VIRTUAL_DEVICES");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

MainWindowParts ProgramMainWindowParts(CServerSession* session) {
    MainWindowParts parts;
    parts.config = g_pConfig;
    // Without a session the part stays null. The link keeps a bare pointer, so the CServerSession
    // must outlive it.
    if (session != nullptr) parts.session = std::make_shared<CServerSessionLink>(session);
    parts.programFolder = g_strAppFolder;
    if (VirtualDevicesAsked())
        parts.audioSystem = platform::audio::virtual_endpoint_system::make_default(platform::audio::system_audio_clock());
    else
        parts.audioSystem = platform::audio::make_pulse_endpoint_system();
    parts.layerFactory = std::make_shared<CSceneLayerFactory>();
    // Stores the function, not an engine, because making one needs the handle of the window it
    // reports to.
    parts.makeLiveEngine = MakeProgramLiveEngine;
    parts.webSite = kMakerWebSiteAddress;
    parts.openAddress = [](const std::wstring& address) { OpenWebAddress(address); };
    brelvantopc::ui::AddPopupPanelFactories(parts.panels);
    AddSourceDialogFactories(parts.panels);
    AddTextDialogFactory(parts.panels);
    brelvantopc::ui::AddSettingsDialogFactory(parts.panels);
    // Editing a layer opens the picture and text dialogs made above, centred on the main window.
    parts.layerSettings = std::make_shared<CLayerSettingsDialogs>(parts.panels, nullptr);
    // Both factories get a bare pointer; parts.layerSettings must be kept as long as they may use
    // it.
    AddLayerListFactories(parts.panels, parts.layerSettings.get());
    AddPreviewPanelFactory(parts.panels, parts.layerSettings.get());
    return parts;
}
