/*
 * Builds and serves two layer types for the compositor, text layers and the information overlay;
 * each other kind yields null. Allocation uses nothrow new, so running out of memory for the
 * object also comes back as null and callers must check the result. The methods that take an
 * existing layer find its real type with dynamic_cast, so a null or foreign layer is left alone.
 */
#include "brelvantopc/core/scene_layer_factory.h"

#include <new>

#include "brelvantopc/core/text_layers.h"

CBaseLayer* CSceneLayerFactory::MakeLayer(int kind, const std::wstring& name, intptr_t param1, intptr_t,
                                          uint32_t fourcc) {
    switch (kind) {
        case LAYER_KIND_TEXT: {
            // param1 carries a TxtStyle pointer as an integer, so it must still be valid during
            // this call.
            const auto* style = reinterpret_cast<const TxtStyle*>(param1);
            return style != nullptr ? new (std::nothrow) CTxtLayer(name, *style, fourcc) : nullptr;
        }
        default:
            return nullptr;
    }
}

CBaseLayer* CSceneLayerFactory::MakeLayerFromSource(int kind, const SceneSource& source, uint32_t fourcc) {
    switch (kind) {
        case LAYER_KIND_TEXT:
            return new (std::nothrow) CTxtLayer(source.strSourceName, source.txtStyle, fourcc);
        default:
            return nullptr;
    }
}

void CSceneLayerFactory::SaveLayer(int kind, CBaseLayer* layer, SceneSource* source) {
    if (kind == LAYER_KIND_TEXT) {
        if (const auto* text = dynamic_cast<const CTxtLayer*>(layer); text != nullptr && source != nullptr) {
            source->txtStyle = text->Style();
        }
    }
}

uint32_t CSceneLayerFactory::KeyColour(CBaseLayer* layer) {
    const auto* text = dynamic_cast<const CTxtLayer*>(layer);
    // Without a text layer the key is 0, which reads as black.
    return text != nullptr ? text->KeyRgb() : 0;
}

CBaseLayer* CSceneLayerFactory::MakeInfoLayer(const std::wstring& text, uint32_t fourcc) {
    return new (std::nothrow) CInfoLayer(text, fourcc);
}

void CSceneLayerFactory::SetInfoText(CBaseLayer* infoLayer, const std::wstring& text) {
    if (auto* info = dynamic_cast<CInfoLayer*>(infoLayer); info != nullptr) {
        info->SetText(text);
    }
}
