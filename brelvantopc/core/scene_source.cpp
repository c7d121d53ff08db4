/*
 * Holds a scene's sources in the order added and deletes them when cleared or destroyed.
 */
#include "brelvantopc/core/scene_source.h"

CSceneBase::~CSceneBase() { RemoveAll(); }

int CSceneBase::AddSource(SceneSource* source) {
    if (source == nullptr) return 1;
    m_listSource.emplace_back(source);
    return 0;
}

int CSceneBase::RemoveAll() {
    m_listSource.clear();
    return 0;
}
