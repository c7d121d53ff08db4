// Mode 1 of any_packer: up to 8 elementary streams of one program as an MPEG-TS (ISO/IEC 13818-1),
// PAT and PMT repeated in the stream, the PCR taken from the video DTS, one PES packet per frame.
// Output leaves through the packer's on_packed_data in blocks of 7 packets (1316 bytes); close
// hands over the packets still pending. Option 16 switches on a constant-bit-rate variant.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "zandrelle/stream/any_packer.h"
#include "zandrelle/stream/ts_format.h"
#include "zandrelle/stream/ts_primitives.h"

namespace zorv {

// One stream given at creation: word 0 bits 0-14 the PES stream id (0xE0 video, 0xC0 audio), bit 20
// the PCR flag; word 1 the stream_type (129 AC-3 and 138 DTS become private streams with their
// registration descriptor).
struct ts_stream_config {
    uint32_t id_flags = 0;
    int32_t stream_type = 0;
};

// A frame of the constant-bit-rate variant: its own copy, waiting to be planned or partly sent.
struct ts_cbr_frame {
    int stream = 0;
    int64_t dts = 0;           // the PTS for audio
    std::vector<uint8_t> pes;  // PES header and payload
    int consumed = 0;          // bytes already in planned packets
};

// The constant-bit-rate variant's counters, clock, plan and queues.
struct ts_cbr_state {
    bool started = false;           // the first write has switched off input_pcr and video_pesize
    std::deque<ts_cbr_frame> queue;  // frames not yet wholly planned, in write order
    std::vector<uint8_t> ready;      // planned packets, 188 bytes each, waiting for the drain
    int64_t clock = 0;               // running output clock (90 kHz), the PCR before the delay
    bool clock_set = false;
    int64_t unit_step = 0;           // clock step of one PCR unit in the current plan
    int64_t key_dts = ts::no_stamp;  // DTS of the key frame that opened the interval being filled
    int wait_frames = 0;             // frames still to pass after a timer break before planning resumes
    int psi_cycle = 0;               // position in the PAT, PMT, null, null, null filling cycle
    int writes = 0;
    // Statistics of the close line.
    int64_t packets = 0;   // packets handed over
    int64_t batches = 0;   // key intervals planned
    int64_t overflows = 0; // frames split over two intervals, or queue overflows
    int64_t mismatches = 0;  // audio frames dropped or cleared for their stamps
};

struct ts_pack_state : pack_state {
    uint8_t out[ts::out_area_size] = {};
    int out_fill = 0;
    int last_value = 0;  // the value the pending packets go out with
    int64_t last_psi_ms = -1;  // below 0: PAT and PMT not yet written
    int stream_count = 0;
    ts_psi_table psi;
    // Options.
    int no_video_dts = 0;
    int input_pcr = 0;
    int pcrdelay = ts::default_pcrdelay;
    int force_psi = 0;
    bool shift_once = false;
    int video_pesize = 0;
    bool cbr = false;
    int cbr_rate = 0;
    int rate_a = 0;
    int rate_b = 0;
    int prepframes = ts::default_prepframes;
    int64_t last_video_dts = ts::no_stamp;  // as written, 33 bits
    ts_cbr_state cbr_state;
};

namespace ts_packer {

// The state for count entries (at most 8 are taken), or null when entries is null or count < 1.
// Throws std::bad_alloc.
std::unique_ptr<ts_pack_state> create(int tag, int count, const ts_stream_config* entries);
// The options of the TS packer (ts::option_id); their results.
int set_option(any_packer& packer, ts_pack_state& state, int id, int value);
// Packs one frame: length bytes at data + offset, whose PES header goes into the offset bytes in
// front (written there). info is the stamp record (ts::info_word), whose stamps are shifted in
// place. 0 (also for a dropped frame); -2 null data (0 in the constant-bit-rate variant), -3 null
// info, -4 less than 20 bytes of headroom.
int write(any_packer& packer, ts_pack_state& state, uint8_t* data, int length, int offset, int media_type,
          zorv_word* info);
// Hands over what is still pending (the constant-bit-rate variant plans its last frames first): 0.
int close(any_packer& packer, ts_pack_state& state);

// Internal to the packer's two files.
// The configured stream a frame goes to, or -1.
int stream_of(const ts_pack_state& s, int media_type, const zorv_word* info);
void hand_over(any_packer& packer, ts_pack_state& s, int value);
uint8_t* next_packet(any_packer& packer, ts_pack_state& s, int value);
void write_psi(any_packer& packer, ts_pack_state& s, int value);
int write_cbr(any_packer& packer, ts_pack_state& s, const uint8_t* data, int length, int media_type,
              const zorv_word* info);
void close_cbr(any_packer& packer, ts_pack_state& s);

}  // namespace ts_packer

}  // namespace zorv
