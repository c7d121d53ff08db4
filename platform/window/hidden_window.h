// Hidden top-level windows: a handle that owners pass where a window is asked for (a sound
// device's cooperative level) and that is never shown.
#pragma once

#include <string>

namespace platform::window {

struct hidden_window {
    std::string class_name;
    std::string title;
    unsigned style = 0;
};

// Null when memory runs out.
hidden_window* create_hidden_window(const char* class_name, const char* title, unsigned style);
// Null is ignored.
void destroy_hidden_window(hidden_window* window);

}  // namespace platform::window
