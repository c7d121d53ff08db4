// Random and mutated input for the chunk reader, the dispatch and the AMF0 reader: whatever a peer
// sends, nothing crashes or hangs, and the engine holds no more than its cap.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/support/exact_block.h"
#include "zandrelle/stream/amf0.h"
#include "zandrelle/stream/rtmp_psm.h"
#include "zandrelle/stream/tests/rtmp_test_support.h"

namespace zorv {
namespace {

using testing::amf_key;
using testing::amf_num;
using testing::amf_str;
using testing::be;
using testing::bytes;
using testing::canned;
using testing::cat;
using testing::chunk_list;
using testing::chunked;
using testing::exact_block;
using testing::hex;
using testing::pattern;

// The stream tests hold buffered_bytes() to this sum after each on_rtmp_data call. It has room for
// one message of the largest size, not one per chunk stream, so an engine that set storage aside
// for several long announced lengths at once could exceed it.
constexpr size_t buffered_limit =
    rtmp::max_message_size + rtmp::kept_message_capacity + rtmp::handshake_s0s1s2 + rtmp::input_slice;

// Counts what reaches the operations; decoded arguments are walked so that every node is touched.
class counting_engine : public rtmp_psm {
public:
    // Sets the base class's state directly, so a test can begin in the established state without
    // sending a handshake first.
    explicit counting_engine(int start_state) { state_ = start_state; }
    // A running sum rather than a plain count: several callbacks add payload bytes or text sizes
    // to it, so that the values they read are used. The stream test asks just whether it is above
    // 0.
    size_t calls = 0;

protected:
    int on_rtmp_state(int) override { return ++calls, 0; }
    int on_rtmp_message(const rtmp_chunk_header*, const uint8_t* data, int length) override {
        // Two bytes add up to at most 510, so this adds 1 each time; the comparison makes both
        // ends of the payload be read. There is no length check, so the method relies on a length
        // of at least 1.
        calls += data[0] + data[length - 1] > 600 ? 2 : 1;
        return 0;
    }
    int on_rtmp_invoke(const char* name, int, const amf_item* argument) override {
        calls += testing::describe(argument).size() + (name[0] != 0 ? 1 : 0);
        return 0;
    }
    int on_rtmp_notify(int, const char*, const uint8_t* data, int length, int) override {
        calls += length > 0 ? data[length - 1] : 0;
        return 0;
    }
    int on_rtmp_media(int, int, int, const uint8_t* data, int length, int) override {
        calls += length > 0 ? data[0] + data[length - 1] : 0;
        return 0;
    }
    // Reports the full length as taken, so the engine sees no short or failed send. Reading the
    // last byte needs a length of at least 1.
    int on_rtmp_sendbuf(const uint8_t* data, int length, int, int) override {
        calls += data[length - 1];
        return length;
    }
    // The clock follows calls instead of real time, which keeps a run repeatable: the same input
    // gives the engine the same times.
    std::time_t wall_clock_seconds() const override { return static_cast<std::time_t>(calls); }
};

// Builds well-formed streams for mutate to damage: command replies and metadata; a chunk size
// change with messages cut to fit it; interleaved messages with large chunk stream ids; and three
// audio messages whose headers shrink from full to format 1 to format 3. A few edits leave much of
// that structure intact.
std::vector<bytes> stream_seeds() {
    canned result;
    result.csid = 3;
    result.payload = cat({amf_str("_result"), amf_num(1), hex("03"), amf_key("fmsVer"), amf_str("FMS/3"), hex("00 00 09"),
                          hex("03"), amf_key("level"), amf_str("status"), amf_key("code"),
                          amf_str("NetConnection.Connect.Success"), hex("00 00 09")});
    canned status = result;
    // Puts the rarer AMF0 markers into one message: a null, a strict array of two whose second
    // element is an ECMA array holding a date, then a typed object named T holding a long string.
    status.payload = cat({amf_str("onStatus"), amf_num(0), hex("05"), hex("0A 00 00 00 02"), amf_num(1),
                          hex("08 00 00 00 01"), amf_key("k"), hex("0B 42 77 6B B3 E7 00 00 00 00 00"), hex("00 00 09"),
                          hex("10 00 01 54"), amf_key("x"), hex("0C 00 00 00 01 41"), hex("00 00 09")});
    canned meta;
    meta.csid = 5;
    meta.type = 18;
    meta.payload = cat({amf_str("@setDataFrame"), amf_str("onMetaData"), hex("08 00 00 00 01"), amf_key("w"), amf_num(2),
                        hex("00 00 09")});
    canned chunk_size;
    chunk_size.csid = 2;
    chunk_size.type = 1;
    // The messages after this one in its stream are cut at 64 bytes. A reader still using the old
    // chunk size would take their continuation headers for payload.
    chunk_size.payload = be(64, 4);
    canned ping;
    ping.csid = 2;
    ping.type = 4;
    ping.payload = hex("00 06 00 00 00 01");
    canned aggregate;
    aggregate.csid = 6;
    aggregate.type = 22;
    // Two inner tags in FLV layout: 2 bytes of video stamped 7 and 1 byte of audio stamped 9. Each
    // is followed by its size with the 11-byte tag header, 13 and 12.
    aggregate.payload = cat({hex("09"), be(2, 3), be(7, 3), hex("00 00 00 00 17 01"), be(13, 4), hex("08"), be(1, 3),
                             be(9, 3), hex("00 00 00 00 AF"), be(12, 4)});
    canned audio;
    audio.csid = 4;
    audio.type = 8;
    audio.msid = 1;
    audio.payload = pattern(300);
    canned video = audio;
    video.csid = 70;
    video.type = 9;
    // One more than 24 bits can hold, so this message needs the extended stamp. Chunk stream 70
    // needs the two-byte basic header, and 400 below the three-byte one, because the two-byte form
    // ends at 319.
    video.time = 0x1000000;
    video.payload = pattern(200, 3);
    canned far;
    far.csid = 400;
    far.type = 17;
    far.payload = cat({hex("00"), amf_str("onBWDone"), amf_num(0), hex("05")});
    // Kept as separate chunks so that the third stream can interleave them: 300 audio bytes make
    // 128, 128 and 44, 200 video bytes make 128 and 72. The reader has to hold both messages
    // partly filled.
    const auto a = chunk_list(audio);
    const auto v = chunk_list(video);
    return {
        cat({chunked(result), chunked(status), chunked(meta)}),
        cat({chunked(chunk_size), chunked(audio, 64), chunked(ping, 64), chunked(aggregate, 64)}),
        cat({a[0], v[0], a[1], v[1], a[2], chunked(far)}),
        cat({chunked(audio), chunked(canned{1, 4, 40, 8, 0, pattern(20), -1}), chunked(canned{3, 4, 0, 8, 0, pattern(20), -1})}),
    };
}

// Applies one to six random edits to its own copy. An erase can leave the input empty, so the
// later edits either check for that or, like the insertion, work on an empty vector.
bytes mutate(bytes input, std::mt19937& rng) {
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
    const int edits = 1 + static_cast<int>(rng() % 6);
    static const uint8_t interesting[] = {0x00, 0x01, 0x02, 0x03, 0x09, 0x3F, 0x40, 0x7F, 0x80, 0xC0, 0xC1, 0xFF};
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 6) {
            case 0:
                if (!input.empty()) input[pick(input.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                if (!input.empty()) input[pick(input.size())] = interesting[rng() % sizeof interesting];
                break;
            case 2: {
                const size_t at = pick(input.size() + 1);
                const size_t n = 1 + pick(8);
                for (size_t i = 0; i < n; ++i) input.insert(input.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
                break;
            }
            case 3:
                if (!input.empty()) {
                    const size_t at = pick(input.size());
                    // Clips the erased run to the tail: with 10 bytes, at = 8 and a draw of 16, n
                    // is 2.
                    const size_t n = std::min(input.size() - at, 1 + pick(16));
                    input.erase(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + n));
                }
                break;
            case 4:
                if (input.size() > 4) {
                    // Overwrites three bytes in big-endian order, the width of RTMP message
                    // lengths and stamps. With 5 bytes, at is 0 or 1, so at + 2 stays inside.
                    const size_t at = pick(input.size() - 3);
                    const uint32_t v = rng() % 2 ? 0xFFFFFF : static_cast<uint32_t>(rng());
                    input[at] = static_cast<uint8_t>(v >> 16);
                    input[at + 1] = static_cast<uint8_t>(v >> 8);
                    input[at + 2] = static_cast<uint8_t>(v);
                }
                break;
            default:
                if (!input.empty() && input.size() < 4096) {
                    const size_t at = pick(input.size());
                    const size_t n = std::min(input.size() - at, 1 + pick(64));
                    // The run is copied out first, because a vector's insert must not be given
                    // iterators into that same vector.
                    const bytes copy(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + n));
                    input.insert(input.begin() + static_cast<long>(pick(input.size() + 1)), copy.begin(), copy.end());
                }
                break;
        }
    }
    return input;
}

bytes random_bytes(std::mt19937& rng, size_t max_size) {
    bytes out(static_cast<size_t>(rng() % (max_size + 1)));
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

TEST(RtmpFuzz, ChunkReaderAndDispatchOnRandomAndMutatedStreams) {
    std::mt19937 rng(0x52544D50);
    const std::vector<bytes> seeds = stream_seeds();
    const bytes handshake = testing::server_handshake();
    size_t broken = 0;
    size_t delivered = 0;
    for (int i = 0; i < 200000; ++i) {
        // Of ten runs in a row, one starts in each handshake state and eight start established. A
        // multiple of ten is also a multiple of five, so the client handshake is followed by
        // random bytes and the server one by a mutated seed.
        const int role = i % 10 == 0 ? rtmp::state_client_handshake
                                     : (i % 10 == 1 ? rtmp::state_server_handshake : rtmp::state_established);
        bytes input = i % 5 == 0 ? random_bytes(rng, 700) : mutate(seeds[static_cast<size_t>(i) % seeds.size()], rng);
        if (role == rtmp::state_client_handshake) {
            input = cat({handshake, input});
        } else if (role == rtmp::state_server_handshake) {
            // A client sends 1 + 1536 bytes and later 1536 more. The first 1537 bytes of the
            // server's handshake serve as the opening part, and zeros as the rest.
            input = cat({bytes(handshake.begin(), handshake.begin() + 1537), bytes(1536, 0), input});
        }
        counting_engine engine(role);
        size_t at = 0;
        while (at < input.size()) {
            // Pieces of 1 to 300 bytes can end inside a header or a payload, so the engine has to
            // resume from partial input. The generator's fixed seed makes the printed i enough to
            // find a failing run again.
            const size_t n = std::min(input.size() - at, static_cast<size_t>(1 + rng() % 300));
            const exact_block piece(input.data() + at, n);
            const int result = engine.on_rtmp_data(piece.data(), piece.size());
            ASSERT_TRUE(result == 0 || result == -1) << i;
            ASSERT_LE(engine.buffered_bytes(), buffered_limit) << i;
            // -1 is final: the state must show it and the buffer must be empty by the time the
            // call returns. The rest of the input is not fed.
            if (result == -1) {
                ASSERT_EQ(engine.state(), -1);
                ASSERT_EQ(engine.buffered_bytes(), 0u);
                break;
            }
            at += n;
        }
        // Both totals count engines, not events, so each run adds at most 1 to either.
        broken += engine.state() == -1 ? 1 : 0;
        delivered += engine.calls > 0 ? 1 : 0;
    }
    // The run reached both the broken state and the callbacks.
    EXPECT_GT(broken, 1000u);
    EXPECT_GT(delivered, 1000u);
}

TEST(RtmpFuzz, HostileLengthsStayWithinTheCap) {
    std::mt19937 rng(7);
    for (int i = 0; i < 500; ++i) {
        counting_engine engine(rtmp::state_established);
        bytes input;
        // Headers announcing long messages on many chunk streams and type ids, each interrupted.
        for (int m = 0; m < 40; ++m) {
            canned c;
            c.csid = 3 + static_cast<int>(rng() % 60);
            c.type = static_cast<int>(rng() % 256);
            // The modulus makes the largest draw max_message_size + 1, so lengths just over the
            // limit can occur as well as 0.
            c.length = static_cast<int>(rng() % (rtmp::max_message_size + 2));
            c.payload = pattern(static_cast<size_t>(std::min(c.length, 128 + static_cast<int>(rng() % 200))));
            // Sends just the first chunk, so a longer message stays unfinished while the next
            // header arrives, often on another chunk stream. The first chunk is full whenever the
            // announced length is 128 or more.
            input = cat({input, chunk_list(c)[0]});
        }
        const exact_block whole(input);
        const int result = engine.on_rtmp_data(whole.data(), whole.size());
        ASSERT_TRUE(result == 0 || result == -1);
        ASSERT_LE(engine.buffered_bytes(), buffered_limit);
    }
}

// Valid values for the reader to start from: an object of simple members, a strict array, a typed
// object with a date, the marker 11 before a long string, and containers nested four deep.
std::vector<bytes> amf_seeds() {
    return {
        cat({hex("03"), amf_key("a"), amf_num(1), amf_key("b"), amf_str("x"), amf_key("c"), hex("01 01"), hex("00 00 09")}),
        cat({hex("0A 00 00 00 03"), amf_num(2), hex("05"), hex("08 00 00 00 01"), amf_key("q"), hex("06"), hex("00 00 09")}),
        cat({hex("10 00 02 54 54"), amf_key("d"), hex("0B 00 00 00 00 00 00 00 00 00 00"), hex("00 00 09")}),
        cat({hex("11 0C 00 00 00 02 41 42")}),
        cat({hex("03 00 01 6E 03 00 01 6E 0A 00 00 00 01 03 00 00 09 00 00 09 00 00 09")}),
    };
}

TEST(RtmpFuzz, Amf0ReaderOnRandomAndMutatedValues) {
    std::mt19937 rng(0x414D4630);
    const std::vector<bytes> seeds = amf_seeds();
    size_t decoded = 0;
    for (int i = 0; i < 300000; ++i) {
        const bytes input = i % 3 == 0 ? random_bytes(rng, 64) : mutate(seeds[static_cast<size_t>(i) % seeds.size()], rng);
        amf_item_ptr item;
        const exact_block value(input);
        // The result is -1 or the number of bytes consumed, so it can't exceed the input size. A
        // failure must leave item null, while a success may do so too, which is why the pointer is
        // checked before describe walks the tree.
        const int n = amf_read_value(value.data(), value.size(), &item);
        ASSERT_GE(n, -1) << i;
        ASSERT_LE(n, static_cast<int>(input.size())) << i;
        if (n < 0) {
            ASSERT_EQ(item, nullptr);
        } else if (item != nullptr) {
            decoded += testing::describe(item.get()).empty() ? 0 : 1;
        }
    }
    // Keeps the test from passing on rejections alone: more than 10000 of the 300000 inputs must
    // give an item with a description.
    EXPECT_GT(decoded, 10000u);
}

}  // namespace
}  // namespace zorv
