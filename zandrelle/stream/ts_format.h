// Numbers of the MPEG-TS that the TS packer writes (ISO/IEC 13818-1), in one place.
#pragma once

#include <cstdint>

namespace zorv::ts {

// Transport packets (2.4.3.2): sync byte, 13-bit PID, 4-bit continuity counter.
inline constexpr int packet_size = 188;
inline constexpr int header_size = 4;
inline constexpr int pcr_header_size = 12;  // header, adaptation length and flags, 6 PCR bytes
inline constexpr uint8_t sync_byte = 0x47;
inline constexpr uint8_t payload_unit_start = 0x40;
inline constexpr uint8_t payload_only = 0x10;
inline constexpr uint8_t adaptation_and_payload = 0x30;
inline constexpr uint8_t pcr_flag = 0x10;
inline constexpr int pcr_field_size = 7;  // adaptation flags and the 48-bit PCR field
inline constexpr uint8_t stuffing = 0xFF;
inline constexpr int pat_pid = 0;
inline constexpr int null_pid = 0x1FFF;
inline constexpr int payload_size = packet_size - header_size;  // 184

// PSI sections (2.4.4): the PAT and the PMT, each one section in one packet.
inline constexpr uint8_t pat_table_id = 0x00;
inline constexpr uint8_t pmt_table_id = 0x02;
inline constexpr uint16_t section_syntax = 0xB000;  // syntax indicator, '0', reserved '11'
inline constexpr uint8_t version_current = 0xC1;    // reserved '11', version 0, current_next 1
inline constexpr uint16_t reserved_pid = 0xE000;    // three reserved bits in front of a PID
inline constexpr uint16_t no_info = 0xF000;         // reserved bits, info length 0
inline constexpr int pat_fixed_section = 9;         // section bytes besides the program entries
inline constexpr int pat_program_entry = 4;
inline constexpr int pmt_fixed_section = 13;
inline constexpr int pmt_stream_entry = 5;
inline constexpr int pmt_descriptor_entry = 11;  // entry with one 4-byte descriptor
inline constexpr int descriptor_value_size = 4;
// The section must fit one packet: header, pointer_field, table_id and the length field before it.
inline constexpr int max_section_length = packet_size - header_size - 1 - 3;  // 180
inline constexpr int crc_size = 4;

// Registration descriptor (2.6.8) of AC-3 and DTS streams, carried as stream type 6 (private PES).
inline constexpr uint8_t registration_descriptor = 5;
inline constexpr int stream_type_private_pes = 6;
inline constexpr int stream_type_ac3 = 129;
inline constexpr int stream_type_dts = 138;
// The four characters as they lie in memory: written in that order.
inline constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
inline constexpr uint32_t ac3_registration = fourcc('A', 'C', '-', '3');
inline constexpr uint32_t dts_registration = fourcc('D', 'T', 'S', '2');

// PES packets (2.4.3.6).
inline constexpr uint8_t pes_video = 0xE0;
inline constexpr uint8_t pes_audio = 0xC0;
inline constexpr uint8_t pes_private_1 = 0xBD;
inline constexpr int pes_fixed_header = 9;  // start code, stream id, length, flags, header length
inline constexpr int pes_stamp_size = 5;
inline constexpr int pes_max_header = pes_fixed_header + 2 * pes_stamp_size;  // 19
inline constexpr int pes_length_after_field = 3;  // flag bytes and header length counted in the length
inline constexpr int pes_max_length = 0xFFFF;
inline constexpr uint8_t pes_marker = 0x80;
inline constexpr uint8_t pts_prefix = 0x2;
inline constexpr uint8_t pts_with_dts_prefix = 0x3;
inline constexpr uint8_t dts_prefix = 0x1;

// A stamp below zero is no stamp; zero is a stamp like any other. Stamps and PCR bases have 33 bits.
inline constexpr int64_t no_stamp = -1;
inline constexpr int64_t stamp_mask = (int64_t{1} << 33) - 1;

// The program the packer makes: program 1, the PMT on PID 1000 and stream i on PID 1001 + i.
inline constexpr int max_programs = 32;
inline constexpr int max_streams = 32;
inline constexpr int default_pmt_pid = 1000;
inline constexpr int default_program_number = 1;

// Output: blocks of 7 packets out of an area of 8.
inline constexpr int block_packets = 7;
inline constexpr int block_size = block_packets * packet_size;  // 1316
inline constexpr int out_area_size = 8 * packet_size;           // 1504

// Creation: up to 8 streams; entry word 0 holds the PES stream id in bits 0-14 and the PCR flag.
inline constexpr int max_packer_streams = 8;
inline constexpr uint32_t entry_stream_id_mask = 0x7FFF;
inline constexpr uint32_t entry_pcr_flag = 1u << 20;

// Stamps: 90 kHz; every stamp is raised by 2 s, the PCR runs pcrdelay behind the video DTS.
inline constexpr int64_t ticks_per_ms = 90;
inline constexpr int64_t stamp_shift = 180000;
inline constexpr int default_pcrdelay = 63000;
// PAT and PMT again: on a video key frame, after this long (video) or the audio interval, or when
// the clock went back more than the step-back limit.
inline constexpr int64_t video_psi_interval_ms = 300;
inline constexpr int64_t audio_psi_interval_ms = 600;
inline constexpr int64_t psi_step_back_ms = 3000;
// PES headroom a caller must give in front of each frame.
inline constexpr int min_headroom = 20;

// Options of the TS packer.
enum option_id : int {
    option_video_pesize = 2,
    option_pcrdelay = 3,
    option_no_video_dts = 4,
    option_input_pcr = 5,
    option_prepframes = 7,
    option_shift_once = 8,
    option_rate_a = 10,
    option_rate_b = 11,
    option_cbr = 16,
    option_force_psi = 18,
    option_pmt_pid = 32,
    option_video_pid = 33,
    option_audio_pid = 34,
    option_program_number = 35,
    option_flush = 256,
};

// The stamp record given with every frame (any_packer::write's info): each 64-bit stamp in the
// first of its two words, the second one unused.
enum info_word : int {
    info_pcr = 0,
    info_pts = 2,
    info_dts = 4,
    info_track = 6,  // audio track index; negative counts as 0
    info_key = 7,    // bit 0: key frame
    info_part = 8,   // bit 0: continuation part (constant-bit-rate variant)
    info_words = 9,
};

// Constant-bit-rate variant.
inline constexpr int cbr_queue_limit = 512;
inline constexpr int64_t cbr_timer_break = 230000;      // a video DTS jump this large restarts the plan
inline constexpr int64_t cbr_pcr_unit = 33 * ticks_per_ms;  // 33 ms
inline constexpr int64_t cbr_min_interval_ms = 33;
inline constexpr int64_t cbr_tail_interval = 30 * cbr_pcr_unit;  // what is left at the end, in these steps
inline constexpr int64_t cbr_audio_pcr_window = 180000;  // audio further than this from the PCR is dropped
inline constexpr int64_t cbr_audio_drift = 72000;        // queued audio this far from the video DTS is cleared
inline constexpr int cbr_drain_every = 4;  // writes between drains of the ready packets
inline constexpr int default_prepframes = 5;

}  // namespace zorv::ts
