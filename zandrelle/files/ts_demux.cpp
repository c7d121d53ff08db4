/*
 * Recognises MPEG transport and program streams and takes their packets apart, keeping what it
 * learns in state the caller owns. Probing finds the packet size, which ts_read_next needs before
 * it can fetch a packet. ts_read then works one packet at a time: the PAT fills the program table,
 * a PMT gathered over one or more packets fills the stream lists and selects a program, and from
 * then on packets of that program's streams are recognised and their PES headers read. Program
 * streams take a separate path through ps_parse_pes, with its own state and stream map.
 */
#include "zandrelle/files/ts_demux.h"

#include <cstring>

namespace zorv {

namespace {

constexpr int tsp = ts::packet_size;

int be16(const uint8_t* p) { return p[0] << 8 | p[1]; }

// The 33 bits lie in groups of 3, 8, 7, 8 and 7, with marker bits between them that the shifts
// drop. The bytes 21 00 05 BF 21 (hex) give 65536 + 24448 + 16 = 90000, one second at 90 kHz. Five
// bytes must be readable.
uint64_t stamp33(const uint8_t* p) {
    return (uint64_t(p[0] >> 1) & 7) << 30 | uint64_t(p[1]) << 22 | uint64_t(p[2] >> 1) << 15 |
           uint64_t(p[3]) << 7 | uint64_t(p[4] >> 1);
}

bool is_pack_start(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA; }

// Three further sync bytes at the same spacing are required, since a lone 0x47 is common inside
// payload. The largest index read is i + 3 * step.
bool sync_at(const uint8_t* w, int i, int step) {
    return w[i + step] == ts::sync_byte && w[i + 2 * step] == ts::sync_byte && w[i + 3 * step] == ts::sync_byte;
}

bool wants(int wanted, int size) { return wanted <= 0 || wanted == size; }

// Stream ids whose PES packets carry no header extension.
bool without_extension(int id) {
    return id == 0xB0 || id == 0xB1 || id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF2 || id == 0xF8 ||
           id == 0xFF;
}

// Gives the program slot whose PMT travels on this PID, or -1. When the PAT listed one PID for
// several programs, the PID alone cannot decide, so the program number in the packet's own section
// header picks the slot; a packet whose section header cannot be parsed then gives -1.
int find_pmt_program(const ts_psi_table& table, int pid, const uint8_t* packet) {
    int first = -1;
    for (int i = 0; i < table.program_count && i < ts::max_programs; ++i) {
        if (table.program_pmt_pid[i] == pid) {
            first = i;
            break;
        }
    }
    if (first < 0 || table.pmt_pid_conflict == 0) {
        return first;
    }
    psi_header header;
    int offset = 0;
    if (psi_parse_header(header, &offset, packet, tsp) != pid) {
        return -1;
    }
    for (int i = 0; i < table.program_count && i < ts::max_programs; ++i) {
        if (table.program_number[i] == header.table_id_extension && table.program_pmt_pid[i] == pid) {
            return i;
        }
    }
    return -1;
}

// Looks in the selected program alone, so streams of other programs stay unknown even when their
// PMT has been read.
int find_stream_slot(const ts_psi_table& table, int pid) {
    const int program = table.program_index;
    if (program < 0 || program >= ts::max_programs) {
        return -1;
    }
    for (int s = 0; s < table.stream_count[program] && s < ts::max_streams; ++s) {
        if (table.stream_pid[ts_psi_table::at(program, s)] == pid) {
            return s;
        }
    }
    return -1;
}

// The counter has four bits, so 15 is followed by 0; going from 3 to 5 counts as a loss. A last
// value of -1 means no packet seen yet and cannot signal one. packet_lost describes this packet,
// whereas loss_flag stays set until the next unit start collects it.
void count_continuity(ts_demux_state& state, int slot, int counter) {
    const int last = state.last_counter[slot];
    if (last >= 0 && counter != (last + 1) % 16) {
        ++state.loss_count[slot];
        state.loss_flag[slot] |= 1;
        state.packet_lost = 1;
    }
    state.last_counter[slot] = counter;
}

// The PES header at the payload offset of a stream packet: 1, 0 when the header does not fit the
// packet (payload offset 188), or -2200.
int parse_pes_header(ts_demux_state& state, const uint8_t* packet, uint64_t* pts, uint64_t* dts) {
    const int start = state.payload_offset;
    if (start + 3 > tsp) {
        return 1;
    }
    const uint8_t* pes = packet + start;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) {
        return 1;
    }
    if (start + ts::pes_fixed_header > tsp) {  // the fixed header continues in the next packet
        state.payload_offset = tsp;
        return 0;
    }
    const int header_data_length = pes[8];
    const int header_length = header_data_length + ts::pes_fixed_header;
    state.payload_offset += header_length;
    if (state.payload_offset > tsp) {
        state.payload_offset = tsp;
        return 0;
    }
    const int packet_length = be16(pes + 4);
    // The PES length counts what follows its own field: three bytes of flags and header length,
    // the header data, then the payload. A length of 1000 with 10 header bytes leaves 987. When
    // the length is 0, as for video of open length, the size stays 0.
    if (header_data_length + 2 < packet_length) {
        state.pes_payload_size = packet_length - header_data_length - 3;
    }
    state.pes_stream_id = pes[3];
    if (without_extension(pes[3])) {
        return 1;
    }
    if ((pes[6] & 0xC0) != 0x80) {
        return ts_demux::bad_pes_marker;
    }
    int at = ts::pes_fixed_header;
    // A stamp flag is believed only if the declared header has room for the five bytes. As the
    // header was found to fit the packet above, the reads stay inside it too. The output is
    // written just when its bit in stamps is set.
    if ((pes[7] & 0x80) != 0 && at + ts::pes_stamp_size <= header_length) {
        *pts = stamp33(pes + at);
        state.stamps |= ts_demux::has_pts;
        at += ts::pes_stamp_size;
    }
    if ((pes[7] & 0x40) != 0 && at + ts::pes_stamp_size <= header_length) {
        *dts = stamp33(pes + at);
        state.stamps |= ts_demux::has_dts;
    }
    return 1;
}

// The first packet is stored whole, with its transport header, because pmt_parse expects to start
// at a sync byte; later packets add their payload alone. The packet must hold 188 bytes. Parsing
// waits until the buffer reaches the end of the section.
void collect_pmt(ts_demux_state& state, int program, const uint8_t* packet, int counter) {
    uint8_t* buffer = state.pmt_buffer[program];
    const int offset = state.payload_offset;
    if (state.unit_start != 0) {
        state.pmt_last_counter[program] = counter;
        std::memcpy(buffer, packet, tsp);
        state.pmt_collected[program] = tsp;
        state.pmt_section_end[program] = 0;
        if (offset >= tsp) {
            return;
        }
        const int pointer = packet[offset];
        if (offset + pointer + 4 > tsp) {
            return;
        }
        const int section_length = be16(packet + offset + pointer + 2) & 0x0FFF;
        // The end is an offset into the buffer: payload offset, pointer byte, the bytes it skips,
        // three bytes of section start and the section length. With offset 4, pointer 0 and length
        // 300 it is 308, so the first 188 bytes do not suffice and a second packet with 184 brings
        // 372.
        state.pmt_section_end[program] = offset + pointer + 4 + section_length;
    } else {
        // A value of -1 means no section is in progress, either because no start was seen or
        // because the last one is complete.
        if (state.pmt_last_counter[program] < 0) {
            return;
        }
        if (counter == (state.pmt_last_counter[program] + 1) % 16 && offset < tsp) {
            const int n = tsp - offset;
            if (state.pmt_collected[program] + n > ts_demux::pmt_buffer_size) {
                return;
            }
            std::memcpy(buffer + state.pmt_collected[program], packet + offset, static_cast<size_t>(n));
            state.pmt_collected[program] += n;
        }
        state.pmt_last_counter[program] = counter;
    }
    if (state.pmt_section_end[program] > 0 && state.pmt_collected[program] >= state.pmt_section_end[program]) {
        // Marking the section done before parsing keeps trailing packets from having it parsed
        // again; the next unit start begins afresh.
        state.pmt_last_counter[program] = -1;
        if (pmt_parse(state.table, program, buffer, state.pmt_collected[program]) < 0) {
            state.packet_kind = ts_demux::kind_other;
        }
    }
}

}  // namespace

// Forgets the continuity counters and half-collected PMTs but keeps the program table. After a
// jump in the input, old counters would otherwise report losses that did not happen.
void ts_demux_restart(ts_demux_state& state) {
    for (int s = 0; s < ts::max_streams; ++s) {
        state.last_counter[s] = -1;
        state.loss_flag[s] = 0;
        state.loss_count[s] = 0;
    }
    for (int p = 0; p < ts::max_programs; ++p) {
        state.pmt_collected[p] = 0;
        state.pmt_section_end[p] = 0;
        state.pmt_last_counter[p] = -1;
    }
    state.loss_at_unit_start = 0;
}

// Brings the state back to knowing no programs or streams. The source pointer is dropped, not
// freed.
void ts_demux_reset(ts_demux_state& state) {
    state.ps_start_offset = 0;
    state.packet_kind = ts_demux::kind_other;
    state.pid = -1;
    state.pes_stream_id = -1;
    state.unit_start = 0;
    state.stream_packet = 0;
    state.payload_offset = 0;
    state.pes_payload_size = 0;
    state.stream_slot = -1;
    state.packet_lost = 0;
    state.stamps = 0;
    ts_demux_restart(state);
    std::memset(state.pmt_buffer, 0, sizeof state.pmt_buffer);
    state.source = nullptr;
    ts_psi_table_reset(state.table);
    state.table.selected_program_number = 0;
}

// Returns the offset of the first packet and records its size in the table. A candidate that has
// another 0x47 four bytes later is passed over in favour of that later one. If 188 fits but
// another size is wanted, the search moves to the next offset instead of testing 192 or 204 here.
int ts_find_sync(ts_demux_state& state, const uint8_t* w, int length, int wanted) {
    for (int i = 0; i < ts_demux::sync_candidates; ++i) {
        if (i + 4 >= length) {
            return ts_demux::short_data;
        }
        if (w[i] != ts::sync_byte || w[i + 4] == ts::sync_byte) {
            continue;
        }
        // The widest test reads three steps of 204 ahead, index i + 612, hence 613 bytes.
        if (length < i + 613) {
            return ts_demux::short_data;
        }
        if (sync_at(w, i, 188)) {
            if (wants(wanted, 188)) {
                state.table.packet_size = 188;
                return i;
            }
        } else if (sync_at(w, i, 192)) {
            if (wants(wanted, 192)) {
                state.table.packet_size = 192;
                return i;
            }
        } else if (sync_at(w, i, 204) && wants(wanted, 204)) {
            state.table.packet_size = 204;
            return i;
        }
    }
    return ts_demux::no_sync;
}

// Pack headers are sought through the whole window before sync bytes are considered, so a program
// stream is not mistaken for a transport stream because of a 0x47 in its data. Its start goes into
// the state, while a transport stream's start is the return value.
int mpg_probe(mpg_io_context& context, int wanted) {
    const uint8_t* w = nullptr;
    if (context.peek(context.owner, &w, ts_demux::probe_window) < ts_demux::probe_window) {
        return ts_demux::short_data;
    }
    for (int i = 0; i + 4 < ts_demux::probe_window; ++i) {
        if (is_pack_start(w + i)) {
            context.state->ps_start_offset = i;
            return ts_demux::program_stream;
        }
    }
    return ts_find_sync(*context.state, w, ts_demux::probe_window, wanted);
}

// Makes the same decision as mpg_probe on plain memory, for all three packet sizes and without
// keeping state. The offset is optional and is written only on success.
bool mpg_sniff(const uint8_t* data, int length, int* offset) {
    if (data == nullptr || length <= 4) {
        return false;
    }
    for (int i = 0; i + 4 < length; ++i) {
        if (is_pack_start(data + i)) {
            if (offset != nullptr) {
                *offset = i;
            }
            return true;
        }
    }
    for (int j = 0; j < length; ++j) {
        if (data[j] != ts::sync_byte) {
            continue;
        }
        // Later candidates would have even fewer bytes behind them, so the search can end here.
        if (j + 613 > length) {
            return false;
        }
        if (sync_at(data, j, 188) || sync_at(data, j, 192) || sync_at(data, j, 204)) {
            if (offset != nullptr) {
                *offset = j;
            }
            return true;
        }
    }
    return false;
}

// Until a packet size has been found there is nothing to fetch, which the first test reports as
// short data. For sizes of 192 and 204 the whole unit is requested, but its first byte must be the
// sync byte, so the caller has to be aligned to it. Nothing here advances the input.
int ts_read_next(mpg_io_context& context, uint64_t* pcr, uint64_t* pts, uint64_t* dts, int flags) {
    const int size = context.state->table.packet_size;
    if (size < tsp) {
        return ts_demux::short_data;
    }
    const uint8_t* packet = nullptr;
    if (context.peek(context.owner, &packet, size) < size) {
        return ts_demux::short_data;
    }
    return ts_read(*context.state, packet, size, pcr, pts, dts, flags);
}

// The result is the PID for an ordinary packet, 0 for the PAT and also for a PES header that does
// not fit the packet, or an error code; packet_kind tells the first two zeros apart. The stamp
// outputs are meaningful only where stamps has the matching bit. stream_slot keeps its old value
// between stream packets, so it counts only while stream_packet is 1.
int ts_read(ts_demux_state& state, const uint8_t* packet, int length, uint64_t* pcr, uint64_t* pts, uint64_t* dts,
            int flags) {
    if (length < 1 || packet[0] != ts::sync_byte) {
        return length < 1 ? ts_demux::short_data : ts_demux::sync_lost;
    }
    if (length < tsp) {
        return ts_demux::short_data;
    }
    state.unit_start = (packet[1] >> 6) & 1;
    const bool adaptation = (packet[3] & 0x20) != 0;
    const bool payload = (packet[3] & 0x10) != 0;
    const int counter = packet[3] & 0x0F;
    // The PID has 13 bits: 0x41 and 0x00 in these two bytes mean a unit start on PID 256.
    const int pid = (packet[1] & 0x1F) << 8 | packet[2];
    state.packet_kind = ts_demux::kind_other;
    state.pid = pid;
    state.pes_stream_id = 0;
    state.stream_packet = 0;
    state.pes_payload_size = 0;
    state.payload_offset = ts::header_size;
    state.packet_lost = 0;
    state.stamps = 0;
    if (pid == ts::null_pid) {
        return pid;
    }
    if (adaptation) {
        const int field_length = packet[4];
        // The length byte does not count itself, and four header bytes precede it, hence 5. A
        // field of 183 bytes ends at 188 and leaves no payload.
        const int end = field_length + 5;
        if (end > tsp) {
            return ts_demux::bad_adaptation;
        }
        state.payload_offset = end;
        if (field_length >= 7 && packet[5] == ts::pcr_flag) {
            *pcr = uint64_t(packet[6]) << 25 | uint64_t(packet[7]) << 17 | uint64_t(packet[8]) << 9 |
                   uint64_t(packet[9]) << 1 | uint64_t(packet[10] >> 7);
            state.stamps |= ts_demux::has_pcr;
        }
    }
    if (pid == ts::pat_pid) {
        state.packet_kind = ts_demux::kind_pat;
        // The parser's result can be ignored because a PAT it cannot read leaves the table as it
        // was.
        pat_parse(state.table, packet, tsp);
        return 0;
    }
    const int pmt_program = find_pmt_program(state.table, pid, packet);
    int slot = -1;
    if (pmt_program < 0 && state.table.program_index >= 0) {
        // Packets without payload do not advance the continuity counter, so they must not reach
        // the loss check.
        slot = payload ? find_stream_slot(state.table, pid) : -1;
        if (slot >= 0 && (flags & ts_demux::mark_losses) != 0) {
            count_continuity(state, slot, counter);
        }
    }
    if (pmt_program < 0 && slot < 0) {
        if (pid == 17) {
            state.packet_kind = ts_demux::kind_sdt;
        }
        return pid;
    }
    if (slot >= 0) {
        if ((flags & ts_demux::parse_streams) == 0) {
            return pid;
        }
        state.stream_packet = 1;
        state.stream_slot = slot;
        state.packet_kind = ts_demux::kind_stream;
        if (state.unit_start != 0) {
            // The flag gathered since the previous unit start describes the unit that has just
            // ended, and a gap right before this packet belongs to it as well, since the counter
            // was checked first.
            state.loss_at_unit_start = state.loss_flag[slot];
            state.loss_flag[slot] = 0;
            const int r = parse_pes_header(state, packet, pts, dts);
            return r == 1 ? pid : r;
        }
        return pid;
    }
    // Program number 0 in a PAT points to network information, not to a PMT.
    if (state.table.program_number[pmt_program] > 0) {
        state.packet_kind = ts_demux::kind_pmt;
        collect_pmt(state, pmt_program, packet, counter);
        // A PMT of an unselected program is still collected and its streams recorded, but the
        // caller sees the packet as other.
        if (state.table.wanted_program != -1 &&
            state.table.program_number[pmt_program] != state.table.selected_program_number) {
            state.packet_kind = ts_demux::kind_other;
        }
    }
    return pid;
}

// Takes data that begins with a transport header, either one packet or the joined PMT buffer. The
// section must lie whole within length, which is what lets the callers walk it by its own length
// fields. The outputs are set on success alone, when the PID is returned.
int psi_parse_header(psi_header& header, int* section_offset, const uint8_t* data, int length) {
    if (length < 5 || data[0] != ts::sync_byte) {
        return -1;
    }
    int pointer_at = ts::header_size;
    if ((data[3] & 0x20) != 0) {
        pointer_at = data[4] + 5;
    }
    if (pointer_at >= length) {
        return -2;
    }
    // The pointer byte tells how many bytes to skip before the section starts; one more is added
    // for the pointer itself.
    const int offset = pointer_at + 1 + data[pointer_at];
    if (length < offset + 3) {
        return -2;
    }
    const uint8_t* s = data + offset;
    const int section_length = be16(s + 1) & 0x0FFF;
    // A length of 8 or less cannot hold the five remaining header bytes and the four-byte
    // checksum.
    if (length < offset + 3 + section_length || section_length <= 8) {
        return -3;
    }
    header.table_id = s[0];
    header.section_length = section_length;
    header.table_id_extension = be16(s + 3);
    header.version = (s[5] >> 1) & 0x1F;
    header.current_next = s[5] & 1;
    header.section_number = s[6];
    header.last_section_number = s[7];
    *section_offset = offset;
    return (data[1] & 0x1F) << 8 | data[2];
}

int pat_parse(ts_psi_table& table, const uint8_t* data, int length) {
    psi_header header;
    int offset = 0;
    const int pid = psi_parse_header(header, &offset, data, length);
    if (pid < 0) {
        return -1;
    }
    table.program_count = 0;
    table.pmt_pid_conflict = 0;
    // What remains is four bytes per entry plus the checksum, so the loop needs at least 8. A
    // section length of 13 gives 8, one entry, and then stops at 4.
    int remaining = header.section_length - 5;
    for (const uint8_t* e = data + offset + 8; remaining > 7 && table.program_count < ts::max_programs;
         e += 4, remaining -= 4) {
        const int number = be16(e);
        const int pmt_pid = be16(e + 2) & 0x1FFF;
        for (int i = 0; i < table.program_count; ++i) {
            if (table.program_pmt_pid[i] == pmt_pid) {
                table.pmt_pid_conflict = 1;
            }
        }
        const int slot = table.program_count++;
        // A slot that now holds another program must not keep the old one's streams. For an
        // unchanged number they stay, so a repeated PAT does not undo what the PMTs supplied.
        if (table.program_number[slot] != number) {
            table.stream_count[slot] = 0;
        }
        table.program_number[slot] = number;
        table.program_pmt_pid[slot] = pmt_pid;
    }
    return pid;
}

namespace {

// The tag and length are compared first, so the four characters are read only from a descriptor
// that has them.
bool registration_is(const uint8_t* descriptor, const char* name) {
    return descriptor[0] == ts::registration_descriptor && descriptor[1] == 4 && std::memcmp(descriptor + 2, name, 4) == 0;
}

// Walks the descriptors in [p, end); each one lies whole inside.
template <typename Visit>
void walk_descriptors(const uint8_t* p, const uint8_t* end, Visit visit) {
    while (end - p > 2) {
        const int length = p[1];
        if (p + 2 + length > end) {
            return;
        }
        visit(p);
        p += 2 + length;
    }
}

// Returns 0 if no descriptor names DTS or AC-3; where several do, the last one decides.
uint32_t audio_descriptor_value(const uint8_t* p, const uint8_t* end) {
    uint32_t value = 0;
    walk_descriptors(p, end, [&](const uint8_t* d) {
        if (registration_is(d, "DTS1") || registration_is(d, "DTS2") || registration_is(d, "DTS3")) {
            value = ts::stream_type_dts;
        } else if (registration_is(d, "AC-3") || d[0] == 0x6A || d[0] == 0x81) {
            value = ts::stream_type_ac3;
        }
    });
    return value;
}

}  // namespace

// The program argument is a first guess, and the number in the section has the last word: the
// entry moves to the slot carrying that number. A section for a program the PAT did not list
// returns 0 and changes nothing.
int pmt_parse(ts_psi_table& table, int program, const uint8_t* data, int length) {
    psi_header header;
    int offset = 0;
    const int pid = psi_parse_header(header, &offset, data, length);
    if (pid < 0 || program < 0 || program >= ts::max_programs) {
        return -1;
    }
    if (table.program_number[program] > 0 && table.program_number[program] != header.table_id_extension) {
        int match = -1;
        for (int i = 0; i < table.program_count && i < ts::max_programs; ++i) {
            if (table.program_number[i] == header.table_id_extension) {
                match = i;
                break;
            }
        }
        if (match < 0) {
            return 0;
        }
        program = match;
    }
    table.program_number[program] = header.table_id_extension;
    const uint8_t* s = data + offset;
    table.pcr_pid[program] = be16(s + 8) & 0x1FFF;
    const int info_length = be16(s + 10) & 0x0FFF;
    // Nine bytes are the rest of the section header, the PCR PID and the info length; the four
    // checksum bytes stay in the count. A section length of 18 without descriptors leaves 9,
    // enough for one stream of five bytes.
    int remaining = header.section_length - info_length - 9;
    // This must precede the descriptor walk: it proves that info_length ends inside the section.
    if (remaining < 4) {
        return -3;
    }
    bool hdmv = false;
    walk_descriptors(s + 12, s + 12 + info_length, [&](const uint8_t* d) { hdmv = hdmv || registration_is(d, "HDMV"); });
    const uint8_t* e = s + 12 + info_length;
    int count = 0;
    while (remaining > 8 && count < ts::max_streams) {
        int type = e[0];
        const int stream_pid = be16(e + 1) & 0x1FFF;
        const int info = be16(e + 3) & 0x0FFF;
        // These type numbers mean DTS only under the HDMV registration, so they are left alone
        // without it.
        if (hdmv && (type == 0x82 || type == 0x85 || type == 0x86 || type == 0xA2)) {
            type = ts::stream_type_dts;
        }
        if (remaining < info + 5) {
            break;
        }
        const int at = ts_psi_table::at(program, count);
        table.stream_pid[at] = stream_pid;
        table.stream_type[at] = type;
        table.descriptor_tag[at] = 0;
        // Private PES data does not name its codec in the type, so the descriptors are asked;
        // other types get 0.
        table.descriptor_value[at] = type == ts::stream_type_private_pes ? audio_descriptor_value(e + 5, e + 5 + info) : 0;
        ++count;
        remaining -= info + 5;
        e += info + 5;
    }
    table.stream_count[program] = count;
    // A program is selected if it has a number and at least one stream and is the wanted one, or
    // if -1 accepts whichever comes. Setting program_index is what lets ts_read start matching
    // stream PIDs.
    if (header.table_id_extension > 0 && count > 0 &&
        (table.program_index != program || table.selected_program_number != header.table_id_extension) &&
        (table.wanted_program == -1 || table.wanted_program == header.table_id_extension)) {
        table.selected_program_number = header.table_id_extension;
        table.program_index = program;
        table.pmt_pid = pid;
    }
    return pid;
}

// Keeping the map also keeps the chosen AC-3 and subpicture substreams, so a reset between packets
// does not switch tracks.
void ps_pes_state_reset(ps_pes_state& state, bool clear_map) {
    state.kind = -1;
    state.stream_type = -1;
    state.packet_length = 0;
    if (clear_map) {
        state.ac3_substream = 0;
        state.subpicture_substream = 0;
        std::memset(state.map_stream_type, 0, sizeof state.map_stream_type);
        std::memset(state.map_stream_id, 0, sizeof state.map_stream_id);
    }
}

namespace {

// A new map replaces the old one completely, but not before its lengths have been checked. Type 0
// marks a free slot, and entries beyond 32 are dropped.
void read_stream_map(ps_pes_state& state, const uint8_t* d, int packet_length) {
    if (packet_length < 12) {
        return;
    }
    const int info_length = be16(d + 8);
    if (packet_length < info_length + 12) {
        return;
    }
    std::memset(state.map_stream_type, 0, sizeof state.map_stream_type);
    std::memset(state.map_stream_id, 0, sizeof state.map_stream_id);
    for (int p = info_length + 12; p + 4 <= packet_length; p += 4 + be16(d + p + 2)) {
        for (int slot = 0; slot < 32; ++slot) {
            if (state.map_stream_type[slot] == 0) {
                state.map_stream_type[slot] = d[p];
                state.map_stream_id[slot] = d[p + 1];
                break;
            }
        }
    }
}

bool in_first_group(int id) {
    return id == 0xB0 || id == 0xB1 || (id >= 0xBB && id <= 0xBF) || id == 0xF2 || id == 0xF8 || id == 0xFF;
}

// MPEG-1 packet header: the payload offset after stuffing, STD buffer and stamps; -1 for 17 bytes of
// stuffing, -3 when the header runs past the packet.
int mpeg1_header(const uint8_t* d, int packet_length, uint64_t* pts, uint64_t* dts, int* stamps) {
    int p = 6;
    // Up to 16 stuffing bytes are skipped; the seventeenth ends the parse.
    while (p < packet_length && d[p] == 0xFF) {
        if (++p - 6 >= 17) {
            return -1;
        }
    }
    if (p < packet_length && (d[p] & 0xC0) == 0x40) {
        p += 2;
    }
    if (p >= packet_length) {
        return -3;
    }
    // The high four bits tell what follows: 2 a PTS in five bytes, 3 a PTS and a DTS in ten, and
    // otherwise one byte is passed over. Without stuffing or buffer field, a PTS at byte 6 puts
    // the payload at 11.
    if ((d[p] & 0xF0) == 0x20) {
        if (p + 5 > packet_length) return -3;
        *pts = stamp33(d + p);
        *stamps = 1;
        return p + 5;
    }
    if ((d[p] & 0xF0) == 0x30) {
        if (p + 10 > packet_length) return -3;
        *pts = stamp33(d + p);
        *dts = stamp33(d + p + 5);
        *stamps = 3;
        return p + 10;
    }
    return p + 1;
}

}  // namespace

// A positive result is the number of bytes from d to the payload, or past a header that has none
// to offer; negative values mean short or unsuitable data. The caller's stamps are written just
// before the final return, so packets of other substreams leave them alone.
int ps_parse_pes(ps_pes_state& state, const uint8_t* d, int length, uint64_t* pts, uint64_t* dts) {
    if (length < 6) {
        return -1;
    }
    if (d[0] != 0 || d[1] != 0 || d[2] != 1) {
        return -2;
    }
    const int id = d[3];
    if (id == 0xB9) {
        return 4;
    }
    if (id == 0xBA) {
        // Of the two pack header layouts, the MPEG-2 one ends in up to seven stuffing bytes,
        // counted by the low three bits of byte 13: 0xFB there gives 14 + 3 = 17. The MPEG-1
        // header has a fixed 12.
        if (length > 13 && (d[4] & 0xC0) == 0x40) {
            return 14 + (d[13] & 7);
        }
        if (length > 11 && (d[4] & 0xF0) == 0x20) {
            return 12;
        }
        return -3;
    }
    const bool first_group = in_first_group(id);
    if (!first_group && (id < 0xC0 || id > 0xEF)) {
        return 6;
    }
    // The length field does not count the six bytes up to its own end, so they are added to
    // measure the packet from d.
    const int packet_length = be16(d + 4) + 6;
    state.packet_length = packet_length;
    if (first_group) {
        // The map is read only from a complete packet; until then the previous one remains in
        // force.
        if (id == 0xBC && length >= packet_length) {
            read_stream_map(state, d, packet_length);
        }
        if (id != 0xBD) {
            return 6;
        }
    }
    if (length < packet_length) {
        return -3;
    }
    int offset = 0;
    int stamps = 0;
    uint64_t header_pts = 0;
    uint64_t header_dts = 0;
    const bool mpeg2 = (d[6] & 0xC0) == 0x80;
    if (mpeg2) {
        if (packet_length < 9) {
            return -3;
        }
        offset = d[8] + 9;
        if (offset > packet_length) {
            return -3;
        }
        // The header data must hold 5 bytes for a PTS and 10 for both stamps, and a DTS is taken
        // only along with a PTS.
        if ((d[7] & 0x80) != 0 && d[8] >= 5) {
            header_pts = stamp33(d + 9);
            stamps |= 1;
            if ((d[7] & 0x40) != 0 && d[8] >= 10) {
                header_dts = stamp33(d + 14);
                stamps |= 2;
            }
        }
    } else {
        offset = mpeg1_header(d, packet_length, &header_pts, &header_dts, &stamps);
        if (offset < 0) {
            return offset;
        }
    }
    if (id == 0xBD) {
        if (offset >= packet_length) {
            return offset;
        }
        const uint8_t sub = d[offset];
        if (sub >= 0x80 && sub <= 0x8F) {
            // The first AC-3 substream seen is locked in. Packets of another one return their
            // offset but leave kind unset, so tracks do not mix.
            if (state.ac3_substream == 0) {
                state.ac3_substream = sub;
            }
            if (sub != state.ac3_substream || offset + 4 > packet_length) {
                return offset;
            }
            state.kind = 1;
            state.stream_type = ts::stream_type_ac3;
            // Four bytes of substream header, beginning with the id, stand before the AC-3 data.
            offset += 4;
        } else {
            if (sub >= 0x20 && sub <= 0x2F && state.subpicture_substream == 0) {
                state.subpicture_substream = sub;
            }
            return offset;
        }
    }
    // A kind that is already set is kept, so it has to be reset to -1 before a packet of another
    // stream is classified.
    if (state.kind < 0) {
        state.kind = id >= 0xE0 && id <= 0xEF ? 2 : 1;
        // Types 2 and 4 are the defaults for video and audio, and a map entry for the id overrides
        // them: 0xE0 mapped to 0x1B becomes 0x1B.
        state.stream_type = state.kind == 2 ? 2 : 4;
        for (int slot = 0; slot < 32; ++slot) {
            if (state.map_stream_type[slot] != 0 && state.map_stream_id[slot] == id) {
                state.stream_type = state.map_stream_type[slot];
                break;
            }
        }
    }
    if ((stamps & 1) != 0) {
        *pts = header_pts;
    }
    if ((stamps & 2) != 0) {
        *dts = header_dts;
    }
    return offset;
}

}  // namespace zorv
