// The stored layers of a scene: SceneSource records, their text style, and the scene that owns them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum SceneSourceType : int32_t {
    SOURCE_TYPE_PICTURE = 0,
    SOURCE_TYPE_DEVICE = 1,
    SOURCE_TYPE_TEXT = 2,
    SOURCE_TYPE_SCREEN = 3,
};

// A rectangle in the compositor's layer units.
struct SceneRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    bool operator==(const SceneRect&) const = default;
};

// The look of a text layer, shared by the text layer and the text dialog.
struct TxtStyle {
    std::wstring strFaceName;
    uint32_t rgbColor = 0;  // COLORREF: 0x00bbggrr
    uint8_t bBold = 0;
    uint8_t bItalic = 0;
    uint8_t bUnderLine = 0;
    uint8_t bStrikeOut = 0;
    uint8_t bHollow = 0;
    int32_t nMoveSpeed = 0;
    int32_t nMoveDirection = 0;

    bool operator==(const TxtStyle&) const = default;
};

// One stored layer. The text style is used by text sources, the transparency by pictures.
struct SceneSource {
    int32_t nType = SOURCE_TYPE_PICTURE;
    SceneRect rect;
    bool bKeepRatio = true;
    std::wstring strSourceName;  // picture path, capture device name, or the text itself
    TxtStyle txtStyle;
    int32_t nAlpha = 255;  // 0-255, 255 opaque
    bool bVisible = true;

    bool operator==(const SceneSource&) const = default;
};

// One stored scene; it owns its sources.
class CSceneBase {
public:
    CSceneBase() = default;
    virtual ~CSceneBase();
    CSceneBase(const CSceneBase&) = delete;
    CSceneBase& operator=(const CSceneBase&) = delete;

    // Appends the source and takes it over: 0. A null source: 1, nothing changes.
    virtual int AddSource(SceneSource* source);
    // Deletes every source: 0.
    virtual int RemoveAll();

    std::vector<std::unique_ptr<SceneSource>> m_listSource;
};
