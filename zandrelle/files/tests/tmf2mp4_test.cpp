// zorv_tmf2mp4 on real recordings written through the writer exports: the targets through ffprobe
// and ffmpeg, the reports, the deletion of the source, damaged and cut-off recordings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "platform/ap4/ap4.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/codec/library_switches.h"
#include "zandrelle/files/mp4_writer.h"
#include "zandrelle/files/tests/tmf_recording.h"
#include "zorv.h"

namespace {

using namespace zorv::files_test;
using zorv::testing::read_file;
using zorv::testing::temp_folder;
using zorv::testing::write_file;

// The reports of the conversions on this thread: (state, value).
thread_local std::vector<std::pair<int, int>> reports;

int record_report(int type, void* user, int length, void* data, void* info) {
    EXPECT_EQ(type, MEDIA_CALLBACK_CONVERSION);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(info, nullptr);
    reports.emplace_back(length, static_cast<int>(reinterpret_cast<intptr_t>(data)));
    return 0;
}

std::pair<int, int> state(int state, int value) { return {state, value}; }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int count(const std::vector<test_frame>& frames, int media) {
    return static_cast<int>(std::count_if(frames.begin(), frames.end(), [&](const test_frame& f) { return f.media == media; }));
}

// States 1, then percentages rising one by one, then 2.
void expect_report_sequence(const std::vector<std::pair<int, int>>& got, int last_percent) {
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front(), state(ZORV_CONVERSION_STARTED, 0));
    EXPECT_EQ(got.back(), state(ZORV_CONVERSION_FINISHED, 0));
    int expected = 0;
    for (size_t i = 1; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i].first, ZORV_CONVERSION_PROGRESS);
        EXPECT_GT(got[i].second, expected) << i;
        expected = got[i].second;
    }
    EXPECT_EQ(expected, last_percent);
}

void expect_streams(const std::string& path, const std::vector<test_frame>& frames, const stream_info& info) {
    const std::vector<probed_stream> streams = probe_streams(path);
    ASSERT_EQ(streams.size(), 2u);
    const probed_stream* video = find_stream(streams, "h264");
    const probed_stream* audio = find_stream(streams, "aac");
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    const int video_frames = count(frames, 2);
    const int audio_frames = count(frames, 1);
    EXPECT_EQ(video->width, info.width);
    EXPECT_EQ(video->height, info.height);
    EXPECT_EQ(video->frames, video_frames);
    EXPECT_EQ(video->rate, "25/1");
    EXPECT_NEAR(video->duration, video_frames / 25.0, 0.001);
    EXPECT_EQ(audio->sample_rate, info.sample_rate);
    EXPECT_EQ(audio->channels, info.channels);
    EXPECT_EQ(audio->frames, audio_frames);
    EXPECT_NEAR(audio->duration, audio_frames * 1024.0 / info.sample_rate, 0.025);
    EXPECT_EQ(zorv::testing::ffmpeg_decode_errors(path), "");
}

// The fixture's frames with the SPS and PPS in front of every key frame.
std::vector<test_frame> frames_with_parameter_sets(const stream_info& info) {
    std::vector<test_frame> frames = fixture_frames(1000);
    for (test_frame& f : frames) {
        if (f.media == 2 && f.key == 1) {
            bytes prefix{0, 0, 0, 1};
            prefix.insert(prefix.end(), info.sps.begin(), info.sps.end());
            prefix.insert(prefix.end(), {0, 0, 0, 1});
            prefix.insert(prefix.end(), info.pps.begin(), info.pps.end());
            f.data.insert(f.data.begin(), prefix.begin(), prefix.end());
            bytes lengths;
            for (const bytes* set : {&info.sps, &info.pps}) {
                const auto n = static_cast<uint32_t>(set->size());
                lengths.insert(lengths.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
                lengths.insert(lengths.end(), set->begin(), set->end());
            }
            f.mp4_sample.insert(f.mp4_sample.begin(), lengths.begin(), lengths.end());
        }
    }
    return frames;
}

TEST(Tmf2Mp4, RecordingToEachTargetKind) {
    struct kind_case {
        const char* name;
        const char* brand;
    };
    const std::vector<test_frame> frames = fixture_frames(1000);
    const stream_info info = fixture_info();
    for (const kind_case& c : {kind_case{"out.mp4", "isom"}, kind_case{"out.3gp", "3gs6"}, kind_case{"out.f4v", "isom"}}) {
        SCOPED_TRACE(c.name);
        temp_folder dir;
        const std::string source = dir.file("Vemo100000.tmf");
        ASSERT_TRUE(write_recording(source, frames, info));
        reports.clear();
        EXPECT_EQ(zorv_tmf2mp4(source.c_str(), dir.file(c.name).c_str(), -1, 1, record_report), ZORV_TMF2MP4_DONE);
        expect_report_sequence(reports, 100);
        EXPECT_FALSE(exists(source));
        EXPECT_EQ(major_brand(dir.file(c.name)), c.brand);
        expect_streams(dir.file(c.name), frames, info);
    }
}

// A minute of 720p H.264 and AAC.
TEST(Tmf2Mp4, MinuteOf720p) {
    temp_folder dir;
    stream_info info;
    const std::vector<test_frame> frames = ffmpeg_frames(dir, 60, 1280, 720, 5000, &info);
    const std::string source = dir.file("Vemo120000.tmf");
    ASSERT_TRUE(write_recording(source, frames, info));
    reports.clear();
    EXPECT_EQ(zorv_tmf2mp4(source.c_str(), dir.file("Vemo120000.mp4").c_str(), -1, 0, record_report), ZORV_TMF2MP4_DONE);
    expect_report_sequence(reports, 100);
    EXPECT_TRUE(exists(source));  // no delete flag
    expect_streams(dir.file("Vemo120000.mp4"), frames, info);
}

TEST(Tmf2Mp4, KindFromTypeAndExtension) {
    struct name_case {
        const char* name;
        int type;
        const char* brand;
        uint32_t minor;
    };
    std::vector<test_frame> audio_only;
    for (const test_frame& f : fixture_frames(1000)) {
        if (f.media == 1) {
            audio_only.push_back(f);
        }
    }
    for (const name_case& c : {name_case{"a.3gpp", -1, "3gs6", 0}, name_case{"a.FLV", -1, "isom", 0},
                               name_case{"a.mp4", -1, "isom", 512}, name_case{"noextension", -1, "isom", 512},
                               name_case{"b.mp4", ZORV_MP4_TARGET_3GP, "3gs6", 0}, name_case{"c.3gp", 0, "isom", 512}}) {
        SCOPED_TRACE(c.name);
        temp_folder dir;
        const std::string source = dir.file("r.tmf");
        ASSERT_TRUE(write_recording(source, audio_only, fixture_info()));
        ASSERT_EQ(zorv_tmf2mp4(source.c_str(), dir.file(c.name).c_str(), c.type, 0, nullptr), ZORV_TMF2MP4_DONE);
        const bytes b = read_file(dir.file(c.name));
        ASSERT_GT(b.size(), 16u);
        EXPECT_EQ(major_brand(dir.file(c.name)), c.brand);
        EXPECT_EQ((uint32_t{b[14]} << 8) | b[15], c.minor);
        // An audio-only recording gives one track, id 2.
        auto* stream = new AP4_FileByteStream(dir.file(c.name).c_str(), AP4_FileByteStream::STREAM_MODE_READ);
        {
            AP4_File file(*stream);
            ASSERT_NE(file.GetMovie(), nullptr);
            ASSERT_EQ(file.GetMovie()->GetTracks().size(), 1u);
            EXPECT_EQ(file.GetMovie()->GetTracks()[0]->GetId(), 2u);
        }
        stream->Release();
    }
}

// 200 frames: every percentage from 1 to 100 once.
TEST(Tmf2Mp4, ReportsEachPercentageOnce) {
    std::vector<test_frame> frames = fixture_frames(1000);
    for (test_frame& f : fixture_frames(3000)) {
        frames.push_back(std::move(f));
    }
    frames.resize(200);
    temp_folder dir;
    const std::string source = dir.file("r.tmf");
    ASSERT_TRUE(write_recording(source, frames, fixture_info()));
    reports.clear();
    ASSERT_EQ(zorv_tmf2mp4(source.c_str(), dir.file("r.mp4").c_str(), -1, 0, record_report), ZORV_TMF2MP4_DONE);
    ASSERT_EQ(reports.size(), 102u);
    for (int k = 1; k <= 100; ++k) {
        EXPECT_EQ(reports[static_cast<size_t>(k)], state(ZORV_CONVERSION_PROGRESS, k));
    }
    expect_report_sequence(reports, 100);
}

// An empty frame in the middle is a frame, not the end: everything after it is converted and the
// recording, converted whole, is deleted.
TEST(Tmf2Mp4, EmptyFrameKeepsEverythingAfterIt) {
    std::vector<test_frame> frames = fixture_frames(1000);
    std::vector<test_frame> with_empty = frames;
    test_frame empty;
    empty.media = 1;
    empty.pts_ms = empty.dts_ms = with_empty[40].dts_ms;
    with_empty.insert(with_empty.begin() + 40, empty);
    temp_folder dir;
    const std::string source = dir.file("r.tmf");
    ASSERT_TRUE(write_recording(source, with_empty, fixture_info()));
    EXPECT_EQ(zorv_tmf2mp4(source.c_str(), dir.file("r.mp4").c_str(), -1, 1, nullptr), ZORV_TMF2MP4_DONE);
    EXPECT_FALSE(exists(source));
    expect_streams(dir.file("r.mp4"), frames, fixture_info());
}

// A recording cut short at random points, with its header (a copy cut on the way) or without (a
// crash before the close): every whole frame before the cut is converted, the result says the
// recording is damaged, and the recording stays.
TEST(Tmf2Mp4, CutRecordingsConvertEveryWholeFrame) {
    // Key frames carry their parameter sets, as streams from other encoders do, so that a recording
    // without header items can still be described from its frames.
    const stream_info info = fixture_info();
    const std::vector<test_frame> frames = frames_with_parameter_sets(info);
    temp_folder dir;
    recording_layout layout;
    const std::string whole = dir.file("whole.tmf");
    ASSERT_TRUE(write_recording(whole, frames, info, {}, &layout));
    const bytes recording = read_file(whole);
    ASSERT_EQ(recording.size(), layout.size);

    std::mt19937 random(20261221);
    for (const bool crashed : {false, true}) {
        for (int round = 0; round < 4; ++round) {
            const uint64_t first = layout.frame_offsets[10];
            const uint64_t cut = first + random() % (layout.size - first - 1);
            SCOPED_TRACE(std::string(crashed ? "crash" : "copy") + " cut at " + std::to_string(cut));
            bytes cut_file(recording.begin(), recording.begin() + static_cast<long>(cut));
            if (crashed) {
                std::fill(cut_file.begin() + 8, cut_file.begin() + 1024, 0);  // the header is written at close
            }
            const std::string source = dir.file("cut.tmf");
            const std::string target = dir.file("cut.mp4");
            ASSERT_TRUE(write_file(source, cut_file));
            reports.clear();
            EXPECT_EQ(zorv_tmf2mp4(source.c_str(), target.c_str(), -1, 1, record_report), ZORV_TMF2MP4_DAMAGED);
            EXPECT_TRUE(exists(source));
            EXPECT_EQ(reports.back(), state(ZORV_CONVERSION_FINISHED, 0));
            // The whole frames: those whose payload ends before the cut.
            std::vector<test_frame> kept;
            for (size_t i = 0; i < frames.size(); ++i) {
                if (layout.frame_offsets[i] + 32 + frames[i].data.size() <= cut) {
                    kept.push_back(frames[i]);
                }
            }
            const std::vector<probed_stream> streams = probe_streams(target);
            const probed_stream* video = find_stream(streams, "h264");
            const probed_stream* audio = find_stream(streams, "aac");
            ASSERT_NE(video, nullptr);
            ASSERT_NE(audio, nullptr);
            EXPECT_EQ(video->frames, count(kept, 2));
            EXPECT_EQ(audio->frames, count(kept, 1));
            EXPECT_EQ(video->width, info.width);
            EXPECT_EQ(audio->sample_rate, info.sample_rate);
            EXPECT_EQ(audio->channels, info.channels);
            EXPECT_EQ(zorv::testing::ffmpeg_decode_errors(target), "");
        }
    }
}

// Parameter-set items that hold no parameter set (four zero bytes: an empty set once stored as a
// numeric item of value 0) are not taken into the avcC box: the sets come from the key frames.
TEST(Tmf2Mp4, ParameterSetItemsWithoutASetAreNotTaken) {
    stream_info info = fixture_info();
    const std::vector<test_frame> frames = frames_with_parameter_sets(info);
    info.sps.clear();
    info.pps.clear();
    temp_folder dir;
    const std::string source = dir.file("r.tmf");
    ASSERT_TRUE(write_recording(source, frames, info, {true, true, true}));
    ASSERT_EQ(zorv_tmf2mp4(source.c_str(), dir.file("r.mp4").c_str(), -1, 0, nullptr), ZORV_TMF2MP4_DONE);
    auto* stream = new AP4_FileByteStream(dir.file("r.mp4").c_str(), AP4_FileByteStream::STREAM_MODE_READ);
    {
        AP4_File file(*stream);
        ASSERT_NE(file.GetMovie(), nullptr);
        AP4_Track* video = file.GetMovie()->GetTrack(AP4_Track::TYPE_VIDEO);
        ASSERT_NE(video, nullptr);
        auto* avc = dynamic_cast<AP4_AvcSampleDescription*>(video->GetSampleDescription(0));
        ASSERT_NE(avc, nullptr);
        const stream_info real = fixture_info();
        ASSERT_EQ(avc->GetSequenceParameters().size(), 1u);
        ASSERT_EQ(avc->GetPictureParameters().size(), 1u);
        const AP4_DataBuffer& sps = avc->GetSequenceParameters()[0];
        const AP4_DataBuffer& pps = avc->GetPictureParameters()[0];
        EXPECT_EQ(bytes(sps.GetData(), sps.GetData() + sps.GetDataSize()), real.sps);
        EXPECT_EQ(bytes(pps.GetData(), pps.GetData() + pps.GetDataSize()), real.pps);
    }
    stream->Release();
    EXPECT_EQ(zorv::testing::ffmpeg_decode_errors(dir.file("r.mp4")), "");
}

// A target that cannot be created or written: the recording stays, even with the delete flag.
TEST(Tmf2Mp4, FailedTargetKeepsTheRecording) {
    temp_folder dir;
    const std::string source = dir.file("r.tmf");
    ASSERT_TRUE(write_recording(source, fixture_frames(1000), fixture_info()));
    for (const std::string& target : {dir.file("missing/folder/r.mp4"), std::string("/dev/full")}) {
        SCOPED_TRACE(target);
        reports.clear();
        EXPECT_EQ(zorv_tmf2mp4(source.c_str(), target.c_str(), -1, 1, record_report), ZORV_TMF2MP4_TARGET_FAILED);
        EXPECT_TRUE(exists(source));
        EXPECT_EQ(reports.back(), state(ZORV_CONVERSION_FINISHED, 0));
    }
}

TEST(Tmf2Mp4, RefusedArgumentsAndRecordings) {
    temp_folder dir;
    const std::string not_tmf = dir.file("x.tmf");
    ASSERT_TRUE(write_file(not_tmf, bytes(2048, 0x47)));
    const std::string empty = dir.file("empty.tmf");
    ASSERT_TRUE(write_recording(empty, {}, fixture_info()));
    struct refused_case {
        const char* source;
        const char* target;
        int result;
    };
    reports.clear();
    for (const refused_case& c : {refused_case{nullptr, "a.mp4", ZORV_TMF2MP4_NULL_PATH},
                                  refused_case{not_tmf.c_str(), nullptr, ZORV_TMF2MP4_NULL_PATH},
                                  refused_case{not_tmf.c_str(), "a.mp4", ZORV_TMF2MP4_CANNOT_OPEN},
                                  refused_case{"/nonexistent/r.tmf", "a.mp4", ZORV_TMF2MP4_CANNOT_OPEN}}) {
        EXPECT_EQ(zorv_tmf2mp4(c.source, c.target, -1, 1, record_report), c.result);
    }
    EXPECT_TRUE(exists(not_tmf));
    EXPECT_TRUE(reports.empty());
    // A closed recording without frames: nothing to convert, no target, deleted when asked.
    EXPECT_EQ(zorv_tmf2mp4(empty.c_str(), dir.file("empty.mp4").c_str(), -1, 1, record_report), ZORV_TMF2MP4_DONE);
    EXPECT_FALSE(exists(dir.file("empty.mp4")));
    EXPECT_FALSE(exists(empty));
    EXPECT_TRUE(reports.empty());
}

// With the switch of zorv_miscopera 0x3000, an audio-only recording reserves room for video frames
// its header does not count: the room grows, the moov box with its skip box still fills it in
// front of the media, and the file decodes.
TEST(Tmf2Mp4, EstimatedVideoFramesSizeTheReservedRoom) {
    std::vector<test_frame> audio_only;
    for (const test_frame& f : fixture_frames(1000)) {
        if (f.media == 1) {
            audio_only.push_back(f);
        }
    }
    uint64_t room[2] = {};
    for (const bool estimate : {false, true}) {
        SCOPED_TRACE(estimate);
        zorv::set_estimate_video_frames(false);
        if (estimate) {
            ASSERT_EQ(zorv_miscopera(ZORV_MISC_ESTIMATE_VIDEO_FRAMES, 0, 0, nullptr, nullptr), 0);
        }
        temp_folder dir;
        ASSERT_TRUE(write_recording(dir.file("r.tmf"), audio_only, fixture_info()));
        ASSERT_EQ(zorv_tmf2mp4(dir.file("r.tmf").c_str(), dir.file("r.mp4").c_str(), -1, 0, nullptr), ZORV_TMF2MP4_DONE);
        room[estimate ? 1 : 0] = filled_room(read_file(dir.file("r.mp4")));
        EXPECT_GT(room[estimate ? 1 : 0], 0u) << "the moov box does not fill the room in front of the media";
        EXPECT_EQ(zorv::testing::ffmpeg_decode_errors(dir.file("r.mp4")), "");
    }
    EXPECT_GT(room[1], room[0]);
    zorv::set_estimate_video_frames(false);
}

// Two conversions at once (a roll-over while the previous part converts): each reports all of its
// own states and both complete.
TEST(Tmf2Mp4, ConcurrentConversionsEachReportTheirOwnStates) {
    temp_folder dir;
    const std::vector<test_frame> frames = fixture_frames(1000);
    for (const char* name : {"a.tmf", "b.tmf"}) {
        ASSERT_TRUE(write_recording(dir.file(name), frames, fixture_info()));
    }
    std::vector<std::pair<int, int>> seen[2];
    int results[2] = {1, 1};
    std::thread threads[2];
    for (int k = 0; k < 2; ++k) {
        threads[k] = std::thread([&, k] {
            const std::string source = dir.file(k == 0 ? "a.tmf" : "b.tmf");
            const std::string target = dir.file(k == 0 ? "a.mp4" : "b.mp4");
            results[k] = zorv_tmf2mp4(source.c_str(), target.c_str(), -1, 1, record_report);
            seen[k] = reports;
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(results[k], ZORV_TMF2MP4_DONE);
        expect_report_sequence(seen[k], 100);
        expect_streams(dir.file(k == 0 ? "a.mp4" : "b.mp4"), frames, fixture_info());
    }
}

}  // namespace
