/*
 * Checks how JSON replies become typed values, from the text-to-integer conversion through the
 * readers of a single member to whole operation replies damaged at random. The table tests pair an
 * input with its expected value or refusal, and read_as picks the reader from a kind name. The
 * mutation test keeps one WebServiceState through all its rounds, so what an earlier reply left
 * behind is present when the next is read.
 */
#include "halvecord/json_values.h"

#include "halvecord/operations.h"
#include "halvecord/web_service_state.h"
#include "mutation.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/text/wide_text.h"

namespace halvecord {
namespace {

TEST(WideToInteger, ReadsAsTheCLibraryDoesAndSaturates) {
    // Leading white space and one sign are taken, then digits up to the first other character: "
    // \t-17abc" gives -17, while "- 1" gives 0 because no digit follows the sign directly.
    // 2147483648 is one past INT32_MAX, so the narrow result saturates while the wide one holds
    // the value; twenty nines saturate both.
    const std::vector<std::tuple<std::wstring, int32_t, int64_t>> cases = {
        {L"42", 42, 42},
        {L"  \t-17abc", -17, -17},
        {L"+8", 8, 8},
        {L"", 0, 0},
        {L"x1", 0, 0},
        {L"- 1", 0, 0},
        {L"2147483647", INT32_MAX, 2147483647LL},
        {L"2147483648", INT32_MAX, 2147483648LL},
        {L"-2147483648", INT32_MIN, -2147483648LL},
        {L"-2147483649", INT32_MIN, -2147483649LL},
        {L"9223372036854775807", INT32_MAX, INT64_MAX},
        {L"99999999999999999999", INT32_MAX, INT64_MAX},
        {L"-99999999999999999999", INT32_MIN, INT64_MIN},
        {L"１２", 0, 0},  // full-width digits are not digits
    };
    for (const auto& [text, narrow, wide] : cases) {
        EXPECT_EQ(wide_to_int32(text), narrow);
        EXPECT_EQ(wide_to_int64(text), wide);
    }
}

// For a refused case the value stays empty and is not compared, since the reader must throw
// instead.
struct kind_case {
    const char* member;  // JSON text of the member "m", or null for no member
    const char* kind;
    bool accepted;
    std::string value;  // the value read, as text
};

// Brings every reader's result to text so that one table can hold all kinds. A kind not listed
// here falls to the lenient reader on the last line, so a misspelt name would not be reported.
std::string read_as(const Json::Value& root, const std::string& kind) {
    if (kind == "integer") return std::to_string(read_integer(root, "m"));
    if (kind == "int64") return std::to_string(read_int64(root, "m"));
    if (kind == "flag") return std::to_string(read_flag(root, "m"));
    if (kind == "truth") return read_truth(root, "m") ? "true" : "false";
    if (kind == "text") return platform::narrow(read_text(root, "m"));
    if (kind == "optional") return platform::narrow(read_optional_text(root, "m", L"default"));
    return platform::narrow(read_lenient_text(root, "m"));
}

TEST(JsonValueKinds, EachKindAcceptsItsTypes) {
    // Numbers are held to their type: -5.0 is whole and passes, 5.5 and 2147483648 do not fit an
    // int32 and are refused. Strings are looser, as " 12x" reads as 12. For "truth" any string is
    // accepted but "yes" reads as false, while the number 1 is refused. Null counts as absent for
    // "optional", yet is an error for "integer" and "text".
    const std::vector<kind_case> cases = {
        {"5", "integer", true, "5"},
        {"-5.0", "integer", true, "-5"},
        {"5.5", "integer", false, ""},
        {"2147483648", "integer", false, ""},
        {"\" 12x\"", "integer", true, "12"},
        {"true", "integer", false, ""},
        {"null", "integer", false, ""},
        {nullptr, "integer", false, ""},
        {"[1]", "integer", false, ""},
        {"{}", "integer", false, ""},
        {"8589934592", "int64", true, "8589934592"},
        {"\"-8589934592\"", "int64", true, "-8589934592"},
        {"1e30", "int64", false, ""},
        {"3", "flag", true, "1"},
        {"\"0\"", "flag", true, "0"},
        {"true", "truth", true, "true"},
        {"\"TrUe\"", "truth", true, "true"},
        {"\"yes\"", "truth", true, "false"},
        {"1", "truth", false, ""},
        {"\"文本\"", "text", true, "文本"},
        {"1", "text", false, ""},
        {"null", "text", false, ""},
        {nullptr, "optional", true, "default"},
        {"null", "optional", true, "default"},
        {"\"x\"", "optional", true, "x"},
        {"2", "optional", false, ""},
        {nullptr, "lenient", true, ""},
        {"false", "lenient", true, "false"},
        {"-3", "lenient", true, "-3"},
        {"{}", "lenient", false, ""},
    };
    for (const kind_case& c : cases) {
        const std::string text = c.member == nullptr ? "{}" : std::string("{\"m\":") + c.member + "}";
        SCOPED_TRACE(text + " as " + c.kind);
        const auto root = parse_reply(text);
        // Makes sure the text parses first, so a malformed_reply further down can only come from
        // the reader under test.
        ASSERT_TRUE(root);
        if (c.accepted) {
            EXPECT_EQ(read_as(*root, c.kind), c.value);
        } else {
            EXPECT_THROW(read_as(*root, c.kind), malformed_reply);
        }
    }
}

TEST(JsonReply, CommentsAnyRootAndTheNestingBound) {
    EXPECT_TRUE(parse_reply("// c\n{\"a\":1} /* d */"));
    EXPECT_TRUE(parse_reply("7"));
    // Reading ends with the first complete value; what follows it is ignored.
    EXPECT_TRUE(parse_reply("{\"a\":1} trailing"));
    EXPECT_FALSE(parse_reply(""));
    EXPECT_FALSE(parse_reply("{\"a\":"));
    EXPECT_FALSE(parse_reply(std::string(10000, '[')));
    // Thirty balanced levels must still be accepted, which limits how low the nesting bound may be
    // set.
    EXPECT_TRUE(parse_reply(std::string(30, '[') + std::string(30, ']')));
}

// Robustness: mutated replies through every reader; no exception leaves, and the results hold to
// what the exports promise.
TEST(JsonReaderMutation, MutatedRepliesNeverThrow) {
    // One valid reply for each of the four readers below. Every round gives its text to all four,
    // so a reader also meets replies shaped for another operation.
    const std::vector<std::string> seeds = {
        R"({"code":"0","msg":"登录成功","maxStorage":"1099511627776","duration":3600,"portrait":"http://h/p.png"})",
        R"({"version":"v1.2"})",
        R"({"activities":[{"id":1,"title":"a","cloudRecord":"1"},{"id":"2","title":"b"}]})",
        R"({"succeed":"true","protocol":"rtsp","server":"h","port":1935,"tube":"7","liveId":null,"title":"t",)"
        R"("rtmpURL":"rtmp://h/a","storageUsed":"123","canRecord":1,"message":"m"})",
    };
    // The generator runs on through all rounds, so repeating round i means starting the loop from
    // 0 with the same seed.
    std::mt19937 random(7);
    WebServiceState state;
    // With four seeds taken in turn, each is mutated 5000 times.
    for (int i = 0; i < 20000; ++i) {
        const std::string reply = testing::mutate(seeds[i % seeds.size()], random);
        int64_t storage = 0;
        int32_t duration = 0;
        ASSERT_NO_THROW({
            const int32_t code = read_logon(state, 0, reply, &storage, &duration);
            (void)code;
            read_version(state, 0, reply);
            state.ClearActivityList();
            const ActivityList* list = read_activity_list(state, 0, reply);
            if (list != nullptr) {
                // A null list is a proper refusal; once a list is returned, every entry up to
                // count must carry a title.
                for (int32_t k = 0; k < list->count; ++k) {
                    ASSERT_NE(list->items[k].title, nullptr);
                }
            }
            const LiveInfo* info = read_prepare2(state, 0, reply, 1);
            if (info != nullptr) {
                ASSERT_NE(info->server, nullptr);
                // Holds even when the mutation hit the protocol text: the reply is either refused
                // or mapped to one of the two values.
                ASSERT_TRUE(info->protocol == 1 || info->protocol == 2);
            }
        });
    }
}

}  // namespace
}  // namespace halvecord
