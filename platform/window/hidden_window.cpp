/*
 * Allocates and frees a plain record that stands for a window; a null class name or title becomes
 * an empty string.
 */
#include "platform/window/hidden_window.h"

#include <new>

namespace platform::window {

hidden_window* create_hidden_window(const char* class_name, const char* title, unsigned style) {
    return new (std::nothrow) hidden_window{class_name != nullptr ? class_name : "", title != nullptr ? title : "", style};
}

void destroy_hidden_window(hidden_window* window) { delete window; }

}  // namespace platform::window
