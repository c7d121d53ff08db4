// An Xvfb server of the test's own on a display number it picks itself (-displayfd), stopped at
// the end of the scope.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_process.h"

namespace zorv::testing {

class xvfb_server {
public:
    // A screen of width × height at 24 bits; extra arguments go to Xvfb (for example
    // {"-extension", "MIT-SHM"} for a server without shared memory).
    xvfb_server(int width, int height, const std::vector<std::string>& extra = {});
    ~xvfb_server();
    xvfb_server(const xvfb_server&) = delete;
    xvfb_server& operator=(const xvfb_server&) = delete;

    // The display name (":N"); empty when the server did not accept a connection within 30 s. That
    // first connection stays open, so the server never resets (and drops its clients) meanwhile.
    const std::string& display() const { return display_; }
    std::string log() const { return process_ != nullptr ? process_->log() : std::string(); }
    // Makes the picture (B, G, R rows top-down, width × 3 bytes each) the root window's background
    // at (0, 0) and clears the root to it; true once the server has done it. The connection that
    // did it stays open, so the server does not reset and drop it.
    bool paint_root(const std::vector<uint8_t>& bgr, int width, int height);
    // Moves the pointer to (x, y) of the root window; true once the server has done it.
    bool move_pointer(int x, int y);
    // Puts each character on a keycode of its own that had no symbols, as a keyboard layout of
    // that script would, so that xdotool types them from the keyboard (a character missing from
    // the keyboard it maps for a moment only, and a slow client reads the map after it was taken
    // back). True when every character found a free keycode.
    bool add_to_keyboard(const std::vector<char32_t>& characters);

private:
    bool connect();

    std::unique_ptr<background_process> process_;
    std::string display_;
    void* connection_ = nullptr;  // Display*
};

}  // namespace zorv::testing
