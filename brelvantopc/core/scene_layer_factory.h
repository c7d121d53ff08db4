// The compositor's factory of the layers it does not make itself.
#pragma once

#include "brelvantopc/core/scene_compositor.h"

class CSceneLayerFactory : public ISceneLayerFactory {
public:
    // Kind 5: a CTxtLayer of the text `name` in the TxtStyle that param1 points at.
    CBaseLayer* MakeLayer(int kind, const std::wstring& name, intptr_t param1, intptr_t param2,
                          uint32_t fourcc) override;
    // Kind 5: the text and style of the source.
    CBaseLayer* MakeLayerFromSource(int kind, const SceneSource& source, uint32_t fourcc) override;
    void SaveLayer(int kind, CBaseLayer* layer, SceneSource* source) override;
    uint32_t KeyColour(CBaseLayer* layer) override;
    CBaseLayer* MakeInfoLayer(const std::wstring& text, uint32_t fourcc) override;
    void SetInfoText(CBaseLayer* infoLayer, const std::wstring& text) override;
};
