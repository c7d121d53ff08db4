// The shell calls of the window layer that need no display: opening a document or address with
// the desktop's handler, and the compositor switch.
#pragma once

#include <optional>
#include <string>

namespace platform::shell {

// Opens a file, folder or URL as the desktop does: xdg-open runs with `target` as its one argument,
// started without a shell, and is reaped in the background. False when xdg-open could not be
// started (not installed, empty target).
bool open_with_desktop(const std::string& target);

// DwmEnableComposition's flags.
inline constexpr unsigned dwm_ec_disable_composition = 0;
inline constexpr unsigned dwm_ec_enable_composition = 1;

// The X server's compositor is not ours to switch: the flag is recorded and 0 (S_OK) returned.
long dwm_enable_composition(unsigned flag);
// The flag of the last dwm_enable_composition call; nothing before the first.
std::optional<unsigned> dwm_composition_flag();

}  // namespace platform::shell
