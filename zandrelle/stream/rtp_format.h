// Numbers of the RTP packets (RFC 3550 and the payload formats of RFC 6184, RFC 4629, RFC 3016,
// RFC 3640 and RFC 4867) and of the interleave framing of the upload channel, in one place.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorv::rtp {

// Fixed RTP header: version 2, no padding, extension or CSRC; the marker is bit 7 of byte 1.
inline constexpr int header_size = 12;
inline constexpr uint8_t version_byte = 0x80;
inline constexpr uint8_t marker_bit = 0x80;
inline constexpr uint8_t payload_type_mask = 0x7F;

inline constexpr int video_payload_type = 96;
inline constexpr int audio_payload_type = 97;
inline constexpr uint32_t audio_ssrc_offset = 2;  // audio SSRC = base + 2, video SSRC = base
inline constexpr uint32_t default_video_clock = 90000;

// Largest payload of a video packet: the configured unit, kept within these bounds.
inline constexpr int min_unit = 1280;
inline constexpr int max_unit = 1400;
inline constexpr int video_buffer_extra = 96;  // video buffer = unit + this
inline constexpr int audio_buffer_size = 1380;  // an audio packet never ends past this
inline constexpr int output_headroom = 16;      // packets are built this far into their buffer

// H.264 (RFC 6184): FU-A fragmentation units.
inline constexpr uint8_t nal_nri_mask = 0xE0;
inline constexpr uint8_t nal_type_mask = 0x1F;
inline constexpr uint8_t fu_a_type = 28;
inline constexpr uint8_t fu_start = 0x80;
inline constexpr uint8_t fu_end = 0x40;

// H.263 (RFC 4629): the two zero bytes of the picture start code are dropped; the payload header
// carries the P bit on the first packet of a picture.
inline constexpr int h263_dropped_bytes = 2;
inline constexpr uint8_t h263_first_header[2] = {0x04, 0x00};
inline constexpr uint8_t h263_next_header[2] = {0x00, 0x00};

// AAC: the ADTS header in front of every frame (platform::adts_header_bytes, through aac_bits.h) is
// dropped. LATM (RFC 3016) prefixes the payload length in bytes of 255; mpeg4-generic (RFC 3640) has
// one 16-bit AU header (13-bit size, index 0).
inline constexpr uint8_t latm_length_step = 0xFF;
inline constexpr uint16_t au_headers_length_bits = 16;

// AMR (RFC 4867, octet-aligned): CMR 15 (no request), five table-of-contents entries whose F bit
// says that another frame follows, then the frames without their storage header byte.
inline constexpr uint8_t amr_cmr = 0xF0;
inline constexpr uint8_t amr_follow_bit = 0x80;
inline constexpr int amr_frames_per_packet = 5;
inline constexpr int amr_header_byte = 1;

// Options of the RTP packer.
enum option_id : int {
    option_keep_sync_header = 32,
    option_relative_stamps = 33,
    option_aac_generic = 34,
};

}  // namespace zorv::rtp

namespace zorv::interleave {

// The interleave header in front of every packet on the upload channel: '$', a channel byte, the u16
// length of what follows the first 4 bytes, a u32 channel id (media) or the u16 SDP sequence and the
// u16 channel id (SDP), and a u32 stamp in ms (0 for SDP). Media packets carry a 16-byte extension.
inline constexpr int header_size = 12;
inline constexpr int extension_size = 16;
inline constexpr int length_counted_from = 4;  // the length counts the bytes after the first 4 ...
inline constexpr int counted_header_bytes = header_size - length_counted_from;  // ... so 8 of the header
inline constexpr uint8_t magic = 0x24;  // '$'
inline constexpr uint8_t media_channel = 0x3E;
inline constexpr uint8_t key_video_channel = 0xBE;  // the last video frame written was a key frame
inline constexpr uint8_t sdp_channel = 0x00;
// Extension: 00 80 00 0C 00, the medium (1 audio, 2 video), 00 00, u32 PTS ms, u32 DTS ms.
inline constexpr uint8_t extension_prefix[5] = {0x00, 0x80, 0x00, 0x0C, 0x00};

// The SDP packet goes before the first media packet and then at most every this many ms.
inline constexpr uint32_t sdp_interval_ms = 3000;
inline constexpr std::string_view sdp_session =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\na=range:npt=0- \r\n";

}  // namespace zorv::interleave
