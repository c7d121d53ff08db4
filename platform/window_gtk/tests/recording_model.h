// A stand-in for the window model's input side: the deliver_* functions of presenter.h, defined
// in the test executable, record every call in order.
#pragma once

#include <string>
#include <vector>

#include "platform/window/presenter.h"

namespace zorv::testing {

enum class delivery_kind { mouse, key, text, preedit, close, moved, minimized, focus };

struct delivery {
    delivery_kind kind;
    platform::window::handle window = 0;
    platform::window::mouse_input mouse;
    platform::window::key_input key;
    std::string text;
    int cursor = 0;
    platform::window::screen_rect rect;
    bool flag = false;
};

// Everything delivered since the last call, taken.
std::vector<delivery> take_deliveries();

}  // namespace zorv::testing
