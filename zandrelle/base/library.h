// Process-wide settings of the library, set when it loads.
#pragma once

#include <atomic>

namespace zorv {

// Option flags of the decoders; 0 after load.
extern std::atomic<int> decoder_option_flags;

// Log level handed to the FFmpeg libraries at their first initialisation; -1 (quiet) after load.
extern std::atomic<int> ffmpeg_log_level;

// Version text and its number ("3.06" gives 306).
inline constexpr const char* version_text = "3.06";
int version_number(const char* text);

// Words of each parameter-record kind; 0 for an unknown kind.
int record_words(int kind);

}  // namespace zorv
