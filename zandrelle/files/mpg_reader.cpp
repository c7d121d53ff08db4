/*
 * Reads an MPEG transport or program stream file and hands out its payloads, at most one piece per
 * read_packet call. Bytes go from file_ into buffer_, where consumed_ and filled_ bound the unread
 * part; the demultiplexer looks at them through source_ and stream_peek, and advance_by moves past
 * them. For a transport stream, read_ts parses at most one packet per call, follows the program
 * its PMT selects, and assemble gathers payloads in one pes_ record per PID. Finished payloads are
 * copied into pieces_, which is drained before more input is read. A successful open must come
 * first, and a rewind takes effect in the next read_packet call.
 */
#include "zandrelle/files/mpg_reader.h"

#include <cstdlib>
#include <cstring>

#include "zandrelle/base/trace.h"
#include "zandrelle/codec/h264_bits.h"

namespace zorv {

namespace {

constexpr int tsp = ts::packet_size;
constexpr int read_buffer_spare = 16000;

}  // namespace

// Joins two words, low half first: 0x23456789 and 1 give 0x123456789. The cast to uint32_t comes
// before the widening so that a negative intptr_t cannot spread its sign bits over the high half.
uint64_t mpg_stamp(const mpg_packet& packet, int word) {
    return uint64_t(uint32_t(packet.word[word])) | uint64_t(uint32_t(packet.word[word + 1])) << 32;
}

void set_mpg_stamp(mpg_packet& packet, int word, uint64_t value) {
    packet.word[word] = static_cast<intptr_t>(value & 0xFFFFFFFFu);
    packet.word[word + 1] = static_cast<intptr_t>(value >> 32);
}

// demux_ refers into demux_holder_, so the holder has to stay declared before it. source_ keeps a
// pointer to this object, which is why the reader cannot be copied. demux_.source is not set here:
// open sets it and close clears it.
mpg_reader::mpg_reader() : demux_holder_(std::make_unique<ts_demux_state>()), demux_(*demux_holder_) {
    ts_demux_reset(demux_);
    ps_pes_state_reset(ps_state_, true);
    source_.state = &demux_;
    source_.owner = this;
    source_.peek = &mpg_reader::peek_function;
}

mpg_reader::~mpg_reader() {
    trace::open_block(trace::detail, "del mpg_reader {");
    close();
    trace::close_block(trace::detail, "}");
}

// ---- input ----

int mpg_reader::peek_function(void* owner, const uint8_t** out, int n) {
    return static_cast<mpg_reader*>(owner)->stream_peek(out, n);
}

// Empties the input window and starts counting from file offset 0. The buffer is grown to 262144 +
// 16000 = 278144 bytes and never shrunk, so a later open reuses it.
void mpg_reader::reset_input() {
    const size_t capacity = size_t(mpg::io_block) + read_buffer_spare;
    if (buffer_.size() < capacity) {
        buffer_.resize(capacity);
    }
    consumed_ = 0;
    filled_ = 0;
    position_ = 0;
    end_of_file_ = false;
}

// Appends up to io_block bytes after filled_, usually more than needed. Returns the bytes read, or
// -1 at a known end of file, without an open file, on a read error, or when the free tail cannot
// hold needed bytes; stream_peek compacts first to avoid that last case.
int mpg_reader::stream_read(int needed) {
    if (needed > mpg::io_block || end_of_file_ || !file_.is_open()) {
        return -1;
    }
    const int room = static_cast<int>(buffer_.size()) - filled_;
    if (room < needed) {
        trace::prefixed(trace::lifecycle, "mpg_reader::stream_read::buffer size error, len=%d, cur=%d, size=%zu",
                        filled_, consumed_, buffer_.size());
        return -1;
    }
    const int ask = room < mpg::io_block ? room : mpg::io_block;
    const int64_t got = file_.read(buffer_.data() + filled_, ask);
    if (got < 0) {
        return -1;
    }
    filled_ += static_cast<int>(got);
    // A read shorter than asked counts as the end of the file, so no further read is tried until a
    // rewind or open clears the flag.
    if (got < ask) {
        end_of_file_ = true;
    }
    return static_cast<int>(got);
}

// Makes n bytes available at *out without consuming them and returns how many there are, fewer
// than n only at the end of the file. The pointer goes stale once the buffer is compacted, so
// callers must copy what they keep before advance_by or another peek.
int mpg_reader::stream_peek(const uint8_t** out, int n) {
    if (n < 0 || n > mpg::io_block) {
        return -1;
    }
    while (filled_ - consumed_ < n && !end_of_file_) {
        const int missing = n - (filled_ - consumed_);
        // Moving the held bytes to the front always makes enough room, because n is at most
        // io_block and the buffer is larger. With consumed_ 270000, filled_ 271000 and n 262144,
        // 261144 bytes are missing but 7144 fit; after the move 277144 fit.
        if (static_cast<int>(buffer_.size()) - filled_ < missing) {
            compact(0);
        }
        const int got = stream_read(missing);
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            end_of_file_ = true;
        }
    }
    *out = buffer_.data() + consumed_;
    const int held = filled_ - consumed_;
    return held < n ? held : n;
}

// Moves the unread bytes to the front of the buffer. Zero forces the move; a positive
// keep_packets, which is compared with a byte count, allows it only when the buffer is filled past
// its half and fewer than that many bytes are held. This keeps the copies small and rare.
void mpg_reader::compact(int keep_packets) {
    const int held = filled_ - consumed_;
    if (keep_packets > 0 && !(filled_ > static_cast<int>(buffer_.size()) / 2 && held < keep_packets)) {
        return;
    }
    if (consumed_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + consumed_, static_cast<size_t>(held));
        filled_ = held;
        consumed_ = 0;
    }
}

// Consumes bytes and keeps position_, the file offset of consumed_, in step. The step is clamped
// to what is buffered, so it never skips data that has not been read yet. Pointers into buffer_
// may be invalid afterwards because of the compaction.
void mpg_reader::advance_by(int bytes) {
    const int held = filled_ - consumed_;
    if (bytes > held) {
        bytes = held;
    }
    consumed_ += bytes;
    position_ += static_cast<uint64_t>(bytes);
    const int size = demux_.table.packet_size > 0 ? demux_.table.packet_size : 204;
    // For 188-byte packets the threshold is 1504 bytes: a move happens once filled_ exceeds 139072
    // and fewer than 1504 bytes remain.
    compact(program_stream_ ? mpg::ps_window : 8 * size);
}

// ---- open, close, rewind ----

bool mpg_reader::open(const std::string& path, bool take_size, int trace_level, int wanted_packet_size) {
    if (path.empty()) {
        return false;
    }
    // Opening the current path again changes nothing and does not go back to the start; that takes
    // a rewind.
    if (path == path_) {
        return opened_;
    }
    trace_level_ = trace_level < 1 ? 4 : trace_level;
    trace::prefixed(trace_level_, "mpg_reader::open::file=%s", path.c_str());
    close();
    if (!file_.open(path.c_str())) {
        trace::prefixed(trace::detail, "mpg_reader::open::CreateFile Fail, err=%d", file_.last_error());
        return false;
    }
    path_ = path;
    file_size_ = 0;
    if (take_size) {
        const int64_t size = file_.size();
        file_size_ = size > 0 ? static_cast<uint64_t>(size) : 0;
        trace::prefixed(trace::detail, "mpg_reader::open::filesize=%llu", static_cast<unsigned long long>(file_size_));
    }
    reset_input();
    ts_demux_reset(demux_);
    demux_.source = &source_;
    ps_pes_state_reset(ps_state_, true);
    program_stream_ = false;
    start_position_ = 0;
    int r = 0;
    // Searches for the first packet in steps of 204 bytes. The skipped bytes count in position_:
    // two rounds without sync followed by a probe result of 50 give a start_position_ of 2 * 204 +
    // 50 = 458, the offset a rewind seeks to.
    for (;;) {
        demux_.table.packet_size = 204;
        demux_.table.wanted_program = -1;
        r = mpg_probe(source_, wanted_packet_size);
        if (r != ts_demux::no_sync) {
            break;
        }
        advance_by(204);
    }
    if (r == ts_demux::program_stream) {
        program_stream_ = true;
        const int offset = demux_.ps_start_offset;
        trace::prefixed(trace::lifecycle, "mpg_reader::open::detect PS format, startpos=%d", offset);
        advance_by(offset);
        start_position_ = position_;
    } else if (r < 0) {
        trace::prefixed(trace::detail, "mpg_reader::open TS fail, err=%d", r);
        // closed_ is still true at this point, so close() would return at once; the file and the
        // path are released directly. Clearing path_ lets the same path be tried again.
        file_.close();
        path_.clear();
        return false;
    } else {
        trace::prefixed(trace::detail, "mpg_reader::packetsize=%d, ioblock=%d, prognumber=%d",
                        demux_.table.packet_size, mpg::io_block / 1024, -1);
        advance_by(r);
        start_position_ = position_;
        if (start_position_ > 0) {
            trace::prefixed(trace::detail, "mpg_reader::startpos=%llu", static_cast<unsigned long long>(start_position_));
        }
        if (file_size_ > 0) {
            trace::prefixed(trace::detail, "mpg_reader::packets=%llu",
                            static_cast<unsigned long long>((file_size_ - start_position_) / demux_.table.packet_size));
        }
        pat_seen_ = false;
        streams_selected_ = false;
    }
    // With no selection remembered, the first PMT of the new file selects its program without
    // being reported as a change.
    selected_pmt_pid_ = -1;
    selected_program_number_ = -1;
    stream_changed_ = false;
    ended_ = false;
    restart_ps();
    opened_ = true;
    closed_ = false;
    return true;
}

// Frees the blocks still queued and drops the unfinished PES records. Pieces already handed out
// have left the queue and belong to the caller, so they are not touched.
void mpg_reader::clear_pieces() {
    for (mpg_packet& piece : pieces_) {
        std::free(reinterpret_cast<void*>(piece.word[mpg::data]));
    }
    pieces_.clear();
    pes_.clear();
    std::memset(carry_, 0xFF, sizeof carry_);
}

// Does nothing on a reader that is already closed or was never opened, since closed_ starts out
// true. That lets open and the destructor call it unconditionally.
void mpg_reader::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    trace::open_block(trace::detail, "mpg_reader::close {");
    file_.close();
    consumed_ = filled_ = 0;
    position_ = 0;
    demux_.source = nullptr;
    clear_pieces();
    restart_ps();
    opened_ = false;
    path_.clear();
    trace::close_block(trace::detail, "}");
}

// Back to the first packet with nothing assembled: no PES record, no due piece, no carry, fresh
// continuity counts. The program table and the stream selection stay, so the selecting PMT packet
// is not delivered again.
bool mpg_reader::serve_rewind() {
    // The request is cleared before the seek, so a failed seek is reported by one call and not
    // retried by the following ones.
    rewind_request_ = false;
    consumed_ = filled_ = 0;
    position_ = start_position_;
    if (!file_.seek(static_cast<int64_t>(position_))) {
        trace::prefixed(trace::detail, "mpg_reader::read_packet::feek fail, pos=%llu, err=%d",
                        static_cast<unsigned long long>(position_), -1);
        return false;
    }
    end_of_file_ = false;
    ended_ = false;
    clear_pieces();
    ts_demux_restart(demux_);
    pat_seen_ = false;
    restart_ps();
    return true;
}

// Whole percent, rounded down: position 1000000 of 3000000 gives 33. The size is known only if
// open was called with take_size, otherwise the result is -1.
int mpg_reader::progress() const {
    return file_size_ > 0 ? static_cast<int>(position_ * 100 / file_size_) : -1;
}

int mpg_reader::read_packet(mpg_packet& out, int* status, int /*trace_flags*/) {
    if (status != nullptr) {
        *status = 0;
    }
    // The record is reset before the early returns below, so a call that delivers nothing leaves a
    // null data word and a PID of -1. The return value alone does not tell, as it can be a valid
    // PID while the block is still being assembled.
    std::memset(out.word, 0, sizeof out.word);
    out.word[mpg::offset] = headroom_;
    out.word[mpg::pid] = out.word[mpg::stream_id] = out.word[mpg::changed] = out.word[mpg::progress] = -1;
    if (rewind_request_) {
        return serve_rewind() ? 0 : -1;
    }
    if (closed_) {
        return -1;
    }
    if (program_stream_) {
        out.word[mpg::offset] = 0;
        return read_ps(out);
    }
    const int result = read_ts(out, status);
    // Runs after the read, which may have parsed a new PMT copy, so the next packet of the stream
    // is assembled with the type that was set.
    keep_stream_types();
    return result;
}

// Changes the table at once and remembers the type for later PMT copies. A slot has one remembered
// entry; setting it again replaces the type.
void mpg_reader::set_stream_type(int at, int type) {
    demux_.table.stream_type[at] = type;
    for (auto& [slot, kept] : kept_stream_types_) {
        if (slot == at) {
            kept = type;
            return;
        }
    }
    kept_stream_types_.emplace_back(at, type);
}

// Every copy of the PMT is parsed again into the table: a type set by set_stream_type outlives it.
void mpg_reader::keep_stream_types() {
    for (const auto& [slot, type] : kept_stream_types_) {
        // Only a slot that the PMT again declares as private data is overridden; if the PMT now
        // gives another type, that one stands.
        if (demux_.table.stream_type[slot] == ts::stream_type_private_pes) {
            demux_.table.stream_type[slot] = type;
        }
    }
}

// ---- transport stream ----

int mpg_reader::resync() {
    // Probes forward in steps of the known packet size until a packet start is found, then moves
    // onto it. Returns 0 when reading can go on with the next call and -1 when it cannot, which
    // read_ts treats as the end of the file.
    trace::prefixed(trace::detail, "mpg_reader::read_packet::miss_sync @ %llu, re_syncing",
                    static_cast<unsigned long long>(position_));
    const int size = demux_.table.packet_size;
    int r = 0;
    for (;;) {
        r = mpg_probe(source_, size);
        if (r != ts_demux::no_sync) {
            break;
        }
        advance_by(size);
    }
    if (r < 0) {
        trace::prefixed(trace::detail, "mpg_reader::read_packet::re_sync fail, r=%d", r);
        if (r == ts_demux::program_stream) {
            // Stepping over the four bytes of the pack start keeps the next probe from stopping at
            // the same place.
            advance_by(demux_.ps_start_offset + 4);  // a pack start inside a transport stream
            return 0;
        }
        return -1;
    }
    trace::prefixed(trace::detail, "mpg_reader::read_packet::reco_sync @ %llu, r=%d",
                    static_cast<unsigned long long>(position_), r);
    consumed_ += r;
    position_ += static_cast<uint64_t>(r);
    compact(8 * size);
    return 0;
}

// Every PES still assembling is due at the end: each stream's last one has no unit start after it.
void mpg_reader::end_of_file(int* status) {
    // ended_ keeps read_ts from parsing again, so the following calls drain the queue and then
    // return -1 until a rewind. The map is ordered, so the last pieces come out by ascending PID.
    ended_ = true;
    for (auto& [pid, pes] : pes_) {
        if (!pes->delivered && !pes->data.empty()) {
            finish(*pes, pid, 0, status, "PSe");
        }
    }
}

// Parses one packet only when no piece is waiting, since one packet can queue two: its unit start
// finishes the previous PES, and its own payload may already complete a short new one. The second
// piece then goes out with the next call, before more input is read.
int mpg_reader::read_ts(mpg_packet& out, int* status) {
    if (pieces_.empty() && !ended_) {
        uint64_t pcr = 0;
        uint64_t pts = 0;
        uint64_t dts = 0;
        const int r = ts_read_next(source_, &pcr, &pts, &dts, ts_demux::mark_losses | ts_demux::parse_streams);
        const int resynced = r == ts_demux::sync_lost ? resync() : 0;
        if (r == ts_demux::sync_lost && resynced != -1) {
            return resynced;
        }
        if (r == ts_demux::short_data || r == ts_demux::sync_lost) {  // no packet start before the end
            end_of_file(status);
        } else if (r < 0) {
            // Other errors close the reader, so later reads fail too. The end of the file leaves
            // it open for a rewind.
            close();
            return r;
        } else {
            // Points into the input buffer and is valid only until advance_by below, so
            // deliver_pmt and assemble copy what they need before that.
            const uint8_t* packet = buffer_.data() + consumed_;
            const int kind = demux_.packet_kind;
            // Packets ahead of the first PAT are skipped one per call. This applies again after a
            // rewind.
            if (!pat_seen_ && kind != ts_demux::kind_pat) {
                advance_by(demux_.table.packet_size);
                return 0;
            }
            if (!pat_seen_) {
                pat_seen_ = true;
                trace::prefixed(trace::detail, "mpg_reader::PAT detected");
            }
            const ts_psi_table& table = demux_.table;
            bool selecting = false;
            if (kind == ts_demux::kind_pmt && table.program_count > 0 && table.program_index >= 0) {
                // A PMT on another PID or for another program number means the followed program
                // changed. The selection is dropped and made anew from this same packet, so the
                // PMT piece itself carries the changed mark. A repeated PMT of the selected
                // program is not delivered.
                if (streams_selected_ &&
                    (r != selected_pmt_pid_ || selected_program_number_ != table.selected_program_number)) {
                    streams_selected_ = false;
                    trace::prefixed(trace::lifecycle, "mpg_reader::detect stream changed, pid=%d, pmt_idx=%d", r,
                                    table.program_index);
                    stream_changed_ = true;
                    selected_pmt_pid_ = selected_program_number_ = -1;
                }
                if (!streams_selected_) {
                    select_streams(r);
                    selecting = true;
                }
            }
            if (kind != ts_demux::kind_other && streams_selected_ && table.program_index >= 0) {
                if (selecting) {
                    deliver_pmt(packet, r);
                } else if (kind == ts_demux::kind_stream && demux_.stream_slot >= 0) {
                    const int type = table.stream_type[ts_psi_table::at(table.program_index, demux_.stream_slot)];
                    assemble(r, type, packet, status, pcr, pts, dts);
                }
            }
            advance_by(demux_.table.packet_size);
            if (pieces_.empty()) {
                return kind == ts_demux::kind_other ? 0 : r;
            }
        }
    }
    if (pieces_.empty()) {
        return -1;
    }
    out = pieces_.front();
    pieces_.pop_front();
    return static_cast<int>(out.word[mpg::pid]);
}

// Remembers the PMT PID and program number that read_ts compares with later PMT packets to notice
// a change; the rest is trace output.
void mpg_reader::select_streams(int pid) {
    const ts_psi_table& table = demux_.table;
    selected_pmt_pid_ = pid;
    selected_program_number_ = table.selected_program_number;
    streams_selected_ = true;
    const int program = table.program_index;
    trace::prefixed(trace::detail, "mpg_reader::PMTs=%4d, streams[%d]=%d", table.program_count, program,
                    table.stream_count[program]);
    trace::prefixed(trace::detail, "mpg_reader::pcr =%4d", table.pcr_pid[program]);
    for (int s = 0; s < table.stream_count[program]; ++s) {
        const int at = ts_psi_table::at(program, s);
        trace::prefixed(trace::detail, "mpg_reader::pid =%4d, streamtype=0x%x%s", table.stream_pid[at],
                        table.stream_type[at], table.stream_pid[at] == table.pcr_pid[program] ? " (PCR match)" : "");
    }
}

void mpg_reader::deliver_pmt(const uint8_t* packet, int pid) {
    // Bytes from before the new selection must not combine with later payload into a start code.
    std::memset(carry_, 0xFF, sizeof carry_);
    auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(headroom_) + tsp));
    if (block == nullptr) {
        // Without a block nothing is queued and stream_changed_ stays set, so the next piece that
        // is queued carries the mark.
        return;
    }
    std::memcpy(block + headroom_, packet, tsp);
    mpg_packet piece{};
    piece.word[mpg::data] = reinterpret_cast<intptr_t>(block);
    piece.word[mpg::length] = tsp;
    piece.word[mpg::kind] = mpg::kind_pmt;
    piece.word[mpg::offset] = headroom_;
    piece.word[mpg::pid] = pid;
    piece.word[mpg::changed] = stream_changed_ ? 1 : 0;
    piece.word[mpg::progress] = -1;
    piece.word[mpg::caller_owns] = 1;
    stream_changed_ = false;
    pieces_.push_back(piece);
}

// Copies the data into a block of its own, behind headroom_ bytes left free for the caller, so the
// PES record can be refilled right away. The block comes from malloc because the caller releases
// it with free. The extra byte keeps the request above zero even with no headroom and no data.
void mpg_reader::queue_piece(const pes_assembly& pes, int pid, const uint8_t* data, int length, int flags) {
    auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(headroom_) + static_cast<size_t>(length) + 1));
    if (block == nullptr) {
        return;
    }
    if (length > 0) {
        std::memcpy(block + headroom_, data, static_cast<size_t>(length));
    }
    mpg_packet piece{};
    piece.word[mpg::data] = reinterpret_cast<intptr_t>(block);
    piece.word[mpg::length] = length;
    piece.word[mpg::kind] = mpg::kind_data;
    piece.word[mpg::flags] = flags;
    piece.word[mpg::offset] = headroom_;
    piece.word[mpg::pid] = pid;
    piece.word[mpg::stream_id] = pes.stream_id;
    piece.word[mpg::stream_type] = pes.stream_type;
    piece.word[mpg::changed] = stream_changed_ ? 1 : 0;
    piece.word[mpg::progress] = progress();
    piece.word[mpg::caller_owns] = 1;
    set_mpg_stamp(piece, mpg::pcr, pes.pcr);
    set_mpg_stamp(piece, mpg::pts, pes.pts);
    set_mpg_stamp(piece, mpg::dts, pes.dts);
    stream_changed_ = false;
    pieces_.push_back(piece);
}

// Marks the PES handed out; a PES of a stream that lost packets is dropped instead.
void mpg_reader::finish(pes_assembly& pes, int pid, int flags, int* status, const char* what) {
    pes.delivered = true;
    if (pes.lost) {
        if (status != nullptr) {
            *status = 1;
        }
        trace::prefixed(trace::detail, "mpg_reader::abort uncompleted %s[%d]", what, pid);
        return;
    }
    queue_piece(pes, pid, pes.data.data(), static_cast<int>(pes.data.size()), flags);
}

// Readies a record for a new PES; clearing data keeps its capacity for reuse. MPEG-2 video (type
// 2) is treated as unbounded even when a length is announced, so it ends at a unit start or a cut
// in split_mpeg2.
void mpg_reader::begin_pes(pes_assembly& pes, int stream_type) {
    pes.data.clear();
    pes.stream_id = demux_.pes_stream_id;
    pes.stream_type = stream_type;
    pes.delivered = false;
    pes.lost = false;
    pes.position = position_;
    pes.pcr = pes.pts = pes.dts = 0;
    pes.expected_length = stream_type == 2 ? 0 : demux_.pes_payload_size;
    pes.overflow = false;
    pes.packet_count = 0;
}

namespace {

// Matches 00 00 01 B3, a sequence header, or 00 00 01 00, a picture header. Fewer than four bytes
// never match.
bool starts_picture_or_sequence(const uint8_t* p, int n) {
    return n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && (p[3] == 0xB3 || p[3] == 0x00);
}

}  // namespace

// MPEG-2 video in an unbounded PES of 33 packets or more is cut at the next picture or sequence
// header, also when its start code straddles two packets. True when the packet was taken.
bool mpg_reader::split_mpeg2(pes_assembly& pes, int pid, const uint8_t* payload, int h) {
    // Marks that no cut was found; real cuts are -3 to -1 for a start code begun in the previous
    // packet, or an offset from 0 up in this payload.
    int split = -1000;
    if (h >= 5) {
        // Joins the three carried bytes with the first three new ones. With a carry of xx 00 00
        // and a payload starting 01 B3, the code lies at m = 1, so split is -2: the last two
        // assembled bytes move to the next unit, ahead of this payload.
        const uint8_t window[6] = {carry_[0], carry_[1], carry_[2], payload[0], payload[1], payload[2]};
        const int m = find_start_code(2, window, 6, 0);
        if (m >= 0 && m <= 2 && static_cast<int>(pes.data.size()) >= 3 - m) {
            split = m - 3;
        }
    }
    if (split == -1000) {
        const int m = find_start_code(2, payload, h, 0);
        if (m >= 0) {
            split = m;
        }
    }
    if (h >= 4) {
        std::memcpy(carry_, payload + h - 3, 3);
    } else {
        // 0xFF cannot be part of a start code prefix, so a payload too short to fill the carry
        // leaves nothing to match.
        std::memset(carry_, 0xFF, sizeof carry_);
    }
    if (split == -1000) {
        return false;
    }
    std::vector<uint8_t> rest;
    if (split < 0) {
        const size_t kept = pes.data.size() - static_cast<size_t>(-split);
        rest.assign(pes.data.begin() + static_cast<long>(kept), pes.data.end());
        pes.data.resize(kept);
        rest.insert(rest.end(), payload, payload + h);
    } else {
        pes.data.insert(pes.data.end(), payload, payload + split);
        rest.assign(payload + split, payload + h);
    }
    if (!pes.lost) {
        queue_piece(pes, pid, pes.data.data(), static_cast<int>(pes.data.size()), 0);
    }
    pes.data = std::move(rest);
    // The stamps went out with the piece before the cut; the remainder starts without any.
    // packet_count is kept, so later packets of this PES are searched as well.
    pes.pcr = pes.pts = pes.dts = 0;
    pes.delivered = false;
    return true;
}

// Adds one packet's payload to the record of its PID. Payload that arrives before the first unit
// start of a PID has no record and is ignored, as is the rest of a PES marked overflow.
void mpg_reader::assemble(int pid, int stream_type, const uint8_t* packet, int* status, uint64_t pcr, uint64_t pts,
                          uint64_t dts) {
    const int offset = demux_.payload_offset;
    const uint8_t* payload = packet + offset;
    const int h = tsp - offset;
    auto found = pes_.find(pid);
    if (found != pes_.end() && demux_.packet_lost != 0) {
        found->second->lost = true;  // the gap lies before this packet: in the PES being assembled
    }
    bool begins = false;
    if (demux_.unit_start != 0) {
        // A type 2 unit start that does not open with a sequence or picture header continues the
        // current record, so the video stays whole up to the next picture.
        begins = stream_type != 2 || starts_picture_or_sequence(payload, h);
    }
    if (begins) {
        // The old PES is finished before begin_pes resets the record. The loss noted above
        // therefore drops the old PES, and the new one starts with a clean flag.
        if (found != pes_.end() && !found->second->delivered) {
            finish(*found->second, pid, 0, status, "PSz");
        }
        if (found == pes_.end()) {
            auto record = std::make_unique<pes_assembly>();
            record->data.reserve(mpg::pes_block);
            found = pes_.emplace(pid, std::move(record)).first;
        }
        begin_pes(*found->second, stream_type);
    }
    if (found == pes_.end() || found->second->overflow) {
        return;
    }
    pes_assembly& pes = *found->second;
    ++pes.packet_count;
    // The first nonzero PCR of a PES is kept, while a later PTS or DTS replaces an earlier one.
    if (pes.pcr == 0 && (demux_.stamps & ts_demux::has_pcr) != 0) {
        pes.pcr = pcr;
    }
    if ((demux_.stamps & ts_demux::has_pts) != 0) {
        pes.pts = pts;
    }
    if ((demux_.stamps & ts_demux::has_dts) != 0) {
        pes.dts = dts;
    }
    if (h >= 1) {
        const int length = static_cast<int>(pes.data.size());
        if (pes.expected_length > 0) {
            // A payload that would pass the announced length is refused whole. With 300 expected
            // and two payloads of 184, the second is ignored and the 184 bytes held go out at the
            // next unit start or at the end of the file.
            if (length + h > pes.expected_length) {
                pes.overflow = true;
                return;
            }
        } else if (length + h > mpg::max_unbounded_pes) {
            trace::prefixed(trace::detail, "mpg_reader::drop unbounded PES[%d], %d bytes", pid, length);
            pes.overflow = true;
            // Counts as delivered so that neither the next unit start nor the end of the file
            // queues the emptied record.
            pes.delivered = true;
            pes.data.clear();
            pes.data.shrink_to_fit();
            return;
        } else if (stream_type == 2 && pes.packet_count >= 33 && split_mpeg2(pes, pid, payload, h)) {
            return;
        }
        pes.data.insert(pes.data.end(), payload, payload + h);
    }
    // Delivers a PES of known length with its last packet, without waiting for the next unit
    // start: 368 expected is complete after two payloads of 184. The delivered check keeps a later
    // packet without payload from queuing it twice.
    if (pes.expected_length > 0 && static_cast<int>(pes.data.size()) >= pes.expected_length && !pes.delivered) {
        finish(pes, pid, mpg::completed_by_length, status, "PSn");
    }
}

}  // namespace zorv
