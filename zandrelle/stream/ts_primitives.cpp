/*
 * Writes the byte and bit layouts of MPEG-TS: PAT, PMT and null packets, PES headers, and the
 * packets that carry PES data. The PSI table holds both the program layout and the continuity
 * counters, so it must be set up before packets are written, and the packet writers other than the
 * null one advance a counter in it. Each packet writer fills exactly 188 bytes. For frame data,
 * write_ts_packet is called in a loop, with consumed carrying the position from packet to packet.
 */
#include "zandrelle/stream/ts_primitives.h"

#include <array>
#include <cstring>

#include "zandrelle/base/byte_sink.h"

namespace zorv {

namespace {

// Entry i is the CRC of the single byte i, highest bit first, so eight shift steps become one
// lookup in crc32_mpeg2. Entry 1, for example, is the polynomial 0x04C11DB7 itself.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
        }
        table[i] = c;
    }
    return table;
}

// Being constexpr, the table is computed at compile time and needs no setup call.
constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

// Returns the counter for this packet and stores the next; 15 is followed by 0. Calling it without
// sending the packet would look like a lost packet to a receiver.
int next_continuity(int* counter) {
    const int value = *counter & 0x0F;
    *counter = (value + 1) & 0x0F;
    return value;
}

// The sync byte, the PID with or without payload_unit_start, and the counter with its control bits.
void packet_header(byte_sink& out, int pid, bool unit_start, int continuity, uint8_t control) {
    out.w8(ts::sync_byte);
    // The 13-bit PID is split 5 and 8: PID 0x1001 gives 0x10 in this byte and 0x01 in the next.
    out.w8((unit_start ? ts::payload_unit_start : 0) | ((pid >> 8) & 0x1F));
    out.w8(pid & 0xFF);
    out.w8(control | continuity);
}

// The CRC over the section from its table_id, then stuffing to the end of the packet.
void close_section(byte_sink& out, uint8_t* packet, size_t table_id_at) {
    // The section length was written before this point and must already count these four CRC
    // bytes.
    const uint32_t crc = crc32_mpeg2(0xFFFFFFFFu, packet + table_id_at, out.size() - table_id_at);
    out.wb32(crc);
    std::memset(packet + out.size(), ts::stuffing, ts::packet_size - out.size());
}

// Spreads 33 bits over 5 bytes as 3, 15 and 15 bits, each group followed by a marker bit of 1.
// put_bits takes only the low bits it is asked for, so the shifted values need no mask. For 90000
// the groups are 0, 2 and 24464.
void put_stamp(bit_writer& w, uint8_t prefix, int64_t stamp) {
    const auto v = static_cast<uint64_t>(stamp);
    put_bits(w, 4, prefix);
    put_bits(w, 3, v >> 30);
    put_bits(w, 1, 1);
    put_bits(w, 15, v >> 15);
    put_bits(w, 1, 1);
    put_bits(w, 15, v);
    put_bits(w, 1, 1);
}

// The payload of a packet. Whole payloads (most packets) are copied with a fixed size, which the
// compiler turns into a few vector moves.
void copy_payload(uint8_t* to, const uint8_t* from, int n) {
    if (n == ts::payload_size) {
        std::memcpy(to, from, ts::payload_size);
    } else if (n == ts::packet_size - ts::pcr_header_size) {
        std::memcpy(to, from, ts::packet_size - ts::pcr_header_size);
    } else if (n > 0) {
        std::memcpy(to, from, static_cast<size_t>(n));
    }
}

}  // namespace

void ts_psi_table_reset(ts_psi_table& table) {
    const int selected = table.selected_program_number;
    // Clears the whole layout and its counters; only the selected program number survives.
    table = ts_psi_table{};
    table.selected_program_number = selected;
    for (int& c : table.pmt_continuity) c = 1;
    for (int& c : table.stream_continuity) c = 1;
}

// Describes a single program whose streams get consecutive PIDs after the PMT: with PMT PID 256
// they are 257, 258 and so on. The table is reset before the arguments are checked, so a failed
// call leaves it empty rather than as it was.
bool ts_psi_table_setup(ts_psi_table& table, int program_index, int stream_count, int pmt_pid, int pcr_stream,
                        const int* stream_types, const int* pes_stream_ids, const int* descriptor_tags,
                        const uint32_t* descriptor_values) {
    ts_psi_table_reset(table);
    if (program_index < 0 || program_index >= ts::max_programs || stream_count < 0 ||
        stream_count > ts::max_streams) {
        return false;
    }
    table.program_count = 1;
    table.pmt_pid = pmt_pid;
    table.program_number[0] = ts::default_program_number;
    table.program_index = program_index;
    table.program_pmt_pid[program_index] = pmt_pid;
    table.pcr_pid[program_index] = pmt_pid + 1;
    table.stream_count[program_index] = stream_count;
    for (int i = 0; i < stream_count; ++i) {
        const int at = ts_psi_table::at(program_index, i);
        table.stream_pid[at] = pmt_pid + 1 + i;
        table.stream_type[at] = stream_types[i];
        table.pes_stream_id[at] = pes_stream_ids[i];
        if (descriptor_tags != nullptr && descriptor_values != nullptr) {
            table.descriptor_tag[at] = descriptor_tags[i];
            table.descriptor_value[at] = descriptor_values[i];
        }
    }
    // Without a valid PCR stream the PCR PID stays that of the first stream, set above.
    if (pcr_stream >= 0 && pcr_stream < stream_count) {
        table.pcr_pid[program_index] = table.stream_pid[ts_psi_table::at(program_index, pcr_stream)];
    }
    // Checked last because the descriptors entered in the loop add to the length. write_pmt relies
    // on this, as it writes the section into one packet without splitting it.
    if (ts_pmt_section_length(table, program_index) > ts::max_section_length) {
        ts_psi_table_reset(table);
        return false;
    }
    return true;
}

// Must agree with what write_pmt emits per stream: 5 bytes without a descriptor, 11 with one.
int ts_pmt_section_length(const ts_psi_table& table, int program_index) {
    int length = ts::pmt_fixed_section;
    for (int i = 0; i < table.stream_count[program_index]; ++i) {
        length += table.descriptor_tag[ts_psi_table::at(program_index, i)] != 0 ? ts::pmt_descriptor_entry
                                                                                : ts::pmt_stream_entry;
    }
    return length;
}

// Writes the low count bits of value, highest first, and leaves position and mask ready for the
// next call. Three bits of value 5 at a byte start set the top bits to 101 and move the mask to
// 0x10.
void put_bits(bit_writer& w, int count, uint64_t value) {
    for (int bit = count - 1; bit >= 0; --bit) {
        if (((value >> bit) & 1) != 0) {
            w.out[w.position] |= w.mask;
        } else {
            // Zero bits are cleared explicitly, so the target buffer need not be zeroed
            // beforehand.
            w.out[w.position] &= static_cast<uint8_t>(~w.mask);
        }
        w.mask >>= 1;
        if (w.mask == 0) {
            w.mask = 0x80;
            ++w.position;
        }
    }
}

// The result is not inverted at the end, and it can be passed back in as crc to continue over
// further data. A section starts with all bits set.
uint32_t crc32_mpeg2(uint32_t crc, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        crc = (crc << 8) ^ crc_table[((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}

int write_pat(ts_psi_table& table, uint8_t* packet) {
    byte_sink out(packet, ts::packet_size);
    packet_header(out, ts::pat_pid, true, next_continuity(&table.pat_continuity), ts::payload_only);
    out.w8(0);  // pointer_field
    const size_t table_id_at = out.size();
    out.w8(ts::pat_table_id);
    // The length has to be known before the loop writes the entries; each program adds 4 bytes,
    // its number and its PMT PID.
    out.wb16(ts::section_syntax | (ts::pat_program_entry * table.program_count + ts::pat_fixed_section));
    out.wb16(0);  // transport_stream_id
    out.w8(ts::version_current);
    out.w8(0);  // section_number
    out.w8(0);  // last_section_number
    for (int p = 0; p < table.program_count; ++p) {
        out.wb16(table.program_number[p]);
        out.wb16(ts::reserved_pid | table.program_pmt_pid[p]);
    }
    close_section(out, packet, table_id_at);
    return ts::packet_size;
}

int write_pmt(ts_psi_table& table, int program, uint8_t* packet) {
    byte_sink out(packet, ts::packet_size);
    packet_header(out, table.program_pmt_pid[program], true, next_continuity(&table.pmt_continuity[program]),
                  ts::payload_only);
    out.w8(0);  // pointer_field
    const size_t table_id_at = out.size();
    out.w8(ts::pmt_table_id);
    out.wb16(ts::section_syntax | ts_pmt_section_length(table, program));
    out.wb16(table.program_number[program]);
    out.w8(ts::version_current);
    out.w8(0);  // section_number
    out.w8(0);  // last_section_number
    out.wb16(ts::reserved_pid | table.pcr_pid[program]);
    out.wb16(ts::no_info);  // program_info_length 0
    for (int i = 0; i < table.stream_count[program]; ++i) {
        const int at = ts_psi_table::at(program, i);
        out.w8(table.stream_type[at]);
        out.wb16(ts::reserved_pid | table.stream_pid[at]);
        // A tag of 0 means no descriptor, the same test that ts_pmt_section_length uses.
        if (table.descriptor_tag[at] == 0) {
            out.wb16(ts::no_info);
            continue;
        }
        out.wb16(ts::no_info | (2 + ts::descriptor_value_size));  // ES_info_length 6
        out.w8(table.descriptor_tag[at]);
        out.w8(ts::descriptor_value_size);
        out.wl32(table.descriptor_value[at]);  // memory order: "AC-3" as its characters
    }
    close_section(out, packet, table_id_at);
    return ts::packet_size;
}

// The counter stays 0 since receivers ignore it on the null PID, so no table state is touched.
int write_null_packet(uint8_t* packet) {
    byte_sink out(packet, ts::packet_size);
    packet_header(out, ts::null_pid, false, 0, ts::payload_only);
    std::memset(packet + out.size(), ts::stuffing, ts::packet_size - out.size());
    return ts::packet_size;
}

// Returns the header's size, 9 bytes plus 5 per stamp, and the caller places the payload right
// behind it. A payload_length of 0 leaves the length field at 0, meaning unbounded.
int write_pes_header(uint8_t* buffer, int stream_id, int payload_length, int64_t pts, int64_t dts) {
    if (pts < 0) {
        pts = dts;  // a DTS alone stands as the PTS
        dts = ts::no_stamp;
    }
    const int stamps = (pts >= 0 ? 1 : 0) + (dts >= 0 ? 1 : 0);
    const int header_data_length = stamps * ts::pes_stamp_size;
    // The two-bit code is 3 for PTS and DTS, 2 for PTS alone and 0 for neither; 1 is forbidden by
    // the standard.
    const int flags = dts >= 0 ? 3 : (pts >= 0 ? 2 : 0);
    // The field counts all that follows it: 1000 payload bytes with a PTS give 1000 + 3 + 5 =
    // 1008.
    const int pes_length =
        payload_length > 0 ? payload_length + ts::pes_length_after_field + header_data_length : 0;
    byte_sink out(buffer, ts::pes_max_header);
    out.wb24(0x000001);  // packet_start_code_prefix
    out.w8(stream_id);
    out.wb16(pes_length);
    out.w8(ts::pes_marker);
    out.w8(flags << 6);  // PTS_DTS_flags, nothing else
    out.w8(header_data_length);
    bit_writer w{buffer + out.size()};
    if (pts >= 0) put_stamp(w, dts >= 0 ? ts::pts_with_dts_prefix : ts::pts_prefix, pts);
    if (dts >= 0) put_stamp(w, ts::dts_prefix, dts);
    return ts::pes_fixed_header + header_data_length;
}

int write_ts_packet(ts_psi_table& table, int program, int stream, int64_t pcr, const uint8_t* source,
                    int source_length, int* consumed, uint8_t* packet, bool continuation) {
    const int at = ts_psi_table::at(program, stream);
    const bool has_pcr = pcr >= 0;
    const int header_length = has_pcr ? ts::pcr_header_size : ts::header_size;
    const int remaining = source_length - *consumed;
    int carried = ts::packet_size - header_length;
    int adaptation = has_pcr ? ts::pcr_field_size : 0;  // adaptation field bytes after its length byte
    // Too little data for a full packet is made up by a longer adaptation field, as a TS packet
    // cannot be short. With 40 bytes left the field is 188 - 4 - 40 - 1 = 143 bytes, and the data
    // ends the packet.
    if (remaining < carried) {
        // The field takes the rest: its length byte, flags and PCR when there is one, stuffing.
        adaptation = ts::packet_size - ts::header_size - remaining - 1;
        carried = remaining;
    }
    // Exactly 184 bytes without a PCR need no field at all. With 183 the field is just its length
    // byte, holding 0, which is why the flags byte below is conditional.
    const bool has_adaptation = has_pcr || remaining < ts::packet_size - ts::header_size;
    byte_sink out(packet, ts::packet_size);
    // The unit start is set only on the packet that opens the PES packet; continuation suppresses
    // it when source begins in the middle of one.
    packet_header(out, table.stream_pid[at], *consumed == 0 && !continuation,
                  next_continuity(&table.stream_continuity[at]),
                  has_adaptation ? ts::adaptation_and_payload : ts::payload_only);
    if (has_adaptation) {
        out.w8(adaptation);
        if (has_pcr) {
            const auto base = static_cast<uint64_t>(pcr);
            out.w8(ts::pcr_flag);
            out.wb32(static_cast<uint32_t>(base >> 1));
            out.w8(static_cast<uint32_t>((base & 1) << 7));  // reserved bits and extension 0
            out.w8(0);
        } else if (adaptation > 0) {
            out.w8(0);  // no flags
        }
        std::memset(packet + out.size(), ts::stuffing, ts::packet_size - carried - out.size());
    }
    copy_payload(packet + ts::packet_size - carried, source + *consumed, carried);
    *consumed += carried;
    return ts::packet_size;
}

}  // namespace zorv
