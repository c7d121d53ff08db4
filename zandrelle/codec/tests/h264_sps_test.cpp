/*
 * Checks the H.264 SPS and slice-header parsers in two ways. First, a bit writer builds units
 * field by field, so unusual, broken and cut-short input can be tried with known answers. Then
 * x264 encodes a set of recipes, and the parsed values are compared with what ffprobe reports for
 * the same file. The two parsers depend on each other in one direction: frame_num in a slice
 * header has a width that only the SPS tells, so the SPS is parsed first and its
 * log2_max_frame_num is copied into the slice record before that call.
 */
#include "zandrelle/codec/h264_sps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "tests/support/exact_block.h"
#include "tests/support/media_peers.h"
#include "zandrelle/codec/h264_bits.h"

namespace zorv {
namespace {

using testing::bit_writer;
using testing::exact_block;

// The fields of a sequence parameter set, written in the order of H.264 7.3.2.1.1.
struct sps_fields {
    // The defaults describe a plain baseline picture, and each test changes just the fields it is
    // about.
    int profile_idc = 66;
    int level_idc = 30;
    uint64_t sps_id = 0;
    uint64_t chroma_format_idc = 1;  // written for the high profiles only
    bool separate_colour_plane = false;
    uint64_t luma_depth_minus8 = 0;
    uint64_t chroma_depth_minus8 = 0;
    bool scaling_matrix = false;
    uint64_t log2_max_frame_num_minus4 = 0;
    uint64_t poc_type = 0;
    uint64_t log2_max_poc_lsb_minus4 = 2;
    std::vector<int64_t> poc_cycle;  // offset_for_ref_frame of type 1
    uint64_t num_ref_frames = 1;
    // 39 + 1 macroblocks of 16 pixels make 640 across, and 29 + 1 make 480 down.
    uint64_t width_mbs_minus1 = 39;
    uint64_t height_units_minus1 = 29;
    int width_code_zeros = -1;  // when 0 or more: a width code with that many leading zeros instead
    bool frame_mbs_only = true;
    bool mbaff = false;
    bool cropping = false;
    uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    bool vui = false;
    bool timing = false;
    uint32_t num_units_in_tick = 1;
    uint32_t time_scale = 50;
    bool fixed_frame_rate = true;
    bool video_signal = false;
};

// The profiles whose SPS carries the chroma format, bit depths and scaling flag. The builder uses
// this to decide what to write, and the test over all 256 profiles uses it as the expected answer.
bool high_profile(int profile_idc) {
    const int high[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(std::begin(high), std::end(high), profile_idc) != std::end(high);
}

// An SPS has no field markers, so the parser knows a field only by its position. Each condition
// here has to match the syntax exactly; one bit too many or too few would shift all that follows.
std::vector<uint8_t> build_sps(const sps_fields& f) {
    bit_writer w;
    // The zero byte between profile and level holds the constraint flags.
    w.put(static_cast<uint64_t>(f.profile_idc), 8).put(0, 8).put(static_cast<uint64_t>(f.level_idc), 8).ue(f.sps_id);
    if (high_profile(f.profile_idc)) {
        w.ue(f.chroma_format_idc);
        if (f.chroma_format_idc == 3) {
            w.flag(f.separate_colour_plane);
        }
        // The flag written as false is the lossless transform bypass, which stands between the bit
        // depths and the scaling-matrix flag.
        w.ue(f.luma_depth_minus8).ue(f.chroma_depth_minus8).flag(false).flag(f.scaling_matrix);
        if (f.scaling_matrix) {
            // Eight flags fit chroma formats 0 to 2; format 3 has twelve lists, so it must not be
            // combined with scaling_matrix here.
            w.put(0, 8);  // eight absent lists
        }
    }
    w.ue(f.log2_max_frame_num_minus4).ue(f.poc_type);
    if (f.poc_type == 0) {
        w.ue(f.log2_max_poc_lsb_minus4);
    } else if (f.poc_type == 1) {
        // Type 1 writes the always-zero flag, the offsets for non-reference pictures and for the
        // bottom field, then the count and that many cycle offsets. The signed values -2 and 3
        // must be stepped over correctly for the width to line up.
        w.flag(false).se(-2).se(3).ue(f.poc_cycle.size());
        for (int64_t offset : f.poc_cycle) {
            w.se(offset);
        }
    }
    w.ue(f.num_ref_frames).flag(false);
    if (f.width_code_zeros >= 0) {
        // An Exp-Golomb code is n zeros, a one, and n more bits. With 32 zeros and an all-ones
        // suffix the value is 2^33 - 2, which 32 bits can't hold.
        w.zeros(f.width_code_zeros).put(1, 1).put(~0ull, f.width_code_zeros);
    } else {
        w.ue(f.width_mbs_minus1);
    }
    // Height is counted in map units, which are 16 rows for frame-only coding and 32 otherwise.
    w.ue(f.height_units_minus1).flag(f.frame_mbs_only);
    if (!f.frame_mbs_only) {
        w.flag(f.mbaff);
    }
    // The first flag is direct_8x8_inference, which the standard requires to be set when
    // frame_mbs_only is not.
    w.flag(true).flag(f.cropping);
    if (f.cropping) {
        w.ue(f.crop_left).ue(f.crop_right).ue(f.crop_top).ue(f.crop_bottom);
    }
    w.flag(f.vui);
    if (f.vui) {
        w.flag(true).put(255, 8).put(4, 16).put(3, 16);  // Extended_SAR 4:3
        w.flag(true).flag(false);                         // overscan
        w.flag(f.video_signal);
        if (f.video_signal) {
            // Video format 5 (unspecified), limited range, then a colour description of three
            // one-byte codes. The group adds 29 bits in front of the timing fields, which the
            // parser has to step over.
            w.put(5, 3).flag(false).flag(true).put(0x010101, 24);
        }
        w.flag(true).ue(1).ue(1);  // chroma location
        w.flag(f.timing);
        if (f.timing) {
            w.put(f.num_units_in_tick, 32).put(f.time_scale, 32).flag(f.fixed_frame_rate);
        }
        w.flag(false).flag(false).flag(false);  // no HRD, no pic_struct, no bitstream restriction
    }
    w.trailing_bits();
    return w.nal(0x67);
}

// Copies the unit into a block of its own size for each call, so a read beyond the unit is a read
// beyond the block.
int parse(const std::vector<uint8_t>& unit, h264_sps_info* info) {
    const exact_block block(unit);
    return h264_parse_sps(block.data(), block.size(), info, 0);
}

TEST(H264Sps, HandMadeUnits) {
    struct Case {
        const char* name;
        std::function<void(sps_fields&)> change;
        // An expected result of 0 or more is the SPS id; a negative one is an error code.
        int result;
        // Checked when the result is an sps id.
        int width = 0, height = 0, width_in_mbs = 0, height_in_map_units = 0, chroma_format_idc = 0;
    };
    // Cropping is counted in units that depend on format and field coding. In 4:2:0 frames a unit
    // is 2 rows: 68 x 16 - 4 x 2 = 1080. With field coding it is 4 rows: 34 x 32 - 2 x 4 = 1080. A
    // crop of 240 units would remove all 480 rows, so the full size is reported instead. The
    // largest width row gives 2^27 macroblocks x 16 = 2^31 pixels, one more than an int holds.
    const Case cases[] = {
        {"baseline 640x480", [](sps_fields&) {}, 0, 640, 480, 40, 30, 1},
        {"1080 lines without cropping: the macroblock grid", [](sps_fields& f) { f.width_mbs_minus1 = 119; f.height_units_minus1 = 67; },
         0, 1920, 1088, 120, 68, 1},
        {"1080 lines cropped in 4:2:0 units",
         [](sps_fields& f) { f.width_mbs_minus1 = 119; f.height_units_minus1 = 67; f.cropping = true; f.crop_bottom = 4; },
         0, 1920, 1080, 120, 68, 1},
        {"field coding doubles the map units and the vertical crop unit",
         [](sps_fields& f) {
             f.profile_idc = 77; f.width_mbs_minus1 = 119; f.height_units_minus1 = 33; f.frame_mbs_only = false; f.mbaff = true;
             f.cropping = true; f.crop_bottom = 2;
         },
         0, 1920, 1080, 120, 34, 1},
        {"4:2:2 crops whole rows and pixel pairs",
         [](sps_fields& f) {
             // In 4:2:2 a unit is 2 columns by 1 row: 1920 - 2 x (1 + 1) = 1916 and 1088 - 8 =
             // 1080.
             f.profile_idc = 122; f.chroma_format_idc = 2; f.width_mbs_minus1 = 119; f.height_units_minus1 = 67;
             f.cropping = true; f.crop_left = 1; f.crop_right = 1; f.crop_bottom = 8;
         },
         0, 1916, 1080, 120, 68, 2},
        {"4:4:4 crops single pixels",
         [](sps_fields& f) {
             // 86 macroblocks are 1376 pixels, and 10 single-pixel units bring that to 1366.
             f.profile_idc = 244; f.chroma_format_idc = 3; f.width_mbs_minus1 = 85; f.height_units_minus1 = 47;
             f.cropping = true; f.crop_right = 10;
         },
         0, 1366, 768, 86, 48, 3},
        {"monochrome crops single rows",
         [](sps_fields& f) {
             f.profile_idc = 100; f.chroma_format_idc = 0; f.width_mbs_minus1 = 119; f.height_units_minus1 = 67;
             f.cropping = true; f.crop_bottom = 8;
         },
         0, 1920, 1080, 120, 68, 0},
        {"separate colour planes: the flag is read",
         [](sps_fields& f) {
             // Separate planes crop like monochrome, but field coding still doubles the rows: 15 x
             // 32 - 3 x 2 = 474.
             f.profile_idc = 244; f.chroma_format_idc = 3; f.separate_colour_plane = true; f.frame_mbs_only = false;
             f.height_units_minus1 = 14; f.cropping = true; f.crop_bottom = 3;
         },
         0, 640, 474, 40, 15, 3},
        {"profile 44 carries chroma_format_idc",
         [](sps_fields& f) { f.profile_idc = 44; f.chroma_format_idc = 3; f.luma_depth_minus8 = 2; f.chroma_depth_minus8 = 2; },
         0, 640, 480, 40, 30, 3},
        {"a crop that leaves no picture is ignored", [](sps_fields& f) { f.cropping = true; f.crop_bottom = 240; },
         0, 640, 480, 40, 30, 1},
        {"sps id 31 (an 11-bit code)", [](sps_fields& f) { f.sps_id = 31; }, 31, 640, 480, 40, 30, 1},
        {"poc type 1 with three offsets", [](sps_fields& f) { f.poc_type = 1; f.poc_cycle = {1, -7, 300}; },
         0, 640, 480, 40, 30, 1},
        {"poc type 2", [](sps_fields& f) { f.poc_type = 2; }, 0, 640, 480, 40, 30, 1},
        {"poc offsets of 63-bit codes", [](sps_fields& f) { f.poc_type = 1; f.poc_cycle = {0x7FFFFFFF, -0x7FFFFFFF}; },
         0, 640, 480, 40, 30, 1},
        {"sps id 32", [](sps_fields& f) { f.sps_id = 32; }, sps_bad_id},
        {"sps id beyond a short code", [](sps_fields& f) { f.sps_id = 1000; }, sps_bad_id},
        {"scaling matrix", [](sps_fields& f) { f.profile_idc = 100; f.scaling_matrix = true; }, sps_scaling_matrix},
        {"poc type 3", [](sps_fields& f) { f.poc_type = 3; }, sps_unsupported_poc},
        {"chroma_format_idc 4", [](sps_fields& f) { f.profile_idc = 100; f.chroma_format_idc = 4; }, sps_malformed},
        {"width code with 32 leading zeros", [](sps_fields& f) { f.width_code_zeros = 32; }, sps_malformed},
        {"more pixels than an int holds", [](sps_fields& f) { f.width_mbs_minus1 = 0x7FFFFFF; }, sps_malformed},
        {"log2_max_frame_num that no int holds", [](sps_fields& f) { f.log2_max_frame_num_minus4 = 0xFFFFFFFE; }, sps_malformed},
    };
    for (const auto& c : cases) {
        sps_fields f;
        c.change(f);
        h264_sps_info info;
        // The filling is non-zero, so fields expected to be 0, such as vui_present, must have been
        // written by the parser.
        std::memset(&info, 0x5A, sizeof info);
        const int result = parse(build_sps(f), &info);
        EXPECT_EQ(result, c.result) << c.name;
        // The fields mean something only after a success, and a wrong result has already been
        // reported above.
        if (result < 0 || c.result < 0) {
            continue;
        }
        EXPECT_EQ(info.sps_id, c.result) << c.name;
        EXPECT_EQ(info.width, c.width) << c.name;
        EXPECT_EQ(info.height, c.height) << c.name;
        EXPECT_EQ(info.width_in_mbs, c.width_in_mbs) << c.name;
        EXPECT_EQ(info.height_in_map_units, c.height_in_map_units) << c.name;
        EXPECT_EQ(info.chroma_format_idc, c.chroma_format_idc) << c.name;
        EXPECT_EQ(info.profile_idc, f.profile_idc) << c.name;
        EXPECT_EQ(info.level_idc, f.level_idc) << c.name;
        EXPECT_EQ(info.frame_mbs_only, f.frame_mbs_only ? 1 : 0) << c.name;
        EXPECT_EQ(info.mbaff, f.mbaff ? 1 : 0) << c.name;
        EXPECT_EQ(info.frame_cropping, f.cropping ? 1 : 0) << c.name;
        EXPECT_EQ(info.poc_type, static_cast<int>(f.poc_type)) << c.name;
        // The size of the POC low bits exists for type 0 only, where the default gives 2 + 4 = 6;
        // for the other types the record holds 0.
        EXPECT_EQ(info.log2_max_poc_lsb, f.poc_type == 0 ? static_cast<int>(f.log2_max_poc_lsb_minus4) + 4 : 0) << c.name;
        EXPECT_EQ(info.luma_bit_depth, static_cast<int>(f.luma_depth_minus8) + 8) << c.name;
        EXPECT_EQ(info.chroma_bit_depth, static_cast<int>(f.chroma_depth_minus8) + 8) << c.name;
        EXPECT_EQ(info.num_ref_frames, static_cast<int>(f.num_ref_frames)) << c.name;
        EXPECT_EQ(info.vui_present, 0) << c.name;
    }
}

// Each profile is given the same chroma settings, but the builder writes them for the high ones
// only. The parser must then report 2 + 8 = 10 and 1 + 8 = 9 bits there, and the standard's
// implied 4:2:0 with 8 bits elsewhere.
TEST(H264Sps, ChromaFieldsOnlyInTheHighProfiles) {
    for (int profile = 0; profile < 256; ++profile) {
        sps_fields f;
        f.profile_idc = profile;
        f.chroma_format_idc = 2;
        f.luma_depth_minus8 = 2;
        f.chroma_depth_minus8 = 1;
        h264_sps_info info{};
        ASSERT_EQ(parse(build_sps(f), &info), 0) << profile;
        const bool high = high_profile(profile);
        EXPECT_EQ(info.chroma_format_idc, high ? 2 : 1) << profile;
        EXPECT_EQ(info.luma_bit_depth, high ? 10 : 8) << profile;
        EXPECT_EQ(info.chroma_bit_depth, high ? 9 : 8) << profile;
        EXPECT_EQ(info.width, 640) << profile;  // everything after the chroma fields still lines up
        EXPECT_EQ(info.height, 480) << profile;
    }
}

TEST(H264Sps, VuiUpToTheTimingInformation) {
    struct Case {
        uint32_t num_units_in_tick, time_scale;
        bool fixed, video_signal;
    };
    // Units of 1 put 31 zero bits in a row: the unit carries emulation-prevention bytes.
    const Case cases[] = {{1, 50, true, false}, {1001, 60000, false, true}, {1, 0x80000000u, true, true}};
    for (const auto& c : cases) {
        sps_fields f;
        f.vui = true;
        f.timing = true;
        f.num_units_in_tick = c.num_units_in_tick;
        f.time_scale = c.time_scale;
        f.fixed_frame_rate = c.fixed;
        f.video_signal = c.video_signal;
        h264_sps_info info{};
        ASSERT_EQ(parse(build_sps(f), &info), 0) << c.time_scale;
        EXPECT_EQ(info.vui_present, 1);
        EXPECT_EQ(info.timing_info_present, 1);
        EXPECT_EQ(static_cast<uint32_t>(info.num_units_in_tick), c.num_units_in_tick);
        EXPECT_EQ(static_cast<uint32_t>(info.time_scale), c.time_scale);
        EXPECT_EQ(info.fixed_frame_rate, c.fixed ? 1 : 0);
        EXPECT_EQ(info.video_signal_type_present, c.video_signal ? 1 : 0);
    }
    // A VUI without timing must still parse, with the timing fields at zero.
    sps_fields untimed;
    untimed.vui = true;
    h264_sps_info info{};
    ASSERT_EQ(parse(build_sps(untimed), &info), 0);
    EXPECT_EQ(info.timing_info_present, 0);
    EXPECT_EQ(info.time_scale, 0);
}

TEST(H264Sps, UnitHeaderChecks) {
    const std::vector<uint8_t> good = build_sps(sps_fields{});
    struct Case {
        const char* name;
        std::vector<uint8_t> unit;
        int result;
    };
    // Dropping one zero leaves 00 00 01, which this parser refuses although it is a valid Annex B
    // start code.
    std::vector<uint8_t> three_byte(good.begin() + 1, good.end());
    std::vector<uint8_t> pps = good;
    // Index 4 is the header byte behind the four-byte start code. Only the unit type changes, from
    // 7 to 8, and the other bytes remain a proper SPS.
    pps[4] = 0x68;
    // Five bytes fail on length alone. Six pass that check, the start code and the type, and then
    // run out of fields, so the error changes to malformed.
    const Case cases[] = {
        {"five bytes", std::vector<uint8_t>(good.begin(), good.begin() + 5), sps_too_short},
        {"empty", {}, sps_too_short},
        {"three-byte start code", three_byte, sps_no_start_code},
        {"a PPS", pps, sps_not_sps},
        {"six bytes: profile and constraints only", std::vector<uint8_t>(good.begin(), good.begin() + 6), sps_malformed},
    };
    for (const auto& c : cases) {
        h264_sps_info info;
        std::memset(&info, 0x5A, sizeof info);
        EXPECT_EQ(parse(c.unit, &info), c.result) << c.name;
        EXPECT_EQ(info.profile_idc, 0x5A5A5A5A) << c.name << ": a failed parse leaves the record alone";
    }
    h264_sps_info info{};
    // A missing unit and a missing record are both answered as too short.
    EXPECT_EQ(h264_parse_sps(nullptr, 20, &info, 0), sps_too_short);
    EXPECT_EQ(h264_parse_sps(good.data(), static_cast<int>(good.size()), nullptr, 0), sps_too_short);
}

// A unit cut anywhere either fails as malformed or, once every field read is inside it, parses
// exactly as the whole unit does; nothing is read past the cut.
TEST(H264Sps, CutUnitsFailUntilEveryFieldIsInside) {
    // Turns on the optional groups together, so that the cuts fall inside chroma fields, POC
    // offsets, cropping and VUI timing alike.
    sps_fields f;
    f.profile_idc = 100;
    f.poc_type = 1;
    f.poc_cycle = {5, -5, 123456};
    f.cropping = true;
    f.crop_bottom = 4;
    f.vui = true;
    f.timing = true;
    f.video_signal = true;
    const std::vector<uint8_t> whole = build_sps(f);
    h264_sps_info full{};
    ASSERT_EQ(parse(whole, &full), 0);
    bool parsed_before = false;
    // Starts at 6 because shorter units fail as too short, not as malformed. The last round is the
    // whole unit.
    for (size_t cut = 6; cut <= whole.size(); ++cut) {
        h264_sps_info info{};
        const int result = parse(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)), &info);
        // Once one cut has parsed, longer ones must parse too, since they only add bytes behind
        // the last field that is read.
        if (parsed_before) {
            EXPECT_EQ(result, 0) << cut;
        }
        if (result == 0) {
            parsed_before = true;
            // Both records start out zeroed, so fields the parser leaves alone also compare equal.
            EXPECT_EQ(std::memcmp(&info, &full, sizeof info), 0) << cut;
        } else {
            EXPECT_EQ(result, sps_malformed) << cut;
        }
    }
    EXPECT_TRUE(parsed_before);
}

// Builds the front of a slice header, as far as frame_num. That field has no length of its own, so
// frame_num_bits must equal the log2_max_frame_num given to the parser for the value to come back.
// The unit is made without a start code, which is the form the slice parser takes.
std::vector<uint8_t> slice_header(uint8_t header, uint64_t first_mb, uint64_t slice_type, uint64_t pps_id,
                                  uint64_t frame_num, int frame_num_bits, bool trailing = true) {
    bit_writer w;
    w.ue(first_mb).ue(slice_type).ue(pps_id).put(frame_num, frame_num_bits);
    if (trailing) {
        w.put(0xFFFF, 16);  // the rest of a header
    }
    return w.nal(header, false);
}

int parse_slice(const std::vector<uint8_t>& nal, h264_slice_info* info) {
    const exact_block block(nal);
    return h264_parse_slice_header(block.data(), block.size(), info, 0);
}

TEST(H264SliceHeader, PictureTypesFromSliceTypes) {
    // Types 5 to 9 repeat 0 to 4 and promise the same type for every slice of the picture, so the
    // second half of the table equals the first.
    const int expected[10] = {2, 3, 1, 6, 5, 2, 3, 1, 6, 5};  // P B I SP SI, then the all-slices forms
    for (int slice_type = 0; slice_type < 10; ++slice_type) {
        h264_slice_info info{};
        // The record is input as well as output: the caller sets this width before the call.
        info.log2_max_frame_num = 4;
        // The parser must leave the reserved fields as the caller set them.
        info.reserved[0] = 11;
        info.reserved[1] = 12;
        ASSERT_EQ(parse_slice(slice_header(0x41, 396, static_cast<uint64_t>(slice_type), 3, 9, 4), &info), slice_ok);
        EXPECT_EQ(info.picture_type, expected[slice_type]) << slice_type;
        EXPECT_EQ(info.first_mb, 396);
        EXPECT_EQ(info.pps_id, 3);
        EXPECT_EQ(info.frame_num, 9);
        EXPECT_EQ(info.reserved[0], 11);
        EXPECT_EQ(info.reserved[1], 12);
    }
}

TEST(H264SliceHeader, Failures) {
    struct Case {
        const char* name;
        std::vector<uint8_t> nal;
        int log2_max_frame_num;
        int result;
        int picture_type;  // as left behind
    };
    // The picture type left behind shows how far the parser came. A bad slice type leaves the -1
    // set below, while a bad frame_num size is noticed after the type has been stored. In the row
    // that runs past the end, the three codes before frame_num take 1 + 5 + 1 = 7 bits, and 12
    // more are asked for where only 4 were written.
    const Case cases[] = {
        {"slice type 10", slice_header(0x65, 0, 10, 0, 0, 4), 4, slice_bad_type, -1},
        {"frame_num size not set", slice_header(0x65, 0, 7, 0, 0, 4), 0, slice_bad_frame_num_bits, 1},
        {"frame_num size above 32", slice_header(0x65, 0, 7, 0, 0, 4), 33, slice_bad_frame_num_bits, 1},
        {"16-bit frame_num", slice_header(0x65, 0, 7, 0, 0xBEEF, 16), 16, slice_ok, 1},
        {"frame_num past the end", slice_header(0x41, 0, 5, 0, 1, 4, false), 12, slice_malformed, 2},
        {"header byte only", {0x65}, 4, slice_malformed, -1},
        {"empty", {}, 4, slice_malformed, -1},
        {"first_mb with 32 leading zeros", std::vector<uint8_t>{0x65, 0, 0, 0, 0, 0x80, 0, 0, 0, 0}, 4, slice_malformed, -1},
    };
    for (const auto& c : cases) {
        h264_slice_info info{};
        info.log2_max_frame_num = c.log2_max_frame_num;
        info.picture_type = -1;
        EXPECT_EQ(parse_slice(c.nal, &info), c.result) << c.name;
        EXPECT_EQ(info.picture_type, c.picture_type) << c.name;
    }
    // Without a record there is no frame_num size, and that is the error given even though the
    // data pointer is null too.
    EXPECT_EQ(h264_parse_slice_header(nullptr, 4, nullptr, 0), slice_bad_frame_num_bits);
}

// Streams that x264 makes, checked against what ffprobe reads in them.
const testing::x264_recipe recipes[] = {
    {"baseline_640x480", 640, 480, 30, "baseline", "yuv420p", false},
    {"main_640x480", 640, 480, 30, "main", "yuv420p", false},
    {"high_640x480", 640, 480, 30, "high", "yuv420p", false},
    {"baseline_1280x720", 1280, 720, 50, "baseline", "yuv420p", false},
    {"main_1280x720", 1280, 720, 50, "main", "yuv420p", false},
    {"high_1280x720", 1280, 720, 50, "high", "yuv420p", false},
    {"baseline_1920x1080", 1920, 1080, 24, "baseline", "yuv420p", false},
    {"main_1920x1080", 1920, 1080, 24, "main", "yuv420p", false},
    {"high_1920x1080", 1920, 1080, 24, "high", "yuv420p", false},
    {"interlaced_high_1920x1080", 1920, 1080, 25, "high", "yuv420p", true},
    {"interlaced_main_720x576", 720, 576, 25, "main", "yuv420p", true},
    {"high422_1920x1080", 1920, 1080, 30, "high422", "yuv422p", false},
    {"high444_1366x768", 1366, 768, 30, "high444", "yuv444p", false},
    {"high10_1366x768", 1366, 768, 60, "high10", "yuv420p10le", false},
};

// ffprobe names the profile instead of numbering it. Constrained Baseline shares 66 with Baseline,
// because only a constraint flag tells them apart. An unknown name gives -1, which matches no real
// profile and so fails the comparison.
int profile_idc_of(const std::string& name) {
    static const std::map<std::string, int> names = {
        {"Baseline", 66}, {"Constrained Baseline", 66}, {"Main", 77},     {"Extended", 88},
        {"High", 100},    {"High 10", 110},             {"High 4:2:2", 122}, {"High 4:4:4 Predictive", 244},
    };
    const auto found = names.find(name);
    return found == names.end() ? -1 : found->second;
}

int chroma_format_of(const std::string& pix_fmt) {
    // rfind with position 0 tests for a prefix, so yuv420p10le counts as 4:2:0 just as yuv420p
    // does.
    if (pix_fmt.rfind("gray", 0) == 0) return 0;
    if (pix_fmt.rfind("yuv420", 0) == 0) return 1;
    if (pix_fmt.rfind("yuv422", 0) == 0) return 2;
    if (pix_fmt.rfind("yuv444", 0) == 0) return 3;
    return -1;
}

// Encodes one recipe for each test and keeps the stream in memory along with its SPS. The file
// stays on disk in its original form for ffprobe to read.
class X264Stream : public ::testing::TestWithParam<testing::x264_recipe> {
protected:
    static constexpr int frames = 8;

    void SetUp() override {
        path_ = testing::make_h264_file(folder_, GetParam(), frames);
        // A fatal failure in SetUp keeps the test body from running on an empty stream.
        ASSERT_FALSE(path_.empty()) << "ffmpeg could not make " << GetParam().name;
        // find_next_nal sees four-byte start codes only, so shorter ones have to be widened before
        // the stream is walked.
        stream_ = testing::with_four_byte_start_codes(testing::read_file(path_));
        int length = 0;
        // The first unit must begin at 0 and be followed by another one, so that its length ends
        // at the next start code.
        ASSERT_EQ(find_next_nal(stream_.data(), static_cast<int>(stream_.size()), 0, &length, true), 0);
        // The start code is kept, because the SPS parser insists on it.
        sps_ = std::vector<uint8_t>(stream_.begin(), stream_.begin() + length);
    }

    testing::temp_folder folder_;
    std::string path_;
    std::vector<uint8_t> stream_;
    std::vector<uint8_t> sps_;
};

TEST_P(X264Stream, SpsAgreesWithFfprobe) {
    h264_sps_info sps{};
    // Success is the SPS id, so any value from 0 up is accepted.
    ASSERT_GE(parse(sps_, &sps), 0);
    const Json::Value probe = testing::ffprobe_json({"-count_frames", "-show_streams"}, path_);
    ASSERT_TRUE(probe.isObject()) << "ffprobe failed on " << path_;
    const Json::Value& stream = probe["streams"][0];

    EXPECT_EQ(sps.profile_idc, profile_idc_of(stream["profile"].asString())) << stream["profile"].asString();
    EXPECT_EQ(sps.level_idc, stream["level"].asInt());
    EXPECT_EQ(sps.width, stream["width"].asInt());
    EXPECT_EQ(sps.height, stream["height"].asInt());
    EXPECT_EQ(sps.num_ref_frames, stream["refs"].asInt());
    EXPECT_EQ(sps.chroma_format_idc, chroma_format_of(stream["pix_fmt"].asString()));
    EXPECT_EQ(sps.luma_bit_depth, std::stoi(stream["bits_per_raw_sample"].asString()));
    EXPECT_EQ(sps.frame_mbs_only == 1, stream["field_order"].asString() == "progressive")
        << stream["field_order"].asString();

    // The coded grid is the smallest that holds the picture: macroblocks across, map units (field
    // macroblock pairs when interlaced) down.
    const int rows_per_unit = 16 * (2 - sps.frame_mbs_only);
    EXPECT_EQ(sps.width_in_mbs, (sps.width + 15) / 16);
    EXPECT_EQ(sps.height_in_map_units, (sps.height + rows_per_unit - 1) / rows_per_unit);

    // libavcodec's frame rate from the VUI timing is time_scale / (2 x num_units_in_tick).
    ASSERT_EQ(sps.timing_info_present, 1);
    unsigned rate_num = 0, rate_den = 0;
    ASSERT_EQ(std::sscanf(stream["r_frame_rate"].asCString(), "%u/%u", &rate_num, &rate_den), 2);
    // Cross-multiplied, so no rounding comes in: at 25/1 with one unit per tick and a time scale
    // of 50, both sides are 50. The products are taken in 64 bits because 32 could overflow.
    EXPECT_EQ(uint64_t{static_cast<uint32_t>(sps.time_scale)} * rate_den,
              uint64_t{2} * static_cast<uint32_t>(sps.num_units_in_tick) * rate_num)
        << sps.time_scale << "/" << sps.num_units_in_tick << " against " << stream["r_frame_rate"].asString();
}

TEST_P(X264Stream, SliceTypesAgreeWithFfprobe) {
    h264_sps_info sps{};
    ASSERT_GE(parse(sps_, &sps), 0);

    // The picture type of each access unit in decoding order, from its first slice.
    std::vector<int> types;
    bool first_is_idr = false;
    int nal_length = 0;
    const int size = static_cast<int>(stream_.size());
    // The length passed is what remains from the current place, while the result is a position in
    // the whole stream. Adding the unit length, start code included, moves to the next unit, and
    // the walk ends when no code is left.
    for (int at = 0; (at = find_next_nal(stream_.data(), size - at, at, &nal_length, false)) >= 0; at += nal_length) {
        const int nal_type = stream_[static_cast<size_t>(at) + 4] & 0x1F;
        // Only slices have the header parsed below: type 1 is a non-IDR slice and type 5 an IDR
        // slice.
        if (nal_type != 1 && nal_type != 5) {
            continue;
        }
        h264_slice_info slice{};
        // Without the width from the SPS the slice parser would refuse the header.
        slice.log2_max_frame_num = sps.log2_max_frame_num;
        // The slice parser starts at the header byte, so the four bytes of start code are left
        // out.
        const exact_block block(stream_.data() + at + 4, static_cast<size_t>(nal_length - 4));
        ASSERT_EQ(h264_parse_slice_header(block.data(), block.size(), &slice, 0), slice_ok) << "slice at " << at;
        // A slice that does not start at macroblock 0 continues a picture already counted.
        if (slice.first_mb != 0) {
            continue;
        }
        if (types.empty()) {
            first_is_idr = nal_type == 5;
            // An IDR picture restarts the numbering, so frame_num has to be 0 here.
            EXPECT_EQ(slice.frame_num, 0);
        }
        types.push_back(slice.picture_type);
    }
    EXPECT_TRUE(first_is_idr);

    const Json::Value probe = testing::ffprobe_json({"-show_frames"}, path_);
    ASSERT_TRUE(probe.isObject()) << "ffprobe failed on " << path_;
    // ffprobe lists frames in display order, which B pictures make different from decoding order.
    // Each type is therefore stored at its coded picture number. A number that no frame reports
    // stays 0 and fails the comparison below.
    std::vector<int> probed(probe["frames"].size(), 0);
    for (const Json::Value& frame : probe["frames"]) {
        const int number = frame["coded_picture_number"].asInt();
        // Guards the indexing; a negative number turns into a huge unsigned one and is caught as
        // well.
        ASSERT_LT(static_cast<size_t>(number), probed.size());
        const std::string type = frame["pict_type"].asString();
        // The same numbers the slice parser gives for I, P and B; other types become -1 and cannot
        // match.
        probed[static_cast<size_t>(number)] = type == "I" ? 1 : type == "P" ? 2 : type == "B" ? 3 : -1;
    }
    EXPECT_EQ(types, probed);
    EXPECT_EQ(types.size(), static_cast<size_t>(frames));
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), 1);
}

// Names each instance after its recipe, so a failure shows the stream concerned. GoogleTest takes
// only letters, digits and underscores here, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(Recipes, X264Stream, ::testing::ValuesIn(recipes),
                         [](const ::testing::TestParamInfo<testing::x264_recipe>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv
