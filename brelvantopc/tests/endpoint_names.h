// The name an endpoint table lists for an endpoint id (empty when it lists none).
#pragma once

#include <string>

#include "brelvantopc/core/audio_engine.h"

inline std::wstring NameOf(const AudioEndpointTable& table, const wchar_t* id) {
    for (int slot = 0; slot < table.slots; ++slot) {
        if (table.Id(slot) == id) return table.Name(slot);
    }
    return {};
}
