// The packet layer under the MPEG-TS/PS reader: where transport packets start and how long they
// are (188, 192, 204), or that the data is a program stream; one transport packet parsed at a time
// against the program table (PAT, PMT assembled across packets, continuity of the followed streams,
// adaptation field and PCR, PES header and stamps); the program-stream packet parser. No I/O of its
// own: bytes come through the reader's `mpg_io_context`. Every read of packet bytes is checked
// against the packet, the section or the data given.
#pragma once

#include <cstdint>

#include "zandrelle/stream/ts_format.h"
#include "zandrelle/stream/ts_primitives.h"

namespace zorv {

struct ts_demux_state;

// The reader's byte source. peek makes at least n bytes available at *out when it can and returns
// how many are available there (fewer at the end of the data), or -1 on a read error.
struct mpg_io_context {
    ts_demux_state* state = nullptr;
    void* owner = nullptr;
    int (*peek)(void* owner, const uint8_t** out, int n) = nullptr;
};

namespace ts_demux {
inline constexpr int probe_window = 816;  // four packets of 204
inline constexpr int sync_candidates = 204;
inline constexpr int pmt_buffer_size = 2048;
// Results.
inline constexpr int short_data = -1;
inline constexpr int no_sync = -1001;
inline constexpr int sync_lost = -1002;
inline constexpr int program_stream = -2000;
inline constexpr int bad_adaptation = -2100;
inline constexpr int bad_pes_marker = -2200;
// Packet kinds.
inline constexpr int kind_other = -1;
inline constexpr int kind_stream = 0;
inline constexpr int kind_pat = 1;
inline constexpr int kind_pmt = 2;
inline constexpr int kind_sdt = 3;
// ts_read flags.
inline constexpr int mark_losses = 1;
inline constexpr int parse_streams = 2;
// Stamps present in the last packet.
inline constexpr int has_pcr = 1;
inline constexpr int has_pts = 2;
inline constexpr int has_dts = 4;
}  // namespace ts_demux

struct ts_demux_state {
    int ps_start_offset = 0;
    int packet_kind = ts_demux::kind_other;
    int pid = -1;
    int pes_stream_id = -1;
    int payload_offset = 0;
    int unit_start = 0;
    int stream_packet = 0;
    int pes_payload_size = 0;
    int loss_at_unit_start = 0;
    int stream_slot = -1;   // slot of the last stream packet
    int packet_lost = 0;    // 1 when the last packet broke its stream's continuity
    int stamps = 0;         // ts_demux::has_* of the last packet
    int last_counter[ts::max_streams];
    int loss_flag[ts::max_streams];
    int loss_count[ts::max_streams];
    uint8_t pmt_buffer[ts::max_programs][ts_demux::pmt_buffer_size];
    int pmt_collected[ts::max_programs];
    int pmt_section_end[ts::max_programs];
    int pmt_last_counter[ts::max_programs];
    mpg_io_context* source = nullptr;
    ts_psi_table table;
};

// The section header of a PSI packet.
struct psi_header {
    int table_id = 0;
    int section_length = 0;
    int table_id_extension = 0;
    int version = 0;
    int current_next = 0;
    int section_number = 0;
    int last_section_number = 0;
};

struct ps_pes_state {
    int kind = -1;  // 1 audio, 2 video
    int stream_type = -1;
    int packet_length = 0;
    uint8_t ac3_substream = 0;
    uint8_t subpicture_substream = 0;
    uint8_t map_stream_type[32] = {};
    uint8_t map_stream_id[32] = {};
};

void ts_demux_reset(ts_demux_state& state);
// Continuity state of the followed streams and the PMT collections, as at a reset; the program
// table stays.
void ts_demux_restart(ts_demux_state& state);

// Offset of the first packet in the window (the table's packet size set), -1 when the window is too
// short for the test at a candidate, -1001 when no candidate among the first 204 offsets passes.
int ts_find_sync(ts_demux_state& state, const uint8_t* window, int length, int wanted_size);
// -2000 (PS start offset set) for a program stream, else ts_find_sync's result; -1 when the source
// holds fewer than 816 bytes.
int mpg_probe(mpg_io_context& context, int wanted_size);
// offset may be null.
bool mpg_sniff(const uint8_t* data, int length, int* offset);

// One packet of the table's packet size from the source (not consumed), parsed by ts_read.
int ts_read_next(mpg_io_context& context, uint64_t* pcr, uint64_t* pts, uint64_t* dts, int flags);
int ts_read(ts_demux_state& state, const uint8_t* packet, int length, uint64_t* pcr, uint64_t* pts, uint64_t* dts,
            int flags);

int psi_parse_header(psi_header& header, int* section_offset, const uint8_t* data, int length);
int pat_parse(ts_psi_table& table, const uint8_t* data, int length);
int pmt_parse(ts_psi_table& table, int program_index, const uint8_t* data, int length);

void ps_pes_state_reset(ps_pes_state& state, bool clear_map);
int ps_parse_pes(ps_pes_state& state, const uint8_t* data, int length, uint64_t* pts, uint64_t* dts);

}  // namespace zorv
