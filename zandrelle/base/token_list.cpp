/*
 * Splits a private copy of a text in place, writing zeros over separators and keeping the offset
 * where each piece starts. Pointers from piece() lead into that copy, so they end with the next
 * split that replaces it, with clear() or with the list.
 */
#include "zandrelle/base/token_list.h"

#include <cstdlib>
#include <cstring>

namespace zorv {

token_list::~token_list() { std::free(text_); }

void token_list::clear() {
    std::free(text_);
    text_ = nullptr;
    pieces_.clear();
}

void token_list::split(const char* text, const char* separator) {
    if (text == nullptr || separator == nullptr || *text == '\0' || *separator == '\0') {
        return;
    }
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 4));  // copied before the old copy is freed
    if (copy == nullptr) {
        return;
    }
    std::memcpy(copy, text, length + 1);
    clear();
    text_ = copy;

    const size_t separator_length = std::strlen(separator);
    int next_piece = 0;
    pieces_[next_piece++] = 0;
    // "a&b&&c&" has length 7 and yields offsets 0, 2, 4 and 5. Offset 4 is itself a separator, so
    // that piece becomes empty; the last separator ends at 7 and adds none.
    for (size_t offset = 0; offset + separator_length <= length;) {
        if (std::memcmp(text_ + offset, separator, separator_length) != 0) {
            ++offset;
            continue;
        }
        const size_t piece_start = offset + separator_length;
        if (piece_start != length) {
            pieces_[next_piece++] = static_cast<int>(piece_start);
        }
        text_[offset] = '\0';
        offset = piece_start;
    }
}

const char* token_list::piece(int i) const {
    const auto found = pieces_.find(i);
    return found == pieces_.end() ? nullptr : text_ + found->second;
}

}  // namespace zorv
