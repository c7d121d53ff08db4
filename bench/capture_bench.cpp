// The capture path of one picture: the sink pin's Receive (copy into a new block, queue) on the
// streaming side, then pop_sample and the hand-over into a picture and its release on the reader's
// side, as the video capture's read and the capture thread do. Beside it, memcpy of the same bytes
// into a block allocated once: the copy floor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/median_ratio.h"
#include "platform/dshow/allocator.h"
#include "platform/dshow/dshow.h"
#include "zandrelle/devices/capture_sink.h"
#include "zandrelle/devices/video_formats.h"

namespace {

using namespace zorv::devices;

// Measures what one YUY2 picture costs on its way from a DirectShow sample to a reader, against a
// bare memcpy of as many bytes. The sizes table drives both registration and the comparison lines,
// with run_name building the strings that tie the two together. In the capture loop one prepared
// sample is received again and again, and the queued copy is popped, handed to a picture and freed
// within the same iteration. The benchmarks must be registered before main runs them.
struct picture_size {
    int width;
    int height;
};
const picture_size sizes[] = {{1280, 720}, {1920, 1080}};

// Gives for example BM_CapturePathYuy2/1280/720. Registration and comparisons both call it, so a
// change to the format keeps them in step.
std::string run_name(const char* function, const picture_size& size) {
    return std::string(function) + "/" + std::to_string(size.width) + "/" + std::to_string(size.height);
}

void capture_path(benchmark::State& state, picture_size size) {
    // YUY2 takes two bytes per pixel: 1280 x 720 gives 1843200.
    const LONG bytes = size.width * size.height * 2;
    const dshow::media_type type = dshow::make_video_type(MEDIASUBTYPE_YUY2, size.width, size.height, 333333);
    auto* filter = new dshow_capturefilter(&type.get(), 1);
    IMemAllocator* allocator = dshow::create_memory_allocator();
    ALLOCATOR_PROPERTIES want{1, bytes, 1, 0};
    ALLOCATOR_PROPERTIES got{};
    // The order is fixed: the size is agreed first, Commit then allocates, and only after that can
    // GetBuffer hand out a sample.
    allocator->SetProperties(&want, &got);
    allocator->Commit();
    IMediaSample* sample = nullptr;
    allocator->GetBuffer(&sample, nullptr, nullptr, 0);
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    for (LONG i = 0; i < bytes; ++i) data[i] = static_cast<BYTE>(i * 7);
    sample->SetActualDataLength(bytes);
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 333333;
    IMemInputPin* input = filter->pin()->mem_input();
    av_picture picture;
    for (auto _ : state) {
        // Times are in units of 100 ns, so 333333 is one picture at about 30 per second. Both ends
        // move together and the samples follow one another without a gap.
        start += 333333;
        stop += 333333;
        sample->SetTime(&start, &stop);
        input->Receive(sample);
        // Takes out the block that Receive has just queued, so the queue does not grow with the
        // iterations.
        std::unique_ptr<zorv::byte_buffer> record = filter->pin()->pop_sample(0);
        reset_av_picture(&picture);
        lay_out_planes(&picture, record->data, zorv::fourcc_yuy2, size.width, size.height);
        picture.owned = 1;
        // Ownership of the pixels moves from the record to the picture. The flag must be set
        // before the reset, or the record would free memory that the picture still reads just
        // below and releases itself.
        record->borrowed = true;
        record.reset();
        benchmark::DoNotOptimize(picture.planes[0][bytes - 1]);
        release_av_picture(&picture);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    sample->Release();
    allocator->Decommit();
    allocator->Release();
    filter->Release();
}

void copy_floor(benchmark::State& state, picture_size size) {
    const size_t bytes = static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 2;
    std::vector<uint8_t> source(bytes);
    for (size_t i = 0; i < bytes; ++i) source[i] = static_cast<uint8_t>(i * 7);
    // Allocated and zeroed before the loop, so the floor contains no allocation or first-touch
    // cost.
    std::vector<uint8_t> destination(bytes);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), bytes);
        benchmark::DoNotOptimize(destination.data());
        // Together with the escaped pointer this makes the compiler treat the copied bytes as
        // read; otherwise it could drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void register_all() {
    for (const picture_size& size : sizes) {
        benchmark::RegisterBenchmark(run_name("BM_CapturePathYuy2", size).c_str(), capture_path, size)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(run_name("BM_MemcpyYuy2", size).c_str(), copy_floor, size)
            ->Unit(benchmark::kMicrosecond);
    }
}

std::vector<zorv::bench::comparison> comparisons() {
    std::vector<zorv::bench::comparison> lines;
    for (const picture_size& size : sizes) {
        const std::string label = "YUY2 " + std::to_string(size.width) + "x" + std::to_string(size.height);
        lines.push_back({"capture path per picture, " + label, "capture path", run_name("BM_CapturePathYuy2", size),
                         "memcpy", run_name("BM_MemcpyYuy2", size)});
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    zorv::bench::median_reporter reporter;
    const int code = zorv::bench::run_benchmarks(argc, argv, reporter, 5);
    zorv::bench::print_ratios(reporter, comparisons());
    return code;
}
