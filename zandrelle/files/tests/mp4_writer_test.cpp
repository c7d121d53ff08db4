// The MP4 writer: file layout byte for byte, its clocks, chunking and failure paths through our own
// box reader, and whole files through ffprobe and ffmpeg.
#include "zandrelle/files/mp4_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "platform/ap4/ap4.h"
#include "tests/support/byte_helpers.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/files/tests/mp4_test_support.h"
#include "zorv.h"

namespace {

using namespace zorv;
using namespace zorv::files_test;
using zorv::testing::read_be;
using zorv::testing::read_file;
using zorv::testing::temp_folder;

std::string four_chars(const bytes& b, size_t at) { return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4); }

// A writer whose output a test provides.
class writer_on : public mp4_writer {
public:
    explicit writer_on(std::function<std::unique_ptr<mp4_output>(const std::string&)> make) : make_(std::move(make)) {}
    ~writer_on() override { close(); }

protected:
    std::unique_ptr<mp4_output> open_output(const std::string& path) override { return make_(path); }

private:
    std::function<std::unique_ptr<mp4_output>(const std::string&)> make_;
};

// A file that takes only its first `limit` bytes, as a full disk does: later writes fall short.
class full_disk_output : public mp4_output {
public:
    full_disk_output(const std::string& path, uint64_t limit) : file_(std::fopen(path.c_str(), "w+b")), limit_(limit) {}
    ~full_disk_output() override {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    size_t write(const void* data, size_t n) override {
        const uint64_t end = static_cast<uint64_t>(ftello(file_)) + n;
        size_t allowed = n;
        if (end > limit_) {
            allowed = static_cast<uint64_t>(ftello(file_)) >= limit_ ? 0 : static_cast<size_t>(limit_ - ftello(file_));
        }
        return std::fwrite(data, 1, allowed, file_);
    }
    bool seek(uint64_t position) override { return fseeko(file_, static_cast<off_t>(position), SEEK_SET) == 0; }
    bool finish() override {
        const bool ok = std::fclose(file_) == 0;
        file_ = nullptr;
        return ok;
    }

private:
    std::FILE* file_;
    uint64_t limit_;
};

// Keeps the bytes written before data_start (boxes, headers) and only the place and size of the
// writes after it (the chunks), so that files beyond 4 GiB can be written without a disk.
class sparse_output : public mp4_output {
public:
    struct log {
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> small;  // in the order written
        std::vector<std::pair<uint64_t, uint64_t>> large;  // position, size
        bool finished = false;
    };
    sparse_output(log& l, uint64_t data_start) : log_(l), data_start_(data_start) {}
    size_t write(const void* data, size_t n) override {
        if (position_ >= data_start_) {
            log_.large.emplace_back(position_, n);
        } else {
            const auto* p = static_cast<const uint8_t*>(data);
            log_.small.emplace_back(position_, std::vector<uint8_t>(p, p + n));
        }
        position_ += n;
        return n;
    }
    bool seek(uint64_t position) override {
        position_ = position;
        return true;
    }
    bool finish() override { return log_.finished = true; }

    // The bytes of [0, size) from the small writes, later writes over earlier ones.
    static std::vector<uint8_t> image(const log& l, uint64_t size) {
        std::vector<uint8_t> out(size, 0);
        for (const auto& [at, b] : l.small) {
            for (size_t i = 0; i < b.size() && at + i < size; ++i) {
                out[at + i] = b[i];
            }
        }
        return out;
    }

private:
    log& log_;
    uint64_t data_start_;
    uint64_t position_ = 0;
};

void feed(mp4_writer& w, const std::vector<test_frame>& frames) {
    for (const test_frame& f : frames) {
        w.write_frame(f.media, f.key, uint64_t{f.pts_ms} * 90, uint64_t{f.dts_ms} * 90, f.data.data(),
                      static_cast<unsigned>(f.data.size()));
    }
}

void set_fixture_streams(mp4_writer& w) {
    const auto& f = zorv::testing::fixture();
    w.video_codec = STREAM_TYPE_H264;
    w.audio_codec = STREAM_TYPE_AAC;
    w.width = f.width;
    w.height = f.height;
    w.samplerate = f.sample_rate;
    w.channels = f.channels;
    w.bitrate = 96000;
    w.sps = f.sps;
    w.pps = f.pps;
}

// A parsed file and its movie.
struct read_back {
    explicit read_back(const std::string& path) : stream(new AP4_FileByteStream(path.c_str(), AP4_FileByteStream::STREAM_MODE_READ)), file(*stream) {}
    ~read_back() { stream->Release(); }
    AP4_Track* track(AP4_Track::Type type) const {
        return file.GetMovie() != nullptr ? file.GetMovie()->GetTrack(type) : nullptr;
    }
    std::vector<uint64_t> dts(AP4_Track::Type type) const {
        std::vector<uint64_t> out;
        AP4_Track* t = track(type);
        for (AP4_Ordinal i = 0; t != nullptr && i < t->GetSampleCount(); ++i) {
            AP4_Sample s;
            t->GetSample(i, s);
            out.push_back(s.GetDts());
        }
        return out;
    }
    AP4_FileByteStream* stream;
    AP4_File file;
};

TEST(Mp4Writer, ReservedRoomFollowsTheExpectedCounts) {
    struct room_case {
        uint32_t video;
        uint32_t audio;
        uint64_t room;
    };
    for (const room_case& c : {room_case{250, 470, 15988}, room_case{0, 0, 5152}, room_case{96, 96, 8292}}) {
        EXPECT_EQ(mp4_writer::reserved_room(c.video, c.audio), c.room) << c.video << "/" << c.audio;
    }
}

// Counts that match the frames given: the moov box with its skip box fills the room they reserve
// exactly, in front of the media (nothing moved behind it), and the file decodes.
TEST(Mp4Writer, RoomOfTheExpectedCountsHoldsTheirMoov) {
    const auto& f = zorv::testing::fixture();
    temp_folder dir;
    const std::string path = dir.file("out.mp4");
    const auto video = static_cast<uint32_t>(f.video_units.size());
    const auto audio = static_cast<uint32_t>(f.adts_frames.size());
    {
        mp4_writer w;
        w.setup(path.c_str());
        set_fixture_streams(w);
        w.expected_video_frames = video;
        w.expected_audio_frames = audio;
        feed(w, fixture_frames(1000));
        ASSERT_TRUE(w.close());
    }
    EXPECT_EQ(filled_room(read_file(path)), mp4_writer::reserved_room(video, audio));
    EXPECT_EQ(zorv::testing::ffmpeg_decode_errors(path), "");
}

// Without a configuration from the recording the AAC track gets AAC LC at the rate's
// sampling-frequency index; a rate that has none (0 included) is written with index 0.
TEST(Mp4Writer, AacConfigurationFromTheRateAndChannels) {
    struct config_case {
        int rate;
        int channels;
        bytes config;
    };
    const std::vector<test_frame> frames = fixture_frames(1000);
    for (const config_case& c : {config_case{44100, 2, {0x12, 0x10}}, config_case{8000, 1, {0x15, 0x88}},
                                 config_case{48000, 6, {0x11, 0xB0}}, config_case{44101, 2, {0x10, 0x10}},
                                 config_case{0, 2, {0x10, 0x10}}}) {
        SCOPED_TRACE(c.rate);
        temp_folder dir;
        const std::string path = dir.file("out.mp4");
        {
            mp4_writer w;
            w.setup(path.c_str());
            w.audio_codec = STREAM_TYPE_AAC;
            w.samplerate = c.rate;
            w.channels = c.channels;
            for (const test_frame& t : frames) {
                if (t.media == 1) {
                    w.write_frame(1, 1, uint64_t{t.pts_ms} * 90, uint64_t{t.dts_ms} * 90, t.data.data(),
                                  static_cast<unsigned>(t.data.size()));
                }
            }
            ASSERT_TRUE(w.close());
        }
        read_back r(path);
        AP4_Track* audio = r.track(AP4_Track::TYPE_AUDIO);
        ASSERT_NE(audio, nullptr);
        const auto* aac = dynamic_cast<const AP4_MpegAudioSampleDescription*>(audio->GetSampleDescription(0));
        ASSERT_NE(aac, nullptr);
        const AP4_DataBuffer& info = aac->GetDecoderInfo();
        EXPECT_EQ(bytes(info.GetData(), info.GetData() + info.GetDataSize()), c.config);
    }
}

// ftyp by target type; the moov box fills the room exactly, its last child a skip box; mdat follows.
TEST(Mp4Writer, FileLayoutByTargetType) {
    struct layout_case {
        int target_type;
        bytes ftyp;
    };
    const auto text = [](const char* s) { return bytes(s, s + 4); };
    auto ftyp_of = [&](uint32_t size, const char* major, uint32_t minor, std::vector<const char*> brands) {
        bytes b{0, 0, 0, static_cast<uint8_t>(size)};
        auto t = text("ftyp");
        b.insert(b.end(), t.begin(), t.end());
        t = text(major);
        b.insert(b.end(), t.begin(), t.end());
        b.insert(b.end(), {0, 0, static_cast<uint8_t>(minor >> 8), static_cast<uint8_t>(minor)});
        for (const char* brand : brands) {
            t = text(brand);
            b.insert(b.end(), t.begin(), t.end());
        }
        return b;
    };
    const std::vector<layout_case> cases{
        {129, ftyp_of(32, "3gs6", 0, {"3gs6", "3gp6", "avc1", "isom"})},
        {130, ftyp_of(28, "isom", 0, {"isom", "mp41", "avc1"})},
        {-1, ftyp_of(32, "isom", 512, {"isom", "iso2", "avc1", "mp41"})},
    };
    const std::vector<test_frame> frames = fixture_frames(1000);
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.target_type);
        temp_folder dir;
        const std::string path = dir.file("out.mp4");
        {
            mp4_writer w;
            w.setup(path.c_str());
            set_fixture_streams(w);
            w.target_type = c.target_type;
            w.expected_video_frames = 250;
            w.expected_audio_frames = 470;
            feed(w, frames);
            EXPECT_TRUE(w.close());
        }
        const bytes file = read_file(path);
        ASSERT_GT(file.size(), c.ftyp.size() + 15988 + 8);
        EXPECT_EQ(bytes(file.begin(), file.begin() + static_cast<long>(c.ftyp.size())), c.ftyp);
        const size_t moov = c.ftyp.size();
        EXPECT_EQ(four_chars(file, moov + 4), "moov");
        EXPECT_EQ(read_be(file, moov, 4), 15988u);
        // The children of moov run up to its end, the last one a skip box.
        size_t at = moov + 8;
        std::string last;
        while (at < moov + 15988) {
            last = four_chars(file, at + 4);
            at += read_be(file, at, 4);
        }
        EXPECT_EQ(at, moov + 15988);
        EXPECT_EQ(last, "skip");
        const size_t mdat = moov + 15988;
        EXPECT_EQ(four_chars(file, mdat + 4), "mdat");
        EXPECT_EQ(read_be(file, mdat, 4), file.size() - mdat);
    }
}

// Real H.264 (3- and 4-byte start codes, several NAL units per frame) and AAC with ADTS headers.
TEST(Mp4Writer, FixtureFramesReadBackAsTheyWereGiven) {
    temp_folder dir;
    const std::string path = dir.file("out.mp4");
    const std::vector<test_frame> frames = fixture_frames(1000);
    {
        mp4_writer w;
        w.setup(path.c_str());
        set_fixture_streams(w);
        w.expected_video_frames = 50;
        w.expected_audio_frames = 87;
        feed(w, frames);
        ASSERT_TRUE(w.close());
    }
    const std::vector<probed_stream> streams = probe_streams(path);
    const probed_stream* video = find_stream(streams, "h264");
    const probed_stream* audio = find_stream(streams, "aac");
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    const auto& f = zorv::testing::fixture();
    EXPECT_EQ(video->width, f.width);
    EXPECT_EQ(video->height, f.height);
    EXPECT_EQ(video->frames, static_cast<int64_t>(f.video_units.size()));
    EXPECT_EQ(video->rate, "25/1");
    EXPECT_NEAR(video->duration, static_cast<double>(f.video_units.size()) / 25, 0.001);
    EXPECT_EQ(video->handler, "VideoHandler");
    EXPECT_EQ(audio->sample_rate, f.sample_rate);
    EXPECT_EQ(audio->channels, f.channels);
    EXPECT_EQ(audio->frames, static_cast<int64_t>(f.adts_frames.size()));
    EXPECT_NEAR(audio->duration, static_cast<double>(f.adts_frames.size()) * 1024 / f.sample_rate, 0.025);
    EXPECT_EQ(audio->handler, "SoundHandler");
    EXPECT_EQ(zorv::testing::ffmpeg_decode_errors(path), "");

    // Every sample holds exactly the frame's units behind 4-byte lengths, without the ADTS header;
    // the audio track has no stss box (every sample is a sync sample).
    read_back r(path);
    for (const auto type : {AP4_Track::TYPE_VIDEO, AP4_Track::TYPE_AUDIO}) {
        AP4_Track* track = r.track(type);
        ASSERT_NE(track, nullptr);
        std::vector<const test_frame*> given;
        for (const test_frame& t : frames) {
            if (t.media == (type == AP4_Track::TYPE_VIDEO ? 2 : 1)) {
                given.push_back(&t);
            }
        }
        ASSERT_EQ(track->GetSampleCount(), given.size());
        for (AP4_Ordinal i = 0; i < track->GetSampleCount(); ++i) {
            AP4_Sample s;
            AP4_DataBuffer data;
            ASSERT_EQ(track->ReadSample(i, s, data), AP4_SUCCESS);
            EXPECT_EQ(bytes(data.GetData(), data.GetData() + data.GetDataSize()), given[i]->mp4_sample) << i;
            EXPECT_EQ(s.IsSync(), type == AP4_Track::TYPE_AUDIO || given[i]->key == 1) << i;
        }
    }
    EXPECT_EQ(r.track(AP4_Track::TYPE_AUDIO)->GetTrakAtom()->FindChild("mdia/minf/stbl/stss"), nullptr);
    EXPECT_EQ(r.track(AP4_Track::TYPE_VIDEO)->GetId(), 1u);
    EXPECT_EQ(r.track(AP4_Track::TYPE_AUDIO)->GetId(), 2u);
}

// The clocks: jumps become a fixed step, the later medium's start is spread over its first 16
// samples, the audio clock takes the video time over when they drift apart.
TEST(Mp4Writer, StampRegularisation) {
    struct stamp {
        int media;
        uint32_t ms;
    };
    struct clock_case {
        const char* name;
        std::vector<stamp> stamps;
        std::vector<uint64_t> audio_ms;  // expected audio times, ms from the first
        std::vector<uint64_t> video_ms;
    };
    std::vector<clock_case> cases{
        {"audio jump", {{1, 1000}, {1, 1021}, {1, 5000}, {1, 5021}}, {0, 21, 41, 62}, {}},
        {"video jump", {{2, 1000}, {2, 1040}, {2, 9000}, {2, 9040}}, {}, {0, 40, 80, 120}},
        {"backwards stamp", {{2, 1000}, {2, 1040}, {2, 1020}, {2, 1080}}, {}, {0, 40, 41, 80}},
    };
    // Audio starting 1600 ms before the video: the video grows by 0, 100, ... 1500, then 1600.
    clock_case shift{"start shift", {}, {}, {}};
    for (uint32_t k = 0; k < 20; ++k) {
        shift.stamps.push_back({1, 1000 + k * 20});
    }
    for (uint32_t k = 0; k < 20; ++k) {
        shift.stamps.push_back({2, 2600 + k * 40});
        shift.video_ms.push_back(k * 40 + std::min<uint32_t>(k, 16) * 100);
    }
    for (uint32_t k = 0; k < 20; ++k) {
        shift.audio_ms.push_back(k * 20);
    }
    cases.push_back(shift);

    for (const clock_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_folder dir;
        const std::string path = dir.file("out.mp4");
        {
            mp4_writer w;
            w.setup(path.c_str());
            w.video_codec = STREAM_TYPE_H263;
            w.audio_codec = STREAM_TYPE_AMR;
            w.samplerate = 8000;
            w.channels = 1;
            const bytes frame{0x3C, 1, 2, 3, 4, 5};
            for (const stamp& s : c.stamps) {
                w.write_frame(s.media, 1, uint64_t{s.ms} * 90, uint64_t{s.ms} * 90, frame.data(), 6);
            }
            ASSERT_TRUE(w.close());
        }
        read_back r(path);
        const auto relative = [](std::vector<uint64_t> v, uint64_t unit) {
            const uint64_t first = v.empty() ? 0 : v.front();
            for (uint64_t& x : v) {
                x = (x - first) / unit;
            }
            return v;
        };
        EXPECT_EQ(relative(r.dts(AP4_Track::TYPE_AUDIO), 8), c.audio_ms);
        EXPECT_EQ(relative(r.dts(AP4_Track::TYPE_VIDEO), 1), c.video_ms);
    }
}

// Audio and video whose first stamps lie 6 s apart, then a gap in the audio: the audio clock takes
// the video time over once and then runs on with its own stamps.
TEST(Mp4Writer, AudioClockTakesTheVideoTimeOverOnce) {
    temp_folder dir;
    const std::string path = dir.file("out.mp4");
    {
        mp4_writer w;
        w.setup(path.c_str());
        w.video_codec = STREAM_TYPE_H263;
        w.audio_codec = STREAM_TYPE_AMR;
        w.samplerate = 8000;
        w.channels = 1;
        const bytes frame{0x3C, 1, 2, 3, 4, 5};
        std::vector<std::pair<uint32_t, int>> order;
        for (uint32_t t = 4000; t < 12000; t += 20) order.emplace_back(t, 1);
        for (uint32_t t = 16000; t < 20000; t += 20) order.emplace_back(t, 1);  // after a 4 s gap
        for (uint32_t t = 10000; t < 20000; t += 40) order.emplace_back(t, 2);
        std::stable_sort(order.begin(), order.end());
        for (const auto& [t, media] : order) {
            w.write_frame(media, 1, uint64_t{t} * 90, uint64_t{t} * 90, frame.data(), 6);
        }
        ASSERT_TRUE(w.close());
    }
    read_back r(path);
    const std::vector<uint64_t> audio = r.dts(AP4_Track::TYPE_AUDIO);
    ASSERT_EQ(audio.size(), 400u + 200u);
    // Before the gap 20 ms per frame; the first frame after it takes the time of the last video
    // frame (15960 ms, 11960 ms after the audio's start); then 20 ms again.
    for (size_t i = 1; i < audio.size(); ++i) {
        if (i == 400) {
            EXPECT_EQ(audio[i] / 8, audio.front() / 8 + 11960) << i;
        } else {
            EXPECT_EQ(audio[i] - audio[i - 1], 160u) << i;
        }
    }
}

// 100 audio samples make two chunks; every chunk offset points at its samples' bytes.
TEST(Mp4Writer, ChunksOfNinetySixSamplesPointAtTheirBytes) {
    temp_folder dir;
    const std::string path = dir.file("out.3gp");
    std::vector<bytes> payloads;
    {
        mp4_writer w;
        w.setup(path.c_str());
        w.target_type = mp4_target_3gp;
        w.audio_codec = STREAM_TYPE_AMR;
        w.samplerate = 8000;
        w.channels = 1;
        for (uint32_t k = 0; k < 100; ++k) {
            bytes frame(32, static_cast<uint8_t>(k));
            frame[0] = 0x3C;
            payloads.push_back(frame);
            w.write_frame(1, 1, uint64_t{1000 + 20 * k} * 90, 0, frame.data(), 32);
        }
        ASSERT_TRUE(w.close());
    }
    read_back r(path);
    AP4_Track* audio = r.track(AP4_Track::TYPE_AUDIO);
    ASSERT_NE(audio, nullptr);
    const auto* stco = dynamic_cast<const AP4_StcoAtom*>(audio->GetTrakAtom()->FindChild("mdia/minf/stbl/stco"));
    ASSERT_NE(stco, nullptr);
    EXPECT_EQ(stco->GetChunkCount(), 2u);
    ASSERT_EQ(audio->GetSampleCount(), 100u);
    for (AP4_Ordinal i = 0; i < 100; ++i) {
        AP4_Sample s;
        AP4_DataBuffer data;
        ASSERT_EQ(audio->ReadSample(i, s, data), AP4_SUCCESS);
        EXPECT_EQ(bytes(data.GetData(), data.GetData() + data.GetDataSize()), payloads[i]) << i;
    }
}

// A disk that fills up: the moov box describes only the samples whose bytes reached the file, and
// close reports the file as incomplete.
TEST(Mp4Writer, FullDiskLeavesNoSampleWithoutItsBytes) {
    // Two passes of the fixture: 100 video and 174 audio frames, so chunks fill while frames arrive.
    std::vector<test_frame> frames = fixture_frames(1000);
    for (test_frame& f : fixture_frames(3000)) {
        frames.push_back(std::move(f));
    }
    const auto write = [&](mp4_writer& w, const std::string& path) {
        w.setup(path.c_str());
        set_fixture_streams(w);
        w.expected_video_frames = 100;
        w.expected_audio_frames = 174;
        feed(w, frames);
        return w.close();
    };
    temp_folder dir;
    uint64_t full_size = 0;
    {
        mp4_writer w;
        ASSERT_TRUE(write(w, dir.file("whole.mp4")));
        full_size = read_file(dir.file("whole.mp4")).size();
    }
    const uint64_t data_start = 32 + mp4_writer::reserved_room(100, 174) + 8;
    // In the first chunk written, in the middle of the media, in the chunks written at close, and
    // before the room (neither the mdat header nor the moov box fit).
    for (uint64_t limit : {data_start + 1000, (data_start + full_size) / 2, full_size - 100, uint64_t{40}}) {
        SCOPED_TRACE(limit);
        const std::string path = dir.file("out" + std::to_string(limit) + ".mp4");
        {
            writer_on w([&](const std::string& p) { return std::make_unique<full_disk_output>(p, limit); });
            EXPECT_FALSE(write(w, path));
        }
        read_back r(path);
        if (limit < data_start) {
            EXPECT_EQ(r.file.GetMovie(), nullptr);
            continue;
        }
        size_t samples = 0;
        for (const auto type : {AP4_Track::TYPE_VIDEO, AP4_Track::TYPE_AUDIO}) {
            const int media = type == AP4_Track::TYPE_VIDEO ? 2 : 1;
            std::vector<const test_frame*> given;
            for (const test_frame& t : frames) {
                if (t.media == media) {
                    given.push_back(&t);
                }
            }
            AP4_Track* track = r.track(type);
            for (AP4_Ordinal i = 0; track != nullptr && i < track->GetSampleCount(); ++i) {
                AP4_Sample s;
                AP4_DataBuffer data;
                ASSERT_EQ(track->ReadSample(i, s, data), AP4_SUCCESS) << "sample " << i;
                EXPECT_EQ(bytes(data.GetData(), data.GetData() + data.GetDataSize()), given.at(i)->mp4_sample) << i;
                ++samples;
            }
        }
        EXPECT_LT(samples, frames.size());
        if (samples > 0) {
            EXPECT_EQ(zorv::testing::ffmpeg_decode_errors(path), "");
        }
    }
}

// Media data beyond 4 GiB: 64-bit chunk offsets and the 16-byte mdat header, whose first 8 bytes
// come from the end of the reserved room.
TEST(Mp4Writer, DataBeyondFourGigabytes) {
    sparse_output::log log;
    const uint32_t frame_size = 64 * 1024;
    const uint32_t frame_count = 66000;  // 4.03 GiB
    uint64_t head = 0;
    uint32_t ftyp = 0;
    const uint64_t data_start_guess = 32 + mp4_writer::reserved_room(frame_count, 0) + 8;
    {
        writer_on w([&](const std::string&) { return std::make_unique<sparse_output>(log, data_start_guess); });
        w.setup("sparse.mp4");
        w.video_codec = STREAM_TYPE_H263;
        w.width = 352;
        w.height = 288;
        w.expected_video_frames = frame_count;
        bytes frame(frame_size, 0x55);
        for (uint32_t k = 0; k < frame_count; ++k) {
            w.write_frame(2, k % 25 == 0 ? 1 : 0, uint64_t{k} * 40 * 90, uint64_t{k} * 40 * 90, frame.data(), frame_size);
        }
        head = w.head_size();
        ftyp = w.ftyp_size();
        ASSERT_TRUE(w.close());
    }
    ASSERT_TRUE(log.finished);
    ASSERT_FALSE(log.large.empty());
    const uint64_t data_start = ftyp + head + 8;
    ASSERT_EQ(data_start, data_start_guess);
    const bytes image = sparse_output::image(log, data_start);
    // moov and skip fill the room less 8 bytes; then 00 00 00 01 "mdat" and the 64-bit size.
    const uint64_t mdat_at = ftyp + head - 8;
    EXPECT_EQ(read_be(image, ftyp, 4), head - 8);
    EXPECT_EQ(read_be(image, mdat_at, 4), 1u);
    EXPECT_EQ(four_chars(image, mdat_at + 4), "mdat");
    EXPECT_EQ(read_be(image, mdat_at + 8, 8), 16 + uint64_t{frame_size} * frame_count);

    AP4_MemoryByteStream* stream = new AP4_MemoryByteStream(image.data(), static_cast<AP4_Size>(image.size()));
    {
        AP4_File file(*stream);
        ASSERT_NE(file.GetMovie(), nullptr);
        AP4_Track* video = file.GetMovie()->GetTrack(AP4_Track::TYPE_VIDEO);
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->GetSampleCount(), frame_count);
        const auto* co64 = dynamic_cast<const AP4_Co64Atom*>(video->GetTrakAtom()->FindChild("mdia/minf/stbl/co64"));
        ASSERT_NE(co64, nullptr);
        ASSERT_EQ(co64->GetChunkCount(), log.large.size());
        for (size_t i = 0; i < log.large.size(); ++i) {
            EXPECT_EQ(co64->GetChunkOffsets()[i], log.large[i].first) << i;
        }
        EXPECT_GT(log.large.back().first, 0xFFFFFFFFull);
    }
    stream->Release();
}

// H.263 video and AMR-NB audio in a 3GP file.
TEST(Mp4Writer, H263AndAmrIn3gp) {
    temp_folder dir;
    const std::string path = dir.file("out.3gp");
    const std::vector<test_frame> frames = h263_amr_frames(50, 100, 1000);
    {
        mp4_writer w;
        w.setup(path.c_str());
        w.target_type = mp4_target_3gp;
        w.video_codec = STREAM_TYPE_H263;
        w.audio_codec = STREAM_TYPE_AMR;
        w.width = 352;
        w.height = 288;
        w.samplerate = 8000;
        w.channels = 1;
        w.expected_video_frames = 50;
        w.expected_audio_frames = 100;
        feed(w, frames);
        ASSERT_TRUE(w.close());
    }
    EXPECT_EQ(major_brand(path), "3gs6");
    const std::vector<probed_stream> streams = probe_streams(path);
    const probed_stream* video = find_stream(streams, "h263");
    const probed_stream* audio = find_stream(streams, "amr_nb");
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(video->width, 352);
    EXPECT_EQ(video->height, 288);
    EXPECT_EQ(video->frames, 50);
    EXPECT_NEAR(video->duration, 2.0, 0.001);
    EXPECT_EQ(audio->sample_rate, 8000);
    EXPECT_EQ(audio->channels, 1);
    EXPECT_EQ(audio->frames, 100);
    EXPECT_NEAR(audio->duration, 2.0, 0.001);
    EXPECT_EQ(zorv::testing::ffmpeg_decode_errors(path), "");
}

}  // namespace
