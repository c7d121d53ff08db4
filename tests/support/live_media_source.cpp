/*
 * Feeds synthetic pictures and a sine tone through real encoders and records what comes out at
 * each stage in one live_media_run. Encoded video and the main audio encoder's frames go into the
 * queue, whose callback on_media turns each into a packer record plus a given_frame copy and
 * passes both to write. A second audio encoder gets the same blocks but reports straight to the
 * run, as the reference for what the queue was fed. The callbacks hold raw pointers to objects on
 * the stack of the run functions, so queue, encoders and packer must be stopped before those
 * functions return.
 */
#include "tests/support/live_media_source.h"

#include <algorithm>
#include <mutex>

#include "tests/support/audio_signal.h"
#include "tests/support/video_record.h"
#include "zandrelle/codec/tests/h264_test_support.h"
#include "zorv.h"

namespace zorv::testing {

// Keeps the delivery order, so stamps of one medium can be checked for order directly; a medium
// that never arrived gives an empty vector.
std::vector<given_frame> live_media_run::of_medium(int media_type) const {
    std::vector<given_frame> out;
    std::copy_if(given.begin(), given.end(), std::back_inserter(out),
                 [&](const given_frame& g) { return g.media_type == media_type; });
    return out;
}

namespace {

constexpr unsigned queue_threshold_ms = 3000;
constexpr int drain_limit = 64;  // more drained frames than this means the drain never ends

// The engine's side of the queue and the packer: every frame the queue hands on is written to the
// packer under the packer lock, in the record the engine fills.
struct engine_side {
    const live_media_plan* plan = nullptr;
    const packer_writer* write_frame = nullptr;
    live_media_run* run = nullptr;
    std::mutex packer_lock;
    zorv_encoder* audio = nullptr;
    zorv_encoder* video = nullptr;
    int videos_written = 0;

    // The lock covers the bookkeeping as well as the write, so the order of run->given is the
    // order in which the packer saw the frames. The frame is noted before the write, so one the
    // packer refuses is still in given and shows up in packer_failures too.
    int write(zorv_word* record, given_frame given) {
        std::lock_guard<std::mutex> hold(packer_lock);
        run->given.push_back(std::move(given));
        // The count goes up only for video, because the media type is tested first. It is compared
        // before it is raised, so the plan's number is a zero-based index: 2 sends the null record
        // just before the third video frame, and -1 never matches.
        if (record[PACKER_FRAME_MEDIA_TYPE] == 2 && videos_written++ == plan->headers_again_before_video) {
            (*write_frame)(nullptr);
        }
        const int result = (*write_frame)(record);
        if (result != 0) {
            ++run->packer_failures;
        }
        return result;
    }

    // The encoder handles are read from e at call time, not bound when the queue opens, because
    // the queue has to exist before the encoders that are given it.
    static int on_media(int type, void* user, int length, void* data, void* info) {
        auto* e = static_cast<engine_side*>(user);
        if (info == nullptr || (type != MEDIA_CALLBACK_ENCODED_AUDIO && type != MEDIA_CALLBACK_ENCODED_VIDEO)) {
            return 0;
        }
        zorv_word r[PACKER_FRAME_WORDS];
        zorv_initparam(ZORV_RECORD_PACKER_FRAME, r);
        r[PACKER_FRAME_AUDIO_ENCODER] = reinterpret_cast<zorv_word>(e->audio);
        r[PACKER_FRAME_VIDEO_ENCODER] = reinterpret_cast<zorv_word>(e->video);
        given_frame g;
        if (type == MEDIA_CALLBACK_ENCODED_AUDIO) {
            auto* words = static_cast<zorv_word*>(info);
            // Written into the queue's own info block, since the record below passes that same
            // pointer on to the packer; both values must be in place before write is called.
            words[AUDIO_FRAME_INFO_CHANNELS] = e->plan->channels;
            words[AUDIO_FRAME_INFO_SAMPLE_RATE] = e->plan->sample_rate;
            r[PACKER_FRAME_MEDIA_TYPE] = 1;
            r[PACKER_FRAME_STREAM_TYPE] = e->plan->audio_stream_type;
            r[PACKER_FRAME_PTS_MS] = words[AUDIO_FRAME_INFO_STAMP_MS];
            r[PACKER_FRAME_DATA] = reinterpret_cast<zorv_word>(data);
            r[PACKER_FRAME_LENGTH] = length;
            r[PACKER_FRAME_INFO] = reinterpret_cast<zorv_word>(info);
            const auto* at = static_cast<const uint8_t*>(data);
            // The bytes are copied, so what the run holds does not depend on how long the queue
            // keeps its buffer.
            g = {1, words[AUDIO_FRAME_INFO_STAMP_MS], 0, 0, std::vector<uint8_t>(at, at + length)};
        } else {
            const auto* f = static_cast<const media_frame*>(info);
            // The encoded bytes start offset bytes into the payload and run for f->size; the
            // callback's length argument is not used for video.
            const uint8_t* frame = f->payload + f->offset;
            r[PACKER_FRAME_MEDIA_TYPE] = f->media_type;
            r[PACKER_FRAME_STREAM_TYPE] = f->stream_type;
            r[PACKER_FRAME_KEY] = f->key;
            // The timescale counts units per millisecond here: with 90, a pts of 4230 becomes 47.
            // The copy below takes its stamps back from the record, so a test compares exactly the
            // values the packer got.
            r[PACKER_FRAME_PTS_MS] = static_cast<zorv_word>(f->pts / f->timescale);
            r[PACKER_FRAME_DTS_MS] = static_cast<zorv_word>(f->dts / f->timescale);
            r[PACKER_FRAME_DATA] = reinterpret_cast<zorv_word>(frame);
            r[PACKER_FRAME_LENGTH] = f->size;
            g = {2, r[PACKER_FRAME_PTS_MS], r[PACKER_FRAME_DTS_MS], f->key,
                 std::vector<uint8_t>(frame, frame + f->size)};
        }
        return e->write(r, std::move(g));
    }
};

// The mode-4 packer's output on its way to the test's sink.
struct sink_side {
    const packed_sink* sink = nullptr;
    int failures = 0;

    // Inside zorv_write_packerframe, so under the packer lock.
    static int on_packed(int type, void* user, int length, void* data, void*) {
        // A block the sink refuses is only counted; the packer is told 0 either way, so the run
        // goes on and the refusal shows in sink_failures.
        auto* s = static_cast<sink_side*>(user);
        if (type == MEDIA_CALLBACK_PACKED_OUTPUT &&
            !(*s->sink)(static_cast<const uint8_t*>(data), static_cast<size_t>(length))) {
            ++s->failures;
        }
        return 0;
    }
};

// The twin audio encoder's frames, delivered during its encode call on the caller's thread.
int on_twin_audio(int type, void* user, int length, void* data, void* info) {
    // Here user is the run itself, not an engine_side. No lock is needed, because audio_emitted is
    // filled on the thread that encodes, while the queue's worker adds to given.
    if (type == MEDIA_CALLBACK_ENCODED_AUDIO && info != nullptr) {
        const auto* at = static_cast<const uint8_t*>(data);
        static_cast<live_media_run*>(user)->audio_emitted.emplace_back(
            static_cast<const zorv_word*>(info)[AUDIO_FRAME_INFO_STAMP_MS], std::vector<uint8_t>(at, at + length));
    }
    return 0;
}

// Shared by the main encoder and its twin so that their settings cannot drift apart; the caller
// then adds the one difference, a queue or a callback. Input and output have the same rate and
// channel count.
void audio_params(const live_media_plan& plan, zorv_word* a) {
    zorv_initparam(ZORV_RECORD_AUDIOENC, a);
    a[AUDIOENC_STREAM_TYPE] = plan.audio_stream_type;
    a[AUDIOENC_IN_CHANNELS] = plan.channels;
    a[AUDIOENC_IN_SAMPLE_RATE] = plan.sample_rate;
    a[AUDIOENC_CHANNELS] = plan.channels;
    a[AUDIOENC_SAMPLE_RATE] = plan.sample_rate;
    a[AUDIOENC_BITRATE] = plan.audio_bitrate;
}

// The key interval is wanted in frames, so the plan's seconds are multiplied by the rate: 3 s at
// 25 frames per second gives 75.
video_record video_params(const live_media_plan& plan, synqueue* queue) {
    return video_record({.width = plan.width,
                         .height = plan.height,
                         .bitrate = plan.video_bitrate,
                         .frame_rate = plan.frame_rate,
                         .key_interval = plan.key_interval_s * plan.frame_rate,
                         .rate_factor = 3,
                         .threads = 8,
                         .h264_settings = plan.h264_settings,
                         .queue = queue});
}

}  // namespace

live_media_run run_live_media(const live_media_plan& plan, const packed_sink& sink) {
    sink_side s;
    s.sink = &sink;
    zorv_packer* packer = zorv_open_packer(ZORV_PACKER_RTMP, 0, 0, &sink_side::on_packed, &s, 0);
    if (packer == nullptr) {
        live_media_run run;
        run.problems.push_back("open failed: packer");
        return run;
    }
    const auto write_frame = [packer](const zorv_word* frame) { return zorv_write_packerframe(packer, frame); };
    live_media_run run = run_live_media_to_packer(plan, write_frame);
    // The queue has been stopped by now, so its worker writes no more and the count can be read
    // without the lock.
    run.sink_failures = s.failures;
    zorv_stop_packer(packer);
    return run;
}

live_media_run run_live_media_to_packer(const live_media_plan& plan, const packer_writer& write_frame) {
    live_media_run run;
    engine_side e;
    e.plan = &plan;
    e.write_frame = &write_frame;
    e.run = &run;
    const auto problem = [&](const std::string& what, int result) {
        run.problems.push_back(what + ": " + std::to_string(result));
    };

    // Opened first, because both the audio and the video encoder take the queue's handle in their
    // opening records.
    synqueue* queue = zorv_open_synqueue(queue_threshold_ms, &engine_side::on_media, &e);
    zorv_word a[AUDIOENC_WORDS];
    audio_params(plan, a);
    a[AUDIOENC_SYNQUEUE] = reinterpret_cast<zorv_word>(queue);
    e.audio = zorv_open_audioencoder(a);
    zorv_word twin_a[AUDIOENC_WORDS];
    audio_params(plan, twin_a);
    twin_a[AUDIOENC_CALLBACK] = reinterpret_cast<zorv_word>(&on_twin_audio);
    twin_a[AUDIOENC_USER] = reinterpret_cast<zorv_word>(&run);
    zorv_encoder* twin = zorv_open_audioencoder(twin_a);
    video_record v = video_params(plan, queue);
    e.video = zorv_open_videoencoder(v.words);

    // All four handles are needed: if one is null nothing is encoded, and a single problem line
    // stands for whichever failed.
    if (queue != nullptr && e.audio != nullptr && twin != nullptr && e.video != nullptr) {
        const int frame_ms = plan.frame_ms();
        const int block_frames = plan.sample_rate * plan.block_ms / 1000;
        // Rounded up so that the sound lasts at least as long as the pictures: 150 pictures of 33
        // ms are 4950 ms, which takes 124 blocks of 40 ms. With the default rate a block is 44100
        // * 40 / 1000 = 1764 samples per channel.
        const int blocks = (plan.video_frames * frame_ms + plan.block_ms - 1) / plan.block_ms;
        const auto channels = static_cast<unsigned>(plan.channels);
        // One tone for the whole run, cut into blocks below, so the wave continues across block
        // borders without a jump.
        const std::vector<int16_t> tone =
            make_sine(static_cast<unsigned>(plan.sample_rate), channels, static_cast<size_t>(blocks) * block_frames,
                      std::vector<double>(channels, plan.tone_hz), std::vector<double>(channels, 0.3));
        int next_block = 0;
        // Encodes the blocks stamped up to and including t, and next_block remembers where to go
        // on. With the defaults the pictures at 7 and 47 ms bring no sound, and the one at 87 ms
        // is preceded by the block at 60 ms.
        const auto encode_audio_until = [&](int64_t t) {
            for (; next_block < blocks && plan.first_block_ms + next_block * plan.block_ms <= t; ++next_block) {
                zorv_word format[PCM_FORMAT_WORDS] = {};
                format[PCM_FORMAT_CHANNELS] = plan.channels;
                format[PCM_FORMAT_SAMPLE_RATE] = plan.sample_rate;
                format[PCM_FORMAT_STAMP_MS] = plan.first_block_ms + next_block * plan.block_ms;
                // Both encoders get the same samples, length and stamp, which is what makes the
                // twin's frames comparable; p == a picks the encoder that belongs to the record.
                for (zorv_word* p : {a, twin_a}) {
                    p[AUDIOENC_PCM_DATA] = reinterpret_cast<zorv_word>(tone.data() + static_cast<size_t>(next_block) *
                                                                                         block_frames * channels);
                    p[AUDIOENC_PCM_LENGTH] = static_cast<zorv_word>(block_frames * channels * sizeof(int16_t));
                    p[AUDIOENC_PCM_FORMAT] = reinterpret_cast<zorv_word>(format);
                    const int result = zorv_encode_audioframe(p == a ? e.audio : twin, p);
                    if (result != 0) {
                        problem("zorv_encode_audioframe, block " + std::to_string(next_block), result);
                    }
                }
            }
        };
        for (int i = 0; i < plan.video_frames; ++i) {
            const int64_t stamp = plan.first_picture_ms + static_cast<int64_t>(i) * frame_ms;
            encode_audio_until(stamp);
            av_picture* picture =
                picture_from(synthetic_image(plan.width, plan.height, i), ZORV_FOURCC('Y', 'U', 'Y', '2'));
            // Both stamps are set anew for each picture, because the encoder returns the stamps of
            // the frame it puts out in these same fields, and that frame may belong to an earlier
            // picture.
            v[VIDEOENC_PTS_MS] = static_cast<zorv_word>(stamp);
            v[VIDEOENC_DTS_MS] = static_cast<zorv_word>(stamp);
            const int result = zorv_encode_videoframe(e.video, v.words, picture);
            free_picture(picture);
            if (result != 0) {
                problem("zorv_encode_videoframe, picture " + std::to_string(i), result);
                continue;
            }
            ++run.pictures;
            // A length of 0 is no failure: the picture was taken, but no frame came out for it
            // yet.
            if (v[VIDEOENC_OUT_LENGTH] > 0) {
                run.video_encoded.emplace_back(v[VIDEOENC_PTS_MS], v[VIDEOENC_DTS_MS]);
            }
        }
        // Sends the blocks stamped after the last picture. With the defaults that picture is at
        // 5967 ms, which leaves the blocks at 5980 and 6020 ms; the block count ends the loop.
        encode_audio_until(INT64_MAX);
        for (int i = 0; i < drain_limit; ++i) {
            // Without a picture the encoder hands out a frame it still holds, one per call, until
            // a call yields none.
            const int result = zorv_encode_videoframe(e.video, v.words, nullptr);
            if (result != 0) {
                problem("zorv_encode_videoframe, drain", result);
                break;
            }
            if (v[VIDEOENC_OUT_LENGTH] <= 0) {
                break;
            }
            run.video_encoded.emplace_back(v[VIDEOENC_PTS_MS], v[VIDEOENC_DTS_MS]);
            ++run.video_drained;
        }
        // Flushed only after the drain, since the drained frames go through the queue as well and
        // would otherwise miss the flush.
        run.flushed = zorv_flush_synqueue(queue);
        if (run.flushed < 0) {
            problem("zorv_flush_synqueue", run.flushed);
        }
    } else {
        run.problems.push_back("open failed: queue, audio encoder, twin or video encoder");
    }
    // The queue first: its worker is the packer's only writer. The packer, which names the encoders
    // in what it writes, is the caller's and stopped after.
    zorv_stop_synqueue(queue);
    zorv_stop_videoencoder(e.video, v.words);
    zorv_stop_audioencoder(e.audio, a);
    zorv_stop_audioencoder(twin, twin_a);
    return run;
}

}  // namespace zorv::testing
