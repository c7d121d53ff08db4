// Random and mutated inputs for every parser and scan that outside files reach. Each input lies in
// a heap block of exactly its size, so the AddressSanitizer build reports any read past it; every
// build checks that the results stay inside the ranges the functions promise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/exact_block.h"
#include "tests/support/media_peers.h"
#include "zandrelle/codec/aac_bits.h"
#include "zandrelle/codec/h264_bits.h"
#include "zandrelle/codec/h264_sps.h"
#include "zorv.h"

namespace zorv {
namespace {

using testing::exact_block;
using bytes = std::vector<uint8_t>;

// Each round makes one input and passes it to all the checks below.
constexpr int rounds = 300000;
const int stream_types[] = {STREAM_TYPE_H264, STREAM_TYPE_H263, STREAM_TYPE_MPEG4_VISUAL, STREAM_TYPE_MPEG2_VIDEO,
                            STREAM_TYPE_AAC};

// Real units to mutate: the SPSs, PPSs and first slices of a few x264 streams, an avcC record made
// of them, and the start of one stream.
std::vector<bytes> real_seeds() {
    const testing::x264_recipe recipes[] = {
        {"high_1080", 1920, 1080, 25, "high", "yuv420p", false},
        {"interlaced", 720, 576, 25, "main", "yuv420p", true},
        {"high444", 640, 480, 30, "high444", "yuv444p", false},
    };
    std::vector<bytes> seeds;
    testing::temp_folder folder;
    for (const auto& recipe : recipes) {
        const std::string path = testing::make_h264_file(folder, recipe, 2);
        if (path.empty()) {
            ADD_FAILURE() << "ffmpeg could not make " << recipe.name;
            continue;
        }
        // Four-byte start codes put the NAL header at index 4 of each unit, which the indexes and
        // the "size() - 4" terms below depend on.
        const bytes stream = testing::with_four_byte_start_codes(testing::read_file(path));
        seeds.emplace_back(stream.begin(), stream.begin() + std::min<long>(2048, static_cast<long>(stream.size())));
        bytes units[2];
        int length = 0;
        // The search gets the bytes left and the offset to start from, and its length counts the
        // start code too, so adding it to the offset lands on the next unit. At most eight units
        // per stream are taken.
        for (int at = 0, n = 0; n < 8 && (at = find_next_nal(stream.data(), static_cast<int>(stream.size()) - at, at,
                                                            &length, false)) >= 0;
             at += length, ++n) {
            const bytes unit(stream.begin() + at, stream.begin() + at + std::min(length, 512));
            seeds.push_back(unit);
            const int type = unit[4] & 0x1F;
            if (type == 7 || type == 8) {
                // Type 7 (SPS) goes to slot 0 and type 8 (PPS) to slot 1; a later unit of the same
                // type replaces the earlier one.
                units[type - 7] = unit;
            }
        }
        if (!units[0].empty() && !units[1].empty()) {
            bytes record = {1, units[0][5], units[0][6], units[0][7], 0xFF, 0xE1};
            // Lengths are stored high byte first and leave out the start code: a unit of 300 bytes
            // gives 296, stored as 01 28. They are taken from the copied unit, which may have been
            // cut to 512 bytes, so the record agrees with itself.
            record.push_back(static_cast<uint8_t>((units[0].size() - 4) >> 8));
            record.push_back(static_cast<uint8_t>(units[0].size() - 4));
            record.insert(record.end(), units[0].begin() + 4, units[0].end());
            record.insert(record.end(), {1, static_cast<uint8_t>((units[1].size() - 4) >> 8),
                                         static_cast<uint8_t>(units[1].size() - 4)});
            record.insert(record.end(), units[1].begin() + 4, units[1].end());
            seeds.push_back(record);
        }
    }
    return seeds;
}

class input_maker {
public:
    // The fixed seed makes a run repeatable with the same standard library, so the round number in
    // a failure message leads back to its input.
    explicit input_maker(std::vector<bytes> seeds) : seeds_(std::move(seeds)), random_(20240611) {}

    bytes next() {
        // Three of ten inputs are random bytes and the others are edited seeds. Without seeds all
        // of them are random. A length of 0 is possible, so empty input is covered too.
        const int kind = pick(0, 9);
        if (kind <= 2 || seeds_.empty()) {
            bytes out(static_cast<size_t>(pick(0, 80)));
            for (auto& b : out) {
                b = static_cast<uint8_t>(pick(0, 255));
            }
            if (kind == 1 && out.size() >= 5) {  // past the SPS header checks
                out[0] = out[1] = out[2] = 0;
                out[3] = 1;
                out[4] = 0x67;
            } else if (kind == 2 && !out.empty()) {  // past the avcC version check
                out[0] = 1;
            }
            return out;
        }
        bytes out = seeds_[static_cast<size_t>(pick(0, static_cast<int>(seeds_.size()) - 1))];
        const int edits = pick(1, 4);
        // Cutting at index 0 empties the input. The loop has to stop then, because the next pick
        // would ask for a range from 0 to -1, which the distribution does not allow.
        for (int e = 0; e < edits && !out.empty(); ++e) {
            const auto at = static_cast<size_t>(pick(0, static_cast<int>(out.size()) - 1));
            switch (pick(0, 4)) {
                case 0: out[at] = static_cast<uint8_t>(pick(0, 255)); break;
                case 1: out[at] ^= static_cast<uint8_t>(1u << pick(0, 7)); break;
                case 2: out.resize(at); break;
                // Inserted zeros move everything behind them and can form or lengthen start codes.
                case 3: out.insert(out.begin() + static_cast<long>(at), static_cast<size_t>(pick(1, 8)), 0); break;
                default: out[at] = 0xFF; break;
            }
        }
        return out;
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

private:
    std::vector<bytes> seeds_;
    std::mt19937 random_;
};

// The SPS parser prints its "unsupported" lines on the standard output, and random input makes
// many: they go nowhere while it runs (test failures are still reported).
class quiet_stdout {
public:
    quiet_stdout() : saved_(dup(STDOUT_FILENO)) {
        // Text buffered before the redirection must go out first, or it would be lost in
        // /dev/null. The destructor flushes for the opposite reason: the parser's lines must leave
        // the buffer before the real output is back.
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~quiet_stdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    quiet_stdout(const quiet_stdout&) = delete;
    quiet_stdout& operator=(const quiet_stdout&) = delete;

private:
    int saved_;
};

void check_sps(const exact_block& in) {
    h264_sps_info info{};
    int result;
    {
        // The inner scope ends before the assertions, so their messages reach the real standard
        // output.
        const quiet_stdout quiet;
        result = h264_parse_sps(in.data(), in.size(), &info, 0);
    }
    ASSERT_GE(result, sps_malformed);
    ASSERT_LE(result, 31);
    if (result >= 0) {
        ASSERT_GT(info.width, 0);
        ASSERT_GT(info.height, 0);
        ASSERT_LE(info.width, 16 * info.width_in_mbs);
        // With frame_mbs_only at 0 the factor is 2, because a map unit then spans two macroblock
        // rows. 68 units with the flag at 1 allow 1088 lines, enough for 1080; 18 units with it at
        // 0 allow 576. Cropping may only make the picture smaller.
        ASSERT_LE(info.height, 16 * (2 - info.frame_mbs_only) * info.height_in_map_units);
    }
}

void check_slice(const exact_block& in, int frame_num_bits) {
    h264_slice_info info{};
    info.log2_max_frame_num = frame_num_bits;
    const int result = h264_parse_slice_header(in.data(), in.size(), &info, 0);
    ASSERT_TRUE(result == slice_ok || result == slice_bad_frame_num_bits || result == slice_bad_type ||
                result == slice_malformed)
        << result;
    if (result == slice_ok) {
        // The shift is done in 64 bits because the callers pass widths up to 40. Going through
        // uint32_t turns a negative frame_num into a huge number, which breaks the limit for
        // widths up to 31.
        ASSERT_LT(uint64_t{static_cast<uint32_t>(info.frame_num)}, uint64_t{1} << frame_num_bits);
    }
}

void check_avcc(const exact_block& in) {
    byte_buffer sps, pps;
    const int result = avcc_to_annexb(in.data(), in.size(), sps, pps, true);
    ASSERT_TRUE(result == avcc_ok || result == avcc_too_short || result == avcc_not_version_1) << result;
    if (result == avcc_ok) {
        // Both outputs carry a 4-byte start code that the record does not have. The 11 bytes are
        // what a record with one SPS and one PPS needs besides the units: 6 in front, 2 for the
        // SPS length, 1 count and 2 for the PPS length.
        ASSERT_LE(sps.length - 4 + pps.length - 4 + 11, in.size());
    }
}

void check_adts(const exact_block& in) {
    int rate = 0, channels = 0;
    const int result = adts_parse_header(in.data(), in.size(), &rate, &channels);
    // The parser gives a negative result for fewer than seven bytes and for nothing else; the
    // result has to fit in 13 bits.
    ASSERT_EQ(result < 0, in.size() < 7);
    ASSERT_LT(result, 1 << 13);
    if (result >= 0) {
        ASSERT_GE(rate, 0);
        ASSERT_LT(channels, 8);
    }
}

// A range [start, start + length) of the input, in a block that ends where the range ends.
struct sub_range {
    exact_block block;
    int start, length;
};

sub_range pick_range(const bytes& in, input_maker& maker) {
    const int size = static_cast<int>(in.size());
    // Empty input needs its own branch, since pick(0, -1) is not a valid range.
    const int start = size == 0 ? 0 : maker.pick(0, size - 1);
    const int length = maker.pick(0, size - start);
    // The block keeps the bytes before start, so offsets mean the same in the block and in the
    // input. Start 30 and length 20 give a block of 50 bytes.
    return {exact_block(in.data(), static_cast<size_t>(start + length)), start, length};
}

void check_scans(const bytes& in, input_maker& maker) {
    const exact_block whole(in);
    for (const int type : stream_types) {
        unsigned offset = 0;
        if (find_keyframe(type, whole.data(), whole.size(), &offset) == 1) {
            ASSERT_LE(static_cast<int>(offset), whole.size() - 5);
        }
    }
    const sub_range r = pick_range(in, maker);
    const int end = r.start + r.length;
    const uint32_t mask = 0xFFFFFF00u | static_cast<uint32_t>(maker.pick(0, 255));
    // The shift binds tighter than the mask, so the pattern is 0, 0x100 or 0x200: two zero bytes,
    // then 0, 1 or 2. The first three bytes must match in full, while the random low byte of the
    // mask decides which bits of the fourth must be zero.
    const uint32_t pattern = static_cast<uint32_t>(maker.pick(0, 2)) << 8 & mask;
    const int p = find_start_pattern(r.block.data(), r.length, r.start, pattern, mask);
    if (p >= 0) {
        ASSERT_GE(p, r.start);
        ASSERT_LE(p, end - 5);
        const uint32_t window = uint32_t{in[p]} << 24 | uint32_t{in[p + 1]} << 16 | uint32_t{in[p + 2]} << 8 | in[p + 3];
        ASSERT_EQ(window & mask, pattern);
    }
    for (const int type : stream_types) {
        const int code = find_start_code(type, r.block.data(), r.length, r.start);
        if (code >= 0) {
            ASSERT_GE(code, r.start);
            ASSERT_LE(code, end - 4);
        }
    }
    for (const bool need_end : {false, true}) {
        // Starting at -1 exposes a search that reports success without setting the length.
        int nal_length = -1;
        const int nal = find_next_nal(r.block.data(), r.length, r.start, &nal_length, need_end);
        if (nal >= 0) {
            ASSERT_GE(nal, r.start);
            ASSERT_GE(nal_length, 4);
            ASSERT_LE(nal + nal_length, end);  // the unit lies inside the caller's range
        }
    }
    const int idr = h264_find_idr(r.block.data(), r.length, r.start);
    ASSERT_TRUE(idr >= -1 && idr <= 1);
}

TEST(BitstreamRandomInput, NoReadOutsideTheInputAndResultsInRange) {
    input_maker maker(real_seeds());
    for (int round = 0; round < rounds; ++round) {
        const bytes in = maker.next();
        const exact_block block(in);
        // An ASSERT inside a helper only returns from that helper; this wrapper is what ends the
        // test.
        ASSERT_NO_FATAL_FAILURE(check_sps(block)) << "round " << round;
        ASSERT_NO_FATAL_FAILURE(check_slice(block, maker.pick(0, 40))) << "round " << round;
        if (in.size() > 4) {  // a slice behind its start code, as the callers hand it over
            const exact_block nal(in.data() + 4, in.size() - 4);
            ASSERT_NO_FATAL_FAILURE(check_slice(nal, maker.pick(1, 16))) << "round " << round;
        }
        ASSERT_NO_FATAL_FAILURE(check_avcc(block)) << "round " << round;
        ASSERT_NO_FATAL_FAILURE(check_adts(block)) << "round " << round;
        ASSERT_NO_FATAL_FAILURE(check_scans(in, maker)) << "round " << round;
    }
}

}  // namespace
}  // namespace zorv
