#include "brelvantopc/core/scene_layer_factory.h"

#include <new>

#include "brelvantopc/core/capture_layers.h"

CBaseLayer* CSceneLayerFactory::MakeLayer(int kind, const std::wstring& name, intptr_t param1, intptr_t param2,
                                          uint32_t fourcc) {
    switch (kind) {
        case LAYER_KIND_SCREEN:
            return new (std::nothrow) CScrLayer(fourcc);
        case LAYER_KIND_DEVICE:
            return new (std::nothrow) CDevLayer(name, static_cast<int>(param1), static_cast<int>(param2), fourcc);
        default:
            return nullptr;
    }
}

CBaseLayer* CSceneLayerFactory::MakeLayerFromSource(int kind, const SceneSource& source, uint32_t fourcc) {
    switch (kind) {
        case LAYER_KIND_SCREEN:
            return new (std::nothrow) CScrLayer(fourcc);
        case LAYER_KIND_DEVICE:
            return new (std::nothrow) CDevLayer(source.strSourceName, source.rect.right - source.rect.left,
                                                source.rect.bottom - source.rect.top, fourcc);
        default:
            return nullptr;
    }
}

void CSceneLayerFactory::SaveLayer(int, CBaseLayer*, SceneSource*) {}

uint32_t CSceneLayerFactory::KeyColour(CBaseLayer*) { return 0; }

CBaseLayer* CSceneLayerFactory::MakeInfoLayer(const std::wstring&, uint32_t) { return nullptr; }

void CSceneLayerFactory::SetInfoText(CBaseLayer*, const std::wstring&) {}
