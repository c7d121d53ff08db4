// Byte layouts of the boxes the library writes, against the layouts of ISO/IEC 14496-12/-14/-15
// and 3GPP TS 26.244.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/ap4/ap4.h"
#include "tests/support/byte_helpers.h"

namespace {

using zorv::testing::bytes;

// Compares hand-laid bytes with what the library writes, then feeds hand-made boxes to its parser.
// On the writing side, an atom goes through written() into a memory stream and the result is held
// against octets(), while first_entry() takes the longer path from a sample description through a
// sample table to the stsd entry. On the reading side, parse_box() puts a size and type in front
// of a payload and hands it to the atom factory, and the tests cast the result to the expected
// class. The helpers share no state, so the tests can run in any order.
bytes written(const AP4_Atom& atom) {
    AP4_MemoryByteStream stream;
    EXPECT_EQ(atom.Write(stream), AP4_SUCCESS);
    return bytes(stream.GetData(), stream.GetData() + stream.GetDataSize());
}

// Hex digits (spaces ignored), or text after "=": {"00000020", "=ftyp"}.
bytes octets(std::initializer_list<const char*> parts) {
    // Parts are simply appended in order, so a layout can switch between numbers and text. A type
    // code needs the "=" mark, since "avc1" without it would go to the hex reader.
    bytes out;
    for (const char* part : parts) {
        const bytes piece = part[0] == '=' ? zorv::testing::text(part + 1) : zorv::testing::hex(part);
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

TEST(Ap4Boxes, FileTypeBrands) {
    struct Case {
        const char* name;
        AP4_UI32 major;
        AP4_UI32 minor;
        std::vector<AP4_UI32> brands;
        bytes expected;
    };
    // The codes are packed big-endian, so the first letter is the first byte in the file, as the
    // expected "=isom" parts need.
    const AP4_UI32 isom = AP4_ATOM_TYPE('i', 's', 'o', 'm');
    const AP4_UI32 gs6 = AP4_ATOM_TYPE('3', 'g', 's', '6');
    const AP4_UI32 gp6 = AP4_ATOM_TYPE('3', 'g', 'p', '6');
    const AP4_UI32 avc1 = AP4_ATOM_TYPE('a', 'v', 'c', '1');
    const AP4_UI32 mp41 = AP4_ATOM_TYPE('m', 'p', '4', '1');
    const AP4_UI32 iso2 = AP4_ATOM_TYPE('i', 's', 'o', '2');
    const Case cases[] = {
        {"3gp", gs6, 0, {gs6, gp6, avc1, isom}, octets({"00000020", "=ftyp", "=3gs6", "00000000", "=3gs6", "=3gp6", "=avc1", "=isom"})},
        {"f4v", isom, 0, {isom, mp41, avc1}, octets({"0000001C", "=ftyp", "=isom", "00000000", "=isom", "=mp41", "=avc1"})},
        {"mp4", isom, 512, {isom, iso2, avc1, mp41}, octets({"00000020", "=ftyp", "=isom", "00000200", "=isom", "=iso2", "=avc1", "=mp41"})},
    };
    for (const Case& c : cases) {
        // The box is 8 bytes of header, 4 of major brand, 4 of minor version and 4 per compatible
        // brand. Four brands give 16 + 16 = 32 (0x20), three give 28 (0x1C).
        const AP4_FtypAtom ftyp(c.major, c.minor, c.brands.data(), static_cast<AP4_Cardinal>(c.brands.size()));
        EXPECT_EQ(written(ftyp), c.expected) << c.name;
        // GetSize() is compared apart from the bytes, because a parent box adds up the sizes of
        // its children before it writes them.
        EXPECT_EQ(ftyp.GetSize(), c.expected.size()) << c.name;
    }
}

// A box of fixed size that writes its payload, and a description whose entry carries one as its
// last child: the shape of the 3GPP decoder-specific boxes ("damr", "d263").
class FixedPayloadAtom : public AP4_Atom {
public:
    // The size is that of the whole box, header included, and is not derived from the payload. The
    // caller must pass 8 plus the payload length; HeaderFormsAndSizeMismatch breaks this rule on
    // purpose.
    FixedPayloadAtom(Type type, AP4_UI32 size, const bytes& payload) : AP4_Atom(type, size), m_Payload(payload) {}
    // Puts out the payload alone. The size and type in front of it come from Write() of the base
    // class, which calls this hook.
    AP4_Result WriteFields(AP4_ByteStream& stream) const override {
        return stream.Write(m_Payload.data(), static_cast<AP4_Size>(m_Payload.size()));
    }

private:
    bytes m_Payload;
};

// A description that turns into an audio sample entry with a "damr" child. The format code passes
// through to the entry, so the same class serves both samr and sawb.
class AudioWithChild : public AP4_SampleDescription {
public:
    AudioWithChild(AP4_UI32 format, AP4_UI32 rate, AP4_UI16 channels, const bytes& child)
        : AP4_SampleDescription(TYPE_MPEG, format), m_Rate(rate), m_Channels(channels), m_Child(child) {}
    std::unique_ptr<AP4_Atom> ToAtom() const override {
        // The entry takes its rate as 16.16 fixed point: 8000 (0x1F40) shifted by 16 is
        // 0x1F400000. In 32 bits the shift keeps rates up to 65535.
        auto entry = std::make_unique<AP4_AudioSampleEntry>(GetFormat(), m_Rate << 16, 16, m_Channels);
        // The child takes 17 bytes: 8 of header and the 9 payload bytes that the callers pass.
        // Another payload length would need another size here.
        entry->AddChild(std::make_unique<FixedPayloadAtom>(AP4_ATOM_TYPE('d', 'a', 'm', 'r'), 17, m_Child));
        return entry;
    }

private:
    AP4_UI32 m_Rate;
    AP4_UI16 m_Channels;
    bytes m_Child;
};

// The video counterpart: an s263 entry with a "d263" child. Its format is fixed, so callers give
// just the picture size and the child payload.
class VideoWithChild : public AP4_SampleDescription {
public:
    VideoWithChild(AP4_UI16 width, AP4_UI16 height, const bytes& child)
        : AP4_SampleDescription(TYPE_MPEG, AP4_ATOM_TYPE_S263), m_Width(width), m_Height(height), m_Child(child) {}
    std::unique_ptr<AP4_Atom> ToAtom() const override {
        // 24 is the colour depth (0x0018 in the file), and the name is stored as a length byte,
        // the text and zeros up to 32 bytes.
        auto entry = std::make_unique<AP4_VisualSampleEntry>(GetFormat(), m_Width, m_Height, 24, "h263");
        // 8 bytes of header and a 7-byte payload make 15.
        entry->AddChild(std::make_unique<FixedPayloadAtom>(AP4_ATOM_TYPE('d', '2', '6', '3'), 15, m_Child));
        return entry;
    }

private:
    AP4_UI16 m_Width;
    AP4_UI16 m_Height;
    bytes m_Child;
};

// The first entry of the stsd box that a sample table builds for one description.
bytes first_entry(std::unique_ptr<AP4_SampleDescription> description) {
    // Going through the sample table, and not calling ToAtom() directly, also covers the step that
    // puts the entry into stsd.
    AP4_SyntheticSampleTable table;
    table.AddSampleDescription(std::move(description));
    std::unique_ptr<AP4_ContainerAtom> stbl(table.GenerateStblAtom());
    // The pointer belongs to the stbl tree, which lives until the function returns. The bytes are
    // copied out before that.
    const auto* stsd = dynamic_cast<const AP4_ContainerAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STSD));
    // EXPECT and not ASSERT, since the fatal form returns without a value and does not compile in
    // a function that returns bytes.
    EXPECT_NE(stsd, nullptr);
    EXPECT_EQ(stsd->GetChildren().size(), 1u);
    return written(*stsd->GetChildren().at(0));
}

TEST(Ap4Boxes, ThreeGppSampleEntriesWithDerivedChildBoxes) {
    // Also used as the child of the sawb entry below, where its nine bytes are the same.
    const bytes damr = octets({"20202020 00 00FF 00 01"});
    const bytes samr = octets({"00000035", "=samr", "000000000000 0001", "0000000000000000", "0001 0010 0000 0000 1F400000",
                             "00000011", "=damr", "20202020 00 00FF 00 01"});
    EXPECT_EQ(first_entry(std::make_unique<AudioWithChild>(AP4_ATOM_TYPE_SAMR, 8000, 1, damr)), samr);

    // The two entries differ in just the type and the rate, so the second layout is patched from
    // the first.
    bytes sawb = samr;
    std::memcpy(sawb.data() + 4, "sawb", 4);
    // The rate begins at byte 32: 8 of header, 8 common, 8 reserved, then channels, sample bits
    // and two more 16-bit fields. 16000 is 0x3E80; the fraction behind it stays zero.
    sawb[32] = 0x3E;
    sawb[33] = 0x80;
    EXPECT_EQ(first_entry(std::make_unique<AudioWithChild>(AP4_ATOM_TYPE_SAWB, 16000, 1, damr)), sawb);

    const bytes d263 = octets({"20202020 00 0A 00"});
    // The total 0x65 is 101 bytes: an 86-byte entry and the 15-byte child. 176 and 144 appear as
    // 00B0 and 0090.
    bytes s263 = octets({"00000065", "=s263", "000000000000 0001", "0000 0000 000000000000000000000000", "00B0 0090",
                       "00480000 00480000 00000000 0001", "04", "=h263"});
    // The name field is 32 bytes wide. One length byte and four letters are already there, which
    // leaves 27 zeros.
    s263.resize(s263.size() + 27, 0);
    const bytes tail = octets({"0018 FFFF", "0000000F", "=d263", "20202020 00 0A 00"});
    s263.insert(s263.end(), tail.begin(), tail.end());
    EXPECT_EQ(first_entry(std::make_unique<VideoWithChild>(176, 144, d263)), s263);
}

// Entries read from a file keep their data reference index, and write back as they were read.
TEST(Ap4Boxes, ReadSampleEntriesKeepTheirDataReferenceIndex) {
    // Two entries of different kinds and lengths, so that the second one is found only if the size
    // of the first is right.
    AP4_StsdAtom stsd;
    stsd.AddChild(VideoWithChild(176, 144, octets({"20202020 00 0A 00"})).ToAtom());
    stsd.AddChild(AudioWithChild(AP4_ATOM_TYPE_SAMR, 8000, 1, octets({"20202020 00 00FF 00 01"})).ToAtom());
    bytes box = written(stsd);
    const size_t first = 16;  // behind the header, version and flags, and the entry count
    // Just the low 16 bits of the size are read, which is enough for an entry of 101 bytes: the
    // second starts at 16 + 101 = 117.
    const size_t second = first + zorv::testing::read_be(box, first + 2, 2);
    // Both types are checked before any byte is patched. With a wrong offset the writes below
    // would land in some other field.
    ASSERT_EQ(bytes(box.begin() + static_cast<long>(first) + 4, box.begin() + static_cast<long>(first) + 8), octets({"=s263"}));
    ASSERT_EQ(bytes(box.begin() + static_cast<long>(second) + 4, box.begin() + static_cast<long>(second) + 8), octets({"=samr"}));
    box.at(first + 15) = 2;  // the data reference index: the last two of the 8 common bytes
    // A value that needs both bytes, 0x0107, shows that the index is read as 16 bits in big-endian
    // order.
    box.at(second + 14) = 0x01;
    box.at(second + 15) = 0x07;

    AP4_MemoryByteStream stream(box.data(), static_cast<AP4_Size>(box.size()));
    std::unique_ptr<AP4_Atom> parsed;
    ASSERT_EQ(AP4_DefaultAtomFactory::Instance_.CreateAtomFromStream(stream, box.size(), parsed), AP4_SUCCESS);
    const auto* parsed_stsd = dynamic_cast<const AP4_ContainerAtom*>(parsed.get());
    ASSERT_NE(parsed_stsd, nullptr);
    ASSERT_EQ(parsed_stsd->GetChildren().size(), 2u);
    const auto* visual = dynamic_cast<const AP4_VisualSampleEntry*>(parsed_stsd->GetChildren()[0]);
    const auto* audio = dynamic_cast<const AP4_AudioSampleEntry*>(parsed_stsd->GetChildren()[1]);
    ASSERT_NE(visual, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(visual->GetDataReferenceIndex(), 2);
    EXPECT_EQ(audio->GetDataReferenceIndex(), 0x0107);
    // Comparing with the patched box shows that the index survives the round trip, along with the
    // child boxes and the reserved fields.
    EXPECT_EQ(written(*parsed), box);
}

TEST(Ap4Boxes, AvcSampleEntryCarriesTheConfigurationRecord) {
    // The length is given because the data has a zero byte inside, where a C string would end.
    const std::vector<AP4_DataBuffer> sps{AP4_DataBuffer("\x67\x64\x00\x0D\xAC", 5)};
    const std::vector<AP4_DataBuffer> pps{AP4_DataBuffer("\x68\xEB\xE3", 3)};
    // The level (0x0D) comes before the compatibility byte (0x00) in these arguments, while the
    // record stores them the other way round: 64 00 0D.
    AP4_AvcSampleDescription description(320, 240, 24, "avc1", 1, 0x64, 0x0D, 0x00, 4, sps, pps);
    std::unique_ptr<AP4_Atom> entry(description.ToAtom());
    // FF holds six set bits and the NAL length size less one (4 - 1 = 3). E1 holds three set bits
    // and the count of one SPS. Each parameter set follows its own 16-bit length. The record is 19
    // bytes, so avcC is 27 (0x1B) and the entry 86 + 27 = 113 (0x71).
    const bytes avcc_record = octets({"01 64 00 0D FF E1 0005 676400 0DAC 01 0003 68EBE3"});
    bytes expected = octets({"00000071", "=avc1", "000000000000 0001", "0000 0000 000000000000000000000000", "0140 00F0",
                           "00480000 00480000 00000000 0001", "04", "=avc1"});
    expected.resize(expected.size() + 27, 0);
    const bytes tail = octets({"0018 FFFF", "0000001B", "=avcC"});
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.insert(expected.end(), avcc_record.begin(), avcc_record.end());
    EXPECT_EQ(written(*entry), expected);
    // The description must hand out the same record that it writes inside avcC, without the box
    // header.
    EXPECT_EQ(description.GetRawBytes(), AP4_DataBuffer(avcc_record.data(), static_cast<AP4_Size>(avcc_record.size())));
}

TEST(Ap4Boxes, Mpeg4AudioSampleEntryCarriesTheEsDescriptor) {
    const AP4_DataBuffer config("\x12\x10", 2);
    AP4_MpegAudioSampleDescription description(0x40, 44100, 16, 2, &config, 6144, 128000, 96000);
    std::unique_ptr<AP4_Atom> entry(description.ToAtom());
    // Sizes nest from the inside out: the decoder config holds 13 bytes of fields and a 4-byte
    // child, 17 (0x11). The ES descriptor holds 3 + 19 + 3 = 25 (0x19). With its own 2 bytes and
    // the 12-byte esds header that makes 39 (0x27), and 36 more give 75 (0x4B).
    const bytes expected = octets({
        "0000004B", "=mp4a", "000000000000 0001", "0000 0000 00000000", "0002 0010 0000 0000 AC440000",
        "00000027", "=esds", "00000000",
        "03 19 0000 00",                              // ES_Descriptor: ES_ID 0, no flags
        "04 11 40 15 001800 0001F400 00017700",       // DecoderConfig: AAC, audio stream, buffer, bit rates
        "05 02 1210",                                 // DecoderSpecificInfo
        "06 01 02",                                   // SLConfig: pre-defined 2
    });
    EXPECT_EQ(written(*entry), expected);
}

TEST(Ap4Boxes, HeaderFormsAndSizeMismatch) {
    struct Case {
        AP4_UI64 size;
        bool large;
        bytes expected;
    };
    // The 64-bit form is taken on request or when the size does not fit in 32 bits, as 0x100000010
    // does not. It marks itself with a 32-bit size of 1.
    const Case cases[] = {
        {100, false, octets({"00000064", "=mdat"})},
        {100, true, octets({"00000001", "=mdat", "0000000000000064"})},
        {0x100000010ull, false, octets({"00000001", "=mdat", "0000000100000010"})},
    };
    for (const Case& c : cases) {
        // 16 bytes hold the longest header: size, type and 64-bit size. The call returns how many
        // of them it used, 8 or 16.
        AP4_UI08 header[16];
        const AP4_Size n = AP4_FormatAtomHeader(header, AP4_ATOM_TYPE_MDAT, c.size, c.large);
        EXPECT_EQ(bytes(header, header + n), c.expected) << c.size;
    }
    // A box that writes fewer bytes than its size says is refused.
    const FixedPayloadAtom short_box(AP4_ATOM_TYPE('d', 'a', 'm', 'r'), 17, bytes(5, 0));
    AP4_MemoryByteStream stream;
    // Header and payload come to 8 + 5 = 13 bytes where 17 were announced. Accepting that would
    // shift all boxes behind it.
    EXPECT_EQ(short_box.Write(stream), AP4_ERROR_INTERNAL);
}

// A box of `type` around the payload (a 32-bit size), parsed by the library's factory.
AP4_Result parse_box(const char* type, const bytes& payload, std::unique_ptr<AP4_Atom>& atom) {
    // The size counts the 8 header bytes too, and is then laid out by hand in big-endian order.
    const auto size = static_cast<uint32_t>(8 + payload.size());
    bytes box{static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
              static_cast<uint8_t>(size)};
    // Exactly four characters are taken, so the type must have at least four and its terminator is
    // left out.
    box.insert(box.end(), type, type + 4);
    box.insert(box.end(), payload.begin(), payload.end());
    AP4_MemoryByteStream stream(box.data(), static_cast<AP4_Size>(box.size()));
    return AP4_DefaultAtomFactory::Instance_.CreateAtomFromStream(stream, box.size(), atom);
}

bytes zeros(size_t n) { return bytes(n, 0); }

// Glues hex parts and runs of zeros together, so that a layout can skip long stretches of fields a
// test does not look at.
bytes joined(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Version-1 header boxes (64-bit times and durations) and compact sample sizes, which the library
// never writes but files from elsewhere hold.
TEST(Ap4Boxes, ReadsVersionOneHeadersAndCompactSizes) {
    // One pointer serves all the parses below. Each success replaces the atom, so a cast pointer
    // such as mvhd must be used before the next parse.
    std::unique_ptr<AP4_Atom> atom;
    ASSERT_EQ(parse_box("mvhd",
                        joined({octets({"01 000000"}), zeros(16), octets({"000003E8", "0000000100000002"}), zeros(76),
                                octets({"00000007"})}),
                        atom),
              AP4_SUCCESS);
    const auto* mvhd = dynamic_cast<const AP4_MvhdAtom*>(atom.get());
    ASSERT_NE(mvhd, nullptr);
    EXPECT_EQ(mvhd->GetTimeScale(), 1000u);
    // The duration has bits above the low 32. Reading half the field would give 1 or 2.
    EXPECT_EQ(mvhd->GetDuration(), 0x100000002ull);
    EXPECT_EQ(mvhd->GetNextTrackId(), 7u);

    ASSERT_EQ(parse_box("tkhd",
                        joined({octets({"01 000003"}), zeros(16), octets({"00000002"}), zeros(4),
                                octets({"0000000300000000"}), zeros(12), octets({"0100"}), zeros(38),
                                octets({"01400000", "00F00000"})}),
                        atom),
              AP4_SUCCESS);
    const auto* tkhd = dynamic_cast<const AP4_TkhdAtom*>(atom.get());
    ASSERT_NE(tkhd, nullptr);
    EXPECT_EQ(tkhd->GetFlags(), 3u);
    EXPECT_EQ(tkhd->GetTrackId(), 2u);
    EXPECT_EQ(tkhd->GetDuration(), 0x300000000ull);
    EXPECT_EQ(tkhd->GetVolume(), 0x0100);
    // Width and height are 16.16 fixed point: 0x01400000 is 320 and 0x00F00000 is 240.
    EXPECT_EQ(tkhd->GetWidth(), 0x01400000u);
    EXPECT_EQ(tkhd->GetHeight(), 0x00F00000u);

    // Language "und": three letters of 5 bits, each less 0x60.
    ASSERT_EQ(parse_box("mdhd",
                        joined({octets({"01 000000"}), zeros(16),
                                octets({"0000AC44", "0000000200000000", "55C4 0000"})}),
                        atom),
              AP4_SUCCESS);
    const auto* mdhd = dynamic_cast<const AP4_MdhdAtom*>(atom.get());
    ASSERT_NE(mdhd, nullptr);
    EXPECT_EQ(mdhd->GetTimeScale(), 44100u);
    EXPECT_EQ(mdhd->GetDuration(), 0x200000000ull);
    // 'u', 'n' and 'd' less 0x60 are 21, 14 and 4. Packed, 21 * 1024 + 14 * 32 + 4 is 0x55C4, the
    // value in the box.
    EXPECT_EQ(mdhd->GetLanguage(), "und");

    struct Stz2Case {
        const char* payload;
        std::vector<AP4_UI32> sizes;  // empty: refused
    };
    // Each payload is version and flags, three reserved bytes, the field size in bits, the count
    // and the sizes. With 4-bit fields three sizes take two bytes, and the last half byte of "12
    // 30" is padding.
    const Stz2Case stz2_cases[] = {
        {"00000000 000000 04 00000003 12 30", {1, 2, 3}},   // 4-bit sizes, the first in the high bits
        {"00000000 000000 08 00000002 FF 07", {255, 7}},
        {"00000000 000000 10 00000002 0102 0304", {0x102, 0x304}},
        {"00000000 000000 05 00000001 FF", {}},              // no such field size
        {"00000000 000000 10 00000002 0102", {}},            // fewer sizes than counted
    };
    for (const Stz2Case& c : stz2_cases) {
        const AP4_Result result = parse_box("stz2", octets({c.payload}), atom);
        // An empty list stands for a refusal, and the loop moves on before the cast, since there
        // is no new atom to look at.
        if (c.sizes.empty()) {
            EXPECT_EQ(result, AP4_ERROR_INVALID_FORMAT) << c.payload;
            continue;
        }
        ASSERT_EQ(result, AP4_SUCCESS) << c.payload;
        const auto* stz2 = dynamic_cast<const AP4_Stz2Atom*>(atom.get());
        ASSERT_NE(stz2, nullptr) << c.payload;
        EXPECT_EQ(stz2->GetEntries(), c.sizes) << c.payload;
    }

    // Full boxes of a version the library does not know are refused; other boxes are kept raw.
    EXPECT_EQ(parse_box("mvhd", joined({octets({"02 000000"}), zeros(108)}), atom), AP4_ERROR_INVALID_FORMAT);
    // The first payload byte is the same 02 that mvhd was refused for. For an unknown type it has
    // no meaning as a version.
    ASSERT_EQ(parse_box("xyz1", octets({"02 000000 AB"}), atom), AP4_SUCCESS);
    EXPECT_NE(dynamic_cast<const AP4_UnknownAtom*>(atom.get()), nullptr);
}

}  // namespace
