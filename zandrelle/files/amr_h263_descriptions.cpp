/*
 * Carries AMR and H.263 codec parameters into the sample entries of an MP4 sample table. A
 * description copies the configuration payload when it is constructed; ToAtom then builds a fresh
 * entry from the stored parameters and hangs a configuration box with another copy of the payload
 * under it. The boxes write that payload back byte for byte, without interpreting it.
 */
#include "zandrelle/files/amr_h263_descriptions.h"

// The size given to the base is the constant 17, whatever the payload's length: 8 header bytes and
// 9 of payload.
AP4_DAMRAtom::AP4_DAMRAtom(const AP4_DataBuffer& payload) : AP4_Atom(AP4_ATOM_TYPE_DAMR, box_size), m_Payload(payload) {}

AP4_Result AP4_DAMRAtom::WriteFields(AP4_ByteStream& stream) const {
    return stream.Write(m_Payload.GetData(), m_Payload.GetDataSize());
}

AP4_D263Atom::AP4_D263Atom(const AP4_DataBuffer& payload) : AP4_Atom(AP4_ATOM_TYPE_D263, box_size), m_Payload(payload) {}

AP4_Result AP4_D263Atom::WriteFields(AP4_ByteStream& stream) const {
    return stream.Write(m_Payload.GetData(), m_Payload.GetDataSize());
}

AP4_SAMRAudioSampleDescription::AP4_SAMRAudioSampleDescription(bool narrowband, AP4_UI32 sample_rate,
                                                               AP4_UI16 sample_size, AP4_UI16 channel_count,
                                                               const AP4_DataBuffer* payload)
    : AP4_SampleDescription(TYPE_MPEG, narrowband ? AP4_ATOM_TYPE_SAMR : AP4_ATOM_TYPE_SAWB),
      AP4_AudioSampleDescription(sample_rate, sample_size, channel_count) {
    // Without a payload m_Payload stays empty, and ToAtom still adds the "damr" child around it.
    if (payload != nullptr) {
        m_Payload = *payload;
    }
}

std::unique_ptr<AP4_Atom> AP4_SAMRAudioSampleDescription::ToAtom() const {
    auto entry =
        std::make_unique<AP4_AudioSampleEntry>(GetFormat(), GetSampleRateField(), GetSampleSize(), GetChannelCount());
    entry->AddChild(std::make_unique<AP4_DAMRAtom>(m_Payload));
    return entry;
}

AP4_S263VideoSampleDescription::AP4_S263VideoSampleDescription(AP4_UI16 width, AP4_UI16 height,
                                                               const char* compressor_name,
                                                               const AP4_DataBuffer* payload)
    : AP4_SampleDescription(TYPE_MPEG, AP4_ATOM_TYPE_S263),
      AP4_VideoSampleDescription(width, height, depth, compressor_name) {
    if (payload != nullptr) {
        m_Payload = *payload;
    }
}

std::unique_ptr<AP4_Atom> AP4_S263VideoSampleDescription::ToAtom() const {
    // The entry gets its own copies, so it can outlive this description and ToAtom can be called
    // again.
    auto entry = std::make_unique<AP4_VisualSampleEntry>(GetFormat(), GetWidth(), GetHeight(), GetDepth(),
                                                         GetCompressorName().c_str());
    entry->AddChild(std::make_unique<AP4_D263Atom>(m_Payload));
    return entry;
}
