/*
 * Feeds made-up encoder output to the parameter-set capture and checks what it stores in a
 * video_part at the edges of the accepted lengths. Each row builds a delimiter, an SPS, a PPS and
 * an IDR slice, runs the capture once, then compares the stored units, the joined header block,
 * the SDP text and the trace.
 */
#include "zandrelle/codec/h264_encoder_module.h"

#include <gtest/gtest.h>

#include <vector>

#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/codec/any_encoder.h"

namespace zorv {
namespace {

// A unit of the given type with `payload` bytes after its start code (header byte included).
std::vector<uint8_t> unit(uint8_t header, int payload) {
    std::vector<uint8_t> u = {0, 0, 0, 1, header};
    // Counting starts at 1 because the header byte is part of the payload.
    for (int i = 1; i < payload; ++i) {
        u.push_back(static_cast<uint8_t>(0x40 + i % 64));  // never 00 00 0x
    }
    return u;
}

TEST(H264ParameterSetCapture, LengthLimitsOfTheSpsAndPps) {
    const struct Case {
        const char* name;
        int sps, pps;  // bytes after the start code
        bool sps_kept, pps_kept;
    } cases[] = {
        {"shortest SPS that reaches level_idc", 4, 4, true, true},
        {"SPS ending before level_idc", 3, 4, false, true},
        {"longest SPS and PPS", 251, 123, true, true},
        {"SPS of 256 and PPS of 128 with start code", 252, 124, false, false},
        {"one-byte PPS", 10, 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        video_part v;
        v.stream_type = STREAM_TYPE_H264;
        v.width = 320;
        v.height = 240;
        const std::vector<uint8_t> sps = unit(0x67, c.sps);
        const std::vector<uint8_t> pps = unit(0x68, c.pps);
        const std::vector<uint8_t> slice = unit(0x65, 40);
        // The delimiter in front means the SPS is not the first unit.
        std::vector<uint8_t> output = {0, 0, 0, 1, 9, 0x10};
        for (const auto* part : {&sps, &pps, &slice}) {
            output.insert(output.end(), part->begin(), part->end());
        }
        testing::trace_capture capture(3);
        h264_capture_parameter_sets(&v, output.data(), static_cast<int>(output.size()));
        EXPECT_EQ(v.sps.length, c.sps_kept ? c.sps : 0);
        EXPECT_EQ(v.pps.length, c.pps_kept ? c.pps : 0);
        if (c.sps_kept) {
            EXPECT_EQ(std::vector<uint8_t>(v.sps.data, v.sps.data + v.sps.length),
                      std::vector<uint8_t>(sps.begin() + 4, sps.end()));
        }
        // The header block joins the kept units with their start codes, whereas v.sps and v.pps
        // hold them bare. One unit may be refused while the other is kept, and the SDP needs both.
        std::vector<uint8_t> header;
        if (c.sps_kept) {
            header.insert(header.end(), sps.begin(), sps.end());
        }
        if (c.pps_kept) {
            header.insert(header.end(), pps.begin(), pps.end());
        }
        EXPECT_EQ(std::vector<uint8_t>(v.header_block.data, v.header_block.data + v.header_block.length), header);
        EXPECT_EQ(!v.sdp.empty(), c.sps_kept && c.pps_kept);
        EXPECT_EQ(capture.text().find("h264enc::sps=") != std::string::npos, c.sps_kept);
    }
}

}  // namespace
}  // namespace zorv
