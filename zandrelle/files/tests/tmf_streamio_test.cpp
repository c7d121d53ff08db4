/*
 * Checks the recording stream from both sides: the exact bytes it writes, and what it reads back
 * from whole, cut, damaged and hand-built files. Most cases record synthetic or ffmpeg-made frames
 * in an inner scope, because the header items are filled in when the stream closes, and then
 * inspect the file or read it again. Expected offsets come from padded() and layout_of(), which
 * work out the layout independently of the stream. Two cases fork a child, one to lose a writer
 * without closing it and one to cap memory. The rest cover the file size limit, a full disk and
 * calls in the wrong direction.
 */
#include "zandrelle/files/tmf_streamio.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/byte_helpers.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/files/tests/tmf_test_support.h"

namespace {

using namespace zorv;
using zorv::testing::find_item;
using zorv::testing::item_bytes;
using zorv::testing::read_all;
using zorv::testing::read_back;
using zorv::testing::be;
using zorv::testing::read_file;
using zorv::testing::sample_frame;
using zorv::testing::synthetic_payload;
using zorv::testing::temp_folder;
using zorv::testing::trace_capture;
using zorv::testing::write_file;
using zorv::testing::write_frames;

using bytes_t = std::vector<uint8_t>;

constexpr unsigned header_length = 1024;

sample_frame frame(int stream, uint32_t key, uint32_t pts, size_t size, uint32_t seed) {
    return zorv::testing::synthetic_frame(stream, key, pts, size, seed);
}

// Size of a frame in the file: header plus payload, rounded up to a multiple of 16. For 100 bytes
// that is 147 / 16 * 16 = 144, and an empty frame takes 32.
size_t padded(size_t payload) { return (tmf_frame_header_size + payload + 15) / 16 * 16; }

void append(bytes_t& to, std::initializer_list<uint8_t> more) { to.insert(to.end(), more); }
void append(bytes_t& to, const bytes_t& more) { to.insert(to.end(), more.begin(), more.end()); }

// The bytes are taken by value, so the caller's copy stays as it was and calls can be nested to
// change several bytes.
bytes_t with_byte(bytes_t b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}

bytes_t first_bytes(const bytes_t& b, size_t n) { return bytes_t(b.begin(), b.begin() + static_cast<long>(n)); }

// A numeric header item takes six bytes: the type, the length 4 and the value with its high byte
// first.
bytes_t number_item(uint8_t type, uint32_t v) {
    bytes_t b = {type, 4};
    append(b, be(v, 4));
    return b;
}

// "tmff", version, L, the items, zeros to L.
bytes_t file_header(uint8_t version, uint32_t length, const bytes_t& items) {
    // The header length is stored in three bytes, high byte first, so 1024 becomes 00 04 00.
    bytes_t b = {'t', 'm', 'f', 'f', version, static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
                 static_cast<uint8_t>(length)};
    append(b, items);
    // Grows but does not shrink: a header of declared length 7 keeps its 8-byte prefix, which lets
    // a case carry a length that is too small.
    if (b.size() < length) {
        b.resize(length, 0);
    }
    return b;
}

// A frame header as the writer lays it out.
bytes_t frame_header(uint32_t frame_length, uint8_t stream, uint32_t pts, uint32_t position) {
    // The key is fixed at 0 and pts fills both stamps, so this matches written frames only if they
    // have no key flag and equal stamps. The position counts units of 16 bytes from the start of
    // the file: offset 1024 gives 64.
    bytes_t b = {'f', 'r', 'm', ' '};
    append(b, be(frame_length, 4));
    append(b, {0, 32, 1, stream});
    append(b, be(0, 4));  // key
    append(b, be(0, 4));  // reserved
    append(b, be(pts, 4));
    append(b, be(pts, 4));
    append(b, be(position, 4));
    return b;
}

std::unique_ptr<byte_buffer> number(int type, int value) {
    auto item = std::make_unique<byte_buffer>(type);
    item->value = value;
    return item;
}

// Data goes in through write_at, whereas number() sets only the value field; the two kinds of item
// are stored differently in the header. With empty bytes the item has no data at all.
std::unique_ptr<byte_buffer> bytes_item(int type, const bytes_t& bytes) {
    auto item = std::make_unique<byte_buffer>(type);
    if (!bytes.empty()) {
        item->write_at(bytes.data(), static_cast<unsigned>(bytes.size()), 0);
    }
    return item;
}

class TmfStreamio : public ::testing::Test {
protected:
    std::string path(const std::string& name = "rec.tmf") const { return folder_.file(name); }

    // Writes the frames to a new recording and closes it.
    void record(const std::string& file, const std::vector<sample_frame>& frames, unsigned block = 262144) {
        // The stream is local, so leaving the function closes the file and completes its header. A
        // failed assertion returns from this helper only; the calling test goes on.
        tmf_streamio io(-1);
        ASSERT_EQ(io.create(file.c_str(), block, header_length), tmf_create_done);
        ASSERT_TRUE(write_frames(io, frames));
    }

    temp_folder folder_;
};

// Spells out both the header and the frame by hand, without frame_header() or padded(), so that an
// error in those helpers cannot hide one in the writer.
TEST_F(TmfStreamio, OneFrameFieldByField) {
    const bytes_t payload = synthetic_payload(100, 1);
    {
        tmf_streamio io(-1);
        ASSERT_EQ(io.create(path().c_str(), 262144, header_length), tmf_create_done);
        EXPECT_EQ(io.write(2, 1, 7, 1000, 960, payload.data(), 100), tmf_write_buffered);
        // Only payload bytes are counted, not the 32 bytes of header or the 12 of padding.
        EXPECT_EQ(io.payload_total(), 100u);
    }
    const bytes_t file = read_file(path());
    ASSERT_EQ(file.size(), header_length + 144u);

    bytes_t header = {'t', 'm', 'f', 'f', 2, 0x00, 0x04, 0x00};  // version 2, L = 1024
    append(header, number_item(1, 1024));  // offset reached before the header rewrite
    append(header, number_item(2, 32));    // frame header size; no item 3 for a single stamp
    append(header, number_item(4, 0));     // audio frames
    append(header, number_item(5, 1));     // video frames
    append(header, number_item(6, 0));     // other frames
    // The prefix and the five items fill 8 + 5 * 6 = 38 bytes; the other 986 must be zero.
    header.resize(header_length, 0);
    EXPECT_EQ(bytes_t(file.begin(), file.begin() + header_length), header);

    bytes_t expected = {'f', 'r', 'm', ' '};
    append(expected, {0, 0, 0, 132});        // frame length: 32 + 100
    append(expected, {0, 32});               // header size
    append(expected, {1});                   // constant 1
    append(expected, {2});                   // stream: video
    append(expected, {0, 0, 0, 1});          // key
    append(expected, {0, 0, 0, 7});          // reserved
    append(expected, {0, 0, 0x03, 0xE8});    // PTS 1000
    append(expected, {0, 0, 0x03, 0xC0});    // DTS 960
    append(expected, {0, 0, 0, 64});         // position: 1024 / 16
    append(expected, payload);
    expected.resize(expected.size() + 12, 0xFF);  // padding to 144
    EXPECT_EQ(bytes_t(file.begin() + header_length, file.end()), expected);
}

TEST_F(TmfStreamio, RecordingWithoutFramesIsTheBareHeader) {
    {
        tmf_streamio io(-1);
        ASSERT_EQ(io.create(path().c_str(), 262144, header_length), tmf_create_done);
        // A second create on an open stream is turned down and must not disturb the first
        // recording, whose bytes are compared below.
        EXPECT_EQ(io.create(path("other.tmf").c_str(), 262144, header_length), tmf_create_already_open);
    }
    bytes_t items;
    append(items, number_item(1, 0));  // no block was written
    append(items, number_item(2, 32));
    append(items, number_item(4, 0));
    append(items, number_item(5, 0));
    append(items, number_item(6, 0));
    EXPECT_EQ(read_file(path()), file_header(2, header_length, items));
    const read_back r = read_all(path());
    EXPECT_EQ(r.open_result, tmf_open_done);
    // The frame header size item was written at close, so a recording with no frames still counts
    // as finished.
    EXPECT_FALSE(r.unfinished);
    EXPECT_EQ(r.last_result, tmf_read_end);
    EXPECT_TRUE(r.frames.empty());
}

TEST_F(TmfStreamio, EveryFrameIsPaddedAndKnowsItsOffset) {
    // The sizes sit around the 16-byte step: 0 and 16 need no padding, 1 and 17 need 15 bytes, 15
    // needs one. The large payload spans many of the 1024-byte blocks used here, and the 3 bytes
    // after it show that the offset is still right afterwards.
    const std::vector<size_t> sizes = {0, 1, 15, 16, 17, 100, 1024, 262144 + 7, 3};
    std::vector<sample_frame> frames;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Streams run 1, 2, 3 and the key stays 0, as frame_header() expects. Each seed differs,
        // so swapped payloads would be noticed.
        frames.push_back(frame(static_cast<int>(i % 3) + 1, 0, static_cast<uint32_t>(i * 40), sizes[i],
                               static_cast<uint32_t>(i)));
    }
    record(path(), frames, 1024);

    // Walk the file by its layout alone.
    const bytes_t file = read_file(path());
    // The first frames start at 1024, 1056 and 1104, so their position fields hold 64, 66 and 69.
    size_t at = header_length;
    for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i) + " of " + std::to_string(sizes[i]) + " bytes");
        ASSERT_LE(at + padded(sizes[i]), file.size());
        EXPECT_EQ(bytes_t(file.begin() + at, file.begin() + at + 32),
                  frame_header(static_cast<uint32_t>(32 + sizes[i]), static_cast<uint8_t>(i % 3 + 1),
                               static_cast<uint32_t>(i * 40), static_cast<uint32_t>(at / 16)));
        EXPECT_EQ(bytes_t(file.begin() + at + 32, file.begin() + at + 32 + sizes[i]), frames[i].bytes);
        const auto pad_begin = file.begin() + at + 32 + sizes[i];
        const auto pad_end = file.begin() + at + padded(sizes[i]);
        EXPECT_TRUE(std::all_of(pad_begin, pad_end, [](uint8_t b) { return b == 0xFF; }));
        at += padded(sizes[i]);
    }
    // Nothing may follow the padding of the last frame.
    EXPECT_EQ(at, file.size());

    const read_back r = read_all(path());
    EXPECT_EQ(r.frames, frames);
    EXPECT_EQ(r.last_result, tmf_read_end);
}

TEST_F(TmfStreamio, HeaderKeepsCountsDurationAndItems) {
    const bytes_t sps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00};
    {
        tmf_streamio io(-1);
        ASSERT_EQ(io.create(path().c_str(), 262144, header_length), tmf_create_done);
        header_item_list& items = io.items();
        items.push_back(number(tmf_item_audio_codec, 15));
        items.push_back(number(tmf_item_channels, 2));
        items.push_back(bytes_item(tmf_item_sps, sps));
        items.push_back(bytes_item(tmf_item_pps, {}));              // not captured: left out
        items.push_back(bytes_item(tmf_item_audio_config, bytes_t(256, 0x11)));  // too long for one length byte
        // Comes after two items that are left out and must still be stored: an item that cannot be
        // represented is passed over alone, unlike one that finds no room in the header.
        items.push_back(number(tmf_item_audio_timescale, 48000));
        items.push_back(number(300, 1));  // no such type byte
        // Stamps 0, 40, 80: the first stamp of 0 does not stay the minimum, so the duration is 40.
        ASSERT_TRUE(write_frames(io, {frame(2, 1, 0, 10, 1), frame(1, 0, 40, 10, 2), frame(7, 0, 80, 10, 3)}));
    }
    tmf_streamio reader(0);
    ASSERT_EQ(reader.open(path().c_str(), 262144), tmf_open_done);
    const tmf_header_info& h = reader.header();
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.header_length, header_length);
    EXPECT_EQ(h.frame_header_size, 32u);
    EXPECT_EQ(h.duration, 40u);
    EXPECT_EQ(h.audio_frames, 1u);
    EXPECT_EQ(h.video_frames, 1u);
    // Stream 7 is neither audio (1) nor video (2), so it falls into the third count.
    EXPECT_EQ(h.other_frames, 1u);

    std::vector<int> types;
    for (const auto& item : h.items) {
        types.push_back(item->tag);
    }
    // The items keep the order in which they were added. The fixed ones, such as the counts, are
    // turned into fields of the header and do not show up in this list.
    EXPECT_EQ(types, (std::vector<int>{16, 17, 35, 7}));
    uint32_t v = 0;
    ASSERT_TRUE(tmf_item_number(*find_item(h.items, 16), &v));
    EXPECT_EQ(v, 15u);
    ASSERT_TRUE(tmf_item_number(*find_item(h.items, 17), &v));
    EXPECT_EQ(v, 2u);
    ASSERT_TRUE(tmf_item_number(*find_item(h.items, 7), &v));
    EXPECT_EQ(v, 48000u);
    EXPECT_EQ(item_bytes(h.items, 35), sps);
}

TEST_F(TmfStreamio, ItemsPastTheHeaderLengthAreLeftOut) {
    trace_capture trace(3);
    // The trace line is looked for after the stream is gone, because the overflow is found when
    // the header is written at close. The number is therefore saved beforehand.
    int instance = 0;
    {
        tmf_streamio io(-1);
        instance = io.instance();
        // 64 bytes: the prefix and the five fixed items take 38, two numbers 12 more.
        ASSERT_EQ(io.create(path().c_str(), 262144, 64), tmf_create_done);
        io.items().push_back(number(tmf_item_audio_codec, 15));
        io.items().push_back(number(tmf_item_channels, 1));
        io.items().push_back(bytes_item(tmf_item_sps, bytes_t(20, 0x67)));  // does not fit
        io.items().push_back(number(tmf_item_samplerate, 44100));         // would fit, but follows
        // A single frame has a single stamp, so no duration item is written; with one, the fixed
        // items would take 44 bytes instead of 38 and the sums above would change. After 50 bytes
        // 14 are left, while the 20-byte SPS needs 22 with its type and length.
        ASSERT_TRUE(write_frames(io, {frame(1, 0, 5, 30, 1)}));
    }
    // An overflow is only reported in the trace: the writes succeed and the recording stays
    // readable.
    EXPECT_NE(trace.text().find("tmf[" + std::to_string(instance) + "]::replaceheader::tlv overflow"),
              std::string::npos);
    tmf_streamio reader(0);
    ASSERT_EQ(reader.open(path().c_str(), 262144), tmf_open_done);
    ASSERT_EQ(reader.header().items.size(), 2u);
    EXPECT_EQ(reader.header().items[0]->tag, 16);
    EXPECT_EQ(reader.header().items[1]->tag, 17);
    reader.close();
    const read_back r = read_all(path());
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.positions[0], 4u);  // the frame starts at 64
    EXPECT_EQ(r.last_result, tmf_read_end);
}

TEST_F(TmfStreamio, CreateRefusals) {
    struct refusal {
        const char* name;
        std::string path;
        unsigned header_length;
    };
    // The bounds mirror those of the reader, which MalformedHeadersAreRefused tries with the same
    // 7 and 512001. A recording outside them could be written but not opened again.
    const refusal cases[] = {
        {"missing folder", folder_.file("none/rec.tmf"), 1024},
        {"header shorter than its prefix", path(), 7},
        {"header longer than readers accept", path(), 512001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        trace_capture trace(2);
        tmf_streamio io(-1);
        EXPECT_EQ(io.create(c.path.c_str(), 262144, c.header_length), tmf_create_failed);
        EXPECT_FALSE(io.is_open());
        EXPECT_NE(trace.text().find("tmf[" + std::to_string(io.instance()) + "]::create<" + c.path + "> fail"),
                  std::string::npos);
        // A stream whose create failed can still be called; it turns the write down.
        EXPECT_EQ(io.write(1, 0, 0, 0, 0, "x", 1), tmf_write_refused);
    }
    tmf_streamio io(-1);
    // Stands outside the table because its path is a std::string, which cannot hold a null
    // pointer.
    EXPECT_EQ(io.create(nullptr, 262144, 1024), tmf_create_failed);
}

// ---- real frames ------------------------------------------------------------------------------

class TmfRealFrames : public TmfStreamio {
protected:
    // Runs once for each suite built on this fixture, so TmfRealFrames and TmfRoundTrip each make
    // their own frames. When no frames can be made the pointer stays null, and SetUp() reports it
    // for each test.
    static void SetUpTestSuite() {
        temp_folder folder;
        auto video = zorv::testing::make_h264_frames(folder, 60, 0);
        auto audio = zorv::testing::make_aac_frames(folder, 100, 10);
        if (video.empty() || audio.empty()) {
            return;
        }
        frames_ = new std::vector<sample_frame>(zorv::testing::interleave(video, audio));
        // An empty frame, a frame of another stream and one larger than a block among them.
        frames_->insert(frames_->begin() + 40, frame(1, 0, 700, 0, 0));
        frames_->insert(frames_->begin() + 70, frame(9, 0, 1100, 33, 1));
        // At 300000 bytes this payload is larger than the 262144-byte block, the largest any mode
        // uses. The fixed insert places need an interleaved list of at least 88 frames.
        frames_->insert(frames_->begin() + 90, frame(2, 1, 1500, 300000, 2));
    }
    static void TearDownTestSuite() {
        delete frames_;
        // Cleared because the static pointer is shared with the suite that runs next; SetUp()
        // would otherwise take a deleted list for a valid one.
        frames_ = nullptr;
    }
    void SetUp() override {
        if (frames_ == nullptr) {
            // A fatal failure in SetUp keeps the test body from running, so frames() is not
            // reached with a null pointer.
            GTEST_FAIL() << "no frames from ffmpeg";
        }
    }
    static const std::vector<sample_frame>& frames() { return *frames_; }

    static std::vector<sample_frame>* frames_;
};
std::vector<sample_frame>* TmfRealFrames::frames_ = nullptr;

// One way of reading a recording. The block size serves the writer too, while headroom and
// give_away concern only the read call.
struct read_mode {
    unsigned block;
    unsigned headroom;
    bool give_away;
};

// GoogleTest finds this function through the argument's namespace, so it must stay beside
// read_mode; without it a failure would show the parameter as raw bytes.
void PrintTo(const read_mode& m, std::ostream* out) {
    *out << "block " << m.block << ", headroom " << m.headroom << (m.give_away ? ", given away" : ", own block");
}

class TmfRoundTrip : public TmfRealFrames, public ::testing::WithParamInterface<read_mode> {};

TEST_P(TmfRoundTrip, FramesAndItemsComeBackByteForByte) {
    const read_mode mode = GetParam();
    const bytes_t sps = {0x67, 0x64, 0x00, 0x0C};
    {
        tmf_streamio io(-1);
        ASSERT_EQ(io.create(path().c_str(), mode.block, header_length), tmf_create_done);
        io.items().push_back(number(tmf_item_video_codec, 27));
        io.items().push_back(bytes_item(tmf_item_sps, sps));
        ASSERT_TRUE(write_frames(io, frames()));
    }
    const read_back r = read_all(path(), mode.block, mode.headroom, mode.give_away);
    ASSERT_EQ(r.open_result, tmf_open_done);
    EXPECT_EQ(r.last_result, tmf_read_end);
    ASSERT_EQ(r.frames.size(), frames().size());
    // Recomputed from the payload sizes alone. It gives the expected position of each frame and,
    // after the last one, the size of the whole file.
    uint64_t offset = header_length;
    for (size_t i = 0; i < frames().size(); ++i) {
        // Stops at the first frame that differs, since one lost frame would make those after it
        // differ as well.
        ASSERT_EQ(r.frames[i], frames()[i]) << "frame " << i;
        EXPECT_EQ(r.positions[i], offset / 16) << "frame " << i;
        offset += padded(frames()[i].bytes.size());
    }
    EXPECT_EQ(read_file(path()).size(), offset);

    tmf_streamio reader(0);
    ASSERT_EQ(reader.open(path().c_str(), mode.block), tmf_open_done);
    const auto count = [&](int stream) {
        return static_cast<uint32_t>(std::count_if(frames().begin(), frames().end(),
                                                   [&](const sample_frame& f) { return f.stream == stream; }));
    };
    EXPECT_EQ(reader.header().audio_frames, count(1));
    EXPECT_EQ(reader.header().video_frames, count(2));
    // The one frame outside audio and video is the stream 9 frame added in SetUpTestSuite().
    EXPECT_EQ(reader.header().other_frames, 1u);
    EXPECT_EQ(item_bytes(reader.header().items, tmf_item_sps), sps);
}

// Covers both block sizes with the payload kept in the reader's block and with it given away. The
// generated names use letters, digits and underscores only, as GoogleTest requires, and must
// differ from mode to mode.
INSTANTIATE_TEST_SUITE_P(Modes, TmfRoundTrip,
                         ::testing::Values(read_mode{262144, 0, false}, read_mode{1024, 0, false},
                                           read_mode{1024, 16, true}, read_mode{262144, 32, true}),
                         [](const auto& info) {
                             const read_mode& m = info.param;
                             return "block" + std::to_string(m.block) + "_headroom" + std::to_string(m.headroom) +
                                    (m.give_away ? "_given" : "_own");
                         });

TEST_F(TmfStreamio, EmptyFrameIsAFrameNotTheEnd) {
    const std::vector<sample_frame> frames = {frame(2, 1, 0, 500, 1), frame(1, 0, 40, 0, 0), frame(2, 0, 80, 70, 2)};
    record(path(), frames);
    tmf_streamio io(0);
    ASSERT_EQ(io.open(path().c_str(), 262144), tmf_open_done);
    for (const auto& expected : frames) {
        tmf_frame_header h;
        void* data = nullptr;
        ASSERT_EQ(io.read(&h, &data, 0, false), tmf_read_frame);
        // Even a frame without payload yields a pointer, so callers must tell the end by the
        // result and not by null data or a length of 0.
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(h.payload_length(), expected.bytes.size());
        EXPECT_EQ(h.pts, expected.pts);
        EXPECT_EQ(h.stream, expected.stream);
    }
    tmf_frame_header h;
    void* data = nullptr;
    EXPECT_EQ(io.read(&h, &data, 0, false), tmf_read_end);
    // Reading on after the end gives the end again. The missing data pointer in the next call is
    // refused even here.
    EXPECT_EQ(io.read(&h, &data, 0, false), tmf_read_end);
    EXPECT_EQ(io.read(&h, nullptr, 0, false), tmf_read_refused);
}

// Frame i ends (payload included, padding not) at ends[i]; its padding ends at boundaries[i].
struct layout {
    // For one frame of 100 bytes this holds 1156, which is 1024 + 32 + 100.
    std::vector<size_t> ends;
    // Starts with the end of the file header, so in order entry i is where frame i begins and
    // entry i + 1 is where its padding ends. One frame of 100 bytes gives 1024 and 1168. A frame
    // takes at least 32 bytes, so no two entries coincide.
    std::set<size_t> boundaries;
};

layout layout_of(const std::vector<sample_frame>& frames) {
    layout l;
    size_t at = header_length;
    l.boundaries.insert(at);
    for (const auto& f : frames) {
        l.ends.push_back(at + 32 + f.bytes.size());
        at += padded(f.bytes.size());
        l.boundaries.insert(at);
    }
    return l;
}

enum class file_kind { finished, never_closed };

// A frame counts once its payload is complete, even if padding is missing. With a single 100-byte
// frame, a cut at 1156 gives 1 and a cut at 1155 gives 0.
size_t whole_frames_before(const layout& l, size_t cut) {
    return static_cast<size_t>(std::count_if(l.ends.begin(), l.ends.end(), [&](size_t end) { return end <= cut; }));
}

TEST_F(TmfRealFrames, CutRecordingReadsToItsLastWholeFrameAndReportsTheCut) {
    record(path(), frames(), 1024);
    const bytes_t whole = read_file(path());
    const layout l = layout_of(frames());
    // Ties the computed layout to the real file before the expectations below are built on it.
    ASSERT_EQ(*l.boundaries.rbegin(), whole.size());

    // What a recording that was never closed holds: the same bytes with an empty header.
    bytes_t never_closed = whole;
    std::fill(never_closed.begin() + 8, never_closed.begin() + header_length, 0);

    // The fixed cuts lie on both sides of each step in opening: below 8 bytes there is no prefix,
    // from 8 to 1023 the header is incomplete, and from 1024 on the file opens.
    std::vector<size_t> cuts = {0, 7, 8, header_length - 1, header_length, whole.size()};
    for (size_t i = 0; i < l.ends.size(); i += 7) {
        cuts.push_back(l.ends[i]);       // payload whole, padding cut off
        cuts.push_back(l.ends[i] - 1);   // last payload byte missing
        cuts.push_back(*std::next(l.boundaries.begin(), static_cast<long>(i)) + 20);  // inside a frame header
    }
    // The fixed seed draws the same cuts on each run with the same standard library, so a failure
    // can be repeated. The range includes the full size.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<size_t> anywhere(0, whole.size());
    for (int i = 0; i < 300; ++i) {
        cuts.push_back(anywhere(random));
    }
    for (file_kind kind : {file_kind::finished, file_kind::never_closed}) {
        const bytes_t& source = kind == file_kind::finished ? whole : never_closed;
        for (size_t cut : cuts) {
            SCOPED_TRACE((kind == file_kind::finished ? "closed file cut at " : "unclosed file cut at ") +
                         std::to_string(cut));
            ASSERT_TRUE(write_file(path("cut.tmf"), bytes_t(source.begin(), source.begin() + static_cast<long>(cut))));
            const read_back r = read_all(path("cut.tmf"), 1024);
            if (cut < 8) {
                EXPECT_EQ(r.open_result, tmf_open_failed);
                continue;
            }
            if (cut < header_length) {
                EXPECT_EQ(r.open_result, tmf_open_short_header);
                continue;
            }
            ASSERT_EQ(r.open_result, tmf_open_done);
            EXPECT_EQ(r.unfinished, kind == file_kind::never_closed);
            const size_t expected = whole_frames_before(l, cut);
            ASSERT_EQ(r.frames.size(), expected);
            EXPECT_TRUE(std::equal(r.frames.begin(), r.frames.end(), frames().begin()));
            // Only the whole file ends cleanly; an unclosed one has no counts and may end at any frame.
            const bool clean = kind == file_kind::finished ? cut == whole.size() : l.boundaries.count(cut) > 0;
            // Cut at 1024, both files yield no frame, but the closed one reports a truncation
            // because its header promises frames, while the unclosed one simply ends. A cut that
            // loses only the padding of a frame keeps the frame and still counts as truncated.
            EXPECT_EQ(r.last_result, clean ? tmf_read_end : tmf_read_truncated);
        }
    }
}

TEST_F(TmfRealFrames, RecordingOfAProcessThatDiedReadsBack) {
    const std::string file = path();
    // The path is fetched before the fork so that parent and child work on the same file. The
    // child answers through its exit status, since assertions failing there would not reach the
    // parent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Write without closing, then end the process the hard way: no header rewrite, no final
        // flush, and whatever the C stream still buffers is lost.
        auto* io = new tmf_streamio(-1);
        if (io->create(file.c_str(), 1024, header_length) != tmf_create_done || !write_frames(*io, frames())) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // How much reached the disk depends on buffering, so the expected number of frames is derived
    // from the size actually found.
    const size_t size = read_file(file).size();
    const layout l = layout_of(frames());
    const size_t expected = whole_frames_before(l, size);
    // Guards against passing on an almost empty file, where there would be little to compare.
    ASSERT_GT(expected, 10u) << "the dead writer left " << size << " bytes";
    const read_back r = read_all(file);
    ASSERT_EQ(r.open_result, tmf_open_done);
    EXPECT_TRUE(r.unfinished);
    ASSERT_EQ(r.frames.size(), expected);
    EXPECT_TRUE(std::equal(r.frames.begin(), r.frames.end(), frames().begin()));
    // With no counts in the header the reader cannot know that frames are missing, so a file that
    // happens to stop on a frame boundary ends normally.
    EXPECT_EQ(r.last_result, l.boundaries.count(size) > 0 ? tmf_read_end : tmf_read_truncated);
}

TEST_F(TmfStreamio, GarbageBetweenFramesIsSkipped) {
    const std::vector<sample_frame> frames = {frame(2, 1, 0, 100, 1), frame(1, 0, 20, 45, 2), frame(2, 0, 40, 2000, 3)};
    record(path(), frames, 1024);
    const bytes_t clean = read_file(path());
    // 1024 + 144 = 1168, just behind the padding of the first frame.
    const size_t after_first = header_length + padded(100);
    // Every length up to a little more than a read block, so that the next "frm " also lands across
    // the end of a block.
    for (size_t garbage = 1; garbage <= 1100; ++garbage) {
        bytes_t file(clean.begin(), clean.begin() + static_cast<long>(after_first));
        // Repeats of 0xAB cannot form a frame marker. Most lengths also push the next frame off
        // the 16-byte grid: with 5 bytes it starts at 1173 while its position field still says 73,
        // so the reader must go by the marker and accept the mismatch.
        file.insert(file.end(), garbage, 0xAB);
        file.insert(file.end(), clean.begin() + static_cast<long>(after_first), clean.end());
        ASSERT_TRUE(write_file(path("garbage.tmf"), file));
        const read_back r = read_all(path("garbage.tmf"), 1024);
        ASSERT_EQ(r.frames, frames) << garbage << " bytes of garbage";
        ASSERT_EQ(r.last_result, tmf_read_end) << garbage << " bytes of garbage";
    }
}

TEST_F(TmfStreamio, GarbageAtTheEndIsNotAFrame) {
    record(path(), {frame(2, 1, 0, 100, 1)});
    bytes_t file = read_file(path());
    file.insert(file.end(), 3000, 0);
    ASSERT_TRUE(write_file(path(), file));
    const read_back r = read_all(path(), 1024);
    EXPECT_EQ(r.frames.size(), 1u);
    // The header counts one frame and that frame was read, yet the trailing zeros are reported as
    // lost sync and not as a normal end.
    EXPECT_EQ(r.last_result, tmf_read_no_sync);
}

TEST_F(TmfStreamio, VersionOneFramesHaveNoPadding) {
    bytes_t file = file_header(1, 64, number_item(2, 32));
    // The first frame ends at 64 + 37 = 101 and the second starts right there. In version 2 it
    // would start at 112, so a reader that skipped padding here would miss its marker. The header
    // has no frame counts, and the end is still a normal one.
    append(file, frame_header(32 + 5, 2, 100, 4));
    append(file, {1, 2, 3, 4, 5});
    append(file, frame_header(32 + 3, 1, 120, 0));
    append(file, {6, 7, 8});
    ASSERT_TRUE(write_file(path(), file));
    const read_back r = read_all(path());
    ASSERT_EQ(r.open_result, tmf_open_done);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0].bytes, (bytes_t{1, 2, 3, 4, 5}));
    EXPECT_EQ(r.frames[1].bytes, (bytes_t{6, 7, 8}));
    EXPECT_EQ(r.frames[1].pts, 120u);
    EXPECT_EQ(r.last_result, tmf_read_end);
}

TEST_F(TmfStreamio, MalformedHeadersAreRefused) {
    const bytes_t item2 = number_item(2, 32);
    struct malformed {
        const char* name;
        bytes_t file;
        int expected;
    };
    // Type 20 of 60 bytes from offset 14: past 64.
    const bytes_t past_end = with_byte(with_byte(file_header(2, 64, item2), 14, 20), 15, 60);
    // A frame count is not checked when the file is opened, so even the largest one must be
    // accepted.
    bytes_t huge_count = item2;
    append(huge_count, number_item(4, 0xFFFFFFFF));
    // Each case should break one rule, so that its result names that rule. The length 2^24 - 1
    // comes with only 8 bytes of file and still expects a bad length: the range is checked before
    // the header is found to be short. A missing frame header size marks an unclosed recording and
    // opens, whereas a stored size of 0 is an error.
    const malformed cases[] = {
        {"fewer than 8 bytes", {'t', 'm', 'f', 'f', 2, 0, 4}, tmf_open_failed},
        {"wrong magic", with_byte(file_header(2, 1024, item2), 0, 'T'), tmf_open_bad_magic},
        {"header length 7", file_header(2, 7, {}), tmf_open_bad_length},
        {"header length 512001", file_header(2, 512001, item2), tmf_open_bad_length},
        {"header length 2^24 - 1", bytes_t{'t', 'm', 'f', 'f', 2, 0xFF, 0xFF, 0xFF}, tmf_open_bad_length},
        {"file shorter than its header", first_bytes(file_header(2, 1024, item2), 1000), tmf_open_short_header},
        {"item of length 0", file_header(2, 64, {2, 4, 0, 0, 0, 32, 17, 0}), tmf_open_bad_item},
        {"item past the header", past_end, tmf_open_bad_item},
        {"fixed item of 2 bytes", file_header(2, 64, {2, 2, 0, 32}), tmf_open_bad_fixed_item},
        {"no frame header size: a recording never closed", file_header(2, 64, number_item(5, 3)), tmf_open_done},
        {"frame header size 0", file_header(2, 64, number_item(2, 0)), tmf_open_no_frame_header},
        {"frame header size 513", file_header(2, 64, number_item(2, 513)), tmf_open_bad_frame_header},
        {"frame header size 16", file_header(2, 64, number_item(2, 16)), tmf_open_bad_frame_header},
        {"frame header size 2^32 - 1", file_header(2, 64, number_item(2, 0xFFFFFFFF)), tmf_open_bad_frame_header},
        {"frame count 2^32 - 1", file_header(2, 64, huge_count), tmf_open_done},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(path(), c.file));
        tmf_streamio io(0);
        EXPECT_EQ(io.open(path().c_str(), 262144), c.expected);
        // Any refusal must leave the stream closed.
        EXPECT_EQ(io.is_open(), c.expected == tmf_open_done);
    }
    tmf_streamio io(0);
    EXPECT_EQ(io.open(path("missing.tmf").c_str(), 262144), tmf_open_failed);
    EXPECT_EQ(io.open(nullptr, 262144), tmf_open_failed);
}

struct bad_frame {
    const char* name;
    uint32_t frame_length;
    int expected;
};
// The first three lengths are impossible and must be rejected as such; 2^32 - 16 would wrap to 0
// if 16 were added in 32 bits. The last two are allowed lengths, so the reader finds the fault
// only in the missing payload. Both tests below run through this table.
const bad_frame bad_frames[] = {
    {"length below the header size", 16, tmf_read_bad_frame},
    {"length 2^32 - 16", 0xFFFFFFF0u, tmf_read_bad_frame},
    {"length 2^31 - 1", 0x7FFFFFFFu, tmf_read_bad_frame},
    {"payload of the largest size, past the end", 32 + tmf_max_payload, tmf_read_truncated},
    {"payload past the end", 32 + 5000, tmf_read_truncated},
};

// Reads a file of one frame header of this length (and 100 bytes after it).
int read_bad_frame(const std::string& file, uint32_t frame_length) {
    // The file is 64 + 32 + 100 = 196 bytes long. Setup problems are returned as 100 and 101
    // instead of being asserted, because the function also runs in a forked child.
    bytes_t bytes = file_header(2, 64, number_item(2, 32));
    append(bytes, frame_header(frame_length, 2, 0, 4));
    bytes.resize(bytes.size() + 100, 0x55);
    if (!write_file(file, bytes)) {
        return 100;
    }
    tmf_streamio io(0);
    if (io.open(file.c_str(), 262144) != tmf_open_done) {
        return 101;
    }
    tmf_frame_header h;
    void* data = nullptr;
    return io.read(&h, &data, 16, true);
}

TEST_F(TmfStreamio, DamagedFrameLengthsAreRefused) {
    for (const auto& c : bad_frames) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_bad_frame(path(), c.frame_length), c.expected);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A constant rather than a conditional block around the test, so that its body is compiled in
// every build.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The same reads with the address space capped a little above what the process already uses: a
// reader that allocated what a damaged length asks for would fail here with no memory.
TEST_F(TmfStreamio, DamagedFrameLengthsAllocateNothingLarge) {
    if (sanitized) {
        GTEST_SKIP() << "the sanitizers reserve more address space than a cap allows";
    }
    const std::string file = path();
    // The limit is set in a child because it applies to a whole process and would otherwise hold
    // for the tests that follow.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        std::ifstream statm("/proc/self/statm");
        statm >> pages;
        // The first number in statm is the size of the address space in pages. The cap adds 32 MiB
        // to it, which leaves room for the reader's 262144-byte block.
        const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (32u << 20);
        const rlimit limit = {cap, cap};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(2);
        }
        int wrong = 0;
        for (const auto& c : bad_frames) {
            wrong += read_bad_frame(file, c.frame_length) != c.expected;
        }
        _exit(wrong == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Also catches a child that was ended by a signal instead of returning a status.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- the offset limit -------------------------------------------------------------------------

struct limit_case {
    const char* name;
    int64_t slack;  // limit minus the size the last frame would bring the file to
    bool accepted;
};

void PrintTo(const limit_case& c, std::ostream* out) { *out << c.name; }

class TmfLimit : public TmfStreamio, public ::testing::WithParamInterface<limit_case> {};

TEST_P(TmfLimit, WriteThatWouldPassTheLimitLeavesTheFileAsItWas) {
    const std::vector<sample_frame> first = {frame(2, 1, 0, 1000, 1), frame(1, 0, 20, 333, 2)};
    const sample_frame last = frame(2, 0, 40, 5000, 3);
    // 1024 + 1040 + 368 + 5040 = 7472, so the three cases set the limit to 7472, 7471 and 7456.
    // The last payload ends at 7464; refusing the frame at 7471 shows that its padding counts
    // towards the limit.
    const uint64_t full_size = header_length + padded(1000) + padded(333) + padded(5000);
    // The sum is done with signed numbers because slack may be negative.
    const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(full_size) + GetParam().slack);

    // The same two frames with the same block size, so that after a refusal the files can be
    // compared byte for byte, header included.
    record(path("reference.tmf"), first, 1024);
    {
        tmf_streamio io(-1, limit);
        ASSERT_EQ(io.create(path().c_str(), 1024, header_length), tmf_create_done);
        ASSERT_TRUE(write_frames(io, first));
        const int result = io.write(last.stream, last.key, 0, last.pts, last.dts, last.bytes.data(),
                                    static_cast<unsigned>(last.bytes.size()));
        EXPECT_EQ(result >= 0, GetParam().accepted) << result;
        if (!GetParam().accepted) {
            EXPECT_EQ(result, tmf_write_full);
            EXPECT_EQ(io.payload_total(), 1000u + 333u);
        }
    }
    const read_back r = read_all(path());
    EXPECT_EQ(r.last_result, tmf_read_end);
    if (GetParam().accepted) {
        EXPECT_EQ(read_file(path()).size(), full_size);
        EXPECT_EQ(r.frames.size(), 3u);
    } else {
        // Closed as if the refused frame had never been offered.
        EXPECT_EQ(read_file(path()), read_file(path("reference.tmf")));
        EXPECT_EQ(r.frames, first);
    }
}

INSTANTIATE_TEST_SUITE_P(Boundary, TmfLimit,
                         ::testing::Values(limit_case{"EndsAtTheLimit", 0, true},
                                           limit_case{"EndsOneBytePast", -1, false},
                                           limit_case{"EndsOnePaddedFramePast", -16, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TmfStreamio, WriterGoesOnAfterARefusedFrame) {
    // The limit is 1024 + 1040 + 32 = 2096. After the first frame the file stands at 2064, so a
    // one-byte payload, which needs 48, is refused, while an empty frame of 32 ends exactly at the
    // limit.
    tmf_streamio io(-1, header_length + padded(1000) + padded(0));
    ASSERT_EQ(io.create(path().c_str(), 1024, header_length), tmf_create_done);
    const bytes_t payload = synthetic_payload(1000, 1);
    ASSERT_GE(io.write(2, 1, 0, 0, 0, payload.data(), 1000), 0);
    EXPECT_EQ(io.write(2, 0, 0, 40, 40, payload.data(), 1), tmf_write_full);
    // A frame above the payload limit is refused, not reported as one that a new file would take.
    const bytes_t too_long(tmf_max_payload + 1, 0);
    EXPECT_EQ(io.write(2, 0, 0, 45, 45, too_long.data(), tmf_max_payload + 1), tmf_write_refused);
    EXPECT_GE(io.write(1, 0, 0, 50, 50, nullptr, 0), 0);  // an empty frame still fits
    EXPECT_EQ(io.write(1, 0, 0, 60, 60, nullptr, 0), tmf_write_full);
    io.close();
    const read_back r = read_all(path());
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_TRUE(r.frames[1].bytes.empty());
    EXPECT_EQ(r.last_result, tmf_read_end);
}

TEST_F(TmfStreamio, FailingDiskIsReported) {
    tmf_streamio io(-1);
    // On Linux this device can be opened, but writing to it fails for lack of space, so create
    // still succeeds.
    ASSERT_EQ(io.create("/dev/full", 1024, header_length), tmf_create_done);
    const bytes_t payload = synthetic_payload(4000, 1);
    int result = 0;
    // Buffering can hide the failure from the first writes, so up to 400000 bytes are offered
    // until it shows.
    for (int i = 0; i < 100 && result >= 0; ++i) {
        result = io.write(2, 0, 0, static_cast<uint32_t>(i * 40), 0, payload.data(), 4000);
    }
    EXPECT_EQ(result, tmf_write_failed);
    // The failure stays with the stream: even 10 bytes, which a buffer could hold, are turned down
    // afterwards.
    EXPECT_EQ(io.write(2, 0, 0, 0, 0, payload.data(), 10), tmf_write_failed);
    io.close();
    EXPECT_FALSE(io.is_open());
}

TEST_F(TmfStreamio, WrongDirectionAndMissingDataAreRefused) {
    record(path(), {frame(2, 1, 0, 10, 1)});
    tmf_streamio reader(0);
    ASSERT_EQ(reader.open(path().c_str(), 262144), tmf_open_done);
    EXPECT_EQ(reader.write(2, 0, 0, 0, 0, "x", 1), tmf_write_refused);
    // A second open gives the general failure, whereas a second create has a result of its own.
    EXPECT_EQ(reader.open(path().c_str(), 262144), tmf_open_failed);  // already open

    tmf_streamio writer(-1);
    ASSERT_EQ(writer.create(path("new.tmf").c_str(), 262144, header_length), tmf_create_done);
    void* data = nullptr;
    tmf_frame_header h;
    EXPECT_EQ(writer.read(&h, &data, 0, false), tmf_read_refused);
    // Null data is refused only with a length above 0; WriterGoesOnAfterARefusedFrame writes an
    // empty frame from a null pointer. The refused call must not add to the payload total.
    EXPECT_EQ(writer.write(2, 0, 0, 0, 0, nullptr, 10), tmf_write_refused);
    EXPECT_EQ(writer.payload_total(), 0u);
}

}  // namespace
