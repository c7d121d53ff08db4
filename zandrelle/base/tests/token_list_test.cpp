/*
 * Checks how token_list cuts a text at a separator, reading the results back through count() and
 * piece(). A helper gathers the pieces into strings so that a whole split can be compared with the
 * expected texts. The tests cover a table of texts and separators, the bytes left behind by a
 * two-character separator, arguments that are ignored, and a split whose input lies in the list's
 * own storage.
 */
#include "zandrelle/base/token_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv {
namespace {

std::vector<std::string> pieces(const token_list& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.count(); ++i) {
        out.emplace_back(list.piece(i));
    }
    return out;
}

TEST(TokenList, SplitTable) {
    struct Case {
        const char* text;
        const char* separator;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a&b&&c&", "&", {"a", "b", "", "c"}},
        {"abc", "&", {"abc"}},
        {"&a", "&", {"", "a"}},
        {"&", "&", {""}},
        {"app=live&stream=tube", "&", {"app=live", "stream=tube"}},
        {"one\r\ntwo\r\n\r\nthree", "\r\n", {"one", "two", "", "three"}},
        {"a::b:c", "::", {"a", "b:c"}},
    };
    for (const auto& c : cases) {
        token_list list;
        list.split(c.text, c.separator);
        EXPECT_EQ(pieces(list), c.expected) << c.text;
    }
}

TEST(TokenList, OnlyTheFirstSeparatorCharacterIsCut) {
    token_list list;
    list.split("a\r\nb", "\r\n");
    ASSERT_EQ(list.count(), 2);
    EXPECT_EQ(list.piece(0)[1], '\0');
    EXPECT_EQ(list.piece(0)[2], '\n');  // the LF stays, outside both pieces
    EXPECT_STREQ(list.piece(1), "b");
}

TEST(TokenList, NullOrEmptyArgumentsChangeNothing) {
    token_list list;
    list.split("x&y", "&");
    list.split(nullptr, "&");
    list.split("", "&");
    list.split("z", nullptr);
    list.split("z", "");
    EXPECT_EQ(pieces(list), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(list.piece(2), nullptr);
}

TEST(TokenList, ResplitsATextInsideItsOwnCopy) {
    token_list list;
    list.split("k=a,b,c&rest", "&");
    // piece(0) points into the storage this call replaces, so the result depends on split copying
    // its input before it frees the old text.
    list.split(list.piece(0), ",");
    EXPECT_EQ(pieces(list), (std::vector<std::string>{"k=a", "b", "c"}));
    list.clear();
    EXPECT_EQ(list.count(), 0);
}

}  // namespace
}  // namespace zorv
