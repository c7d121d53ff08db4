// The 3GPP sample entries byte for byte (3GPP TS 26.244 6.5, 6.7, 6.8; ISO/IEC 14496-12 12.1.3,
// 12.2.3).
#include "zandrelle/files/amr_h263_descriptions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes write_box(const AP4_Atom& atom) {
    AP4_MemoryByteStream stream;
    EXPECT_EQ(atom.Write(stream), AP4_SUCCESS);
    return bytes(stream.GetData(), stream.GetData() + stream.GetDataSize());
}

bytes entry_of(const AP4_SampleDescription& description) {
    std::unique_ptr<AP4_Atom> entry(description.ToAtom());
    return write_box(*entry);
}

void append(bytes& out, std::initializer_list<uint8_t> more) { out.insert(out.end(), more); }
void append_text(bytes& out, const char* text) { out.insert(out.end(), text, text + std::char_traits<char>::length(text)); }
void append_zeros(bytes& out, size_t n) { out.insert(out.end(), n, 0); }

const AP4_DataBuffer amr_payload(bytes{0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0xFF, 0x00, 0x01}.data(), 9);

bytes expected_amr_entry(const char* format, uint16_t rate, uint16_t channels) {
    bytes b;
    append(b, {0x00, 0x00, 0x00, 0x35});  // size 53
    append_text(b, format);
    append_zeros(b, 6);                   // reserved
    append(b, {0x00, 0x01});              // data reference index
    append_zeros(b, 8);                   // version, revision, vendor
    append(b, {0x00, static_cast<uint8_t>(channels)});
    append(b, {0x00, 0x10});              // sample size 16
    append(b, {0x00, 0x00, 0x00, 0x00});  // compression id, packet size
    append(b, {static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate), 0x00, 0x00});  // 16.16 rate
    append(b, {0x00, 0x00, 0x00, 0x11});  // damr, 17 bytes
    append_text(b, "damr");
    append(b, {0x20, 0x20, 0x20, 0x20});  // vendor
    append(b, {0x00});                    // decoder version
    append(b, {0x00, 0xFF});              // mode set
    append(b, {0x00});                    // mode change period
    append(b, {0x01});                    // frames per sample
    return b;
}

TEST(AmrSampleDescription, EntriesByteForByte) {
    struct amr_case {
        bool narrowband;
        uint32_t rate;
        uint16_t channels;
        const char* format;
    };
    for (const amr_case& c : {amr_case{true, 8000, 1, "samr"}, amr_case{false, 16000, 1, "sawb"}}) {
        const AP4_SAMRAudioSampleDescription description(c.narrowband, c.rate, 16, c.channels, &amr_payload);
        EXPECT_EQ(description.GetFormat(), AP4_ATOM_TYPE(c.format[0], c.format[1], c.format[2], c.format[3]));
        EXPECT_EQ(entry_of(description), expected_amr_entry(c.format, static_cast<uint16_t>(c.rate), c.channels))
            << c.format;
    }
}

TEST(H263SampleDescription, EntryByteForByte) {
    const bytes d263{0x20, 0x20, 0x20, 0x20, 0x00, 0x0A, 0x00};
    const AP4_DataBuffer payload(d263.data(), static_cast<AP4_Size>(d263.size()));
    const AP4_S263VideoSampleDescription description(176, 144, "h263", &payload);

    bytes b;
    append(b, {0x00, 0x00, 0x00, 0x65});  // size 101
    append_text(b, "s263");
    append_zeros(b, 6);
    append(b, {0x00, 0x01});              // data reference index
    append_zeros(b, 16);                  // pre-defined, reserved, pre-defined
    append(b, {0x00, 0xB0, 0x00, 0x90});  // 176 x 144
    append(b, {0x00, 0x48, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00});  // 72 dpi
    append_zeros(b, 4);                   // reserved
    append(b, {0x00, 0x01});              // frame count
    append(b, {0x04});
    append_text(b, "h263");
    append_zeros(b, 27);                  // compressor name up to 32 bytes
    append(b, {0x00, 0x18});              // depth 24
    append(b, {0xFF, 0xFF});              // pre-defined -1
    append(b, {0x00, 0x00, 0x00, 0x0F});  // d263, 15 bytes
    append_text(b, "d263");
    append(b, {0x20, 0x20, 0x20, 0x20, 0x00, 0x0A, 0x00});  // vendor, version, level 10, profile 0
    EXPECT_EQ(entry_of(description), b);
}

TEST(AmrSampleDescription, PayloadIsCopiedAndAWrongLengthFailsTheBox) {
    bytes source{0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0xFF, 0x00, 0x01};
    AP4_DataBuffer buffer(source.data(), static_cast<AP4_Size>(source.size()));
    const AP4_SAMRAudioSampleDescription description(true, 8000, 16, 1, &buffer);
    buffer.UseData()[8] = 0x07;  // the description holds its own copy
    EXPECT_EQ(entry_of(description).back(), 0x01);

    // The box size is fixed: a payload of another length cannot be written as a valid box.
    const AP4_DAMRAtom short_box(AP4_DataBuffer(source.data(), 5));
    AP4_MemoryByteStream stream;
    EXPECT_NE(short_box.Write(stream), AP4_SUCCESS);
}

}  // namespace
