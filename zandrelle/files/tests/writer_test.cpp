/*
 * Drives the recording writer through its exported calls and checks the results by reading the
 * finished files back. The handle is an array of words: a test puts a frame and its encoders into
 * it, calls zorv_write_writer, and gets the stored payload total or a negative code. The encoders
 * given with a medium's first frame supply its header items, and later frames leave those items
 * alone. Most tests close the writer before opening the file again, since closing completes the
 * recording; one test kills the writing process instead, to see what survives.
 */
#include "zandrelle/files/writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/video_record.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/tests/h264_test_support.h"
#include "zandrelle/codec/tests/test_pictures.h"
#include "zandrelle/files/tests/tmf_test_support.h"
#include "zandrelle/files/tmf_streamio.h"

namespace {

using namespace zorv;
using zorv::testing::find_item;
using zorv::testing::item_bytes;
using zorv::testing::read_all;
using zorv::testing::read_back;
using zorv::testing::sample_frame;
using zorv::testing::temp_folder;
using zorv::testing::trace_capture;
using zorv::testing::video_record;

using bytes_t = std::vector<uint8_t>;

// Ties the close to a scope, so a test ends a block to finish its recording before reading it.
struct writer_closer {
    void operator()(zorv_word* w) const { zorv_stop_writer(w); }
};
using writer_ptr = std::unique_ptr<zorv_word, writer_closer>;

// Fills the frame words as the live engine does before every write: 0-5 the frame, 10 and 11 the
// encoders, 12 no reader.
zorv_word write(zorv_word* w, const sample_frame& f, zorv_encoder* audio = nullptr, zorv_encoder* video = nullptr) {
    w[ZORV_WRITER_MEDIA] = f.stream;
    w[ZORV_WRITER_KEY] = f.key;
    w[ZORV_WRITER_PTS_MS] = f.pts;
    w[ZORV_WRITER_DTS_MS] = f.dts;
    w[ZORV_WRITER_DATA] = reinterpret_cast<zorv_word>(f.bytes.data());
    w[ZORV_WRITER_LENGTH] = static_cast<zorv_word>(f.bytes.size());
    // Both encoder words are rewritten on each call, so an encoder passed for one frame does not
    // stay behind for the next: leaving the argument out means null.
    w[ZORV_WRITER_AUDIO_ENCODER] = reinterpret_cast<zorv_word>(audio);
    w[ZORV_WRITER_VIDEO_ENCODER] = reinterpret_cast<zorv_word>(video);
    w[ZORV_WRITER_READER] = 0;
    return zorv_write_writer(w);
}

// Puts the key flag last with a default of 0, since most frames here need none. A different seed
// for each frame lets a comparison notice frames that were swapped.
sample_frame frame(int stream, uint32_t pts, size_t size, uint32_t seed, uint32_t key = 0) {
    return zorv::testing::synthetic_frame(stream, key, pts, size, seed);
}

// An encoder object that only describes its streams (no codec), as the header items read it.
struct described_encoder {
    // One object describes both media, so a test can pass it for audio, for video or for both.
    any_encoder encoder;
    described_encoder() {
        encoder.audio.stream_type = STREAM_TYPE_AAC;
        encoder.audio.channels = 1;
        encoder.audio.sample_rate = 44100;
        encoder.audio.bitrate = 64000;
        encoder.video.stream_type = STREAM_TYPE_H264;
        encoder.video.width = 160;
        encoder.video.height = 120;
        const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x0C};
        const uint8_t pps[] = {0x68, 0xCE, 0x3C, 0x80};
        encoder.video.sps.write_at(sps, sizeof sps, 0);
        encoder.video.pps.write_at(pps, sizeof pps, 0);
    }
    // Points at the member itself: the object must outlive the writes that use the handle, and
    // later changes to its fields are visible through it.
    zorv_encoder* handle() { return to_handle(&encoder); }
};

std::vector<int> item_types(const header_item_list& items) {
    std::vector<int> types;
    for (const auto& item : items) {
        types.push_back(item->tag);
    }
    return types;
}

uint32_t item_number(const header_item_list& items, int type) {
    uint32_t v = 0;
    const byte_buffer* item = find_item(items, type);
    // The marker value stands for an item that is missing or is not a number. No test expects it,
    // so such an item fails the comparison instead of passing for 0.
    return item != nullptr && tmf_item_number(*item, &v) ? v : 0xDEADBEEF;
}

// Opens a finished recording and hands out its header.
struct opened_recording {
    // Must stay declared before result: members are initialised in declaration order, and the
    // initialiser of result already calls io.open.
    tmf_streamio io{0};
    int result;
    explicit opened_recording(const std::string& path) : result(io.open(path.c_str(), 262144)) {}
    // The reference points into io, so it is valid only as long as this object.
    const header_item_list& items() const { return io.header().items; }
};

class WriterExports : public ::testing::Test {
protected:
    std::string path(const std::string& name = "rec.tmf") const { return folder_.file(name); }
    temp_folder folder_;
};

TEST_F(WriterExports, OpenGivesAHandleOnlyForARecordingItCanCreate) {
    struct refusal {
        const char* name;
        int kind;
        std::string path;
    };
    // Each row has one cause of refusal: the first two use a path that can be created with an
    // unknown kind, the last two a known kind with a folder that does not exist.
    const refusal cases[] = {
        {"kind 0", 0, path()},
        {"kind 3", 3, path()},
        {"missing folder", ZORV_WRITER_TMF, folder_.file("none/rec.tmf")},
        {"missing folder (MPEG-TS)", ZORV_WRITER_MPEGTS, folder_.file("none/rec.ts")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zorv_open_writer(c.kind, c.path.c_str()), nullptr);
    }
    // Tested apart from the rows because their std::string can't hold a null path.
    EXPECT_EQ(zorv_open_writer(ZORV_WRITER_TMF, nullptr), nullptr);

    writer_ptr w(zorv_open_writer(ZORV_WRITER_TMF, path().c_str()));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w.get()[ZORV_WRITER_KIND], ZORV_WRITER_TMF);
    EXPECT_NE(w.get()[ZORV_WRITER_STREAM], 0);
    // A new handle has to start with these words at 0: the two "added" flags record whether a
    // medium has been described, and no encoder is set yet.
    for (int word : {ZORV_WRITER_AUDIO_ITEMS_ADDED, ZORV_WRITER_VIDEO_ITEMS_ADDED, ZORV_WRITER_AUDIO_ENCODER,
                     ZORV_WRITER_VIDEO_ENCODER}) {
        EXPECT_EQ(w.get()[word], 0) << "word " << word;
    }
}

TEST_F(WriterExports, ResultIsThePayloadStoredSoFar) {
    const std::vector<sample_frame> frames = {frame(2, 0, 100, 1, 1), frame(1, 10, 50, 2), frame(2, 40, 10, 3)};
    {
        writer_ptr w(zorv_open_writer(ZORV_WRITER_TMF, path().c_str()));
        ASSERT_NE(w, nullptr);
        // Audio and video count towards one total: 100, then 100 + 50 = 150, then 150 + 10 = 160.
        EXPECT_EQ(write(w.get(), frames[0]), 100);
        EXPECT_EQ(write(w.get(), frames[1]), 150);
        EXPECT_EQ(write(w.get(), frames[2]), 160);
    }
    const read_back r = read_all(path());
    EXPECT_EQ(r.frames, frames);
    EXPECT_EQ(r.last_result, tmf_read_end);
}

TEST_F(WriterExports, BadHandlesAndFramesAreRefused) {
    writer_ptr w(zorv_open_writer(ZORV_WRITER_TMF, path().c_str()));
    ASSERT_NE(w, nullptr);
    sample_frame f = frame(2, 0, 20, 1);
    EXPECT_EQ(zorv_write_writer(nullptr), ZORV_WRITER_REFUSED);

    // The kind is read from the handle at each write, so changing the word is enough to provoke a
    // refusal. It is put back because the later writes and the close need the true kind.
    w.get()[ZORV_WRITER_KIND] = 3;
    EXPECT_EQ(write(w.get(), f), ZORV_WRITER_REFUSED);
    w.get()[ZORV_WRITER_KIND] = ZORV_WRITER_TMF;

    // The words are set by hand because write() would take data and length from the frame again.
    // The write refused above has already filled the other words, so here only the null data
    // pointer with a length of 5 is wrong.
    w.get()[ZORV_WRITER_DATA] = 0;
    w.get()[ZORV_WRITER_LENGTH] = 5;
    EXPECT_EQ(zorv_write_writer(w.get()), ZORV_WRITER_REFUSED);
    w.get()[ZORV_WRITER_DATA] = reinterpret_cast<zorv_word>(f.bytes.data());
    // The data pointer is valid again, which leaves the negative length as the one reason to
    // refuse.
    w.get()[ZORV_WRITER_LENGTH] = -1;
    EXPECT_EQ(zorv_write_writer(w.get()), ZORV_WRITER_REFUSED);

    EXPECT_EQ(write(w.get(), f), 20);  // the refusals stored nothing
    // Closing a null handle must be harmless; getting past this line is the check.
    zorv_stop_writer(nullptr);
}

TEST_F(WriterExports, EachMediumIsDescribedOnceFromItsFirstFrame) {
    described_encoder audio;
    described_encoder video;
    // Starts before the writer is opened, so the captured text covers the whole life of the
    // recording.
    trace_capture trace(3);
    {
        writer_ptr w(zorv_open_writer(ZORV_WRITER_TMF, path().c_str()));
        ASSERT_NE(w, nullptr);
        // Both encoders are set from the start; the audio frame describes only audio.
        ASSERT_GE(write(w.get(), frame(1, 0, 30, 1), audio.handle(), video.handle()), 0);
        EXPECT_EQ(w.get()[ZORV_WRITER_AUDIO_ITEMS_ADDED], 1);
        EXPECT_EQ(w.get()[ZORV_WRITER_VIDEO_ITEMS_ADDED], 0);
        // Reads the items from the open writer, to show that the audio description is there before
        // any video frame has come.
        EXPECT_EQ(item_types(writer_stream(w.get())->items()), (std::vector<int>{16, 17, 18, 19}));

        ASSERT_GE(write(w.get(), frame(2, 20, 300, 2, 1), audio.handle(), video.handle()), 0);
        // Later changes of the encoders reach nothing.
        audio.encoder.audio.sample_rate = 8000;
        video.encoder.video.width = 640;
        ASSERT_GE(write(w.get(), frame(1, 23, 30, 3), audio.handle(), video.handle()), 0);
        ASSERT_GE(write(w.get(), frame(2, 60, 100, 4), audio.handle(), video.handle()), 0);
    }
    const std::string text = trace.text();
    // Equal first and last positions mean that the message was not repeated. They are also equal
    // when the text is absent, which the last check of the three rules out for the video message.
    EXPECT_EQ(text.find("zorv::writer::add audio_TLVs"), text.rfind("zorv::writer::add audio_TLVs"));
    EXPECT_EQ(text.find("zorv::writer::add video_TLVs"), text.rfind("zorv::writer::add video_TLVs"));
    EXPECT_NE(text.find("zorv::writer::add video_TLVs"), std::string::npos);

    opened_recording rec(path());
    ASSERT_EQ(rec.result, tmf_open_done);
    // The order follows the first frame of each medium: audio at 0 ms, then video at 20 ms.
    EXPECT_EQ(item_types(rec.items()), (std::vector<int>{16, 17, 18, 19, 32, 33, 34, 35, 36}));
    EXPECT_EQ(item_number(rec.items(), tmf_item_audio_codec), 15u);
    EXPECT_EQ(item_number(rec.items(), tmf_item_channels), 1u);
    // 44100 here and 160 for the width are the values at the first frames, not the 8000 and 640
    // set afterwards.
    EXPECT_EQ(item_number(rec.items(), tmf_item_samplerate), 44100u);
    EXPECT_EQ(item_number(rec.items(), tmf_item_audio_bitrate), 64000u);
    EXPECT_EQ(item_number(rec.items(), tmf_item_video_codec), 27u);
    EXPECT_EQ(item_number(rec.items(), tmf_item_width), 160u);
    EXPECT_EQ(item_number(rec.items(), tmf_item_height), 120u);
    EXPECT_EQ(item_bytes(rec.items(), tmf_item_sps), (bytes_t{0x67, 0x42, 0xC0, 0x0C}));
    EXPECT_EQ(item_bytes(rec.items(), tmf_item_pps), (bytes_t{0x68, 0xCE, 0x3C, 0x80}));
    EXPECT_EQ(rec.io.header().audio_frames, 2u);
    EXPECT_EQ(rec.io.header().video_frames, 2u);
}

TEST_F(WriterExports, NoSourceAtTheFirstFrameMeansNoDescription) {
    described_encoder encoder;
    {
        writer_ptr w(zorv_open_writer(ZORV_WRITER_TMF, path().c_str()));
        ASSERT_NE(w, nullptr);
        ASSERT_GE(write(w.get(), frame(1, 0, 30, 1)), 0);  // words 10 and 12 null
        // Offering an encoder with the second audio frame comes too late: the first frame of a
        // medium decides whether it is described.
        ASSERT_GE(write(w.get(), frame(1, 23, 30, 2), encoder.handle(), encoder.handle()), 0);
    }
    opened_recording rec(path());
    ASSERT_EQ(rec.result, tmf_open_done);
    // The recording still opens; a header without items is valid.
    EXPECT_TRUE(rec.items().empty());
}

struct encoder_closer {
    // The stop call takes a second argument that is not needed here, which is why a custom deleter
    // wraps it.
    void operator()(zorv_encoder* e) const { zorv_stop_videoencoder(e, nullptr); }
};

// The frame that an encode call left in the record.
sample_frame encoded_frame(const zorv_word* param) {
    // Copies the bytes out of the encoder's output, so the frame stays intact when the next encode
    // call reuses the record. The stream number is fixed at 2, as this helper serves video only.
    sample_frame f;
    f.stream = 2;
    f.key = static_cast<uint32_t>(param[VIDEOENC_OUT_KEY]);
    f.pts = static_cast<uint32_t>(param[VIDEOENC_PTS_MS]);
    f.dts = static_cast<uint32_t>(param[VIDEOENC_DTS_MS]);
    const auto* data = reinterpret_cast<const uint8_t*>(param[VIDEOENC_OUT_DATA]);
    f.bytes.assign(data, data + param[VIDEOENC_OUT_LENGTH]);
    return f;
}

TEST_F(WriterExports, RecordingOfEncoderOutputDecodes) {
    temp_folder peers;
    const std::vector<sample_frame> audio = zorv::testing::make_aac_frames(peers, 60, 0);
    ASSERT_FALSE(audio.empty()) << "ffmpeg made no AAC frames";
    described_encoder audio_encoder;

    video_record param(
        {.width = 160, .height = 120, .bitrate = 300000, .frame_rate = 25, .key_interval = 12, .threads = 1});
    // Declared outside the writer's block because the encoder is still asked for its parameter
    // sets after the recording is closed.
    std::unique_ptr<zorv_encoder, encoder_closer> video_encoder(zorv_open_videoencoder(param.words));
    ASSERT_NE(video_encoder, nullptr);

    std::vector<sample_frame> written;
    {
        writer_ptr w(zorv_open_writer(ZORV_WRITER_TMF, path().c_str()));
        ASSERT_NE(w, nullptr);
        size_t next_audio = 0;
        auto store = [&](const sample_frame& f) {
            // ASSERT inside a lambda returns from the lambda only, so a failed write marks the
            // test failed but does not stop the loop. The frame is then missing from written as
            // well.
            ASSERT_GE(write(w.get(), f, audio_encoder.handle(), video_encoder.get()), 0);
            written.push_back(f);
        };
        for (int t = 0; t < 60; ++t) {
            // 25 frames a second are 40 ms apart, so the stamps run from 1000 to 1000 + 59 * 40 =
            // 3360.
            param[VIDEOENC_PTS_MS] = 1000 + t * 40;
            const zorv::testing::picture_ptr picture(
                zorv::testing::picture_from(zorv::testing::synthetic_image(160, 120, t), fourcc_i420));
            const int n = zorv_encode_videoframe(video_encoder.get(), param.words, picture.get());
            ASSERT_GE(n, 0);
            // Stores the audio due by this picture ahead of the video frame. The comparison uses t
            // * 40 without the 1000 ms offset of the video stamps, because the audio stamps start
            // near 0. The index carries on from picture to picture, so each audio frame is stored
            // once.
            for (; next_audio < audio.size() && audio[next_audio].pts <= static_cast<uint32_t>(t * 40); ++next_audio) {
                store(audio[next_audio]);
            }
            // A result of 0 means that the encoder took the picture but has no frame to give yet.
            if (n > 0) {
                store(encoded_frame(param.words));
            }
        }
        // A null picture asks for the frames still held back; the loop ends when a call gives
        // none. Without it the recording could hold fewer than the 60 frames counted below.
        while (zorv_encode_videoframe(video_encoder.get(), param.words, nullptr) > 0) {
            store(encoded_frame(param.words));
        }
    }
    const read_back r = read_all(path());
    EXPECT_EQ(r.last_result, tmf_read_end);
    EXPECT_EQ(r.frames, written);

    opened_recording rec(path());
    ASSERT_EQ(rec.result, tmf_open_done);
    byte_buffer sps, pps;
    // The encoder's own parameter sets are the reference for the header items.
    any_encoder::get_sps_pps(to_encoder(video_encoder.get()), &sps, &pps);
    ASSERT_GT(sps.length, 0);
    EXPECT_EQ(item_bytes(rec.items(), tmf_item_sps), bytes_t(sps.data, sps.data + sps.length));
    EXPECT_EQ(item_bytes(rec.items(), tmf_item_pps), bytes_t(pps.data, pps.data + pps.length));
    EXPECT_EQ(item_number(rec.items(), tmf_item_width), 160u);
    EXPECT_EQ(item_number(rec.items(), tmf_item_height), 120u);

    // The parameter sets of the header and the recorded video frames make a stream ffmpeg decodes.
    bytes_t stream;
    for (int type : {tmf_item_sps, tmf_item_pps}) {
        // The header stores each set bare, so a start code goes in front. The recorded frames are
        // appended as they are.
        stream.insert(stream.end(), {0, 0, 0, 1});
        const bytes_t set = item_bytes(rec.items(), type);
        stream.insert(stream.end(), set.begin(), set.end());
    }
    size_t video_frames = 0;
    for (const auto& f : r.frames) {
        if (f.stream == 2) {
            stream.insert(stream.end(), f.bytes.begin(), f.bytes.end());
            ++video_frames;
        }
    }
    // One frame for each of the 60 pictures, including those from the final drain.
    EXPECT_EQ(video_frames, 60u);
    ASSERT_TRUE(zorv::testing::write_file(path("video.h264"), stream));
    const Json::Value probe = zorv::testing::ffprobe_json(
        {"-count_frames", "-select_streams", "v:0", "-show_entries", "stream=width,height,nb_read_frames"},
        path("video.h264"));
    ASSERT_FALSE(probe.isNull());
    const Json::Value& s = probe["streams"][0];
    EXPECT_EQ(s["width"].asInt(), 160);
    EXPECT_EQ(s["height"].asInt(), 120);
    // ffprobe gives the count as text, and "-count_frames" makes it decode the stream instead of
    // trusting a stored number.
    EXPECT_EQ(std::stoi(s["nb_read_frames"].asString()), 60);
}

// A writer that dies before its close leaves a header holding the stream descriptions written when
// the streams began, so the conversion of the cut-off recording gives video that decodes whole.
TEST_F(WriterExports, RecordingCutOffBeforeItsCloseConvertsToVideoThatDecodes) {
    const std::string recording = path();
    // The writer runs in a child process so that it can vanish without any cleanup while the test
    // itself goes on.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 4 Mbit/s: enough bytes for several blocks to reach the file.
        video_record param(
            {.width = 160, .height = 120, .bitrate = 4000000, .frame_rate = 25, .key_interval = 25, .threads = 1});
        // Raw pointers on purpose: an owning pointer would suggest a close that must not happen
        // here.
        zorv_encoder* video = zorv_open_videoencoder(param.words);
        zorv_word* w = zorv_open_writer(ZORV_WRITER_TMF, recording.c_str());
        if (video == nullptr || w == nullptr) {
            // The codes tell the parent what went wrong: 1 for a failed open, 2 for a failed
            // write. _exit is used so that the child does not run the test framework's exit
            // handlers.
            _exit(1);
        }
        // Noise: pictures that do not compress, so that the frames fill several write blocks.
        av_picture* picture = create_av_picture(160, 120, fourcc_i420);
        // 250 pictures at 40 ms are 10 seconds, about 5 MB at the requested rate.
        for (int t = 0; t < 250; ++t) {
            // The unsigned product wraps, and because the factor is odd each t still gets a seed
            // of its own, so no two pictures are made from the same noise seed.
            zorv::testing::fill_noise(*picture, static_cast<uint32_t>(t + 1) * 2654435761u);
            param[VIDEOENC_PTS_MS] = 1000 + t * 40;
            if (zorv_encode_videoframe(video, param.words, picture) > 0 &&
                write(w, encoded_frame(param.words), nullptr, video) < 0) {
                _exit(2);
            }
        }
        _exit(0);  // no zorv_stop_writer: the header's closing rewrite and the buffered frames are lost
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code has a meaning only after a normal exit, so WIFEXITED is tested first.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    const read_back r = read_all(recording);
    ASSERT_EQ(r.open_result, tmf_open_done);
    // The reader recognises that the recording was not closed, yet still opens it and returns the
    // frames that reached the file.
    EXPECT_TRUE(r.unfinished);
    const auto video_frames = std::count_if(r.frames.begin(), r.frames.end(), [](const sample_frame& f) { return f.stream == 2; });
    // More than 25 frames is more than one key interval, so the recovered part goes beyond the
    // first group of pictures.
    ASSERT_GT(video_frames, 25) << "too little of the recording reached the file";
    opened_recording rec(recording);
    EXPECT_FALSE(item_bytes(rec.items(), tmf_item_sps).empty());
    EXPECT_FALSE(item_bytes(rec.items(), tmf_item_pps).empty());

    const std::string target = path("cut.mp4");
    // The result reports the damage, but the target is still written and is examined below.
    EXPECT_EQ(zorv_tmf2mp4(recording.c_str(), target.c_str(), 0, 1, nullptr), ZORV_TMF2MP4_DAMAGED);
    EXPECT_EQ(access(recording.c_str(), F_OK), 0) << "a recording that was not converted whole is kept";
    const Json::Value probe = zorv::testing::ffprobe_json(
        {"-count_frames", "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height,nb_read_frames"},
        target);
    ASSERT_FALSE(probe.isNull());
    const Json::Value& s = probe["streams"][0];
    EXPECT_EQ(s["codec_name"].asString(), "h264");
    EXPECT_EQ(s["width"].asInt(), 160);
    EXPECT_EQ(s["height"].asInt(), 120);
    // Each video frame that could be read from the cut-off recording must also come out of the MP4
    // file.
    EXPECT_EQ(std::stoi(s["nb_read_frames"].asString()), video_frames);
    EXPECT_EQ(zorv::testing::ffmpeg_decode_errors(target), "");
}

// Frames above 64 MiB: one whose end would lie at 2^32, one byte past what the header's offsets can
// hold, and lengths of 2^32 and more, which no 32-bit frame length holds. Each is refused, not
// reported as a full file: a caller that rolled over on ZORV_WRITER_FULL would roll over for ever.
// Their bytes lie in memory that cannot be read: the refusal comes before any copy.
TEST_F(WriterExports, FrameThatWouldPassFourGiBIsRefused) {
    const size_t span = size_t{1} << 32;
    // Reserves 4 GiB of addresses without access rights or backing memory. Reading a single byte
    // would end the process with a fault, so a copy made before the refusal could not go
    // unnoticed.
    void* unreadable = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);
    const sample_frame first = frame(2, 0, 1000, 1, 1);
    const sample_frame last = frame(1, 80, 7, 2);
    {
        writer_ptr w(zorv_open_writer(ZORV_WRITER_TMF, path().c_str()));
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(write(w.get(), first), 1000);
        const uint64_t start = ZORV_TMF_HEADER_BYTES + 1040;  // the first frame padded
        // The words are set directly because a sample_frame would need a real buffer of that size.
        // Key, stamps and encoder words remain from the write before.
        w.get()[ZORV_WRITER_MEDIA] = 2;
        w.get()[ZORV_WRITER_DATA] = reinterpret_cast<zorv_word>(unreadable);
        // The first length makes start + 32 + length exactly 2^32. The next two would become 0 if
        // cut to 32 bits and could then pass for empty frames. The last is one byte above 64 MiB,
        // far from the 4 GiB end, so the size alone must cause its refusal.
        for (const uint64_t length : {(uint64_t{1} << 32) - start - 32, uint64_t{1} << 32, uint64_t{1} << 33,
                                      uint64_t{64 << 20} + 1}) {
            SCOPED_TRACE(length);
            w.get()[ZORV_WRITER_LENGTH] = static_cast<zorv_word>(length);
            EXPECT_EQ(zorv_write_writer(w.get()), ZORV_WRITER_REFUSED);
        }
        // 1000 + 7: the refused frames added nothing to the total, and the writer still takes
        // ordinary frames.
        EXPECT_EQ(write(w.get(), last), 1007);
    }
    munmap(unreadable, span);
    const read_back r = read_all(path());
    EXPECT_EQ(r.frames, (std::vector<sample_frame>{first, last}));
    EXPECT_EQ(r.last_result, tmf_read_end);
}

TEST_F(WriterExports, FailingDiskIsReported) {
    // On Linux this device opens normally but fails each write with "no space left", so the error
    // can't show at the open.
    writer_ptr w(zorv_open_writer(ZORV_WRITER_TMF, "/dev/full"));
    ASSERT_NE(w, nullptr);
    const sample_frame f = frame(2, 0, 100000, 1);
    zorv_word result = 0;
    // The writer buffers, so early calls may succeed before anything goes to the device. Twenty
    // frames offer up to 2,000,000 bytes to force a write, and the loop stops at the first
    // negative result.
    for (int i = 0; i < 20 && result >= 0; ++i) {
        result = write(w.get(), f);
    }
    EXPECT_EQ(result, ZORV_WRITER_DISK_ERROR);
}

}  // namespace
