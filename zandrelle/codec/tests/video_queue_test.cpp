// The encode path with a synchronising queue in word 9: frames reach the queue's callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "tests/support/video_record.h"
#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/av_picture.h"
#include "zandrelle/codec/tests/h264_test_support.h"

namespace zorv {
namespace {

using testing::free_picture;
using testing::picture_from;
using testing::synthetic_image;
using testing::video_record;

// What the queue's callback saw of each video frame.
struct delivered_frame {
    std::vector<uint8_t> bytes;
    // Distance from the start of the frame's payload buffer to its first byte of data.
    int offset = 0;
    int media_type = 0, stream_type = 0, key = 0;
    // Ticks per millisecond, so 90 means that pts and dts count a 90 kHz clock.
    uint32_t timescale = 0;
    int64_t pts = 0, dts = 0;
};

// Collects what the queue delivers. The callback changes the lists under the lock;
// encode_through_queue reads them without it, after the queue has been stopped.
struct delivery_log {
    std::mutex lock;
    std::vector<delivered_frame> frames;
    int other_types = 0;

    // Static, because the queue takes a plain function pointer; the log itself comes back through
    // the user pointer given when the queue was opened.
    static int on_media(int type, void* user, int, void*, void* info) {
        auto* log = static_cast<delivery_log*>(user);
        std::lock_guard<std::mutex> hold(log->lock);
        // info is read as a media_frame only for encoded video. Other types are counted so that a
        // test can show none came.
        if (type != MEDIA_CALLBACK_ENCODED_VIDEO) {
            ++log->other_types;
            return 0;
        }
        const auto* f = static_cast<const media_frame*>(info);
        delivered_frame d;
        // The data starts offset bytes into the payload. It is copied because the log outlives the
        // callback.
        d.bytes.assign(f->payload + f->offset, f->payload + f->offset + f->size);
        d.offset = f->offset;
        d.media_type = f->media_type;
        d.stream_type = f->stream_type;
        d.key = f->key;
        d.timescale = f->timescale;
        d.pts = f->pts;
        d.dts = f->dts;
        log->frames.push_back(std::move(d));
        return 0;
    }
};

// What the record showed for a frame when it was queued.
struct queued_frame {
    std::vector<uint8_t> bytes;
    int offset = 0;  // from the start of the encoder's output buffer
    int idr = 0;
};

struct queue_run {
    // A repeated stamp would overwrite its entry, so the size check in the test also proves that
    // the stamps are distinct.
    std::map<int64_t, queued_frame> queued;  // by PTS in ms
    std::vector<delivered_frame> delivered;
    // Number of frames that were still waiting in the queue when it was flushed.
    int flushed = 0;
    int other_types = 0;
};

// Encodes count pictures through a queue opened with the threshold, drains the encoder (until a
// drain call queues nothing), flushes the queue and stops it.
queue_run encode_through_queue(int count, unsigned threshold, int64_t (*stamp)(int)) {
    queue_run run;
    delivery_log log;
    // The queue keeps the address of log, so log has to live until the queue is stopped.
    synqueue* queue = zorv_open_synqueue(threshold, &delivery_log::on_media, &log);
    EXPECT_NE(queue, nullptr);
    video_record r({.width = 320, .height = 240, .bitrate = 800000, .frame_rate = 25, .key_interval = 25,
                    .rate_factor = 3, .threads = 2, .queue = queue});
    zorv_encoder* e = zorv_open_videoencoder(r.words);
    EXPECT_NE(e, nullptr);
    const uint8_t* buffer = to_encoder(e)->video.output_buffer;
    const auto note = [&](int result) {
        EXPECT_EQ(result, 0);  // queued frames are reported by the record, not the result
        // A length of 0 means that this call queued no frame, because the encoder is still holding
        // pictures.
        if (r[VIDEOENC_OUT_LENGTH] > 0) {
            const auto* data = reinterpret_cast<const uint8_t*>(r[VIDEOENC_OUT_DATA]);
            queued_frame q;
            q.bytes.assign(data, data + r[VIDEOENC_OUT_LENGTH]);
            q.offset = static_cast<int>(data - buffer);
            q.idr = static_cast<int>(r[VIDEOENC_OUT_KEY]);
            // After the call the PTS word holds the stamp of the frame that came out, not of the
            // picture that went in.
            run.queued[r[VIDEOENC_PTS_MS]] = std::move(q);
        }
    };
    for (int i = 0; i < count; ++i) {
        av_picture* q = picture_from(synthetic_image(320, 240, i), fourcc_yuy2);
        r[VIDEOENC_PTS_MS] = static_cast<zorv_word>(stamp(i));
        note(zorv_encode_videoframe(e, r.words, q));
        free_picture(q);
    }
    // The result is 0 whether or not a frame was queued, so the length word decides when the
    // encoder is empty.
    do {
        note(zorv_encode_videoframe(e, r.words, nullptr));
    } while (r[VIDEOENC_OUT_LENGTH] > 0);
    // The order matters: the encoder stops first so that nothing more enters the queue, the flush
    // delivers the rest, and the log is read only after the queue has stopped.
    zorv_stop_videoencoder(e, r.words);
    run.flushed = zorv_flush_synqueue(queue);
    zorv_stop_synqueue(queue);
    run.delivered = log.frames;
    run.other_types = log.other_types;
    return run;
}

int64_t regular(int i) { return 40 * i; }
// Gives 0, 150, 300, 340, 380: two wide steps, then the regular 40 ms.
int64_t late_start(int i) { return i < 3 ? 150 * i : 300 + 40 * (i - 2); }

TEST(VideoEncodeQueue, FramesArriveWithNinetyKilohertzStampsInDecodeOrderAndNoneIsLost) {
    for (auto stamp : {regular, late_start}) {
        SCOPED_TRACE(stamp == regular ? "regular" : "late start, first DTS below zero");
        const int count = 120;  // 4.8 s: the queue starts releasing before the end
        const queue_run run = encode_through_queue(count, 1000, stamp);
        ASSERT_EQ(run.queued.size(), static_cast<size_t>(count));
        ASSERT_EQ(run.delivered.size(), static_cast<size_t>(count));
        // A count between 0 and 120 shows that some frames were released while encoding and the
        // others by the flush.
        EXPECT_GT(run.flushed, 0);
        EXPECT_LT(run.flushed, count);
        EXPECT_EQ(run.other_types, 0);
        for (size_t i = 0; i < run.delivered.size(); ++i) {
            const delivered_frame& d = run.delivered[i];
            EXPECT_EQ(d.media_type, 2);
            EXPECT_EQ(d.stream_type, STREAM_TYPE_H264);
            EXPECT_EQ(d.timescale, 90u);
            // Stamps are whole milliseconds times 90, so the division below loses nothing: 80 ms
            // arrives as 7200 and is found again under 80.
            EXPECT_EQ(d.pts % 90, 0) << i;
            if (i > 0) {
                EXPECT_GT(d.dts, run.delivered[i - 1].dts) << i;  // decode order
            }
            const auto it = run.queued.find(d.pts / 90);
            ASSERT_NE(it, run.queued.end()) << d.pts;
            const queued_frame& q = it->second;
            EXPECT_EQ(d.bytes, q.bytes) << i;
            // The copy keeps the headroom the frame had in the encoder's output buffer.
            EXPECT_EQ(d.offset, q.offset) << i;
            EXPECT_EQ(d.key == 1, q.idr == 1) << i;
        }
        std::vector<int64_t> presented;
        for (const auto& d : run.delivered) {
            presented.push_back(d.pts / 90);
        }
        // Delivery follows decode order, so the stamps are sorted before they are compared with
        // the inputs. Regular picture 1 must appear as 40 + 80 = 120.
        std::sort(presented.begin(), presented.end());
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(presented[static_cast<size_t>(i)], stamp(i) + 80) << i;
        }
        EXPECT_EQ(std::count_if(run.delivered.begin(), run.delivered.end(),
                                [](const delivered_frame& d) { return d.key == 1; }),
                  5);  // pictures 0, 25, 50, 75, 100
    }
}

TEST(VideoEncodeQueue, FailedCallsQueueNothing) {
    delivery_log log;
    synqueue* queue = zorv_open_synqueue(1000, &delivery_log::on_media, &log);
    ASSERT_NE(queue, nullptr);
    video_record r({.width = 320, .height = 240, .threads = 1, .queue = queue});
    zorv_encoder* e = zorv_open_videoencoder(r.words);
    ASSERT_NE(e, nullptr);
    av_picture* rv32 = create_av_picture(320, 240, fourcc_rv32);
    av_picture* small = create_av_picture(160, 120, fourcc_yuy2);
    EXPECT_EQ(zorv_encode_videoframe(e, r.words, rv32), -2);
    EXPECT_EQ(zorv_encode_videoframe(e, r.words, small), -4);
    EXPECT_EQ(zorv_encode_videoframe(e, r.words, nullptr), 0);  // nothing held yet
    free_picture(rv32);
    free_picture(small);
    zorv_stop_videoencoder(e, r.words);
    // Zero flushed frames shows that neither the two refused pictures nor the empty drain call put
    // anything into the queue.
    EXPECT_EQ(zorv_flush_synqueue(queue), 0);
    zorv_stop_synqueue(queue);
    EXPECT_TRUE(log.frames.empty());
}

}  // namespace
}  // namespace zorv
