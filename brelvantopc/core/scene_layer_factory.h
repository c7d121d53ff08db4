// The compositor's factory of the layers it does not make itself: the screen (kind 1, no name),
// capture devices (kind 2, named by the device) and text (kind 5), and the information overlay.
// Kinds it does not make give null.
#pragma once

#include "brelvantopc/core/scene_compositor.h"

class CSceneLayerFactory : public ISceneLayerFactory {
public:
    // Kind 2: a param1 × param2 device picture. Kind 5: a CTxtLayer of the text `name` in the
    // TxtStyle that param1 points at.
    CBaseLayer* MakeLayer(int kind, const std::wstring& name, intptr_t param1, intptr_t param2,
                          uint32_t fourcc) override;
    // Kind 2: the device picture of the source's rectangle size. Kind 5: the text and style of the
    // source.
    CBaseLayer* MakeLayerFromSource(int kind, const SceneSource& source, uint32_t fourcc) override;
    // Kind 5: its style; kinds 1 and 2 keep nothing beyond what the compositor saves.
    void SaveLayer(int kind, CBaseLayer* layer, SceneSource* source) override;
    uint32_t KeyColour(CBaseLayer* layer) override;
    CBaseLayer* MakeInfoLayer(const std::wstring& text, uint32_t fourcc) override;
    void SetInfoText(CBaseLayer* infoLayer, const std::wstring& text) override;
};
