// sample_transfer: 16-bit PCM from one sample rate to another over libresample, in steps of at most
// one input unit. Each channel of the interleaved stream runs through its own filter; a step writes
// exactly the sample frames the filters produced (a few more or fewer than the nominal output unit)
// and consumes all of its input, so no sample is lost or repeated over a stream.
#pragma once

#include <cstdint>
#include <vector>

namespace zorv {

// libresample's filter length: 0 the short filter, 1 or more the long one.
inline constexpr int resample_high_quality = 0;

// Output over input rate is refused beyond this factor either way.
inline constexpr double resample_max_factor = 32.0;

// A converted float as a 16-bit sample: below -32766.5 gives -32768, above 32767.5 gives 32767, any
// other value is rounded half away from zero.
int16_t sample_from_float(float value);

class sample_transfer {
public:
    enum result_code : int {
        not_ready = -1,        // init has not succeeded
        refused_length = -2,   // a count outside 1 to the input unit, or a null block
        resample_failed = -3,  // libresample reported an error; the step's output is not written
    };

    sample_transfer() = default;
    ~sample_transfer();
    sample_transfer(const sample_transfer&) = delete;
    sample_transfer& operator=(const sample_transfer&) = delete;

    // Prepares the conversion of `channels` interleaved channels from input_rate to output_rate, taking
    // at most input_unit 16-bit values (all channels together) per step. False for a rate, unit or
    // channel count below 1, a unit smaller than one sample frame, a factor beyond
    // resample_max_factor, or a filter that cannot be opened. Once it has succeeded, a later call
    // changes nothing and returns true: check input_rate() before feeding a block of another rate.
    bool init(int input_rate, int output_rate, int input_unit, int channels);

    // Converts count interleaved values (1 to input_unit()) and writes the whole sample frames that
    // come out to output, which holds max_output() values (output_samples() does). Values after the
    // last whole sample frame are kept and lead the next step. Returns the values written (a multiple
    // of channels(), possibly 0) or a result_code.
    int transfer(const int16_t* input, int count, int16_t* output);

    bool ready() const { return !filters_.empty(); }
    int input_rate() const { return input_rate_; }
    int output_rate() const { return output_rate_; }
    int channels() const { return channels_; }
    double factor() const { return factor_; }
    int input_unit() const { return input_unit_; }
    // input_unit x factor + 0.5, truncated: what a step yields on average.
    int output_unit() const { return output_unit_; }
    // The most values one step can write.
    int max_output() const { return max_output_frames_ * channels_; }
    // The converter's own output block of max_output() values; null before init.
    int16_t* output_samples() { return output_samples_.empty() ? nullptr : output_samples_.data(); }

private:
    // Runs frames floats of channel c's input block through its filter into its output block: the
    // floats produced, or -1.
    int run_filter(int c, int frames);
    void close_filters();

    std::vector<void*> filters_;  // one libresample handle per channel; empty until init succeeds
    double factor_ = 0;
    int input_rate_ = 0;
    int output_rate_ = 0;
    int channels_ = 0;
    int input_unit_ = 0;
    int output_unit_ = 0;
    int max_input_frames_ = 0;          // sample frames of one step, with the values kept from the last
    int max_output_frames_ = 0;         // sample frames one step can yield
    std::vector<float> input_floats_;   // channel c at c x max_input_frames_
    std::vector<float> output_floats_;  // channel c at c x max_output_frames_
    std::vector<int16_t> output_samples_;
    int16_t kept_[8] = {};  // values of an unfinished sample frame
    int kept_count_ = 0;
};

}  // namespace zorv
