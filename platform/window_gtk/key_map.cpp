// GDK key values to VK_ numbers, and the choosers' file patterns.
#include <fnmatch.h>

#include <gdk/gdkkeysyms.h>

#include "platform/window_gtk/gtk_presenter.h"

namespace platform::window_gtk {

namespace {

struct key_pair {
    unsigned keyval;
    unsigned virtual_key;
};

constexpr key_pair named_keys[] = {
    {GDK_KEY_BackSpace, 0x08}, {GDK_KEY_Tab, 0x09},       {GDK_KEY_ISO_Left_Tab, 0x09},
    {GDK_KEY_Return, 0x0D},    {GDK_KEY_KP_Enter, 0x0D},  {GDK_KEY_Shift_L, 0x10},
    {GDK_KEY_Shift_R, 0x10},   {GDK_KEY_Control_L, 0x11}, {GDK_KEY_Control_R, 0x11},
    {GDK_KEY_Alt_L, 0x12},     {GDK_KEY_Alt_R, 0x12},     {GDK_KEY_Escape, 0x1B},
    {GDK_KEY_space, 0x20},     {GDK_KEY_Page_Up, 0x21},   {GDK_KEY_Page_Down, 0x22},
    {GDK_KEY_End, 0x23},       {GDK_KEY_Home, 0x24},      {GDK_KEY_Left, 0x25},
    {GDK_KEY_Up, 0x26},        {GDK_KEY_Right, 0x27},     {GDK_KEY_Down, 0x28},
    {GDK_KEY_Insert, 0x2D},    {GDK_KEY_Delete, 0x2E},
};

}  // namespace

unsigned virtual_key_of_keyval(unsigned keyval) {
    if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) {
        return 'A' + (keyval - GDK_KEY_a);
    }
    if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) {
        return 'A' + (keyval - GDK_KEY_A);
    }
    if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) {
        return '0' + (keyval - GDK_KEY_0);
    }
    if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) {
        return 0x70 + (keyval - GDK_KEY_F1);
    }
    for (const key_pair& k : named_keys) {
        if (k.keyval == keyval) {
            return k.virtual_key;
        }
    }
    return 0;
}

bool matches_file_patterns(const std::string& patterns, const std::string& file_name) {
    std::size_t start = 0;
    while (start <= patterns.size()) {
        std::size_t end = patterns.find(';', start);
        if (end == std::string::npos) {
            end = patterns.size();
        }
        const std::string pattern = patterns.substr(start, end - start);
        if (!pattern.empty() && fnmatch(pattern.c_str(), file_name.c_str(), FNM_CASEFOLD) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace platform::window_gtk
