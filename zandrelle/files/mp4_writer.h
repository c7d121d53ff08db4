// mp4_writer: writes an MP4, 3GP or F4V file from encoded audio and video frames, front to back and
// once. The first frame writes the "ftyp" box, reserves room for the "moov" box (sized from the
// expected frame counts) and starts the "mdat" box; the media follow in chunks of 96 samples per
// medium while the sample records stay in memory (a chunk is written early rather than pass a few
// MiB, and a large sample goes to the file at once as a chunk of its own, so memory does not grow
// with the frames); close builds the "moov" box and writes it into the reserved room, padded with a
// "skip" box (or after the media when it does not fit). On the way each medium's stamps are
// regularised: jumps of more than 3 s become a fixed step, the audio clock is pulled to the video
// clock when they drift more than 3 s apart, and at close the start difference of the two media is
// spread over the first samples of the later one. Stamps that cannot be right are counted.
//
// Data beyond 4 GiB: the chunk offsets go into a "co64" box and the "mdat" header takes its 16-byte
// form, its first 8 bytes taken from the end of the reserved room. A chunk that cannot be written
// ends the recording of samples: the samples of that chunk are left out of the tables, so the
// "moov" box never points at bytes that are not in the file.
//
// One thread at a time; the settings are filled by the user between setup and the first frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zandrelle/files/mp4_output.h"

class AP4_ByteStream;
class AP4_SampleDescription;
class AP4_Track;

namespace zorv {

// Target types (anything else is MP4).
enum mp4_target_type : int {
    mp4_target_3gp = 129,
    mp4_target_f4v = 130,
};

// Audio codecs beyond the stream_type codes of zorv.h.
inline constexpr int stream_type_amr_wb = 227;

// One stored sample.
struct mp4_sample_entry {
    uint32_t size = 0;                // bytes in mdat
    uint32_t composition_offset = 0;  // ms (video)
    uint64_t dts = 0;                 // ms for video, audio timescale units for audio
    bool sync = false;
};

// The start difference a medium takes up over its first samples (in its track's units), and the
// step it grows by.
struct mp4_start_spread {
    uint64_t shift = 0;
    uint64_t step = 0;
};

class mp4_writer {
public:
    static constexpr uint32_t samples_per_chunk = 96;

    // Settings: filled between setup and the first frame.
    int target_type = -1;  // 129 3GP, 130 F4V, anything else MP4
    int video_codec = -1;  // 27 H.264, 192 H.263, 16 MPEG-4 Visual
    int audio_codec = -1;  // 15 AAC, 226 AMR narrowband, 227 AMR wideband
    int width = 0;
    int height = 0;
    int samplerate = 0;
    int channels = 0;
    int bitrate = 0;             // bit/s; also the MPEG-4 Visual bit rate
    int audio_timescale = -1;    // below 0: the sample rate, taken at the first audio frame
    int movie_timescale = 1000;  // timescale of the movie and the video track
    int h263_profile = -1;
    int h263_level = -1;
    std::vector<uint8_t> video_config;  // MPEG-4 Visual decoder configuration
    std::vector<uint8_t> sps;           // one NAL unit from its header byte on, no start code
    std::vector<uint8_t> pps;
    std::vector<uint8_t> audio_config;  // AudioSpecificConfig, or empty
    uint32_t expected_video_frames = 0;
    uint32_t expected_audio_frames = 0;

    mp4_writer();
    // Closes an unclosed file as close does.
    virtual ~mp4_writer();
    mp4_writer(const mp4_writer&) = delete;
    mp4_writer& operator=(const mp4_writer&) = delete;

    // With a non-null path: resets the writer, keeps the path and takes frames from now on.
    void setup(const char* path);
    // Stamps in 90 kHz ticks. Media 1 audio, 2 video; others are ignored. The first call creates
    // the file. The caller's bytes are not changed.
    void write_frame(int media, int key, uint64_t pts, uint64_t dts, const uint8_t* data, unsigned length);
    // Completes the file. True when a file was completed holding every sample it was given (created,
    // every write done, every sample taken into its table, the moov box placed, the file closed
    // without error); false otherwise, including when no file was created.
    bool close();
    // Clears the file state and the codec settings; picture size, audio format, bit rate and the
    // configuration bytes stay.
    void reset();

    bool configured() const { return configured_; }
    bool created() const { return created_; }
    bool failed() const { return failed_; }
    uint32_t ftyp_size() const { return ftyp_size_; }
    // Since setup, also after close: frames with bytes that no stored form takes (a codec without
    // one, an H.264 frame under 5 bytes); empty frames and bare ADTS headers hold nothing and are
    // not counted.
    uint32_t frames_left_out() const { return frames_left_out_; }
    // Since setup, also after close: stamps that cannot be right. A stamp that leaves its medium's
    // stamps by more than 3 s and the next one comes back beside them, a medium's first stamp when
    // its second lies more than 3 s away (the medium then starts one step before the second), a
    // composition offset above 3 s (stored as 0). Each such frame is kept, carried by its medium's
    // clock.
    uint32_t stamp_outliers() const { return stamp_outliers_; }
    // Since setup, also after close: samples that the sample tables refused.
    uint32_t samples_refused() const { return samples_refused_; }
    uint64_t head_size() const { return head_size_; }

    // The reserved room for the moov box for these expected frame counts.
    static uint64_t reserved_room(uint64_t video_frames, uint64_t audio_frames);

protected:
    // Close reports (2, 1, 0) when it starts, (2, 2, 0) once the file is complete and (2, 0, 0) at
    // its end. Nothing here.
    virtual void on_state(int kind, int state, int value);
    // The output for the path; null when it cannot be created.
    virtual std::unique_ptr<mp4_output> open_output(const std::string& path);

private:
    struct clock_state {
        int64_t cs = 0;
        int64_t ds = 0;
        int64_t last_stamp = 0;
    };
    struct medium {
        std::vector<uint8_t> chunk;  // bytes of the chunk being collected
        uint32_t chunk_samples = 0;
        size_t chunk_first_record = 0;  // the records of the chunk being collected start here
        std::vector<mp4_sample_entry> samples;
        std::vector<uint64_t> chunk_offsets;  // write position at the start of each chunk
        std::vector<uint32_t> chunk_sizes;    // samples of each chunk written
        uint32_t frames = 0;  // frames seen
        int64_t base_stamp = 0;
        int64_t cs = 0;  // ms counted since the base, before the last jump
        int64_t ds = 0;  // ms counted before the jumps
        int64_t last_stamp = 0;
        bool jumped = false;       // the last stamp was a jump
        clock_state before_jump;  // the clock before that jump
    };
    struct start_spreads {
        mp4_start_spread audio;
        mp4_start_spread video;
    };
    // Writes bytes of a sample to the output: false when they did not all go.
    using direct_put = std::function<bool(const void*, size_t)>;

    void create();
    void write_audio(const uint8_t* data, unsigned length, uint32_t t);
    void write_video(const uint8_t* data, unsigned length, uint32_t t, uint32_t composition_offset, bool sync);
    // Steps a medium's clock to stamp t; jump_step is the step taken over a jump.
    void step_clock(medium& m, uint32_t t, int64_t jump_step, const char* name);
    void rebase_first_frame(medium& m, uint32_t t, int64_t jump_step, const char* name);
    void leave_out(const char* name, unsigned length);
    // Writes the chunk being collected when the sample would take it past its byte limit. False
    // when it could not be written.
    bool make_room(medium& m, size_t sample_bytes);
    // Counts the sample whose bytes were appended to m.chunk and writes the chunk when it is full.
    // False when the chunk could not be written (the writer has failed).
    bool end_sample(medium& m, const mp4_sample_entry& record);
    // A large sample: the chunk being collected, then the sample as a chunk of its own, its bytes
    // straight from the caller's frame.
    void write_direct_sample(medium& m, mp4_sample_entry record, const std::function<bool(const direct_put&)>& write_sample);
    bool write_chunk(medium& m);
    void append_h264(medium& m, const uint8_t* data, unsigned length);
    static bool put_h264(const direct_put& put, const uint8_t* data, unsigned length);

    // Close, step by step.
    bool finish_file();
    void write_last_chunks();
    void trace_durations(bool has_audio, bool has_video) const;
    start_spreads start_alignment() const;
    std::unique_ptr<AP4_Track> make_video_track(AP4_ByteStream& no_data, mp4_start_spread spread, uint64_t movie_scale);
    std::unique_ptr<AP4_Track> make_audio_track(AP4_ByteStream& no_data, mp4_start_spread spread);
    std::unique_ptr<AP4_SampleDescription> avc_description() const;
    std::unique_ptr<AP4_SampleDescription> h263_description() const;
    std::unique_ptr<AP4_SampleDescription> mpeg4_video_description() const;
    std::unique_ptr<AP4_SampleDescription> aac_description() const;
    std::unique_ptr<AP4_SampleDescription> amr_description() const;
    bool place_moov(const std::vector<uint8_t>& moov);
    bool write_mdat_size();

    std::unique_ptr<mp4_output> out_;
    std::string path_;
    bool configured_ = false;
    bool created_ = false;
    bool failed_ = false;
    uint64_t write_position_ = 0;  // ftyp, the 8-byte mdat header and every chunk; not the room
    uint32_t ftyp_size_ = 0;
    uint64_t head_size_ = 0;
    uint64_t start_tick_ = 0;
    medium audio_;
    medium video_;
    int64_t video_timer_ = 0;
    uint32_t frames_left_out_ = 0;
    uint32_t stamp_outliers_ = 0;
    uint32_t samples_refused_ = 0;
};

}  // namespace zorv
