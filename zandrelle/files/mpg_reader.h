// mpg_reader: an MPEG transport stream (188-, 192- or 204-byte packets) or program stream file read
// one piece per call: whole PES payloads of the streams of one program with their PID, PES stream id,
// stream type and 33-bit stamps, and once the raw PMT packet that chose the program (transport
// stream); audio PES payloads and video units cut at start codes (program stream).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file/file.h"
#include "zandrelle/files/media_index.h"
#include "zandrelle/files/ts_demux.h"

namespace zorv {

// The caller's record of 20 words that read_packet fills. A 64-bit stamp takes two words, the low
// 32 bits first.
struct mpg_packet {
    intptr_t word[20];
};

namespace mpg {
enum word : int {
    data = 0,         // the block, or 0 when nothing was delivered
    length = 1,
    kind = 2,         // 0 elementary-stream data, 2 the PMT packet that selected the program
    flags = 3,        // completed_by_length or 0
    offset = 4,       // of the data in the block
    pid = 5,          // -1 when nothing was delivered; 0 for program streams
    stream_id = 6,    // 0xE0 / 0xC0 for program-stream video / audio
    stream_type = 7,
    changed = 8,      // 1 on the first piece after the followed program changed
    progress = 9,     // percent of the file, -1 while the size is unknown
    caller_owns = 10, // 1: free(word 0) is the caller's; 0: valid until the next call
    pcr = 12,
    pts = 14,
    dts = 16,
};
inline constexpr int kind_data = 0;
inline constexpr int kind_pmt = 2;
inline constexpr int completed_by_length = 0x20000;
inline constexpr int io_block = 262144;
inline constexpr int pes_block = 262144;
inline constexpr int max_unbounded_pes = 16 << 20;   // longer PES without a length are dropped
inline constexpr int ps_window = 8192;
inline constexpr int ps_max_accumulated = 2097152;
}  // namespace mpg

uint64_t mpg_stamp(const mpg_packet& packet, int word);
void set_mpg_stamp(mpg_packet& packet, int word, uint64_t value);

// One PES being assembled, per PID.
struct pes_assembly {
    int expected_length = 0;  // 0: unbounded
    int stream_id = 0;
    int stream_type = 0;
    int packet_count = 0;
    bool delivered = false;
    bool overflow = false;  // more bytes than announced, or too long: the rest is ignored
    bool lost = false;      // packets of this PES's stream were lost
    uint64_t position = 0;
    uint64_t pcr = 0;
    uint64_t pts = 0;
    uint64_t dts = 0;
    std::vector<uint8_t> data;
};

// The ".index" keyframe table beside the file comes with the media_index base.
class mpg_reader : public media_index {
public:
    mpg_reader();
    ~mpg_reader() override;
    mpg_reader(const mpg_reader&) = delete;
    mpg_reader& operator=(const mpg_reader&) = delete;

    // trace_level below 1 means 4; wanted_packet_size <= 0 accepts 188, 192 and 204.
    bool open(const std::string& path, bool take_size, int trace_level, int wanted_packet_size);
    // The PID of the TS packet read (0 and above), 0 for a call that served a rewind, resynchronised,
    // skipped a packet or read no packet, and for every program-stream call; a negative error. -1
    // at the end of the file: the reader stays open, and a rewind reads it again. status (when not
    // null) is 1 when a PES was dropped for lost packets, else 0.
    int read_packet(mpg_packet& out, int* status, int trace_flags);
    void rewind() { rewind_request_ = true; }
    void close();

    void set_headroom(int headroom) { headroom_ = headroom < 0 ? 0 : headroom; }
    bool is_open() const { return opened_; }
    bool program_stream() const { return program_stream_; }
    int packet_size() const { return demux_.table.packet_size; }
    uint64_t start_position() const { return start_position_; }
    const ts_psi_table& table() const { return demux_.table; }
    // Gives a private-data stream (type 6) of slot at (ts_psi_table::at) the type its descriptors
    // say; kept over the later copies of the PMT.
    void set_stream_type(int at, int type);

private:
    static int peek_function(void* owner, const uint8_t** out, int n);
    int stream_peek(const uint8_t** out, int n);
    int stream_read(int needed);
    void keep_stream_types();
    void advance_by(int bytes);
    void compact(int keep_packets);
    void reset_input();

    bool serve_rewind();
    void clear_pieces();
    int progress() const;
    int read_ts(mpg_packet& out, int* status);
    int resync();
    void end_of_file(int* status);
    void select_streams(int pid);
    void deliver_pmt(const uint8_t* packet, int pid);
    void assemble(int pid, int stream_type, const uint8_t* packet, int* status, uint64_t pcr, uint64_t pts,
                  uint64_t dts);
    void begin_pes(pes_assembly& pes, int stream_type);
    bool split_mpeg2(pes_assembly& pes, int pid, const uint8_t* payload, int h);
    void finish(pes_assembly& pes, int pid, int flags, int* status, const char* what);
    void queue_piece(const pes_assembly& pes, int pid, const uint8_t* data, int length, int flags);

    int read_ps(mpg_packet& out);
    bool cut_video_unit(mpg_packet& out, bool at_end);
    void ps_deliver(mpg_packet& out, const uint8_t* data, int length, int stream_id, int stream_type, uint64_t pts,
                    uint64_t dts, bool stamped);
    void restart_ps();

    // Input.
    platform::read_only_file file_;
    std::vector<uint8_t> buffer_;
    int consumed_ = 0;
    int filled_ = 0;
    uint64_t position_ = 0;
    bool end_of_file_ = false;
    mpg_io_context source_;
    // Demultiplexing.
    std::unique_ptr<ts_demux_state> demux_holder_;
    ts_demux_state& demux_;
    ps_pes_state ps_state_;
    // State and settings.
    std::string path_;
    bool opened_ = false;
    bool closed_ = true;
    bool rewind_request_ = false;
    std::vector<std::pair<int, int>> kept_stream_types_;  // (table slot, type) set by set_stream_type
    bool program_stream_ = false;
    bool ended_ = false;
    int headroom_ = 0;
    int trace_level_ = 4;
    uint64_t start_position_ = 0;
    uint64_t file_size_ = 0;
    bool pat_seen_ = false;
    bool streams_selected_ = false;
    int selected_pmt_pid_ = -1;
    int selected_program_number_ = -1;
    bool stream_changed_ = false;
    uint8_t carry_[3] = {0xFF, 0xFF, 0xFF};
    std::map<int, std::unique_ptr<pes_assembly>> pes_;
    std::deque<mpg_packet> pieces_;  // due, not yet handed out

    // Program-stream assembly: video payload, its stamps by byte position, units without a picture.
    struct ps_stamp {
        uint64_t begin = 0;
        uint64_t end = 0;
        uint64_t pts = 0;
        uint64_t dts = 0;
        bool has_dts = false;
        bool used = false;
    };
    std::vector<uint8_t> accumulated_;
    uint64_t accumulated_base_ = 0;  // stream offset of accumulated_[0]
    int examined_ = 0;
    std::deque<ps_stamp> ps_stamps_;
    int video_stream_type_ = 2;
    std::vector<uint8_t> held_;
    bool held_stamped_ = false;
    ps_stamp held_stamp_;
    bool held_delivered_ = false;
    int ps_skip_ = 0;  // bytes of the last delivered audio packet, consumed by the next call
};

}  // namespace zorv
