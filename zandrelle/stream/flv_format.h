// Numbers of the FLV tags and of the RTMP messages that the RTMP/FLV packer writes, in one place.
#pragma once

#include <cstdint>

namespace zorv::flv {

// FLV file header: "FLV", version 1, audio and video present, header size 9, then the first
// previous-tag size 0.
inline constexpr uint8_t file_header[13] = {0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00};

// Tag header: type, u24 data size, u24 stamp, extended stamp byte, u24 stream id.
inline constexpr int tag_header_size = 11;

// Tag types, which are also the RTMP message type ids of the same bodies.
inline constexpr int tag_audio = 8;
inline constexpr int tag_video = 9;
inline constexpr int tag_script = 18;

// Audio tag: the sound byte (format 10 AAC, 44 kHz, 16-bit, stereo), then the AAC packet type.
inline constexpr uint8_t aac_sound_byte = 0xAF;
inline constexpr uint8_t aac_sequence_header = 0;
inline constexpr uint8_t aac_raw = 1;
inline constexpr int audio_tag_header = 2;
// Every AAC frame the packer is given begins with an ADTS header of platform::adts_header_bytes
// (through aac_bits.h).

// Video tag: frame type and codec (1 key or 2 inter, codec 7 AVC), the AVC packet type and the u24
// composition offset.
inline constexpr uint8_t avc_key_frame = 0x17;
inline constexpr uint8_t avc_inter_frame = 0x27;
inline constexpr uint8_t avc_sequence_header = 0;
inline constexpr uint8_t avc_nal_units = 1;
inline constexpr int video_tag_header = 5;
inline constexpr int video_codec_avc = 7;

// The AVCDecoderConfigurationRecord in the form this packer writes it (ISO/IEC 14496-15 5.2.4.1):
// version 1, profile, compatibility 00, level, 03 (4-byte lengths), 01 (one SPS).
inline constexpr uint8_t avcc_version = 1;
inline constexpr uint8_t avcc_compatibility = 0;
inline constexpr uint8_t avcc_length_size_byte = 0x03;
inline constexpr uint8_t avcc_sps_count_byte = 0x01;
inline constexpr uint8_t avcc_pps_count = 1;
inline constexpr int avcc_fixed_bytes = 16;  // tag header 5, record 6, SPS length 2, PPS count 1 and length 2
inline constexpr int min_sps_bytes = 4;       // NAL header, profile, constraint flags, level
inline constexpr int max_parameter_set_bytes = 0xFFFF;  // the record's u16 lengths

}  // namespace zorv::flv

namespace zorv::rtmp_pack {

// Message stream of every message (they go on rtmp::publish_chunk_stream in chunks of
// rtmp::default_chunk_size, the size a peer assumes).
inline constexpr int message_stream = 1;

// Frames packed with full (format 0) headers before delta (format 1) headers take over.
inline constexpr uint32_t full_header_frames = 8;

// The accumulated and the absolute stamps are taken modulo this, so a 24-bit time field carries them.
inline constexpr uint32_t stamp_wrap = 0xFFF000;

// Free bytes in front of every output block, and headroom the packer needs in front of a frame.
inline constexpr int output_headroom = 16;
inline constexpr int frame_headroom = 32;
// Output room besides the body: FLV tag header and previous-tag size, or the chunk header and one
// continuation byte per chunk (sized as body + output_extra + 3 per 128 body bytes).
inline constexpr int flv_output_extra = 32;
inline constexpr int rtmp_output_extra = 29;

// Stream types of the header messages that travel through the packer as media type 0.
inline constexpr int header_aac = 15;
inline constexpr int header_avc = 27;
inline constexpr int header_meta = 0x6174654D;  // "Meta" read as a little-endian word

// Options of the RTMP packer.
enum option_id : int {
    option_abstimer = 1,
    option_cts_delta = 2,
    option_reltimer = 3,
    option_flv_format = 8,
    option_start_stamp = 9,
    option_reset_timing = 16,
};

// Kinds of the packed-data calls: 0 media and RTMP header messages, 1 the creation notice and, in
// the FLV variant, the file header and the sequence-header tags.
inline constexpr int kind_data = 0;
inline constexpr int kind_notice = 1;

}  // namespace zorv::rtmp_pack
