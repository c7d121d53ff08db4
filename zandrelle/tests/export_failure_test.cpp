// Every export that allocates, with each of its allocations failing in turn: an allocation failure
// the body does not handle itself reaches the export's guard, which traces it and gives the
// export's failure value; nothing escapes to the caller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/failing_new.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/stream/tests/loopback_peer.h"
#include "zandrelle/base/tests/trace_capture.h"
#include "zandrelle/base/trace.h"
#include "zandrelle/devices/display/tests/memory_window.h"
#include "zorv.h"

namespace zorv {
namespace {

// Allocations failed one by one from the first; a call that needs more is not followed further.
constexpr long most_allocations_failed = 400;

// Used for both the PCM and the coded stream, so the two rates agree.
constexpr int aac_rate = 44100;
constexpr int aac_frame_samples = 1024;
constexpr const char* loopback = "127.0.0.1";

// The records and the rows carry pointers as integer words. A null pointer becomes 0, which is why
// the exports that open something have 0 as their failure value.
template <typename T>
zorv_word word(T* pointer) {
    return reinterpret_cast<zorv_word>(pointer);
}

// One export: what it needs made before the call (run unarmed), the call itself (run with one
// allocation failing), and what frees what a call made, given the call's result.
struct export_row {
    // Must be the exact name that the guard traces, since the expected trace line is built from
    // it. Two rows may share a name, as the TMF and MPEG-TS writers do.
    const char* name;
    // Must differ from what a successful call returns, because the final run of each row checks
    // that the result is not this value.
    zorv_word failure;
    std::function<void()> before;
    std::function<zorv_word()> call;
    std::function<void(zorv_word)> after;
};

// What one run of a row leaves for the test to judge. By then the row's after step has run, so a
// handle in result may only be compared, not used.
struct attempt {
    // Stays 0 when the call lets an exception out, as the assignment is then not reached.
    zorv_word result = 0;
    bool failed = false;  // the allocation asked to fail came
    std::string trace;
};

// Runs one row once: before, the armed call, after. The before step comes ahead of the trace
// capture and the failing allocator, so its own allocations are not counted and its trace is not
// collected; the after step likewise runs when both are gone. Everything a call needs is therefore
// made anew for each attempt, and a call broken off halfway cannot spoil the next one.
attempt run_with_failing_allocation(const export_row& row, long nth) {
    if (row.before) {
        row.before();
    }
    attempt a;
    {
        testing::trace_capture capture(trace::lifecycle);
        try {
            // Lives only inside the try block and is also destroyed when an exception unwinds it,
            // so reporting the failure and reading the trace can allocate again. With nth 0 no
            // allocation fails.
            const testing::failing_new failing(nth);
            a.result = row.call();
            // Read while the object still exists; it tells whether the call got as far as its nth
            // allocation.
            a.failed = failing.failed();
        } catch (const std::exception& e) {
            // An exception that leaves an export becomes a test failure naming the row and the
            // allocation, and the remaining attempts still run.
            ADD_FAILURE() << row.name << " let " << e.what() << " out at allocation " << nth;
        }
        a.trace = capture.text();
    }
    // Also called after a failed attempt, so the cleanup of an opening row gets 0 then and passes
    // a null handle to the stop function.
    if (row.after) {
        row.after(a.result);
    }
    return a;
}

// Words of the records the rows use, and what they share: an AAC encoder, AAC frames it made, a
// recording of them, a picture.
class ExportFailure : public ::testing::Test {
protected:
    // The order matters: the encoder is opened first, encoding fills frames_, and the recording,
    // the ADTS file and the MPEG-TS file are then made from those frames. All of it happens with
    // allocations working, before a row is run.
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        zorv_initparam(ZORV_RECORD_VIDEOENC, video_record_);
        video_record_[VIDEOENC_STREAM_TYPE] = STREAM_TYPE_H264;
        video_record_[VIDEOENC_WIDTH] = 160;
        video_record_[VIDEOENC_HEIGHT] = 120;
        video_record_[VIDEOENC_BITRATE] = 200000;
        video_record_[VIDEOENC_FRAME_RATE] = 25;
        video_record_[VIDEOENC_THREADS] = 1;

        zorv_initparam(ZORV_RECORD_AUDIOENC, audio_record_);
        audio_record_[AUDIOENC_STREAM_TYPE] = STREAM_TYPE_AAC;
        audio_record_[AUDIOENC_IN_CHANNELS] = 1;
        audio_record_[AUDIOENC_IN_SAMPLE_RATE] = aac_rate;
        audio_record_[AUDIOENC_CHANNELS] = 1;
        audio_record_[AUDIOENC_SAMPLE_RATE] = aac_rate;
        audio_record_[AUDIOENC_BITRATE] = 64000;
        // A static member has the plain signature that the library calls; the fixture itself
        // travels as the user word below.
        audio_record_[AUDIOENC_CALLBACK] = word(&ExportFailure::keep_frame);
        audio_record_[AUDIOENC_USER] = word(this);
        // Four AAC frames of mono samples. The codec may hold some back, hence the check for at
        // least two frames below rather than for four.
        pcm_.assign(aac_frame_samples * 4, 0);
        for (size_t i = 0; i < pcm_.size(); ++i) {
            // The subtraction is done in size_t and wraps below zero; the cast keeps the low 16
            // bits, which gives the negative number meant. Sample 0 is -1000, sample 1 is -963,
            // and the highest possible is 999.
            pcm_[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
        }
        audio_encoder_ = zorv_open_audioencoder(audio_record_);
        ASSERT_NE(audio_encoder_, nullptr);
        ASSERT_EQ(encode_pcm(audio_encoder_), 0);
        ASSERT_GE(frames_.size(), 2u);

        recording_ = folder_.file("rec.tmf");
        other_recording_ = folder_.file("w.tmf");
        zorv_word* writer = zorv_open_writer(ZORV_WRITER_TMF, recording_.c_str());
        ASSERT_NE(writer, nullptr);
        for (size_t i = 0; i < frames_.size(); ++i) {
            ASSERT_GT(write_frame(writer, i), 0);
        }
        // Stopped here so that the recording is finished before the zorv_tmf2mp4 row reads it.
        zorv_stop_writer(writer);

        // An MPEG-TS file of the AAC frames, made by ffmpeg: the TS writer's stream list.
        ts_source_ = folder_.file("aac.ts");
        ts_file_ = folder_.file("w.ts");
        std::vector<uint8_t> adts;
        // Each ADTS frame has its own header with its length, so the frames joined end to end form
        // a readable AAC file.
        for (const auto& f : frames_) adts.insert(adts.end(), f.begin(), f.end());
        ASSERT_TRUE(testing::write_file(folder_.file("aac.adts"), adts));
        std::string errors;
        // The stream is copied, not encoded again, so the MPEG-TS file holds the AAC data of the
        // test's encoder. The test needs ffmpeg on the machine: without it SetUp stops here.
        ASSERT_EQ(testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "aac", "-i",
                                        folder_.file("aac.adts"), "-c", "copy", "-f", "mpegts", ts_source_},
                                       nullptr, &errors),
                  0)
            << errors;

        picture_ = create_av_picture(32, 16, 0x30323449);  // "I420"
        ASSERT_NE(picture_, nullptr);
    }

    // GoogleTest runs this even when an assertion ended SetUp early, which is why the handles
    // start as null. The picture goes in two steps: release_av_picture gives up the planes and
    // returns the record, which free then takes.
    void TearDown() override {
        zorv_stop_audioencoder(audio_encoder_, nullptr);
        std::free(release_av_picture(picture_));
    }

    static int keep_frame(int type, void* user, int length, void* data, void*) {
        if (type == MEDIA_CALLBACK_ENCODED_AUDIO && length > 0) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            // The bytes are copied because the frames are used long after the callback has
            // returned. The zorv_encode_audioframe row comes through here too, so frames_ keeps
            // growing during the test.
            static_cast<ExportFailure*>(user)->frames_.emplace_back(bytes, bytes + length);
        }
        return 0;
    }

    // Encodes the test's PCM, whose frames go to frames_.
    int encode_pcm(zorv_encoder* encoder) {
        audio_record_[AUDIOENC_PCM_DATA] = word(pcm_.data());
        audio_record_[AUDIOENC_PCM_LENGTH] = static_cast<zorv_word>(pcm_.size() * sizeof(int16_t));
        return zorv_encode_audioframe(encoder, audio_record_);
    }

    // Writes AAC frame i, described by the test's encoder.
    zorv_word write_frame(zorv_word* writer, size_t i) {
        writer[ZORV_WRITER_MEDIA] = 1;
        writer[ZORV_WRITER_KEY] = 1;
        // A frame of 1024 samples lasts about 23 ms at 44100 Hz, so frame 3 is stamped 69. Audio
        // is not reordered, so both stamps are equal.
        writer[ZORV_WRITER_PTS_MS] = static_cast<zorv_word>(i * 23);
        writer[ZORV_WRITER_DTS_MS] = static_cast<zorv_word>(i * 23);
        writer[ZORV_WRITER_DATA] = word(frames_[i].data());
        writer[ZORV_WRITER_LENGTH] = static_cast<zorv_word>(frames_[i].size());
        writer[ZORV_WRITER_AUDIO_ENCODER] = word(audio_encoder_);
        writer[ZORV_WRITER_VIDEO_ENCODER] = 0;
        return zorv_write_writer(writer);
    }

    // AAC frame 0 to a TS writer whose streams come from the test's TS file.
    zorv_word write_ts_frame(zorv_word* writer) {
        writer[ZORV_WRITER_MEDIA] = 1;
        writer[ZORV_WRITER_KEY] = 1;
        writer[ZORV_WRITER_PTS_MS] = 0;
        writer[ZORV_WRITER_DTS_MS] = 0;
        writer[ZORV_WRITER_DATA] = word(frames_[0].data());
        writer[ZORV_WRITER_LENGTH] = static_cast<zorv_word>(frames_[0].size());
        // No encoder describes the stream here; the reader set below does.
        writer[ZORV_WRITER_AUDIO_ENCODER] = 0;
        writer[ZORV_WRITER_VIDEO_ENCODER] = 0;
        writer[ZORV_WRITER_READER] = word(ts_reader_);
        return zorv_write_writer(writer);
    }

    // A packer_frame record of AAC frame 0.
    const zorv_word* packer_frame() {
        // Cleared on each call, so no word of an earlier attempt remains. The record is a member,
        // and the pointer returned stays good for the life of the fixture.
        zorv_initparam(ZORV_RECORD_PACKER_FRAME, packer_record_);
        packer_record_[PACKER_FRAME_MEDIA_TYPE] = 1;
        packer_record_[PACKER_FRAME_STREAM_TYPE] = STREAM_TYPE_AAC;
        packer_record_[PACKER_FRAME_DATA] = word(frames_[0].data());
        packer_record_[PACKER_FRAME_LENGTH] = static_cast<zorv_word>(frames_[0].size());
        packer_record_[PACKER_FRAME_AUDIO_ENCODER] = word(audio_encoder_);
        return packer_record_;
    }

    // Builds the table of exports under test. The lambdas run after this function has returned, so
    // they capture its local paths by value and reach the rest through this. Handles that a before
    // step makes are kept in members, because the call and the after step must find them again. A
    // new row needs a call that succeeds when no allocation fails.
    std::vector<export_row> rows() {
        const std::string target = folder_.file("out.mp4");
        const std::string bmp = folder_.file("picture.bmp");
        return {
            {"zorv_open_videoencoder", 0, nullptr, [this] { return word(zorv_open_videoencoder(video_record_)); },
             [](zorv_word e) { zorv_stop_videoencoder(reinterpret_cast<zorv_encoder*>(e), nullptr); }},
            {"zorv_open_audioencoder", 0, nullptr, [this] { return word(zorv_open_audioencoder(audio_record_)); },
             [](zorv_word e) { zorv_stop_audioencoder(reinterpret_cast<zorv_encoder*>(e), nullptr); }},
            {"zorv_encode_audioframe", ZORV_AUDIOENC_FAILED,
             [this] { second_encoder_ = zorv_open_audioencoder(audio_record_); },
             [this] { return static_cast<zorv_word>(encode_pcm(second_encoder_)); },
             [this](zorv_word) { zorv_stop_audioencoder(second_encoder_, nullptr); }},
            {"zorv_open_synqueue", 0, nullptr, [] { return word(zorv_open_synqueue(500, nullptr, nullptr)); },
             [](zorv_word q) { zorv_stop_synqueue(reinterpret_cast<synqueue*>(q)); }},
            {"zorv_open_writer", 0, nullptr,
             [this] { return word(zorv_open_writer(ZORV_WRITER_TMF, other_recording_.c_str())); },
             [](zorv_word w) { zorv_stop_writer(reinterpret_cast<zorv_word*>(w)); }},
            {"zorv_write_writer", ZORV_WRITER_REFUSED,
             [this] { writer_ = zorv_open_writer(ZORV_WRITER_TMF, other_recording_.c_str()); },
             [this] { return write_frame(writer_, 0); }, [this](zorv_word) { zorv_stop_writer(writer_); }},
            // The MPEG-TS writer: its packer, file buffer and frame copy.
            {"zorv_open_writer", 0, nullptr,
             [this] { return word(zorv_open_writer(ZORV_WRITER_MPEGTS, ts_file_.c_str())); },
             [](zorv_word w) { zorv_stop_writer(reinterpret_cast<zorv_word*>(w)); }},
            {"zorv_write_writer", ZORV_WRITER_REFUSED,
             [this] {
                 // The reader is opened unarmed with the writer, so only the write itself meets
                 // the failing allocation.
                 ts_reader_ = zorv_open_reader(ZORV_READER_MPG, ts_source_.c_str(), nullptr, nullptr);
                 writer_ = zorv_open_writer(ZORV_WRITER_MPEGTS, ts_file_.c_str());
             },
             [this] { return write_ts_frame(writer_); },
             [this](zorv_word) {
                 // The writer goes first, as its record still holds the pointer to the reader.
                 zorv_stop_writer(writer_);
                 zorv_stop_reader(ts_reader_);
             }},
            {"zorv_tmf2mp4", ZORV_TMF2MP4_TARGET_FAILED, nullptr,
             [this, target] {
                 return static_cast<zorv_word>(zorv_tmf2mp4(recording_.c_str(), target.c_str(), 0, 0, nullptr));
             },
             [target](zorv_word) { std::remove(target.c_str()); }},
            {"zorv_miscopera", -1, nullptr,
             [this, bmp] {
                 // The void pointer parameter needs the const_cast. The path is the same for each
                 // attempt, so no after step is needed to free a handle.
                 return static_cast<zorv_word>(zorv_miscopera(ZORV_MISC_PICTURE, ZORV_MISC_PICTURE_SAVE_BMP, 0,
                                                              picture_, const_cast<char*>(bmp.c_str())));
             },
             nullptr},
            {"zorv_open_videoshow", 0, nullptr,
             [this] { return word(zorv_open_videoshow(window_.handle(), 32, 16, 0x30323449)); },  // "I420"
             [](zorv_word d) { zorv_stop_videoshow(reinterpret_cast<zorv_videoshow*>(d)); }},
            {"zorv_open_packer", 0, nullptr,
             [] { return word(zorv_open_packer(ZORV_PACKER_RTMP, 0, 0, nullptr, nullptr, 0)); },
             [](zorv_word p) { zorv_stop_packer(reinterpret_cast<zorv_packer*>(p)); }},
            {"zorv_write_packerframe", -1,
             [this] { packer_ = zorv_open_packer(ZORV_PACKER_RTMP, 0, 0, nullptr, nullptr, 0); },
             [this] { return static_cast<zorv_word>(zorv_write_packerframe(packer_, packer_frame())); },
             [this](zorv_word) { zorv_stop_packer(packer_); }},
            {"zorv_open_communication", 0, nullptr,
             [] { return word(zorv_open_communication(ZORV_COMMUNICATION_TCP)); },
             [](zorv_word c) { zorv_stop_communication(reinterpret_cast<zorv_communication*>(c)); }},
            {"zorv_opt_communication", -1,
             [this] { communication_ = zorv_open_communication(ZORV_COMMUNICATION_TCP); },
             [this] {
                 return static_cast<zorv_word>(zorv_opt_communication(communication_, ZORV_COMMU_CONNECT,
                                                                      listener_.port(), const_cast<char*>(loopback)));
             },
             [this](zorv_word) {
                 zorv_stop_communication(communication_);
                 // Takes the connection of this attempt off the listener, so that hundreds of
                 // attempts do not fill its queue. An attempt that failed before connecting leaves
                 // none, and -1 is then skipped.
                 const int accepted = listener_.accept_one(0);
                 if (accepted != -1) {
                     ::close(accepted);
                 }
             }},
        };
    }

    testing::temp_folder folder_;
    zorv_word video_record_[VIDEOENC_WORDS];
    zorv_word audio_record_[AUDIOENC_WORDS];
    zorv_word packer_record_[PACKER_FRAME_WORDS];
    std::vector<int16_t> pcm_;
    // Filled by keep_frame. The writer and packer records point into these buffers rather than
    // owning a copy.
    std::vector<std::vector<uint8_t>> frames_;
    zorv_encoder* audio_encoder_ = nullptr;
    std::string recording_;
    std::string other_recording_;  // written by the writer's rows
    std::string ts_source_;        // AAC in MPEG-TS, read by the TS writer's row
    std::string ts_file_;          // written by the TS writer's rows
    testing::loopback_listener listener_;  // connected to by the communication's row
    av_picture* picture_ = nullptr;
    testing::memory_window window_{64, 32, 32};  // the display's window

    // Made by a row's before step for its call.
    zorv_encoder* second_encoder_ = nullptr;
    // Shared by the TMF and the MPEG-TS write rows; each opens its own writer in before and stops
    // it in after.
    zorv_word* writer_ = nullptr;
    zorv_word* ts_reader_ = nullptr;
    zorv_packer* packer_ = nullptr;
    zorv_communication* communication_ = nullptr;
};

// For each row the 1st allocation fails, then the 2nd, and so on, until a call finishes without
// reaching the chosen one. A call with five allocations is thus run six times: five with a
// failure, and a sixth that ends the loop. One more run with nothing failing then shows that the
// row really works, so that a call which always fails cannot pass.
TEST_F(ExportFailure, AnAllocationFailureTheBodyLeavesReachesTheGuardAndGivesTheFailureValue) {
    for (const export_row& row : rows()) {
        SCOPED_TRACE(row.name);
        // The text after the name is what() of std::bad_alloc in libstdc++, so the match depends
        // on that library.
        const std::string guard_line = std::string(row.name) + ": std::bad_alloc\n";
        int guarded = 0;
        long nth = 1;
        for (; nth <= most_allocations_failed; ++nth) {
            const attempt a = run_with_failing_allocation(row, nth);
            if (!a.failed) {
                break;  // the call made fewer allocations
            }
            // Without the guard line the body dealt with the failure itself, and its result is
            // left open: it may even have succeeded. Only a failure that reached the guard must
            // give the failure value.
            if (a.trace.find(guard_line) != std::string::npos) {
                ++guarded;
                EXPECT_EQ(a.result, row.failure) << "allocation " << nth;
            }
        }
        // At least one failure must reach the guard, or the row would prove nothing about it. Both
        // ends of the loop leave nth one past the last failed allocation: 6 after five of them, or
        // 401 at the limit, so nth - 1 is the number tried.
        EXPECT_GT(guarded, 0) << "no failure reached the guard in " << nth - 1 << " allocations";
        // With every allocation granted the call succeeds, with no guard line.
        const attempt whole = run_with_failing_allocation(row, 0);
        EXPECT_NE(whole.result, row.failure);
        EXPECT_EQ(whole.trace.find(guard_line), std::string::npos) << whole.trace;
    }
}

}  // namespace
}  // namespace zorv
