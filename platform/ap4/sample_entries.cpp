/*
 * Builds, reads and writes the boxes that describe samples: the stsd container, its visual and
 * audio entries, and the avcC and esds boxes inside them. On writing, an entry puts out its common
 * fields first and then those of its kind. The avcC and esds boxes hold both decoded values and
 * the encoded bytes, and write the bytes, so the two must agree. Their Create functions parse
 * through a bounds-checked reader and return null on malformed input. ToSampleDescription goes the
 * other way, choosing a description class from the format and the child boxes found.
 */
#include "platform/ap4/sample_entries.h"

#include <cstring>
#include <memory>
#include <utility>

#include "platform/ap4/payload_reader.h"
#include "platform/ap4/sample_description.h"

namespace {

// The tags nest: an ES descriptor holds the decoder configuration and the SL configuration, and
// the decoder configuration holds the decoder-specific information.
constexpr AP4_UI08 tag_es = 0x03;
constexpr AP4_UI08 tag_decoder_config = 0x04;
constexpr AP4_UI08 tag_decoder_specific_info = 0x05;
constexpr AP4_UI08 tag_sl_config = 0x06;

void put8(AP4_DataBuffer& out, AP4_UI08 value) { AP4_CheckAllocation(out.AppendData(&value, 1)); }

// count must be at most 8, the size of the local array. Higher bytes of value are dropped:
// 0x01020304 with a count of 3 is written as 02 03 04.
void put_number(AP4_DataBuffer& out, AP4_UI64 value, unsigned count) {
    AP4_UI08 bytes[8];
    AP4_WriteBigEndian(bytes, value, count);
    AP4_CheckAllocation(out.AppendData(bytes, count));
}

// Tag, the size in 7-bit groups (ISO/IEC 14496-1 8.3.3), then the body.
void put_descriptor(AP4_DataBuffer& out, AP4_UI08 tag, const AP4_DataBuffer& body) {
    put8(out, tag);
    const AP4_UI32 size = body.GetDataSize();
    int groups = 1;
    // Finds the fewest 7-bit groups that hold the size, up to four. For 200, 200 >> 7 is 1, so a
    // second group is needed; 200 >> 14 is 0, so two are enough.
    while (groups < 4 && (size >> (7 * groups)) != 0) {
        ++groups;
    }
    for (int i = groups - 1; i >= 0; --i) {
        // Every group but the last has its top bit set to say that more follow. A size of 200
        // comes out as 81 48.
        put8(out, static_cast<AP4_UI08>(((size >> (7 * i)) & 0x7F) | (i > 0 ? 0x80 : 0)));
    }
    AP4_CheckAllocation(out.AppendData(body.GetData(), body.GetDataSize()));
}

// Works from the inside out: a descriptor's size stands before its body, so each body is finished
// in a buffer of its own before put_descriptor can write its header.
AP4_DataBuffer encode_es_descriptor(const AP4_EsDescriptor& es) {
    AP4_DataBuffer body;
    put_number(body, es.GetEsId(), 2);
    put8(body, 0);  // no dependency, no URL, no OCR stream, priority 0
    if (const AP4_DecoderConfigDescriptor* config = es.GetDecoderConfigDescriptor()) {
        AP4_DataBuffer config_body;
        put8(config_body, config->GetObjectTypeIndication());
        // The stream type takes the upper six bits, so type 5 gives 0x15; parse_decoder_config
        // shifts it back down by two.
        put8(config_body, static_cast<AP4_UI08>((config->GetStreamType() << 2) | 0x01));  // upstream 0, reserved 1
        // Three bytes are enough because the descriptor's constructor has already masked the
        // buffer size to 24 bits.
        put_number(config_body, config->GetBufferSize(), 3);
        put_number(config_body, config->GetMaxBitrate(), 4);
        put_number(config_body, config->GetAvgBitrate(), 4);
        if (const AP4_DecoderSpecificInfoDescriptor* info = config->GetDecoderSpecificInfoDescriptor()) {
            put_descriptor(config_body, tag_decoder_specific_info, info->GetDecoderSpecificInfo());
        }
        put_descriptor(body, tag_decoder_config, config_body);
    }
    // The SL configuration is written whether or not there is a decoder configuration, and after
    // it when there is one.
    AP4_DataBuffer sl_body;
    put8(sl_body, 0x02);  // pre-defined: reserved for MP4 files
    put_descriptor(body, tag_sl_config, sl_body);
    AP4_DataBuffer out;
    put_descriptor(out, tag_es, body);
    return out;
}

// Reads a descriptor's tag and size; the size must lie within what the reader holds.
bool read_descriptor_header(AP4_PayloadReader& in, AP4_UI08& tag, AP4_UI32& size) {
    // Accepts sizes padded with empty groups: 80 80 80 05 is 5, just as 05 is. At most four size
    // bytes are read, so the result has at most 28 bits.
    tag = in.u8();
    size = 0;
    for (int i = 0; i < 4; ++i) {
        const AP4_UI08 b = in.u8();
        size = (size << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) {
            break;
        }
    }
    // With this check passed, callers can open a nested reader over the body and skip it without
    // running past the end. Failing the reader here also makes its later reads fail.
    if (!in.ok() || size > in.remaining()) {
        in.fail();
        return false;
    }
    return true;
}

// The reader is passed by value and covers just this descriptor's body, so reading here does not
// move the caller's position.
std::unique_ptr<AP4_DecoderConfigDescriptor> parse_decoder_config(AP4_PayloadReader in) {
    const AP4_UI08 object_type = in.u8();
    const AP4_UI08 stream_type = static_cast<AP4_UI08>(in.u8() >> 2);
    const AP4_UI32 buffer_size = in.u24();
    const AP4_UI32 max_bitrate = in.u32();
    const AP4_UI32 avg_bitrate = in.u32();
    if (!in.ok()) {
        return nullptr;
    }
    AP4_DataBuffer info;
    bool has_info = false;
    // Walks the nested descriptors to the end of the body. The first decoder-specific one is kept;
    // repeats and other tags are passed over, but a broken header rejects the whole configuration.
    while (in.remaining() > 0) {
        AP4_UI08 tag = 0;
        AP4_UI32 size = 0;
        if (!read_descriptor_header(in, tag, size)) {
            return nullptr;
        }
        if (tag == tag_decoder_specific_info && !has_info) {
            AP4_CheckAllocation(info.SetData(in.position(), size));
            has_info = true;
        }
        in.skip(size);
    }
    return std::make_unique<AP4_DecoderConfigDescriptor>(stream_type, object_type, buffer_size, max_bitrate,
                                                         avg_bitrate, has_info ? &info : nullptr);
}

// The optional fields must be consumed in this order for the nested descriptors to be found. Their
// values are dropped; only the id and the decoder configuration are kept.
std::unique_ptr<AP4_EsDescriptor> parse_es_descriptor(AP4_PayloadReader in) {
    const AP4_UI16 es_id = in.u16();
    const AP4_UI08 flags = in.u8();
    if ((flags & 0x80) != 0) {
        in.skip(2);  // dependsOn_ES_ID
    }
    if ((flags & 0x40) != 0) {
        // The length byte is read first, then that many bytes are passed over: a length of 5 uses
        // up six bytes in all.
        in.skip(in.u8());  // URL
    }
    if ((flags & 0x20) != 0) {
        in.skip(2);  // OCR_ES_Id
    }
    // One check covers all the reads above, since a failed reader stays failed.
    if (!in.ok()) {
        return nullptr;
    }
    std::unique_ptr<AP4_DecoderConfigDescriptor> config;
    while (in.remaining() > 0) {
        AP4_UI08 tag = 0;
        AP4_UI32 size = 0;
        if (!read_descriptor_header(in, tag, size)) {
            return nullptr;
        }
        if (tag == tag_decoder_config && config == nullptr) {
            config = parse_decoder_config(AP4_PayloadReader(in.position(), size));
            if (config == nullptr) {
                return nullptr;
            }
        }
        // The nested reader was separate, so this one still stands at the start of the body and
        // has to pass over it, whatever the tag was.
        in.skip(size);
    }
    // config is still null if no decoder configuration was present. That is accepted, so users of
    // the descriptor must test for it.
    return std::make_unique<AP4_EsDescriptor>(es_id, std::move(config));
}

// The decoder configuration in a sample entry's "esds" box, or null when it has none.
const AP4_DecoderConfigDescriptor* decoder_config_of(const AP4_ContainerAtom& entry) {
    // A missing child gives null, and dynamic_cast also gives null for a child of that type held
    // in another class; both end as no configuration.
    const auto* esds = dynamic_cast<const AP4_EsdsAtom*>(entry.GetChild(AP4_ATOM_TYPE_ESDS));
    const AP4_EsDescriptor* es = esds != nullptr ? esds->GetEsDescriptor() : nullptr;
    return es != nullptr ? es->GetDecoderConfigDescriptor() : nullptr;
}

// The decoder-specific information of a configuration (an AudioSpecificConfig, say), or null.
const AP4_DataBuffer* decoder_specific_info_of(const AP4_DecoderConfigDescriptor& config) {
    const AP4_DecoderSpecificInfoDescriptor* info = config.GetDecoderSpecificInfoDescriptor();
    return info != nullptr ? &info->GetDecoderSpecificInfo() : nullptr;
}

}  // namespace

// ---- stsd

AP4_StsdAtom::AP4_StsdAtom() : AP4_ContainerAtom(AP4_ATOM_TYPE_STSD, 0, 0) {}

// The entry count is taken from the children at the time of writing, so it follows any that were
// added.
AP4_Result AP4_StsdAtom::WriteOwnFields(AP4_ByteStream& stream) const {
    return stream.WriteUI32(static_cast<AP4_UI32>(GetChildren().size()));
}

// ---- sample entries

AP4_SampleEntry::AP4_SampleEntry(Type format, AP4_UI16 data_reference_index)
    : AP4_ContainerAtom(format), m_DataReferenceIndex(data_reference_index) {}

// Six reserved bytes and the data reference index, 8 bytes in all, come first in every entry;
// WriteEntryFields then adds what belongs to its kind. The first failure stops the writing and is
// returned.
AP4_Result AP4_SampleEntry::WriteOwnFields(AP4_ByteStream& stream) const {
    static const AP4_UI08 reserved[6] = {};
    AP4_Result result = stream.Write(reserved, sizeof reserved);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(m_DataReferenceIndex);
    if (AP4_SUCCEEDED(result)) result = WriteEntryFields(stream);
    return result;
}

std::unique_ptr<AP4_SampleDescription> AP4_SampleEntry::ToSampleDescription() const {
    return std::make_unique<AP4_SampleDescription>(AP4_SampleDescription::TYPE_UNKNOWN, GetType());
}

AP4_VisualSampleEntry::AP4_VisualSampleEntry(Type format, AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth,
                                             const char* compressor_name, AP4_UI16 data_reference_index)
    : AP4_SampleEntry(format, data_reference_index), m_Width(width), m_Height(height), m_Depth(depth) {
    if (compressor_name != nullptr) {
        // The file field is 32 bytes with the length in the first, so 31 are left for the name.
        // WriteEntryFields copies the name into such an array and relies on this limit.
        m_CompressorName.assign(compressor_name, strnlen(compressor_name, 31));
    }
}

// Writes a fixed 70 bytes whatever the values are. Parsers find the child boxes right after them,
// so no field may be left out or resized.
AP4_Result AP4_VisualSampleEntry::WriteEntryFields(AP4_ByteStream& stream) const {
    AP4_UI08 name[32] = {};
    // A counted string padded with zeros: "AVC" becomes 03 41 56 43 and 28 zero bytes.
    name[0] = static_cast<AP4_UI08>(m_CompressorName.size());
    std::memcpy(name + 1, m_CompressorName.data(), m_CompressorName.size());
    AP4_Result result = stream.WriteUI16(0);                  // pre-defined
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(0);  // reserved
    for (int i = 0; i < 3 && AP4_SUCCEEDED(result); ++i) {
        result = stream.WriteUI32(0);  // pre-defined
    }
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(m_Width);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(m_Height);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(0x00480000);  // 72 dpi
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(0x00480000);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(0);  // reserved
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(1);  // frame count
    if (AP4_SUCCEEDED(result)) result = stream.Write(name, sizeof name);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(m_Depth);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(0xFFFF);  // pre-defined -1
    return result;
}

// A codec-specific description needs both the right format and its configuration box. An avc1
// entry without a usable avcC, or an mp4v entry without a decoder configuration, falls through to
// the generic description, so the result is never null.
std::unique_ptr<AP4_SampleDescription> AP4_VisualSampleEntry::ToSampleDescription() const {
    const Type format = GetType();
    if (format == AP4_ATOM_TYPE_AVC1 || format == AP4_ATOM_TYPE_AVC3) {
        if (const auto* avcc = dynamic_cast<const AP4_AvccAtom*>(GetChild(AP4_ATOM_TYPE_AVCC))) {
            return std::make_unique<AP4_AvcSampleDescription>(format, m_Width, m_Height, m_Depth,
                                                              m_CompressorName.c_str(), *avcc);
        }
    }
    if (format == AP4_ATOM_TYPE_MP4V) {
        if (const AP4_DecoderConfigDescriptor* config = decoder_config_of(*this)) {
            return std::make_unique<AP4_MpegVideoSampleDescription>(
                config->GetObjectTypeIndication(), m_Width, m_Height, m_Depth, m_CompressorName.c_str(),
                decoder_specific_info_of(*config), config->GetBufferSize(), config->GetMaxBitrate(),
                config->GetAvgBitrate());
        }
    }
    return std::make_unique<AP4_GenericVideoSampleDescription>(format, m_Width, m_Height, m_Depth,
                                                               m_CompressorName.c_str());
}

AP4_AudioSampleEntry::AP4_AudioSampleEntry(Type format, AP4_UI32 sample_rate, AP4_UI16 sample_size,
                                           AP4_UI16 channel_count, AP4_UI16 data_reference_index)
    : AP4_SampleEntry(format, data_reference_index), m_SampleRate(sample_rate), m_SampleSize(sample_size), m_ChannelCount(channel_count) {}

// Returns hertz, while m_SampleRate holds the 16.16 field: 0xAC440000 gives 44100, and any
// fraction is dropped. A version 2 entry whose extension is under 12 bytes, too short for the 4
// skipped and the 8 of the rate, also uses that field.
AP4_UI32 AP4_AudioSampleEntry::GetSampleRate() const {
    if (m_SoundVersion == 2 && m_Extension.GetDataSize() >= 12) {
        // Version 2: a 64-bit IEEE 754 rate 4 bytes into the extension.
        AP4_PayloadReader in(m_Extension.GetData(), m_Extension.GetDataSize());
        in.skip(4);
        const AP4_UI64 bits = in.u64();
        double rate = 0;
        std::memcpy(&rate, &bits, sizeof rate);
        // The range test comes before the cast because converting an out-of-range double to an
        // integer is undefined. NaN fails the first comparison, so it too gives 0.
        return rate >= 0 && rate < 4294967295.0 ? static_cast<AP4_UI32>(rate) : 0;
    }
    return m_SampleRate >> 16;
}

AP4_UI16 AP4_AudioSampleEntry::GetChannelCount() const {
    // The 32-bit count sits right after the rate, at bytes 12 to 15 of the extension, hence the
    // minimum of 16.
    if (m_SoundVersion == 2 && m_Extension.GetDataSize() >= 16) {
        AP4_PayloadReader in(m_Extension.GetData(), m_Extension.GetDataSize());
        in.skip(12);
        const AP4_UI32 channels = in.u32();
        // Held at the 16-bit maximum instead of wrapping: 65537 gives 65535, not 1.
        return channels > 0xFFFF ? 0xFFFF : static_cast<AP4_UI16>(channels);
    }
    return m_ChannelCount;
}

AP4_Result AP4_AudioSampleEntry::WriteEntryFields(AP4_ByteStream& stream) const {
    AP4_Result result = stream.WriteUI16(m_SoundVersion);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(0);  // revision
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(0);  // vendor
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(m_ChannelCount);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(m_SampleSize);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(0);  // compression id
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(0);  // packet size
    // The stored field goes out as it is, not the hertz of GetSampleRate, and the extension
    // follows the 20 fixed bytes unchanged.
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(m_SampleRate);
    if (AP4_SUCCEEDED(result)) result = stream.Write(m_Extension.GetData(), m_Extension.GetDataSize());
    return result;
}

std::unique_ptr<AP4_SampleDescription> AP4_AudioSampleEntry::ToSampleDescription() const {
    const Type format = GetType();
    if (format == AP4_ATOM_TYPE_MP4A) {
        if (const AP4_DecoderConfigDescriptor* config = decoder_config_of(*this)) {
            // Rate and channel count come through the getters, so for version 2 the description
            // gets the values from the extension, not those of the fixed fields.
            return std::make_unique<AP4_MpegAudioSampleDescription>(
                config->GetObjectTypeIndication(), GetSampleRate(), m_SampleSize, GetChannelCount(),
                decoder_specific_info_of(*config), config->GetBufferSize(), config->GetMaxBitrate(),
                config->GetAvgBitrate());
        }
    }
    return std::make_unique<AP4_GenericAudioSampleDescription>(format, GetSampleRate(), m_SampleSize,
                                                               GetChannelCount());
}

// ---- avcC

AP4_AvccAtom::AP4_AvccAtom() : AP4_Atom(AP4_ATOM_TYPE_AVCC, 8) {}

// Stores the values in the form the record can hold, then encodes the record from the members and
// not from the arguments, so the getters and m_RawBytes agree.
AP4_AvccAtom::AP4_AvccAtom(AP4_UI08 configuration_version, AP4_UI08 profile, AP4_UI08 level,
                           AP4_UI08 profile_compatibility, AP4_UI08 nalu_length_size,
                           const std::vector<AP4_DataBuffer>& sequence_parameters,
                           const std::vector<AP4_DataBuffer>& picture_parameters)
    : AP4_Atom(AP4_ATOM_TYPE_AVCC, 8),
      m_ConfigurationVersion(configuration_version),
      m_Profile(profile),
      m_Level(level),
      m_ProfileCompatibility(profile_compatibility),
      m_NaluLengthSize(nalu_length_size == 1 || nalu_length_size == 2 ? nalu_length_size : 4) {
    for (const AP4_DataBuffer& sps : sequence_parameters) {
        // The record counts these sets in 5 bits and gives each a 16-bit length. Sets beyond the
        // 31st or longer than 65535 bytes are left out silently.
        if (m_SequenceParameters.size() < 31 && sps.GetDataSize() <= 0xFFFF) {
            m_SequenceParameters.push_back(sps);
        }
    }
    for (const AP4_DataBuffer& pps : picture_parameters) {
        // The count here has a full byte, so up to 255 sets fit; the length limit is the same.
        if (m_PictureParameters.size() < 255 && pps.GetDataSize() <= 0xFFFF) {
            m_PictureParameters.push_back(pps);
        }
    }
    put8(m_RawBytes, m_ConfigurationVersion);
    put8(m_RawBytes, m_Profile);
    // In the record the compatibility byte stands between profile and level, unlike the order of
    // the constructor's parameters.
    put8(m_RawBytes, m_ProfileCompatibility);
    put8(m_RawBytes, m_Level);
    // The low two bits hold the length size minus one and the reserved bits above are ones: a size
    // of 4 gives 0xFF.
    put8(m_RawBytes, static_cast<AP4_UI08>(0xFC | (m_NaluLengthSize - 1)));
    // Three reserved one bits sit above the 5-bit count, so one set gives 0xE1. A count over 31
    // would spill into them.
    put8(m_RawBytes, static_cast<AP4_UI08>(0xE0 | m_SequenceParameters.size()));
    for (const AP4_DataBuffer& sps : m_SequenceParameters) {
        put_number(m_RawBytes, sps.GetDataSize(), 2);
        AP4_CheckAllocation(m_RawBytes.AppendData(sps.GetData(), sps.GetDataSize()));
    }
    put8(m_RawBytes, static_cast<AP4_UI08>(m_PictureParameters.size()));
    for (const AP4_DataBuffer& pps : m_PictureParameters) {
        put_number(m_RawBytes, pps.GetDataSize(), 2);
        AP4_CheckAllocation(m_RawBytes.AppendData(pps.GetData(), pps.GetDataSize()));
    }
    SetSize(SizeFor(m_RawBytes.GetDataSize(), false));
}

// Reads the fields in record order and returns null if the record ends early. Unlike the building
// constructor, it keeps a length size of 3 as read.
std::unique_ptr<AP4_AvccAtom> AP4_AvccAtom::Create(const AP4_UI08* record, AP4_Size size) {
    AP4_PayloadReader in(record, size);
    std::unique_ptr<AP4_AvccAtom> atom(new AP4_AvccAtom());
    atom->m_ConfigurationVersion = in.u8();
    atom->m_Profile = in.u8();
    atom->m_ProfileCompatibility = in.u8();
    atom->m_Level = in.u8();
    atom->m_NaluLengthSize = static_cast<AP4_UI08>((in.u8() & 0x03) + 1);
    const unsigned sps_count = in.u8() & 0x1F;
    for (unsigned i = 0; i < sps_count && in.ok(); ++i) {
        const AP4_UI16 length = in.u16();
        // The length is tested before the set is copied. If it is too long nothing is stored, and
        // the skip below fails the reader, which ends the loop and rejects the record.
        if (in.ok() && length <= in.remaining()) {
            atom->m_SequenceParameters.emplace_back(in.position(), length);
        }
        in.skip(length);
    }
    const unsigned pps_count = in.u8();
    for (unsigned i = 0; i < pps_count && in.ok(); ++i) {
        const AP4_UI16 length = in.u16();
        if (in.ok() && length <= in.remaining()) {
            atom->m_PictureParameters.emplace_back(in.position(), length);
        }
        in.skip(length);
    }
    if (!in.ok()) {
        return nullptr;
    }
    // The whole input is kept, including bytes after the last picture set that were not parsed, so
    // writing the box gives them back.
    AP4_CheckAllocation(atom->m_RawBytes.SetData(record, size));
    atom->SetSize(SizeFor(size, false));
    return atom;
}

AP4_Result AP4_AvccAtom::WriteFields(AP4_ByteStream& stream) const {
    return stream.Write(m_RawBytes.GetData(), m_RawBytes.GetDataSize());
}

// ---- descriptors and esds

AP4_DecoderConfigDescriptor::AP4_DecoderConfigDescriptor(AP4_UI08 stream_type, AP4_UI08 object_type_indication,
                                                         AP4_UI32 buffer_size, AP4_UI32 max_bitrate,
                                                         AP4_UI32 avg_bitrate, const AP4_DataBuffer* decoder_info)
    : m_StreamType(stream_type),
      m_ObjectTypeIndication(object_type_indication),
      m_BufferSize(buffer_size & 0xFFFFFFu),
      m_MaxBitrate(max_bitrate),
      m_AvgBitrate(avg_bitrate) {
    // Empty information counts as none, so encoding then writes no decoder-specific descriptor at
    // all.
    if (decoder_info != nullptr && decoder_info->GetDataSize() > 0) {
        m_DecoderInfo = std::make_unique<AP4_DecoderSpecificInfoDescriptor>(*decoder_info);
    }
}

AP4_EsDescriptor::AP4_EsDescriptor(AP4_UI16 es_id, std::unique_ptr<AP4_DecoderConfigDescriptor> decoder_config)
    : m_EsId(es_id), m_DecoderConfig(std::move(decoder_config)) {}

AP4_EsdsAtom::AP4_EsdsAtom(std::unique_ptr<AP4_EsDescriptor> es_descriptor)
    : AP4_Atom(AP4_ATOM_TYPE_ESDS, 12, 0, 0), m_EsDescriptor(std::move(es_descriptor)) {
    // Without a descriptor m_Encoded stays empty, and the box is written with no payload beyond
    // its version and flags.
    if (m_EsDescriptor) {
        m_Encoded = encode_es_descriptor(*m_EsDescriptor);
    }
    SetSize(SizeFor(m_Encoded.GetDataSize(), true));
}

// Used for boxes read from a file: the bytes are kept as they came and not encoded again, so
// padded sizes and skipped descriptors survive a rewrite.
AP4_EsdsAtom::AP4_EsdsAtom(std::unique_ptr<AP4_EsDescriptor> es_descriptor, const AP4_UI08* encoded, AP4_Size size)
    : AP4_Atom(AP4_ATOM_TYPE_ESDS, SizeFor(size, true), 0, 0),
      m_EsDescriptor(std::move(es_descriptor)),
      m_Encoded(encoded, size) {}

std::unique_ptr<AP4_EsdsAtom> AP4_EsdsAtom::Create(const AP4_UI08* payload, AP4_Size size) {
    AP4_PayloadReader in(payload, size);
    AP4_UI08 tag = 0;
    AP4_UI32 body_size = 0;
    // The payload must begin with an ES descriptor whose size fits; bytes after it are not parsed,
    // but are kept with the payload.
    if (!read_descriptor_header(in, tag, body_size) || tag != tag_es) {
        return nullptr;
    }
    std::unique_ptr<AP4_EsDescriptor> es = parse_es_descriptor(AP4_PayloadReader(in.position(), body_size));
    if (es == nullptr) {
        return nullptr;
    }
    // The allocation comes before the descriptor is moved into the box: a failing one frees it.
    return std::unique_ptr<AP4_EsdsAtom>(new AP4_EsdsAtom(std::move(es), payload, size));
}

AP4_Result AP4_EsdsAtom::WriteFields(AP4_ByteStream& stream) const {
    return stream.Write(m_Encoded.GetData(), m_Encoded.GetDataSize());
}
