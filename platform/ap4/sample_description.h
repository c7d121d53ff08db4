// Sample descriptions: what a track's samples are (format and codec parameters), turned into a
// sample entry box when a sample table is written, and made from the entries of files read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ap4/atom.h"
#include "platform/ap4/data_buffer.h"

class AP4_AvccAtom;
class AP4_EsDescriptor;

class AP4_SampleDescription {
public:
    enum Type {
        TYPE_UNKNOWN = 0,
        TYPE_MPEG = 1,  // described by an elementary-stream descriptor ("mp4a", "mp4v")
        TYPE_AVC = 2,   // described by an AVC configuration record ("avc1")
    };
    AP4_SampleDescription(Type type, AP4_UI32 format);
    virtual ~AP4_SampleDescription() = default;
    AP4_SampleDescription(const AP4_SampleDescription&) = delete;
    AP4_SampleDescription& operator=(const AP4_SampleDescription&) = delete;

    Type GetType() const { return m_Type; }
    AP4_UI32 GetFormat() const { return m_Format; }
    // A new sample entry box for the description box; this class gives a plain sample entry of
    // its format.
    virtual std::unique_ptr<AP4_Atom> ToAtom() const;

private:
    Type m_Type;
    AP4_UI32 m_Format;
};

// What audio descriptions have in common.
class AP4_AudioSampleDescription {
public:
    AP4_AudioSampleDescription(AP4_UI32 sample_rate, AP4_UI16 sample_size, AP4_UI16 channel_count)
        : m_SampleRate(sample_rate), m_SampleSize(sample_size), m_ChannelCount(channel_count) {}
    virtual ~AP4_AudioSampleDescription() = default;
    AP4_UI32 GetSampleRate() const { return m_SampleRate; }  // Hz
    AP4_UI16 GetSampleSize() const { return m_SampleSize; }  // bits
    AP4_UI16 GetChannelCount() const { return m_ChannelCount; }

protected:
    // The entry's 16.16 rate field; rates above 65535 Hz do not fit it and are written as 0.
    AP4_UI32 GetSampleRateField() const { return m_SampleRate <= 0xFFFF ? m_SampleRate << 16 : 0; }

private:
    AP4_UI32 m_SampleRate;
    AP4_UI16 m_SampleSize;
    AP4_UI16 m_ChannelCount;
};

// What video descriptions have in common.
class AP4_VideoSampleDescription {
public:
    AP4_VideoSampleDescription(AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth, const char* compressor_name)
        : m_Width(width), m_Height(height), m_Depth(depth), m_CompressorName(compressor_name ? compressor_name : "") {}
    virtual ~AP4_VideoSampleDescription() = default;
    AP4_UI16 GetWidth() const { return m_Width; }
    AP4_UI16 GetHeight() const { return m_Height; }
    AP4_UI16 GetDepth() const { return m_Depth; }
    const std::string& GetCompressorName() const { return m_CompressorName; }

private:
    AP4_UI16 m_Width;
    AP4_UI16 m_Height;
    AP4_UI16 m_Depth;
    std::string m_CompressorName;
};

// An audio format the library has no codec parameters for ("samr", "ac-3").
class AP4_GenericAudioSampleDescription : public AP4_SampleDescription, public AP4_AudioSampleDescription {
public:
    AP4_GenericAudioSampleDescription(AP4_UI32 format, AP4_UI32 sample_rate, AP4_UI16 sample_size,
                                      AP4_UI16 channel_count);
    std::unique_ptr<AP4_Atom> ToAtom() const override;
};

// A video format the library has no codec parameters for ("s263", "hvc1").
class AP4_GenericVideoSampleDescription : public AP4_SampleDescription, public AP4_VideoSampleDescription {
public:
    AP4_GenericVideoSampleDescription(AP4_UI32 format, AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth,
                                      const char* compressor_name);
    std::unique_ptr<AP4_Atom> ToAtom() const override;
};

// H.264 video: an "avc1" visual sample entry with an "avcC" box.
class AP4_AvcSampleDescription : public AP4_SampleDescription, public AP4_VideoSampleDescription {
public:
    // The parameter sets are NAL units without start codes; nalu_length_size is 1, 2 or 4.
    AP4_AvcSampleDescription(AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth, const char* compressor_name,
                             AP4_UI08 configuration_version, AP4_UI08 profile, AP4_UI08 level,
                             AP4_UI08 profile_compatibility, AP4_UI08 nalu_length_size,
                             const std::vector<AP4_DataBuffer>& sequence_parameters,
                             const std::vector<AP4_DataBuffer>& picture_parameters);
    // The description of an entry read from a file (format "avc1" or "avc3").
    AP4_AvcSampleDescription(AP4_UI32 format, AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth,
                             const char* compressor_name, const AP4_AvccAtom& avcc);
    ~AP4_AvcSampleDescription() override;

    AP4_UI08 GetConfigurationVersion() const;
    AP4_UI08 GetProfile() const;
    AP4_UI08 GetLevel() const;
    AP4_UI08 GetProfileCompatibility() const;
    AP4_UI08 GetNaluLengthSize() const;
    const std::vector<AP4_DataBuffer>& GetSequenceParameters() const;
    const std::vector<AP4_DataBuffer>& GetPictureParameters() const;
    // The AVC decoder configuration record.
    const AP4_DataBuffer& GetRawBytes() const;
    std::unique_ptr<AP4_Atom> ToAtom() const override;

private:
    std::unique_ptr<AP4_AvccAtom> m_Avcc;  // not part of any box tree
};

// MPEG-4 systems description: an elementary-stream descriptor with the object type, buffer size,
// bit rates and decoder-specific information.
class AP4_MpegSampleDescription : public AP4_SampleDescription {
public:
    AP4_MpegSampleDescription(AP4_UI32 format, AP4_UI08 stream_type, AP4_UI08 object_type_indication,
                              const AP4_DataBuffer* decoder_info, AP4_UI32 buffer_size, AP4_UI32 max_bitrate,
                              AP4_UI32 avg_bitrate);
    AP4_UI08 GetStreamType() const { return m_StreamType; }
    AP4_UI08 GetObjectTypeId() const { return m_ObjectTypeIndication; }
    const AP4_DataBuffer& GetDecoderInfo() const { return m_DecoderInfo; }
    AP4_UI32 GetBufferSize() const { return m_BufferSize; }
    AP4_UI32 GetMaxBitrate() const { return m_MaxBitrate; }
    AP4_UI32 GetAvgBitrate() const { return m_AvgBitrate; }

protected:
    // A new descriptor for an "esds" box.
    std::unique_ptr<AP4_EsDescriptor> CreateEsDescriptor() const;

private:
    AP4_UI08 m_StreamType;
    AP4_UI08 m_ObjectTypeIndication;
    AP4_DataBuffer m_DecoderInfo;
    AP4_UI32 m_BufferSize;
    AP4_UI32 m_MaxBitrate;
    AP4_UI32 m_AvgBitrate;
};

// MPEG-4 audio ("mp4a"); object type 0x40 is MPEG-4 Audio (AAC), its decoder information the
// AudioSpecificConfig.
class AP4_MpegAudioSampleDescription : public AP4_MpegSampleDescription, public AP4_AudioSampleDescription {
public:
    AP4_MpegAudioSampleDescription(AP4_UI08 object_type_indication, AP4_UI32 sample_rate, AP4_UI16 sample_size,
                                   AP4_UI16 channel_count, const AP4_DataBuffer* decoder_info, AP4_UI32 buffer_size,
                                   AP4_UI32 max_bitrate, AP4_UI32 avg_bitrate);
    std::unique_ptr<AP4_Atom> ToAtom() const override;
};

// MPEG-4 video ("mp4v"); object type 0x20 is MPEG-4 Visual, its decoder information the
// configuration (visual object sequence) header.
class AP4_MpegVideoSampleDescription : public AP4_MpegSampleDescription, public AP4_VideoSampleDescription {
public:
    AP4_MpegVideoSampleDescription(AP4_UI08 object_type_indication, AP4_UI16 width, AP4_UI16 height, AP4_UI16 depth,
                                   const char* compressor_name, const AP4_DataBuffer* decoder_info,
                                   AP4_UI32 buffer_size, AP4_UI32 max_bitrate, AP4_UI32 avg_bitrate);
    std::unique_ptr<AP4_Atom> ToAtom() const override;
};
