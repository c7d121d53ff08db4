/*
 * Turns result codes into the names of their constants and 32-bit box types into their four
 * characters.
 */
#include "platform/ap4/types.h"

// The texts are string literals, so the caller must not free them; a code outside the list gets a
// fixed text, never null.
const char* AP4_ResultText(AP4_Result result) {
    switch (result) {
        case AP4_SUCCESS: return "AP4_SUCCESS";
        case AP4_FAILURE: return "AP4_FAILURE";
        case AP4_ERROR_OUT_OF_MEMORY: return "AP4_ERROR_OUT_OF_MEMORY";
        case AP4_ERROR_INVALID_PARAMETERS: return "AP4_ERROR_INVALID_PARAMETERS";
        case AP4_ERROR_CANNOT_OPEN_FILE: return "AP4_ERROR_CANNOT_OPEN_FILE";
        case AP4_ERROR_EOS: return "AP4_ERROR_EOS";
        case AP4_ERROR_READ_FAILED: return "AP4_ERROR_READ_FAILED";
        case AP4_ERROR_WRITE_FAILED: return "AP4_ERROR_WRITE_FAILED";
        case AP4_ERROR_SEEK_FAILED: return "AP4_ERROR_SEEK_FAILED";
        case AP4_ERROR_INVALID_FORMAT: return "AP4_ERROR_INVALID_FORMAT";
        case AP4_ERROR_OUT_OF_RANGE: return "AP4_ERROR_OUT_OF_RANGE";
        case AP4_ERROR_INTERNAL: return "AP4_ERROR_INTERNAL";
        default: return "unknown result";
    }
}

void AP4_FormatFourChars(char* text, AP4_UI32 code) {
    // The highest byte comes first: 0x7472616B gives "trak". The caller must provide five bytes.
    text[0] = static_cast<char>(code >> 24);
    text[1] = static_cast<char>(code >> 16);
    text[2] = static_cast<char>(code >> 8);
    text[3] = static_cast<char>(code);
    text[4] = 0;
}
