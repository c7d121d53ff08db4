// Records, delivery logs and a PCM spy for the audio encoder's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "zandrelle/codec/any_encoder.h"
#include "zandrelle/codec/pcm_frame.h"
#include "zorv.h"

namespace zorv::testing {

// An audioenc_param record with its pcm_format block.
struct audio_record {
    zorv_word words[AUDIOENC_WORDS];
    zorv_word format[PCM_FORMAT_WORDS] = {};

    audio_record(int stream_type, int rate, int channels, int bitrate) {
        zorv_initparam(ZORV_RECORD_AUDIOENC, words);
        words[AUDIOENC_STREAM_TYPE] = stream_type;
        words[AUDIOENC_IN_CHANNELS] = channels;
        words[AUDIOENC_IN_SAMPLE_RATE] = rate;
        words[AUDIOENC_CHANNELS] = channels;
        words[AUDIOENC_SAMPLE_RATE] = rate;
        words[AUDIOENC_BITRATE] = bitrate;
        words[AUDIOENC_PCM_FORMAT] = reinterpret_cast<zorv_word>(format);
    }

    // Points words 10 to 12 at bytes of PCM with that format.
    void block(const void* pcm, zorv_word bytes, int channels, int rate, uint32_t stamp) {
        words[AUDIOENC_PCM_DATA] = reinterpret_cast<zorv_word>(pcm);
        words[AUDIOENC_PCM_LENGTH] = bytes;
        format[PCM_FORMAT_CHANNELS] = channels;
        format[PCM_FORMAT_SAMPLE_RATE] = rate;
        format[PCM_FORMAT_STAMP_MS] = stamp;
    }
};

// One delivered frame as the callback saw it.
struct delivered_packet {
    std::vector<uint8_t> bytes;
    const void* data = nullptr;  // where the callback found them
    zorv_word info[AUDIO_FRAME_INFO_WORDS] = {};
    void* user = nullptr;
    std::thread::id thread;
    uint32_t stamp() const { return static_cast<uint32_t>(info[AUDIO_FRAME_INFO_STAMP_MS]); }
};

// The callback's log; other types are counted apart.
struct packet_log {
    std::mutex lock;
    std::vector<delivered_packet> packets;
    int other_types = 0;

    static int on_media(int type, void* user, int length, void* data, void* info) {
        auto* log = static_cast<packet_log*>(user);
        std::lock_guard<std::mutex> hold(log->lock);
        if (type != MEDIA_CALLBACK_ENCODED_AUDIO || length <= 0 || data == nullptr || info == nullptr) {
            ++log->other_types;
            return 0;
        }
        delivered_packet p;
        const auto* bytes = static_cast<const uint8_t*>(data);
        p.bytes.assign(bytes, bytes + length);
        p.data = data;
        std::memcpy(p.info, info, sizeof p.info);
        p.user = user;
        p.thread = std::this_thread::get_id();
        log->packets.push_back(std::move(p));
        return 0;
    }

    void attach(audio_record& r) {
        r.words[AUDIOENC_CALLBACK] = reinterpret_cast<zorv_word>(&packet_log::on_media);
        r.words[AUDIOENC_USER] = reinterpret_cast<zorv_word>(this);
    }

    std::vector<uint8_t> stream() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<uint8_t> all;
        for (const auto& p : packets) {
            all.insert(all.end(), p.bytes.begin(), p.bytes.end());
        }
        return all;
    }
};

// An audio encoder that keeps the PCM of every codec frame, the regulariser's stamp it got, and
// every encoded frame, before delivering it as the library's encoder does.
class pcm_spy : public zorv_audioenc {
public:
    struct frame_pcm {
        std::vector<int16_t> samples;
        uint32_t stamp;
    };
    struct encoded {
        int size, offset, media_type, stream_type, key, sequence;
        uint32_t timescale, flags;
        int64_t pts, dts;
        const uint8_t* payload;
    };
    std::vector<frame_pcm> frames;
    std::vector<encoded> outputs;

    void on_pcm(zorv_word* pcm, zorv_word*) override {
        const auto* data = reinterpret_cast<const int16_t*>(pcm[PCM_FRAME_DATA]);
        frames.push_back({std::vector<int16_t>(data, data + pcm[PCM_FRAME_LENGTH] / 2), audio.frame_stamp});
    }
    void on_encoded_frame(media_frame* f, zorv_word* param) override {
        outputs.push_back({static_cast<int>(f->size), f->offset, f->media_type, f->stream_type, f->key, f->sequence,
                           f->timescale, f->flags, f->pts, f->dts, f->payload});
        zorv_audioenc::on_encoded_frame(f, param);
    }
};

}  // namespace zorv::testing
