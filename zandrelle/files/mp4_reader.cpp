// mp4_reader: construction, the MP4 side (open, the track table from the movie's boxes, reading
// samples) and the probe's MP4 test. The ".tmf" side is in mp4_reader_tmf.cpp.
#include "zandrelle/files/mp4_reader.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/ap4/ap4.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/files/tmf_streamio.h"

namespace zorv {
namespace {

constexpr int default_level = trace::detail;
// Deeper than any box tree the parser keeps (it stops at 32 levels).
constexpr int max_scan_depth = 64;

int level_of(int level) { return level < 0 ? default_level : level; }

std::string four_chars(AP4_UI32 code) {
    char text[5];
    AP4_FormatFourChars(text, code);
    return text;
}

int copy_into(byte_buffer& to, const AP4_DataBuffer& from) {
    // Emptied first, so an empty source leaves an empty buffer and not the previous contents.
    to.length = 0;
    if (from.GetDataSize() == 0) {
        return 0;
    }
    return to.write_at(from.GetData(), from.GetDataSize(), 0);
}

// ms from ticks of the track's clock, in 64 bits, truncated to 32.
uint32_t to_ms(AP4_UI64 ticks, uint32_t timescale) {
    // The product is formed in 128 bits, so large tick counts don't overflow before the division:
    // 135000 ticks at 90000 per second give 1500. The timescale must not be 0, which read_mp4
    // checks before calling. The cast keeps the low 32 bits, so times wrap after about 49.7 days.
    return static_cast<uint32_t>(static_cast<unsigned __int128>(ticks) * 1000u / timescale);
}

// The channel count of an AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1): MP4 writers store 2 in
// the sample entry whatever the stream holds. The entry's count where the configuration has none
// (channel configuration 0, escaped object types or rates).
int32_t config_channels(const byte_buffer& config, int32_t entry_channels) {
    constexpr int escape_type = 31;
    constexpr int escape_index = 15;
    if (config.length < 2) {
        return entry_channels;
    }
    const uint8_t* c = config.data;
    // The fields are packed as 5 bits of object type, 4 of rate index and 4 of channel
    // configuration, crossing the byte border. The bytes 12 10 (hex) give type 2, index 4 and
    // configuration 2, so two channels.
    const int type = c[0] >> 3;
    const int index = ((c[0] & 0x07) << 1) | (c[1] >> 7);
    const int channel_config = (c[1] >> 3) & 0x0F;
    // An escape value inserts further bits before the channel field, so the bits read above would
    // not be the channel configuration.
    if (type == escape_type || index == escape_index || channel_config == 0 || channel_config > 7) {
        return entry_channels;
    }
    // Configurations 1 to 6 equal their channel count; 7 stands for eight channels.
    return channel_config == 7 ? 8 : channel_config;
}

}  // namespace

mp4_reader::mp4_reader() {
    trace::block b(trace::detail, "new mp4_reader {");
    reset_tracks();
}

mp4_reader::~mp4_reader() {
    trace::block b(trace::detail, "del mp4_reader {");
    close();
}

void mp4_reader::reset_tracks() {
    for (reader_track& t : tracks_) {
        t.reset();
    }
    for (int i = 0; i < mp4_reader_max_tracks; ++i) {
        track_of_[i] = nullptr;
        next_sample_[i] = 0;
        ordinal_[i] = 0;
    }
    track_count_ = 0;
    current_track_ = -1;
    audio_count_ = 0;
    video_count_ = 0;
}

void mp4_reader::release() {
    reset_tracks();  // the table points into the movie
    delete file_;    // its movie with it
    file_ = nullptr;
    movie_ = nullptr;
    // Released after file_, which was constructed over this stream.
    if (stream_ != nullptr) {
        stream_->Release();
        stream_ = nullptr;
    }
    recording_.reset();
}

// path_ is kept, but with opened_ false the next open of the same path does not take the shortcut
// and reads the file again.
void mp4_reader::close() {
    release();
    file_size_ = 0;
    duration_ = 0;
    major_brand_ = 0;
    std::memset(major_brand_text_, 0, sizeof major_brand_text_);
    opened_ = false;
}

bool mp4_reader::open(const char* path, int trace_level) {
    const int level = level_of(trace_level);
    // A null path counts as length 0, so the suffix test is never reached with it. The length
    // limit of 5 also sends a bare ".tmf" down the MP4 side.
    const size_t n = path != nullptr ? std::strlen(path) : 0;
    if (n >= 5 && std::strcmp(path + n - 4, ".tmf") == 0) {
        return open_tmf(path, level);
    }
    if (path == nullptr) {
        return false;
    }
    // Opening the same path again keeps the tracks and the read positions; rewind is what starts
    // the samples over.
    if (opened_ && path_ == path) {
        return true;
    }
    path_ = path;
    trace::line(trace::detail, "mp4_reader::open::file=%s", path);
    // Everything from the previous file goes before the new stream is made, so a failed open does
    // not leave the old movie readable.
    close();
    try {
        // If the constructor throws, nothing is assigned and stream_ stays null from close.
        stream_ = new AP4_FileByteStream(path, AP4_FileByteStream::STREAM_MODE_READ);
    } catch (const std::exception& e) {
        trace::line(trace::detail, "mp4_reader::open::AP4_FileByteStream() fail, err=[  \n%s]", e.what());
        return false;
    } catch (...) {
        trace::line(trace::detail, "mp4_reader::open::AP4_FileByteStream() fail");
        return false;
    }
    AP4_LargeSize size = 0;
    if (AP4_SUCCEEDED(stream_->GetSize(size))) {
        file_size_ = size;
        trace::line(trace::detail, "mp4_reader::open::size=%llu", static_cast<unsigned long long>(size));
    }
    // On failure the stream and any file object stay in the members until the next close, which
    // open and the destructor both call.
    if (!open_movie(level)) {
        return false;
    }
    rebuild_tracks();
    // One second is added before the division: 12300 ms gives 13, and so does exactly 12000. A
    // movie of length 0 reports 1.
    duration_ = static_cast<uint32_t>((movie_->GetDurationMs() + 1000) / 1000);
    trace::line(level, "duration =%us", duration_);
    trace::line(level, "timescale=%u", movie_->GetTimeScale());
    trace::line(level, "streams  =%d", track_count_);
    trace::line(level, "%s", "");
    // Runs after the scan because it fills the entries the scan has created and reads the audio
    // configuration stored in them.
    match_tracks(level);
    opened_ = true;
    return true;
}

// The file over the stream, its type and its movie.
bool mp4_reader::open_movie(int level) {
    try {
        file_ = new AP4_File(*stream_, AP4_DefaultAtomFactory::Instance_);
    } catch (const std::exception& e) {
        trace::line(trace::detail, "mp4_reader::open::AP4_File() fail, err=[%s]", e.what());
        return false;
    }
    const AP4_FtypAtom* ftyp = file_->GetFileType();
    if (ftyp == nullptr) {
        trace::line(trace::detail, "mp4_reader::open::GetFileType() err");
        return false;
    }
    major_brand_ = ftyp->GetMajorBrand();
    AP4_FormatFourChars(major_brand_text_, major_brand_);
    trace::line(level, "majorband=%s\nminorversion=%x", major_brand_text_, ftyp->GetMinorVersion());
    const auto& brands = ftyp->GetCompatibleBrands();
    for (size_t i = 0; i < brands.size(); ++i) {
        trace::line(level, "compatiblebrand[%zu]=%s", i, four_chars(brands[i]).c_str());
    }
    // Borrowed from file_, which owns it; release therefore clears both together.
    movie_ = file_->GetMovie();
    if (movie_ == nullptr) {
        trace::line(trace::detail, "mp4_reader::open::GetMovie() err");
        return false;
    }
    return true;
}

void mp4_reader::rebuild_tracks() {
    if (recording_ != nullptr) {  // a recording's table comes from its header items
        reset_tracks();
        take_tmf_tracks(trace::detail);
        take_tmf_values(trace::detail);
        return;
    }
    track_count_ = 0;
    current_track_ = -1;
    if (movie_ != nullptr && movie_->GetMoovAtom() != nullptr) {
        scan_atoms(*movie_->GetMoovAtom(), false, 0);
    }
}

bool mp4_reader::add_track(int32_t type) {
    if (track_count_ >= mp4_reader_max_tracks) {
        return false;
    }
    // The new entry becomes the current one, and scan_child stores the configuration boxes that
    // follow in it.
    current_track_ = track_count_++;
    tracks_[current_track_].type = type;
    return true;
}

// Walks the box tree depth first in file order. The scan relies on a track's handler coming before
// its sample table: the "hdlr" box creates the entry, and the "avcC" or "esds" found deeper in a
// later sibling fills it. The video flag is passed by value, so a handler affects its later
// siblings and what they contain, and the mark is gone when the walk leaves that container.
void mp4_reader::scan_atoms(const AP4_Atom& atom, bool video, int depth) {
    const auto* container = dynamic_cast<const AP4_ContainerAtom*>(&atom);
    if (container == nullptr || depth > max_scan_depth) {
        return;
    }
    for (const AP4_Atom* child : container->GetChildren()) {
        scan_child(*child, &video);
        scan_atoms(*child, video, depth + 1);
    }
}

// What one box says of the track being scanned; a "vide" handler marks what follows it as video.
void mp4_reader::scan_child(const AP4_Atom& child, bool* video) {
    // Looked up before the switch, so boxes ahead of the first sound or video handler find no
    // entry and are ignored.
    reader_track* current = current_track_ >= 0 ? &tracks_[current_track_] : nullptr;
    switch (child.GetType()) {
        case AP4_ATOM_TYPE_HDLR: {
            const auto* hdlr = dynamic_cast<const AP4_HdlrAtom*>(&child);
            if (hdlr == nullptr) {
                break;
            }
            if (hdlr->GetHandlerType() == AP4_HANDLER_TYPE_SOUN) {
                add_track(reader_track_audio);
            } else if (hdlr->GetHandlerType() == AP4_HANDLER_TYPE_VIDE) {
                *video = true;
                add_track(reader_track_video);
            }
            break;
        }
        case AP4_ATOM_TYPE_AVCC:
            if (const auto* avcc = dynamic_cast<const AP4_AvccAtom*>(&child); avcc != nullptr && current != nullptr) {
                copy_into(current->config, avcc->GetRawBytes());
            }
            break;
        case AP4_ATOM_TYPE_ESDS: {
            const auto* esds = dynamic_cast<const AP4_EsdsAtom*>(&child);
            // Each level of the descriptor chain may be absent; a null passes down to dsi, and
            // nothing is copied.
            const AP4_EsDescriptor* es = esds != nullptr ? esds->GetEsDescriptor() : nullptr;
            const AP4_DecoderConfigDescriptor* dc = es != nullptr ? es->GetDecoderConfigDescriptor() : nullptr;
            const AP4_DecoderSpecificInfoDescriptor* dsi =
                dc != nullptr ? dc->GetDecoderSpecificInfoDescriptor() : nullptr;
            if (dsi != nullptr && current != nullptr) {
                // The same box serves both kinds of track, so the flag decides the buffer. Audio
                // must land in audio_config, where config_channels looks for the channel count.
                copy_into(*video ? current->config : current->audio_config, dsi->GetDecoderSpecificInfo());
            }
            break;
        }
        case AP4_ATOM_TYPE_S263:
            // Only an entry with no codec yet is named here; describe_video sets the codec again
            // when the track has a sample description.
            if (current != nullptr && current->codec[0] == 0) {
                current->set_codec("s263");
            }
            break;
        case AP4_ATOM_TYPE_SAMR:
        case AP4_ATOM_TYPE_SAWB:
            if (current != nullptr && current->codec[0] == 0) {
                const bool wide = child.GetType() == AP4_ATOM_TYPE_SAWB;
                current->set_codec(wide ? "sawb" : "samr");
                // The rate and the single channel follow from the box type alone, and
                // describe_audio leaves them alone for these two codecs.
                current->samplerate = wide ? 16000 : 8000;
                current->channels = 1;
            }
            break;
        default: break;
    }
}

// Each table entry takes the movie's n-th track of its type.
void mp4_reader::match_tracks(int level) {
    // Counts the tracks found so far for each type and serves as the next ordinal. For entries
    // audio, video, audio the third one asks for audio track 1, the second of its type.
    int matched[3] = {0, 0, 0};
    for (int i = 0; i < track_count_; ++i) {
        reader_track& t = tracks_[i];
        const int type = t.type;
        if (type != reader_track_audio && type != reader_track_video) {
            continue;
        }
        const auto ap4_type = type == reader_track_audio ? AP4_Track::TYPE_AUDIO : AP4_Track::TYPE_VIDEO;
        AP4_Track* found = movie_->GetTrack(ap4_type, static_cast<AP4_Ordinal>(matched[type]));
        // The entry stays in the table without a movie track, and read_mp4 answers failure for it.
        if (found == nullptr) {
            continue;
        }
        track_of_[i] = found;
        ordinal_[i] = matched[type]++;
        t.samples = found->GetSampleCount();
        t.timescale = found->GetMediaTimeScale();
        if (type == reader_track_video) {
            describe_video(i, level);
        } else {
            describe_audio(i, level);
        }
        trace::line(level, "%s", "");
    }
    // These count matched tracks only, so their sum can be smaller than track_count_.
    audio_count_ = matched[reader_track_audio];
    video_count_ = matched[reader_track_video];
}

void mp4_reader::describe_video(int i, int level) {
    reader_track& t = tracks_[i];
    const AP4_Track& track = *track_of_[i];
    trace::line(level, "--------mp4_reader::video track[%d]--------", i);
    trace::line(level, "samples  =%u", t.samples);
    trace::line(level, "timescale=%u", t.timescale);
    trace::line(level, "duration =%llu", static_cast<unsigned long long>(track.GetDurationMs() / 1000));
    // Only the first sample description is used, also for a track that has several.
    const AP4_SampleDescription* d = track.GetSampleDescription(0);
    if (d == nullptr) {
        return;
    }
    t.set_codec(four_chars(d->GetFormat()).c_str());
    trace::line(level, "coding   =%s", t.codec);
    // The video fields belong to a separate base class beside AP4_SampleDescription, so reaching
    // them takes a dynamic_cast across the two.
    if (const auto* v = dynamic_cast<const AP4_VideoSampleDescription*>(d)) {
        t.width = v->GetWidth();
        t.height = v->GetHeight();
        trace::line(level, "width    =%d", t.width);
        trace::line(level, "height   =%d", t.height);
        trace::line(level, "depth    =%u", v->GetDepth());
    }
}

void mp4_reader::describe_audio(int i, int level) {
    reader_track& t = tracks_[i];
    const AP4_Track& track = *track_of_[i];
    trace::line(level, "--------mp4_reader::audio track[%d]--------", i);
    trace::line(level, "samples   =%u", t.samples);
    trace::line(level, "timescale =%u", t.timescale);
    trace::line(level, "duration  =%llu", static_cast<unsigned long long>(track.GetDurationMs() / 1000));
    const AP4_SampleDescription* d = track.GetSampleDescription(0);
    if (d == nullptr) {
        return;
    }
    t.set_codec(four_chars(d->GetFormat()).c_str());
    trace::line(level, "codec     =%s", t.codec);
    if (const auto* mpeg = dynamic_cast<const AP4_MpegAudioSampleDescription*>(d);
        mpeg != nullptr && d->GetType() == AP4_SampleDescription::TYPE_MPEG) {
        t.samplerate = static_cast<int32_t>(mpeg->GetSampleRate());
        t.bitrate = mpeg->GetAvgBitrate();
        trace::line(level, "bitrate   =%u", t.bitrate);
    }
    // AMR is mono at a fixed rate (the box scan set both): the entry's fields are fixed values there.
    const bool amr = t.codec_is("samr") || t.codec_is("sawb");
    if (const auto* a = dynamic_cast<const AP4_AudioSampleDescription*>(d); a != nullptr && !amr) {
        t.samplerate = static_cast<int32_t>(a->GetSampleRate());
        // The stream's own configuration goes before the entry's count, which only serves as the
        // fallback.
        t.channels = config_channels(t.audio_config, a->GetChannelCount());
        trace::line(level, "samplesize=%u", a->GetSampleSize());
        trace::line(level, "samplerate=%d", t.samplerate);
        trace::line(level, "channels  =%d", t.channels);
    }
}

int mp4_reader::read(reader_sample** out, int* track) {
    // For an MP4 file *track is an input that selects the track to read, so null fails there; a
    // recording gets the pointer passed on instead.
    if (recording_ != nullptr) {
        return read_tmf(out, track);
    }
    if (track == nullptr) {
        return mp4_read_failed;
    }
    return read_mp4(out, *track);
}

// Delivers the next sample of track i. The counter moves only on success, so after a failure the
// next call tries the same sample again.
int mp4_reader::read_mp4(reader_sample** out, int i) {
    if (i < 0 || i >= mp4_reader_max_tracks || track_of_[i] == nullptr) {
        return mp4_read_failed;
    }
    const reader_track& t = tracks_[i];
    // Tested before the timescale, so a track without samples reports its end rather than a
    // failure.
    if (next_sample_[i] >= t.samples) {
        return mp4_read_end;
    }
    if (t.timescale == 0 || (t.type != reader_track_audio && t.type != reader_track_video)) {
        return mp4_read_failed;
    }
    AP4_Sample sample;
    if (AP4_FAILED(track_of_[i]->GetSample(next_sample_[i], sample))) {
        return mp4_read_failed;
    }
    const bool video = t.type == reader_track_video;
    reader_sample* record = nullptr;
    // With a null out the sample is skipped: the position advances and no data is read.
    if (out != nullptr) {
        record = static_cast<reader_sample*>(std::calloc(1, sizeof(reader_sample)));
        // The payload starts headroom_ bytes into the block, leaving room in front of it. The
        // extra byte keeps the allocation from being of size 0 for an empty sample without
        // headroom.
        auto* block = static_cast<uint8_t*>(std::malloc(size_t{headroom_} + sample.GetSize() + 1));
        // All three failures share one exit, which works because free accepts null. On success the
        // record and its block, both from the C allocator, pass to the caller through out.
        if (record == nullptr || block == nullptr || AP4_FAILED(sample.ReadData(block + headroom_, sample.GetSize()))) {
            std::free(block);
            std::free(record);
            return mp4_read_failed;
        }
        record->index = next_sample_[i];
        record->dts = to_ms(sample.GetDts(), t.timescale);
        // Video takes the composition time, which can differ from decoding order; audio uses its
        // decoding time for both.
        record->pts = video ? to_ms(sample.GetCts(), t.timescale) : record->dts;
        record->key = video && sample.IsSync() ? 1 : 0;
        record->block = block;
        record->length = sample.GetSize();
        record->headroom = headroom_;
        record->ordinal = ordinal_[i];
        // A percentage: milliseconds divided by ten times the seconds. With a duration of 13, a
        // dts of 6500 gives 6500 / 130 = 50. The test also avoids a division by 0.
        record->progress = duration_ > 0 ? static_cast<int32_t>(record->dts / (duration_ * 10)) : -1;
        *out = record;
    }
    ++next_sample_[i];
    return mp4_read_sample;
}

void mp4_reader::rewind() {
    for (uint32_t& n : next_sample_) {
        n = 0;
    }
}

std::optional<std::span<const uint8_t>> mp4_reader::first_track_config(const char* codec) const {
    if (codec == nullptr) {
        return std::nullopt;
    }
    for (int i = 0; i < track_count_; ++i) {
        // The second condition keeps an empty codec argument from matching an entry whose codec
        // was never set.
        if (tracks_[i].codec_is(codec) && tracks_[i].codec[0] != 0) {
            const byte_buffer& b = std::strcmp(codec, "avc1") == 0 ? tracks_[i].config : tracks_[i].audio_config;
            // The span refers to the track's own buffer and must not be used after the tracks are
            // reset, as close does. A matching track without configuration gives an empty span,
            // which differs from nullopt for no matching track.
            return std::span<const uint8_t>(b.data, static_cast<size_t>(b.length));
        }
    }
    return std::nullopt;
}

bool is_mp4_head(const uint8_t* head, int length) {
    if (head == nullptr || length < 4) {
        return false;
    }
    // This mark sits at the very start, so four bytes are enough for it; the box types below need
    // eight.
    if (std::memcmp(head, "tmff", 4) == 0) {
        return true;
    }
    if (length < 8) {
        return false;
    }
    static const char* const codes[] = {"udta", "wide", "free", "moof", "isom", "skip",
                                        "ftyp", "mdat", "pnot", "foov", "moov"};
    for (const char* code : codes) {
        // An MP4 box begins with a 4-byte size, so its type is at offset 4. The size itself is not
        // checked.
        if (std::memcmp(head + 4, code, 4) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace zorv
