/*
 * Converts interleaved 16-bit PCM between sample rates with one libresample filter per channel.
 * init sizes the buffers, opens the filters and feeds them silence. After that each transfer
 * splits its input into per-channel float blocks, runs every filter and interleaves the rounded
 * results. Filter history and the values of an unfinished sample frame carry over between steps,
 * so one object serves one continuous stream. Nothing here locks.
 */
#include "zandrelle/codec/sample_transfer.h"

#include <libresample.h>

#include <cmath>
#include <new>

#include "zandrelle/base/trace.h"

namespace zorv {

int16_t sample_from_float(float value) {
    if (value < -32766.5f) {
        return -32768;
    }
    if (value > 32767.5f) {
        return 32767;
    }
    // The cast cuts towards zero, so half is added with the value's own sign first: 2.5 gives 3
    // and -2.5 gives -3.
    return static_cast<int16_t>(value < 0 ? value - 0.5f : value + 0.5f);
}

sample_transfer::~sample_transfer() { close_filters(); }

void sample_transfer::close_filters() {
    for (void* filter : filters_) {
        if (filter != nullptr) {
            resample_close(filter);
        }
    }
    // An empty list is what makes ready() false, so init can be run again afterwards.
    filters_.clear();
}

bool sample_transfer::init(int input_rate, int output_rate, int input_unit, int channels) {
    if (ready()) {
        return true;
    }
    // The channel limit is the size of kept_, which must hold an unfinished frame of up to
    // channels - 1 values.
    if (input_rate < 1 || output_rate < 1 || channels < 1 ||
        channels > static_cast<int>(sizeof kept_ / sizeof kept_[0]) || input_unit < channels) {
        return false;
    }
    const double factor = static_cast<double>(output_rate) / input_rate;
    if (factor > resample_max_factor || factor < 1.0 / resample_max_factor) {
        return false;
    }
    if (resample_high_quality >= 1 && trace::enabled(trace::detail)) {
        trace::line(trace::detail, "sample_transfer::init::using high resample rate");
    }

    // The handles stay in a local list until the buffers exist, so a failure up to then closes
    // them and leaves the object not ready.
    std::vector<void*> filters;
    for (int c = 0; c < channels; ++c) {
        // Lowest and highest factor are the same because the ratio is fixed for the object's life.
        void* filter = resample_open(resample_high_quality, factor, factor);
        if (filter == nullptr) {
            for (void* f : filters) {
                resample_close(f);
            }
            return false;
        }
        filters.push_back(filter);
    }
    // A step sees its own frames, one frame made of kept values and the filter's look-ahead that
    // the last step held back; every float the filter then has ready is taken in the same step.
    const int reach = resample_get_filter_width(filters[0]);
    // The extra frame covers kept values completing one more frame: 2 channels, a unit of 961 and
    // 1 kept value make 962 values, or 481 frames, which is 961 / 2 + 1.
    const int unit_frames = input_unit / channels + 1;
    const int output_frames = static_cast<int>(std::ceil((unit_frames + 2.0 * reach + 2) * factor)) + 4;
    try {
        input_floats_.assign(static_cast<size_t>(unit_frames) * channels, 0.0f);
        output_floats_.assign(static_cast<size_t>(output_frames) * channels, 0.0f);
        output_samples_.assign(static_cast<size_t>(output_frames) * channels, 0);
    } catch (const std::bad_alloc&) {
        for (void* f : filters) {
            resample_close(f);
        }
        return false;
    }
    // The members are set before the priming below, because run_filter works from filters_,
    // factor_ and the two frame limits. From here on ready() is true, so a failed priming has to
    // close the filters again.
    filters_ = std::move(filters);
    factor_ = factor;
    input_rate_ = input_rate;
    output_rate_ = output_rate;
    channels_ = channels;
    input_unit_ = input_unit;
    // A unit of 960 from 48000 to 44100 Hz has factor 0.91875 and gives 882.
    output_unit_ = static_cast<int>(input_unit * factor + 0.5);
    max_input_frames_ = unit_frames;
    max_output_frames_ = output_frames;
    kept_count_ = 0;
    if (trace::enabled(trace::detail)) {
        trace::line(trace::detail, "sample_transfer::init::rate=%d->%d, unit=%d->%d", input_rate, output_rate,
                    input_unit, output_unit_);
    }

    // Prime every filter with one unit of silence and drop what it yields, so that the output of
    // the first real step starts at once instead of after the filter's delay.
    for (int c = 0; c < channels; ++c) {
        // The input block is still all zeros from its assignment above, which supplies the
        // silence.
        if (run_filter(c, input_unit / channels) < 0) {
            close_filters();
            input_rate_ = output_rate_ = channels_ = input_unit_ = output_unit_ = 0;
            return false;
        }
    }
    return true;
}

// Feeds the block in as many calls as the filter needs, moving both positions by what each call
// used and gave. The caller must have filled channel c's input block, and frames may not exceed
// max_input_frames_.
int sample_transfer::run_filter(int c, int frames) {
    float* in = input_floats_.data() + static_cast<size_t>(c) * max_input_frames_;
    float* out = output_floats_.data() + static_cast<size_t>(c) * max_output_frames_;
    int consumed = 0;
    int produced = 0;
    while (consumed < frames) {
        int used = 0;
        // The 0 after the input length tells libresample that more input will follow, so it holds
        // back its look-ahead instead of flushing it.
        const int n = resample_process(filters_[static_cast<size_t>(c)], factor_, in + consumed, frames - consumed, 0,
                                       &used, out + produced, max_output_frames_ - produced);
        if (n < 0 || (n == 0 && used == 0)) {
            return -1;  // an error, or no room left for what the filter holds
        }
        consumed += used;
        produced += n;
    }
    return produced;
}

// The input and output blocks must not overlap: the leftover values are read from input after
// output has been written.
int sample_transfer::transfer(const int16_t* input, int count, int16_t* output) {
    if (!ready()) {
        return not_ready;
    }
    if (input == nullptr || output == nullptr || count < 1 || count > input_unit_) {
        return refused_length;
    }
    // Kept values count as the start of this step: 2 channels, 1 kept and 4 new values give 2
    // frames and a rest of 1.
    const int total = kept_count_ + count;
    const int frames = total / channels_;
    const int rest = total % channels_;
    const auto value_at = [&](int i) { return i < kept_count_ ? kept_[i] : input[i - kept_count_]; };

    for (int c = 0; c < channels_; ++c) {
        float* in = input_floats_.data() + static_cast<size_t>(c) * max_input_frames_;
        for (int f = 0; f < frames; ++f) {
            // Samples keep their 16-bit scale as floats, which is why sample_from_float can round
            // the results without scaling.
            in[f] = static_cast<float>(value_at(f * channels_ + c));
        }
    }
    int produced = 0;
    // With less than one whole frame no filter runs; the step writes nothing, keeps its values and
    // returns 0.
    for (int c = 0; c < channels_ && frames > 0; ++c) {
        const int n = run_filter(c, frames);
        // Channels are interleaved frame by frame, so each must yield the same number of floats.
        // The return comes before output or kept_ is touched.
        if (n < 0 || (c > 0 && n != produced)) {
            if (trace::enabled(trace::detail)) {
                trace::line(trace::detail, "iter_resample fail");
            }
            return resample_failed;
        }
        produced = n;
    }
    for (int c = 0; c < channels_; ++c) {
        const float* out = output_floats_.data() + static_cast<size_t>(c) * max_output_frames_;
        for (int f = 0; f < produced; ++f) {
            output[f * channels_ + c] = sample_from_float(out[f]);
        }
    }
    int16_t kept[sizeof kept_ / sizeof kept_[0]];
    for (int i = 0; i < rest; ++i) {
        // A step too short for a frame keeps the older values in front: 4 channels, 2 kept and 1
        // new value leave 3 kept.
        kept[i] = value_at(frames * channels_ + i);
    }
    for (int i = 0; i < rest; ++i) {
        kept_[i] = kept[i];
    }
    kept_count_ = rest;
    return produced * channels_;
}

}  // namespace zorv
