/*
 * Checks the AMF0 writers, the reader and the dump functions against bytes and text written out by
 * hand. The writer tests encode into a local buffer and compare its hex form. The reader tests
 * feed bytes to amf_read_value and compare the count it returns and the item, which describe turns
 * into text. One test joins both sides by reading back what the writers put into a sink, and the
 * dump tests collect printed output through captured.
 */
#include "zandrelle/stream/amf0.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/exact_block.h"
#include "zandrelle/stream/rtmp_constants.h"
#include "zandrelle/stream/tests/rtmp_test_support.h"

namespace zorv {
namespace {

using testing::bytes;
using testing::cat;
using testing::describe;
using testing::hex;
using testing::hex_of;
using testing::text;

TEST(Amf0Writer, StringAndNumberBytes) {
    uint8_t out[400];
    ASSERT_EQ(amf_write_string(out, sizeof out, "connect"), 10);
    EXPECT_EQ(hex_of(bytes(out, out + 10)), "02 00 07 63 6F 6E 6E 65 63 74");

    const std::string long_text(300, 'x');
    ASSERT_EQ(amf_write_string(out, sizeof out, long_text.c_str()), 303);
    EXPECT_EQ(hex_of(bytes(out, out + 3)), "02 01 2C");
    EXPECT_EQ(std::string(out + 3, out + 303), long_text);

    ASSERT_EQ(amf_write_number(out, sizeof out, 1.0), 9);
    EXPECT_EQ(hex_of(bytes(out, out + 9)), "00 3F F0 00 00 00 00 00 00");
    // A capacity of exactly 9 has to be enough. 3191 is 2^11 + 1143, so the exponent field is 1023
    // + 11 = 0x40A, and the fraction 1143/2048 = 2286/4096 gives the digits 8EE.
    ASSERT_EQ(amf_write_number(out, 9, 3191), 9);
    EXPECT_EQ(hex_of(bytes(out, out + 9)), "00 40 A8 EE 00 00 00 00 00");
}

TEST(Amf0Writer, RefusesWithoutWriting) {
    const std::string max_text(65535, 'a');
    const std::string too_long(65536, 'a');
    std::vector<uint8_t> big(70000, 0xEE);
    // 65535 is the longest text that a two-byte length can state: 3 + 65535 = 65538. One character
    // more is refused although the buffer has room for it.
    EXPECT_EQ(amf_write_string(big.data(), static_cast<int>(big.size()), max_text.c_str()), 65538);
    std::fill(big.begin(), big.end(), 0xEE);
    EXPECT_EQ(amf_write_string(big.data(), static_cast<int>(big.size()), too_long.c_str()), -1);
    EXPECT_EQ(big[0], 0xEE);

    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(amf_write_string(out, 9, "connect"), -1);  // needs 10
    EXPECT_EQ(amf_write_string(out, sizeof out, nullptr), -1);
    EXPECT_EQ(amf_write_number(out, 8, 1.0), -1);
    EXPECT_EQ(hex_of(bytes(out, out + 16)), hex_of(bytes(16, 0xEE)));
}

TEST(Amf0Writer, SinkEncodings) {
    struct Case {
        const char* name;
        void (*put)(byte_sink&);
        const char* expected;
    };
    // A member name carries no marker, only its length and letters. The date -1000 is -1.953125
    // times 2^9, hence C0 8F 40, and its last two bytes are the time zone.
    const Case cases[] = {
        {"boolean true", [](byte_sink& s) { amf_put_boolean(s, true); }, "01 01"},
        {"boolean false", [](byte_sink& s) { amf_put_boolean(s, false); }, "01 00"},
        {"null", [](byte_sink& s) { amf_put_null(s); }, "05"},
        {"date, time zone 0", [](byte_sink& s) { amf_put_date(s, -1000); }, "0B C0 8F 40 00 00 00 00 00 00 00"},
        {"object with one member",
         [](byte_sink& s) {
             amf_put_object_start(s);
             amf_put_member_name(s, "fpad");
             amf_put_boolean(s, false);
             amf_put_object_end(s);
         },
         "03 00 04 66 70 61 64 01 00 00 00 09"},
    };
    for (const auto& c : cases) {
        uint8_t out[32];
        byte_sink sink(out, sizeof out);
        c.put(sink);
        ASSERT_TRUE(sink.ok()) << c.name;
        EXPECT_EQ(hex_of(bytes(out, out + sink.size())), c.expected) << c.name;
    }
}

// The string takes 3 + 3 = 6 of the 12 bytes, so the number's 9 do not fit. The null would need a
// single byte, yet the size stays 6: a failed sink refuses later writes too.
TEST(Amf0Writer, ValueThatDoesNotFitWritesNothingAndFailsTheSink) {
    uint8_t out[12];
    byte_sink sink(out, sizeof out);
    amf_put_string(sink, "abc");  // 6 bytes
    amf_put_number(sink, 2);      // 9 more do not fit
    amf_put_null(sink);           // nothing after a failure
    EXPECT_FALSE(sink.ok());
    EXPECT_EQ(sink.size(), 6u);
}

struct ReadCase {
    const char* name;
    bytes input;
    int consumed;          // -1: the value fails
    std::string expected;  // described item, "-" for none
};

TEST(Amf0Reader, ValueTable) {
    // The strict array takes 1 + 4 bytes for marker and count, 9 for the number and 5 for the
    // string: 19. The ECMA array takes 5 + 12 + 7 + 3 = 27, because the reader goes by the end
    // marker and not by the count of 5. RecordSet stops after 1 + 2 + 9 = 12 bytes and leaves the
    // rest unread.
    const ReadCase cases[] = {
        {"number", hex("00 3F F0 00 00 00 00 00 00"), 9, "1"},
        {"boolean false", hex("01 00 FF"), 2, "false"},
        {"boolean: any byte but 0 is true", hex("01 05 FF"), 2, "true"},
        {"string", hex("02 00 03 61 62 63"), 6, "\"abc\""},
        {"string with a zero byte", hex("02 00 03 61 00 63"), 6, std::string("\"a\0c\"", 5)},
        {"long string", hex("0C 00 00 00 03 61 62 63"), 8, "\"abc\""},
        {"null", hex("05 05 05"), 1, "null"},
        {"undefined reads as null", hex("06 00 00"), 1, "null"},
        {"object end: no value", hex("00 00 09 05"), 3, "-"},
        {"two bytes left: no value, both consumed", hex("05 05"), 2, "-"},
        {"nothing left", bytes{}, 0, "-"},
        {"AMF3 switch byte skipped and counted", hex("11 02 00 01 41"), 5, "\"A\""},
        {"date of 0 ms: empty text", cat({hex("0B"), bytes(10, 0)}), 11, "date()"},
        {"strict array of a number and a string", cat({hex("0A 00 00 00 02 00 3F F0 00 00 00 00 00 00"), hex("02 00 02 61 62")}),
         19, "[1,\"ab\"]"},
        {"empty strict array", hex("0A 00 00 00 00"), 5, "[]"},
        {"ECMA array whose count says 5 but holds 2",
         cat({hex("08 00 00 00 05 00 01 61 00 3F F0 00 00 00 00 00 00 00 01 62 02 00 01 7A 00 00 09")}), 27,
         "ecma{a:1,b:\"z\"}"},
        {"object", hex("03 00 01 61 05 00 01 62 01 01 00 00 09"), 13, "{a:null,b:true}"},
        {"object nested", hex("03 00 01 6F 03 00 01 69 05 00 00 09 00 00 09"), 15, "{o:{i:null}}"},
        {"object cut off before its end marker", hex("03 00 01 61 05"), 5, "{a:-}"},
        {"typed object read as an object", hex("10 00 03 46 6F 6F 00 01 78 01 00 00 00 09"), 14, "{x:false}"},
        {"typed object, empty class name", hex("10 00 00 00 01 78 01 01 00 00 09"), 11, "{x:true}"},
        {"RecordSet ends after its class name", cat({hex("10 00 09"), text("RecordSet"), hex("00 01 78")}), 12, "{}"},
        // failures
        {"object member name runs past the end", hex("03 00 10 61"), -1, "-"},
        {"number cut short", hex("00 3F F0"), -1, "-"},
        {"string longer than the data", hex("02 00 05 61"), -1, "-"},
        {"long string longer than the data", hex("0C FF FF FF FF 61"), -1, "-"},
        {"date cut short", cat({hex("0B"), bytes(9, 0)}), -1, "-"},
        {"boolean without its byte", hex("11 11 01"), -1, "-"},
        {"strict array count past the data", hex("0A FF FF FF FF 05 05 05"), -1, "-"},
        {"reference refused", hex("07 00 01"), -1, "-"},
        {"movie clip refused", hex("04 00 00"), -1, "-"},
        {"unsupported refused", hex("0D 00 00"), -1, "-"},
        {"recordset refused", hex("0E 00 00"), -1, "-"},
        {"XML document refused", hex("0F 00 00 00 00"), -1, "-"},
        {"no marker at all", hex("11 12 13"), -1, "-"},
        {"member value fails", hex("03 00 01 61 07 00 01 00 00 09"), -1, "-"},
    };
    for (const auto& c : cases) {
        // A fresh item for each row, so "-" on a failing row shows that no half-built object is
        // handed out.
        amf_item_ptr item;
        const testing::exact_block input(c.input);  // a read past the value's bytes is seen
        const int n = amf_read_value(input.data(), input.size(), &item);
        EXPECT_EQ(n, c.consumed) << c.name;
        EXPECT_EQ(describe(item.get()), c.expected) << c.name;
        EXPECT_LE(n, static_cast<int>(c.input.size())) << c.name;
    }
}

TEST(Amf0Reader, DateAsLocalTimeText) {
    // The expected text is in local time, so the zone has to stay UTC until the end of the test.
    const testing::utc_time_zone utc;
    // 2021-01-01 00:00:00 UTC in ms, time zone bytes unread
    const bytes input = hex("0B 42 77 6B B3 E7 00 00 00 01 2C");
    amf_item_ptr item;
    EXPECT_EQ(amf_read_value(input.data(), static_cast<int>(input.size()), &item), 11);
    EXPECT_EQ(describe(item.get()), "date(2021-01-01 00:00:00)");
    // Half a second truncates to 0: empty. Values that are no time at all: empty.
    for (const char* value : {"3F E0 00 00 00 00 00 00", "7F F8 00 00 00 00 00 00", "7F EF FF FF FF FF FF FF"}) {
        // The values are 0.5, NaN and the largest finite double. item still holds the previous
        // date, so the result also shows that a read replaces it.
        const bytes other = cat({hex("0B"), hex(value), hex("00 00")});
        EXPECT_EQ(amf_read_value(other.data(), static_cast<int>(other.size()), &item), 11) << value;
        EXPECT_EQ(describe(item.get()), "date()") << value;
    }
}

// Nests depth objects through a member named n, with a null in the innermost. The size is 4 *
// depth + 1 + 3 * depth, so depth 2 gives 15 bytes.
bytes nested_objects(int depth) {
    bytes out;
    for (int i = 0; i < depth; ++i) out = cat({out, hex("03 00 01 6E")});
    out.push_back(0x05);
    for (int i = 0; i < depth; ++i) out = cat({out, hex("00 00 09")});
    return out;
}

TEST(Amf0Reader, NestingDepthIsBounded) {
    amf_item_ptr item;
    const bytes deepest = nested_objects(rtmp::max_amf_depth);
    EXPECT_EQ(amf_read_value(deepest.data(), static_cast<int>(deepest.size()), &item), static_cast<int>(deepest.size()));
    ASSERT_NE(item, nullptr);

    const bytes too_deep = nested_objects(rtmp::max_amf_depth + 1);
    EXPECT_EQ(amf_read_value(too_deep.data(), static_cast<int>(too_deep.size()), &item), -1);
    // item held the deepest object until the failed read, so null means that a failure also clears
    // it.
    EXPECT_EQ(item, nullptr);

    // Far deeper nestings of every container fail without exhausting the stack.
    for (const char* level : {"03 00 01 6E", "0A 00 00 00 01", "08 00 00 00 01 00 01 6E", "10 00 00 00 01 6E"}) {
        bytes input;
        const bytes one = hex(level);
        // The levels are opened and never closed, so the reader has to refuse on its way down.
        for (int i = 0; i < 100000; ++i) input.insert(input.end(), one.begin(), one.end());
        EXPECT_EQ(amf_read_value(input.data(), static_cast<int>(input.size()), &item), -1) << level;
    }
}

TEST(Amf0Reader, ReadsBackWhatTheWritersWrite) {
    uint8_t out[256];
    byte_sink sink(out, sizeof out);
    amf_put_object_start(sink);
    amf_put_member_name(sink, "code");
    amf_put_string(sink, "NetStream.Publish.Start");
    amf_put_member_name(sink, "n");
    amf_put_number(sink, -2.5);
    amf_put_member_name(sink, "flag");
    amf_put_boolean(sink, true);
    amf_put_member_name(sink, "nothing");
    amf_put_null(sink);
    amf_put_member_name(sink, "when");
    amf_put_date(sink, 0);
    amf_put_object_end(sink);
    ASSERT_TRUE(sink.ok());
    amf_item_ptr item;
    EXPECT_EQ(amf_read_value(out, static_cast<int>(sink.size()), &item), static_cast<int>(sink.size()));
    EXPECT_EQ(describe(item.get()), "{code:\"NetStream.Publish.Start\",n:-2.5,flag:true,nothing:null,when:date()}");
    EXPECT_EQ(*amf_string_of(amf_find_member(item.get(), "code")), "NetStream.Publish.Start");
    EXPECT_EQ(amf_find_member(item.get(), "absent"), nullptr);
    // n is a number: it is found, but gives no string instead of a converted one.
    EXPECT_EQ(amf_string_of(amf_find_member(item.get(), "n")), nullptr);
}

TEST(Amf0Reader, HasValue) {
    // Both arrays end in 00 09, so at full length the first byte decides. With only two bytes
    // left, the array that holds a value gives false as well.
    const bytes end = hex("00 00 09");
    const bytes value = hex("05 00 09");
    EXPECT_FALSE(amf_has_value(end.data(), 3));
    EXPECT_FALSE(amf_has_value(value.data(), 2));
    EXPECT_TRUE(amf_has_value(value.data(), 3));
}

TEST(Amf0Reader, KindOfMarker) {
    // The index is the marker. Some markers share a kind: 2 and 12, the two string forms, give 4;
    // 5 and 6, null and undefined, give 1; 3 and 16, object and typed object, give 9. Object end,
    // at 9, gives 0.
    const int expected[] = {3, 2, 4, 9, 52, 1, 1, 16, 7, 0, 6, 5, 4, 61, 62, 8, 9, 0, 0};
    for (int marker = 0; marker < static_cast<int>(std::size(expected)); ++marker) {
        EXPECT_EQ(amf_kind_of_marker(marker), expected[marker]) << marker;
    }
    EXPECT_EQ(amf_kind_of_marker(255), 0);
    EXPECT_EQ(amf_kind_of_marker(-1), 0);
}

// Takes a plain function pointer, so the callers' lambdas cannot capture; what they need must be
// static or made inside them.
std::string captured(void (*write)(std::FILE*)) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    write(stream);
    // Closing flushes the stream and settles buffer and size, so both are read only after it. The
    // buffer is malloc memory that the caller of open_memstream has to free.
    std::fclose(stream);
    std::string out(buffer, size);
    std::free(buffer);
    return out;
}

TEST(Amf0Dump, NamedItems) {
    static const bytes input = cat({hex("03"),
                                    hex("00 01 61 05"),                          // a=NULL
                                    hex("00 01 62 01 01"),                       // b=1
                                    hex("00 01 63 00 3F F8 00 00 00 00 00 00"),  // c=1.500000
                                    hex("00 01 64 02 00 02 68 69"),              // d=hi
                                    hex("00 01 65 0B 00 00 00 00 00 00 00 00 00 00"),  // e= (date 0)
                                    hex("00 01 66 0A 00 00 00 02 00 40 00 00 00 00 00 00 00 05"),  // ARRAY[f]
                                    hex("00 01 67 08 00 00 00 01 00 01 78 05 00 00 09"),  // ECMA: nothing
                                    hex("00 00 09")});
    const std::string out = captured([](std::FILE* f) {
        amf_item_ptr item;
        ASSERT_GT(amf_read_value(input.data(), static_cast<int>(input.size()), &item), 0);
        amf_dump_item("", item.get(), f);
        amf_dump_item("none", nullptr, f);
    });
    // The object prints its members without a line for itself. Array elements have no name: the
    // number then drops the equals sign, while the null keeps it. The ECMA array g and the null
    // item called none leave no trace.
    EXPECT_EQ(out,
              "  a=NULL\n"
              "  b=1\n"
              "  c=1.500000\n"
              "  d=hi\n"
              "  e=\n"
              "ARRAY[f] {\n"
              "  2.000000\n"
              "  =NULL\n"
              "} 2\n");
}

TEST(Amf0Dump, BufferMap) {
    const std::string out = captured([](std::FILE* f) {
        bytes data(17);
        // 17 bytes force a second row. The last value is 16 * 16 = 256, which the cast cuts to 0,
        // so row 1 shows 0.
        for (int i = 0; i < 17; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 16);
        print_buffer_map(data.data(), static_cast<int>(data.size()), f);
    });
    EXPECT_EQ(out,
              "Buffer Map: \n"
              "      0   1   2   3   4   5   6   7   8   9  10  11  12  13  14  15\n"
              " 0:   0  10  20  30  40  50  60  70  80  90  a0  b0  c0  d0  e0  f0\n"
              " 1:   0\n");
}

}  // namespace
}  // namespace zorv
