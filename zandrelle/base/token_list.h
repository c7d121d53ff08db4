// Splits a text at a separator and indexes the pieces.
#pragma once

#include <map>

namespace zorv {

class token_list {
public:
    token_list() = default;
    ~token_list();
    token_list(const token_list&) = delete;
    token_list& operator=(const token_list&) = delete;

    // Splits a copy of text at every occurrence of separator (compared in full). The first
    // character of each separator becomes a terminating zero; a trailing separator adds no empty
    // last piece, two adjacent ones give an empty piece. Null or empty arguments change nothing.
    // text may lie inside the list's current copy.
    void split(const char* text, const char* separator);
    void clear();

    int count() const { return static_cast<int>(pieces_.size()); }
    // Piece i, or null when there is none.
    const char* piece(int i) const;

private:
    char* text_ = nullptr;
    std::map<int, int> pieces_;  // piece index -> offset of its first character in text_
};

}  // namespace zorv
