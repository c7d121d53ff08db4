// The presenter without a display, the default: nothing is shown. It keeps what a display would
// show so tests can read it: each top-level window's state and its picture as last presented,
// the cursor, the text-input state and caret, the clipboard; file and colour choosers are answered
// by functions the test gives (cancelled without one); there is no tray.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "presenter.h"

namespace platform::window {

class headless_presenter : public presenter {
public:
    struct picture {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> pixels;  // BGRA rows, width * 4 bytes each
        // 0xAARRGGBB at a point; 0 outside.
        std::uint32_t at(int x, int y) const;
    };
    using chooser = std::function<std::vector<std::string>(const file_chooser_request&)>;
    using color_chooser = std::function<std::optional<std::uint32_t>(const color_chooser_request&)>;

    std::vector<handle> windows() const;
    std::optional<toplevel_state> state(handle window) const;
    picture shown(handle window) const;
    // False where a colour-keyed window has a hole, or outside its picture.
    bool pixel_shown(handle window, int x, int y) const;
    cursor_shape cursor(handle window) const;
    bool text_input(handle window) const;
    screen_rect caret(handle window) const;
    int presents(handle window) const;  // how many present() calls it had

    void answer_choosers(chooser answer);
    std::vector<file_chooser_request> chooser_requests() const;
    void answer_color_choosers(color_chooser answer);
    std::vector<color_chooser_request> color_chooser_requests() const;
    void set_screen(const screen_rect& r);

    void toplevel_created(handle window, const toplevel_state& state) override;
    void toplevel_changed(handle window, const toplevel_state& state) override;
    void toplevel_destroyed(handle window) override;
    void present(handle window, const framebuffer_view& picture, const screen_rect& dirty) override;
    void set_cursor(handle window, cursor_shape shape) override;
    void set_caret(handle window, const screen_rect& caret) override;
    void set_text_input(handle window, bool enabled) override;
    void set_clipboard_text(const std::string& utf8) override;
    std::string clipboard_text() override;
    std::vector<std::string> choose_files(const file_chooser_request& request) override;
    std::optional<std::uint32_t> choose_color(const color_chooser_request& request) override;
    bool tray_icon_set(const tray_icon_state& state) override;
    void tray_icon_remove(unsigned id) override;
    screen_rect screen() const override;
    void pump(int max_wait_ms) override;
    void wake() override;

private:
    struct shown_window {
        toplevel_state state;
        picture shown;
        cursor_shape cursor = cursor_shape::arrow;
        bool text_input = false;
        screen_rect caret;
        int presents = 0;
    };

    mutable std::mutex lock_;
    std::condition_variable woken_;
    std::atomic<bool> wake_{false};
    std::atomic<int> waiting_{0};
    std::map<handle, shown_window> windows_;
    std::string clipboard_;
    chooser answer_;
    std::vector<file_chooser_request> requests_;
    color_chooser color_answer_;
    std::vector<color_chooser_request> color_requests_;
    screen_rect screen_{0, 0, 1920, 1080};
};

// The process's headless presenter (the default one).
headless_presenter& headless();

}  // namespace platform::window
