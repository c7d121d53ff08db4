/*
 * Turns descriptions of a track's samples into sample entry boxes. A description holds plain
 * values, and ToAtom builds a new box from them on each call: a plain, visual or audio entry, with
 * an avcC or esds child where the codec parameters are known. The H.264 class keeps its parameters
 * in a configuration box of its own and copies that box by parsing its raw bytes again. The MPEG-4
 * classes keep the fields apart and assemble a descriptor when a box is needed. The caller owns
 * the returned box, and changing it leaves the description as it was.
 */
#include "platform/ap4/sample_description.h"

#include <utility>

#include "platform/ap4/sample_entries.h"

AP4_SampleDescription::AP4_SampleDescription(Type type, AP4_UI32 format) : m_Type(type), m_Format(format) {}

// Only the format reaches the box; at this level there are no audio or video fields to pass on.
std::unique_ptr<AP4_Atom> AP4_SampleDescription::ToAtom() const { return std::make_unique<AP4_SampleEntry>(m_Format); }

// ---- generic

AP4_GenericAudioSampleDescription::AP4_GenericAudioSampleDescription(AP4_UI32 format, AP4_UI32 sample_rate,
                                                                     AP4_UI16 sample_size, AP4_UI16 channel_count)
    : AP4_SampleDescription(TYPE_UNKNOWN, format), AP4_AudioSampleDescription(sample_rate, sample_size, channel_count) {}

// The rate goes in as the 16.16 field, not in hertz, because the entry stores it in that form:
// 48000 becomes 0xBB800000, and the entry's GetSampleRate shifts it back to 48000.
std::unique_ptr<AP4_Atom> AP4_GenericAudioSampleDescription::ToAtom() const {
    return std::make_unique<AP4_AudioSampleEntry>(GetFormat(), GetSampleRateField(), GetSampleSize(),
                                                  GetChannelCount());
}

AP4_GenericVideoSampleDescription::AP4_GenericVideoSampleDescription(AP4_UI32 format, AP4_UI16 width, AP4_UI16 height,
                                                                     AP4_UI16 depth, const char* compressor_name)
    : AP4_SampleDescription(TYPE_UNKNOWN, format), AP4_VideoSampleDescription(width, height, depth, compressor_name) {}

// No codec box is added, so the dimensions, depth and name are all the entry learns besides the
// format. The entry keeps at most 31 bytes of the name; a longer one stays whole in the
// description.
std::unique_ptr<AP4_Atom> AP4_GenericVideoSampleDescription::ToAtom() const {
    return std::make_unique<AP4_VisualSampleEntry>(GetFormat(), GetWidth(), GetHeight(), GetDepth(),
                                                   GetCompressorName().c_str());
}

// ---- AVC

AP4_AvcSampleDescription::AP4_AvcSampleDescription(AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth,
                                                   const char* compressor_name, AP4_UI08 configuration_version,
                                                   AP4_UI08 profile, AP4_UI08 level, AP4_UI08 profile_compatibility,
                                                   AP4_UI08 nalu_length_size,
                                                   const std::vector<AP4_DataBuffer>& sequence_parameters,
                                                   const std::vector<AP4_DataBuffer>& picture_parameters)
    : AP4_SampleDescription(TYPE_AVC, AP4_ATOM_TYPE_AVC1),
      AP4_VideoSampleDescription(width, height, depth, compressor_name),
      m_Avcc(std::make_unique<AP4_AvccAtom>(configuration_version, profile, level, profile_compatibility,
                                            nalu_length_size, sequence_parameters, picture_parameters)) {}

// Keeps the given format, so an avc3 entry stays avc3, where the constructor above always sets
// avc1. The record is parsed into a second box because avcc remains the property of its owner.
AP4_AvcSampleDescription::AP4_AvcSampleDescription(AP4_UI32 format, AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth,
                                                   const char* compressor_name, const AP4_AvccAtom& avcc)
    : AP4_SampleDescription(TYPE_AVC, format),
      AP4_VideoSampleDescription(width, height, depth, compressor_name),
      // The raw bytes of a record parsed or built before parse again.
      m_Avcc(AP4_AvccAtom::Create(avcc.GetRawBytes().GetData(), avcc.GetRawBytes().GetDataSize())) {}

// Defined here because the header only forward-declares AP4_AvccAtom, and deleting through the
// unique_ptr needs the complete type.
AP4_AvcSampleDescription::~AP4_AvcSampleDescription() = default;

// This and the getters below read from m_Avcc, the one place the AVC values are held, so they
// report what the record contains, which can differ from the constructor's arguments.
AP4_UI08 AP4_AvcSampleDescription::GetConfigurationVersion() const { return m_Avcc->GetConfigurationVersion(); }
AP4_UI08 AP4_AvcSampleDescription::GetProfile() const { return m_Avcc->GetProfile(); }
AP4_UI08 AP4_AvcSampleDescription::GetLevel() const { return m_Avcc->GetLevel(); }
AP4_UI08 AP4_AvcSampleDescription::GetProfileCompatibility() const { return m_Avcc->GetProfileCompatibility(); }
// An example of such a difference: a description built with a length size of 3 reports 4, since
// the record builder accepts 1 and 2 and turns anything else into 4.
AP4_UI08 AP4_AvcSampleDescription::GetNaluLengthSize() const { return m_Avcc->GetNaluLengthSize(); }
// The reference points into m_Avcc and is valid only while this description lives. The list can be
// shorter than the one passed in, as the record builder leaves out sets that do not fit.
const std::vector<AP4_DataBuffer>& AP4_AvcSampleDescription::GetSequenceParameters() const {
    return m_Avcc->GetSequenceParameters();
}
const std::vector<AP4_DataBuffer>& AP4_AvcSampleDescription::GetPictureParameters() const {
    return m_Avcc->GetPictureParameters();
}
const AP4_DataBuffer& AP4_AvcSampleDescription::GetRawBytes() const { return m_Avcc->GetRawBytes(); }

std::unique_ptr<AP4_Atom> AP4_AvcSampleDescription::ToAtom() const {
    auto entry = std::make_unique<AP4_VisualSampleEntry>(GetFormat(), GetWidth(), GetHeight(), GetDepth(),
                                                         GetCompressorName().c_str());
    // The entry takes ownership of its child, so it gets a separate box parsed from the raw bytes.
    // Handing over m_Avcc itself would leave the getters without a record and a second call
    // without a source.
    entry->AddChild(AP4_AvccAtom::Create(m_Avcc->GetRawBytes().GetData(), m_Avcc->GetRawBytes().GetDataSize()));
    return entry;
}

// ---- MPEG-4 systems

AP4_MpegSampleDescription::AP4_MpegSampleDescription(AP4_UI32 format, AP4_UI08 stream_type,
                                                     AP4_UI08 object_type_indication,
                                                     const AP4_DataBuffer* decoder_info, AP4_UI32 buffer_size,
                                                     AP4_UI32 max_bitrate, AP4_UI32 avg_bitrate)
    : AP4_SampleDescription(TYPE_MPEG, format),
      m_StreamType(stream_type),
      m_ObjectTypeIndication(object_type_indication),
      m_BufferSize(buffer_size),
      m_MaxBitrate(max_bitrate),
      m_AvgBitrate(avg_bitrate) {
    // A null pointer leaves m_DecoderInfo empty, so null and an empty buffer mean the same from
    // here on.
    if (decoder_info != nullptr) {
        m_DecoderInfo = *decoder_info;
    }
}

// Builds the descriptor anew each time because the esds box takes ownership of it. The buffer is
// passed even when empty; the configuration descriptor then creates no decoder-specific part.
std::unique_ptr<AP4_EsDescriptor> AP4_MpegSampleDescription::CreateEsDescriptor() const {
    auto config = std::make_unique<AP4_DecoderConfigDescriptor>(m_StreamType, m_ObjectTypeIndication, m_BufferSize,
                                                                m_MaxBitrate, m_AvgBitrate, &m_DecoderInfo);
    // The elementary stream id is always 0 here; a description does not carry the id of an entry
    // it was made from.
    return std::make_unique<AP4_EsDescriptor>(0, std::move(config));
}

AP4_MpegAudioSampleDescription::AP4_MpegAudioSampleDescription(AP4_UI08 object_type_indication, AP4_UI32 sample_rate,
                                                               AP4_UI16 sample_size, AP4_UI16 channel_count,
                                                               const AP4_DataBuffer* decoder_info,
                                                               AP4_UI32 buffer_size, AP4_UI32 max_bitrate,
                                                               AP4_UI32 avg_bitrate)
    : AP4_MpegSampleDescription(AP4_ATOM_TYPE_MP4A, AP4_DecoderConfigDescriptor::STREAM_TYPE_AUDIO,
                                object_type_indication, decoder_info, buffer_size, max_bitrate, avg_bitrate),
      AP4_AudioSampleDescription(sample_rate, sample_size, channel_count) {}

// The rate and channel count go into the entry's own fields, while the object type, bit rates and
// decoder information travel in the esds child.
std::unique_ptr<AP4_Atom> AP4_MpegAudioSampleDescription::ToAtom() const {
    auto entry = std::make_unique<AP4_AudioSampleEntry>(GetFormat(), GetSampleRateField(), GetSampleSize(),
                                                        GetChannelCount());
    entry->AddChild(std::make_unique<AP4_EsdsAtom>(CreateEsDescriptor()));
    return entry;
}

AP4_MpegVideoSampleDescription::AP4_MpegVideoSampleDescription(AP4_UI08 object_type_indication, AP4_UI16 width,
                                                               AP4_UI16 height, AP4_UI16 depth,
                                                               const char* compressor_name,
                                                               const AP4_DataBuffer* decoder_info,
                                                               AP4_UI32 buffer_size, AP4_UI32 max_bitrate,
                                                               AP4_UI32 avg_bitrate)
    : AP4_MpegSampleDescription(AP4_ATOM_TYPE_MP4V, AP4_DecoderConfigDescriptor::STREAM_TYPE_VISUAL,
                                object_type_indication, decoder_info, buffer_size, max_bitrate, avg_bitrate),
      AP4_VideoSampleDescription(width, height, depth, compressor_name) {}

// Same split as for audio: picture fields in the entry, codec parameters in the esds child.
std::unique_ptr<AP4_Atom> AP4_MpegVideoSampleDescription::ToAtom() const {
    auto entry = std::make_unique<AP4_VisualSampleEntry>(GetFormat(), GetWidth(), GetHeight(), GetDepth(),
                                                         GetCompressorName().c_str());
    entry->AddChild(std::make_unique<AP4_EsdsAtom>(CreateEsDescriptor()));
    return entry;
}
