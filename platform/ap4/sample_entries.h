// The sample-description box and its entries (ISO/IEC 14496-12 8.5.2), the AVC configuration box
// (ISO/IEC 14496-15 5.3.3) and the elementary-stream descriptor box (ISO/IEC 14496-14 5.6,
// descriptors of ISO/IEC 14496-1 7.2.6).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ap4/atom.h"

class AP4_AtomFactory;
class AP4_SampleDescription;

// Sample description box: a full box holding the entry count and then the entries as children.
class AP4_StsdAtom : public AP4_ContainerAtom {
public:
    AP4_StsdAtom();

protected:
    AP4_UI64 GetOwnFieldsSize() const override { return 4; }
    AP4_Result WriteOwnFields(AP4_ByteStream& stream) const override;
};

// A sample entry: six reserved bytes and the data reference index (1: the media data are in this
// file), then the fields of its kind, then child boxes (configuration boxes). Its box type is the
// format ("avc1", "mp4a").
class AP4_SampleEntry : public AP4_ContainerAtom {
public:
    explicit AP4_SampleEntry(Type format, AP4_UI16 data_reference_index = 1);
    AP4_UI16 GetDataReferenceIndex() const { return m_DataReferenceIndex; }
    // A new description of the entry.
    virtual std::unique_ptr<AP4_SampleDescription> ToSampleDescription() const;

protected:
    AP4_UI64 GetOwnFieldsSize() const final { return 8 + GetEntryFieldsSize(); }
    AP4_Result WriteOwnFields(AP4_ByteStream& stream) const final;
    virtual AP4_UI64 GetEntryFieldsSize() const { return 0; }
    virtual AP4_Result WriteEntryFields(AP4_ByteStream& /*stream*/) const { return AP4_SUCCESS; }

private:
    AP4_UI16 m_DataReferenceIndex;
};

// Visual sample entry: width, height, 72 dpi, one frame per sample, the compressor name (at most 31
// characters, stored with a length byte in 32 bytes), the depth and pre-defined -1.
class AP4_VisualSampleEntry : public AP4_SampleEntry {
public:
    AP4_VisualSampleEntry(Type format, AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth, const char* compressor_name,
                          AP4_UI16 data_reference_index = 1);
    AP4_UI16 GetWidth() const { return m_Width; }
    AP4_UI16 GetHeight() const { return m_Height; }
    AP4_UI16 GetDepth() const { return m_Depth; }
    const std::string& GetCompressorName() const { return m_CompressorName; }
    std::unique_ptr<AP4_SampleDescription> ToSampleDescription() const override;

protected:
    AP4_UI64 GetEntryFieldsSize() const override { return 70; }
    AP4_Result WriteEntryFields(AP4_ByteStream& stream) const override;

private:
    AP4_UI16 m_Width;
    AP4_UI16 m_Height;
    AP4_UI16 m_Depth;
    std::string m_CompressorName;
};

// Audio sample entry (version 0): channel count, sample size and the sample rate as a 16.16
// fixed-point number (Hz × 65536). Entries read from files may carry the sound-description
// versions 1 and 2 of QuickTime files, whose extra fields are kept as they were.
class AP4_AudioSampleEntry : public AP4_SampleEntry {
public:
    AP4_AudioSampleEntry(Type format, AP4_UI32 sample_rate, AP4_UI16 sample_size, AP4_UI16 channel_count,
                         AP4_UI16 data_reference_index = 1);
    // The sample rate in Hz.
    AP4_UI32 GetSampleRate() const;
    AP4_UI16 GetSampleSize() const { return m_SampleSize; }
    AP4_UI16 GetChannelCount() const;
    std::unique_ptr<AP4_SampleDescription> ToSampleDescription() const override;

protected:
    AP4_UI64 GetEntryFieldsSize() const override { return 20 + m_Extension.GetDataSize(); }
    AP4_Result WriteEntryFields(AP4_ByteStream& stream) const override;

private:
    friend class AP4_AtomFactory;
    AP4_UI32 m_SampleRate;  // 16.16
    AP4_UI16 m_SampleSize;
    AP4_UI16 m_ChannelCount;
    AP4_UI16 m_SoundVersion = 0;
    AP4_DataBuffer m_Extension;  // the fields of sound versions 1 and 2
};

// AVC decoder configuration record. Built from its fields, or parsed from a file, in which case
// the raw bytes are the record exactly as stored (extensions included).
class AP4_AvccAtom : public AP4_Atom {
public:
    // nalu_length_size is 1, 2 or 4; at most 31 sequence and 255 picture parameter sets of at
    // most 65535 bytes each are stored (further or longer ones are left out).
    AP4_AvccAtom(AP4_UI08 configuration_version, AP4_UI08 profile, AP4_UI08 level, AP4_UI08 profile_compatibility,
                 AP4_UI08 nalu_length_size, const std::vector<AP4_DataBuffer>& sequence_parameters,
                 const std::vector<AP4_DataBuffer>& picture_parameters);
    // Parses a record; null when it is malformed.
    static std::unique_ptr<AP4_AvccAtom> Create(const AP4_UI08* record, AP4_Size size);

    AP4_UI08 GetConfigurationVersion() const { return m_ConfigurationVersion; }
    AP4_UI08 GetProfile() const { return m_Profile; }
    AP4_UI08 GetLevel() const { return m_Level; }
    AP4_UI08 GetProfileCompatibility() const { return m_ProfileCompatibility; }
    AP4_UI08 GetNaluLengthSize() const { return m_NaluLengthSize; }
    const std::vector<AP4_DataBuffer>& GetSequenceParameters() const { return m_SequenceParameters; }
    const std::vector<AP4_DataBuffer>& GetPictureParameters() const { return m_PictureParameters; }
    const AP4_DataBuffer& GetRawBytes() const { return m_RawBytes; }
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    AP4_AvccAtom();
    AP4_UI08 m_ConfigurationVersion = 1;
    AP4_UI08 m_Profile = 0;
    AP4_UI08 m_Level = 0;
    AP4_UI08 m_ProfileCompatibility = 0;
    AP4_UI08 m_NaluLengthSize = 4;
    std::vector<AP4_DataBuffer> m_SequenceParameters;
    std::vector<AP4_DataBuffer> m_PictureParameters;
    AP4_DataBuffer m_RawBytes;
};

// DecoderSpecificInfo (tag 5): the codec's configuration bytes (an AudioSpecificConfig for AAC).
class AP4_DecoderSpecificInfoDescriptor {
public:
    explicit AP4_DecoderSpecificInfoDescriptor(const AP4_DataBuffer& info) : m_Info(info) {}
    const AP4_DataBuffer& GetDecoderSpecificInfo() const { return m_Info; }

private:
    AP4_DataBuffer m_Info;
};

// DecoderConfigDescriptor (tag 4).
class AP4_DecoderConfigDescriptor {
public:
    static constexpr AP4_UI08 STREAM_TYPE_VISUAL = 0x04;
    static constexpr AP4_UI08 STREAM_TYPE_AUDIO = 0x05;
    // decoder_info null or empty: no DecoderSpecificInfo.
    AP4_DecoderConfigDescriptor(AP4_UI08 stream_type, AP4_UI08 object_type_indication, AP4_UI32 buffer_size,
                                AP4_UI32 max_bitrate, AP4_UI32 avg_bitrate, const AP4_DataBuffer* decoder_info);
    AP4_UI08 GetStreamType() const { return m_StreamType; }
    AP4_UI08 GetObjectTypeIndication() const { return m_ObjectTypeIndication; }
    AP4_UI32 GetBufferSize() const { return m_BufferSize; }
    AP4_UI32 GetMaxBitrate() const { return m_MaxBitrate; }
    AP4_UI32 GetAvgBitrate() const { return m_AvgBitrate; }
    // Null when the descriptor has none.
    const AP4_DecoderSpecificInfoDescriptor* GetDecoderSpecificInfoDescriptor() const { return m_DecoderInfo.get(); }

private:
    AP4_UI08 m_StreamType;
    AP4_UI08 m_ObjectTypeIndication;
    AP4_UI32 m_BufferSize;
    AP4_UI32 m_MaxBitrate;
    AP4_UI32 m_AvgBitrate;
    std::unique_ptr<AP4_DecoderSpecificInfoDescriptor> m_DecoderInfo;
};

// ES_Descriptor (tag 3), written with ES_ID 0 (ISO/IEC 14496-14 3.1.2) and an SLConfigDescriptor
// with the pre-defined value 2.
class AP4_EsDescriptor {
public:
    // The configuration may be null.
    AP4_EsDescriptor(AP4_UI16 es_id, std::unique_ptr<AP4_DecoderConfigDescriptor> decoder_config);
    AP4_UI16 GetEsId() const { return m_EsId; }
    // Null when the descriptor has none.
    const AP4_DecoderConfigDescriptor* GetDecoderConfigDescriptor() const { return m_DecoderConfig.get(); }

private:
    AP4_UI16 m_EsId;
    std::unique_ptr<AP4_DecoderConfigDescriptor> m_DecoderConfig;
};

class AP4_EsdsAtom : public AP4_Atom {
public:
    explicit AP4_EsdsAtom(std::unique_ptr<AP4_EsDescriptor> es_descriptor);
    // Parses the descriptors that follow the version and flags; null when they are malformed.
    static std::unique_ptr<AP4_EsdsAtom> Create(const AP4_UI08* payload, AP4_Size size);
    const AP4_EsDescriptor* GetEsDescriptor() const { return m_EsDescriptor.get(); }
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    // A descriptor parsed from `encoded`, which is kept as it was read.
    AP4_EsdsAtom(std::unique_ptr<AP4_EsDescriptor> es_descriptor, const AP4_UI08* encoded, AP4_Size size);

    std::unique_ptr<AP4_EsDescriptor> m_EsDescriptor;
    AP4_DataBuffer m_Encoded;  // the descriptors as written
};
