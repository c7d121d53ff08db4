// mp4_reader: MP4-family files (over platform/ap4) and the library's own ".tmf" recordings (over
// tmf_streamio) behind one interface. Open fills a table of up to 16 tracks with each track's type,
// codec, sizes, rates and decoder configuration; read hands out one sample at a time, stamps in
// milliseconds, its payload behind `headroom` free bytes. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zandrelle/codec/track_config_source.h"
#include "zandrelle/files/media_index.h"
#include "zandrelle/files/reader_track.h"

class AP4_Atom;
class AP4_ByteStream;
class AP4_File;
class AP4_Movie;
class AP4_Track;

namespace zorv {

class tmf_streamio;

inline constexpr int mp4_reader_max_tracks = 16;
inline constexpr unsigned mp4_reader_tmf_block = 262144;

// Results of mp4_reader::read for MP4 files.
enum mp4_read_result : int {
    mp4_read_sample = 1,
    mp4_read_end = 0,      // the track has no sample left
    mp4_read_failed = -1,  // no such track, or the sample could not be read
};

// The ".index" keyframe table beside the file comes with the media_index base.
class mp4_reader : public media_index, public track_config_source {
public:
    mp4_reader();
    ~mp4_reader() override;
    mp4_reader(const mp4_reader&) = delete;
    mp4_reader& operator=(const mp4_reader&) = delete;

    // Opens an MP4-family file, or a ".tmf" recording when the path ends in ".tmf" (open_tmf). A path
    // equal to the one open only reports whether it is open. A negative trace level means 3.
    bool open(const char* path, int trace_level = -1);
    bool open_tmf(const char* path, int trace_level = -1);
    // Releases the file, zeroes the sizes and counts, resets the tracks.
    void close();
    // Rebuilds the track table from the movie's boxes (hdlr, avcC, esds, s263, samr, sawb).
    void rebuild_tracks();

    // MP4: the track's next sample into a new record in *out (none when out is null); an
    // mp4_read_result. *track is the table entry to read.
    // ".tmf": the recording's next frame, of whichever stream comes next: *track becomes the entry of
    // its stream (track_count() when none). Returns the frame length (header and payload, > 0) with a
    // record in *out when the frame's stream has a track with a timescale (none else, and the block is
    // freed), or the recording's read result when it is 0 (everything read) or negative (a
    // tmf_read_result); -1 when no recording is open.
    int read(reader_sample** out, int* track);
    int read_tmf(reader_sample** out, int* track);
    // Every track starts again from its first sample (MP4).
    void rewind();

    bool opened() const { return opened_; }
    bool is_recording() const { return recording_ != nullptr; }
    int track_count() const { return track_count_; }
    // Entry i of the table (0 to 15).
    const reader_track& track(int i) const { return tracks_[i]; }
    uint32_t duration() const { return duration_; }  // whole seconds
    uint64_t file_size() const { return file_size_; }
    int audio_count() const { return audio_count_; }
    int video_count() const { return video_count_; }
    uint32_t major_brand() const { return major_brand_; }
    const char* major_brand_text() const { return major_brand_text_; }
    const std::string& path() const { return path_; }
    unsigned headroom() const { return headroom_; }
    void set_headroom(unsigned headroom) { headroom_ = headroom; }

    // track_config_source: the first track of the codec, its config ("avc1") or audio_config.
    std::optional<std::span<const uint8_t>> first_track_config(const char* codec) const override;

private:
    void reset_tracks();
    void release();
    bool open_movie(int level);
    void match_tracks(int level);
    void describe_video(int i, int level);
    void describe_audio(int i, int level);
    void scan_atoms(const AP4_Atom& atom, bool video, int depth);
    void scan_child(const AP4_Atom& child, bool* video);
    bool add_track(int32_t type);
    void take_tmf_tracks(int level);
    void take_tmf_values(int level);
    int read_mp4(reader_sample** out, int track);

    AP4_ByteStream* stream_ = nullptr;  // one reference held
    AP4_File* file_ = nullptr;
    AP4_Movie* movie_ = nullptr;  // the file's
    std::unique_ptr<tmf_streamio> recording_;
    AP4_Track* track_of_[mp4_reader_max_tracks] = {};
    uint32_t next_sample_[mp4_reader_max_tracks] = {};
    int ordinal_[mp4_reader_max_tracks] = {};
    reader_track tracks_[mp4_reader_max_tracks];
    uint64_t file_size_ = 0;
    uint32_t duration_ = 0;
    int track_count_ = 0;
    int current_track_ = -1;  // the entry the box scan fills
    int audio_count_ = 0;
    int video_count_ = 0;
    unsigned headroom_ = 0;
    uint32_t major_brand_ = 0;
    char major_brand_text_[5] = {};
    bool opened_ = false;
    std::string path_;
};

// The MP4 test of the file-kind probe: bytes 0-3 are "tmff", or bytes 4-7 one of the box codes
// "udta", "wide", "free", "moof", "isom", "skip", "ftyp", "mdat", "pnot", "foov", "moov". A head
// shorter than the bytes a test needs fails it.
bool is_mp4_head(const uint8_t* head, int length);

}  // namespace zorv
