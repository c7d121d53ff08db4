// The library shell: version, trace level, parameter records and the load-time initialisation.
#include "zandrelle/base/library.h"

#include <cstdlib>
#include <cstring>

#include "zandrelle/base/trace.h"
#include "zorv.h"

namespace zorv {

std::atomic<int> decoder_option_flags{0};
std::atomic<int> ffmpeg_log_level{-1};

int version_number(const char* text) {
    // The added 0.005 is half a hundredth, so the truncating cast cannot fall one short: "3.06"
    // gives about 3.065 * 100 = 306.5, cut to 306.
    return static_cast<int>((std::strtod(text, nullptr) + 0.005) * 100.0);
}

int record_words(int kind) {
    switch (kind) {
        case ZORV_RECORD_READER: return ZORV_READER_WORDS;
        case ZORV_RECORD_WRITER: return ZORV_WRITER_WORDS;
        case ZORV_RECORD_VIDEOENC: return VIDEOENC_WORDS;
        case ZORV_RECORD_AUDIOENC: return AUDIOENC_WORDS;
        case ZORV_RECORD_PACKER_FRAME: return PACKER_FRAME_WORDS;
        default: return 0;
    }
}

namespace {

// Runs when the library is loaded, in place of the platform's library entry point.
__attribute__((constructor)) void on_library_load() {
    decoder_option_flags = 0;
    ffmpeg_log_level = -1;
}

}  // namespace
}  // namespace zorv

ZORV_API int zorv_getversion(void) { return zorv::version_number(zorv::version_text); }

ZORV_API void zorv_settrace(int level) {
    // A level below 1 is ignored, so this call cannot switch tracing off again.
    if (level < 1) {
        return;
    }
    zorv::trace::open_console_once();
    zorv::trace::set_level(level);
}

ZORV_API int zorv_initparam(int kind, void* record) {
    // Checked before the kind, so a null record of an unknown kind is reported as a null record.
    if (record == nullptr) {
        return ZORV_INITPARAM_NULL_RECORD;
    }
    const int words = zorv::record_words(kind);
    if (words == 0) {
        return ZORV_INITPARAM_BAD_KIND;
    }
    // The caller's record must hold at least this many words of pointer size; its real size cannot
    // be checked here.
    std::memset(record, 0, sizeof(zorv_word) * static_cast<size_t>(words));
    return 0;
}
