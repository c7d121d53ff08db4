// The building blocks of an MPEG-TS (ISO/IEC 13818-1): the program table that the TS packer and
// the TS reader share, an MSB-first bit writer, and writers of the PAT, the PMT, the null packet,
// the PES header and one transport packet with its adaptation field and PCR, plus the section CRC.
// No writer checks its buffer: a packet buffer holds 188 bytes, a PES header buffer 19.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zandrelle/stream/ts_format.h"

namespace zorv {

// Up to 32 programs of up to 32 streams each; a fixed record without pointers.
struct ts_psi_table {
    int packet_size = 0;               // reader only
    int wanted_program = -1;           // reader only
    int selected_program_number = 0;   // reader only; kept by a reset
    int program_count = 0;             // programs listed in the PAT
    int pmt_pid = -1;                  // the PMT PID of the configured program
    int program_index = -1;            // the configured (or selected) program
    int pat_continuity = 1;            // next continuity_counter of the PAT packets
    int pmt_pid_conflict = 0;          // reader only
    int program_number[ts::max_programs] = {};
    int program_pmt_pid[ts::max_programs] = {};
    int pcr_pid[ts::max_programs] = {};
    int stream_count[ts::max_programs] = {};
    int pmt_continuity[ts::max_programs] = {};
    int stream_pid[ts::max_programs * ts::max_streams] = {};
    int stream_type[ts::max_programs * ts::max_streams] = {};
    int pes_stream_id[ts::max_programs * ts::max_streams] = {};
    int descriptor_tag[ts::max_programs * ts::max_streams] = {};       // 0: no descriptor
    uint32_t descriptor_value[ts::max_programs * ts::max_streams] = {};  // written in memory order
    int stream_continuity[ts::max_programs * ts::max_streams] = {};

    static constexpr int at(int program, int stream) { return program * ts::max_streams + stream; }
};

// Every field to its reset value, the selected program number untouched.
void ts_psi_table_reset(ts_psi_table& table);

// One program at program_index with its streams on PMT PID + 1 + i; the PCR on the stream at
// pcr_stream when it names one, else on the first. The descriptor arrays may be null. False (the
// table then reset) when the index or the count is out of range or the PMT would not fit one packet.
bool ts_psi_table_setup(ts_psi_table& table, int program_index, int stream_count, int pmt_pid, int pcr_stream,
                        const int* stream_types, const int* pes_stream_ids, const int* descriptor_tags,
                        const uint32_t* descriptor_values);

// Section length of the PMT of one program (13 + 5 per stream, 11 with a descriptor).
int ts_pmt_section_length(const ts_psi_table& table, int program_index);

// MSB-first bits into a buffer; each bit sets or clears its place, so the buffer need not be clear.
struct bit_writer {
    uint8_t* out;
    size_t position = 0;
    uint8_t mask = 0x80;
};
void put_bits(bit_writer& writer, int count, uint64_t value);

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, no reflection, no final XOR).
uint32_t crc32_mpeg2(uint32_t crc, const uint8_t* data, size_t length);

// One packet each: 188.
int write_pat(ts_psi_table& table, uint8_t* packet);
int write_pmt(ts_psi_table& table, int program_index, uint8_t* packet);
int write_null_packet(uint8_t* packet);

// A PES header with the stamps that are present (ts::no_stamp: absent). A DTS alone is written as
// the PTS, since a DTS without a PTS is not allowed. PES_packet_length counts the payload when it
// is positive, else 0 (unbounded); the caller keeps a bounded payload within
// ts::pes_max_length - 3 - header_data_length. The header length: 9, 14 or 19.
int write_pes_header(uint8_t* out, int stream_id, int payload_length, int64_t pts, int64_t dts);

// One packet of stream (program, stream) with the source's bytes from *consumed on, which it
// advances; a PCR when pcr is not ts::no_stamp. payload_unit_start on the first packet of a source
// unless it continues an earlier one. 188.
int write_ts_packet(ts_psi_table& table, int program_index, int stream_index, int64_t pcr, const uint8_t* source,
                    int source_length, int* consumed, uint8_t* packet, bool continuation);

}  // namespace zorv
