// The audio capture channel over device tables: the ring read, the set-up failures and a shared
// channel.
#include "zandrelle/devices/sound/daudio_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/dshow/dshow.h"
#include "zandrelle/devices/sound/audio_dev.h"
#include "zandrelle/devices/sound/tests/trace_capture.h"

namespace zorv::devices {
namespace {

// 20 ms of sound in the format open asks for by default: 48000 Hz, 2 channels and 2 bytes a sample
// make 192000 bytes a second, and a fiftieth of that is 3840.
constexpr int block = 3840;
// With block this gives a ring of 15360 bytes.
constexpr int blocks = 4;

// A fixed number of samples of a fixed size whose bytes count on from 0 across samples, sent at
// once; then the stream ends.
class counted_bytes final : public dshow::sample_producer {
public:
    counted_bytes(int samples, LONG sample_bytes) : samples_(samples), sample_bytes_(sample_bytes) {}
    HRESULT start(const AM_MEDIA_TYPE&, LONG, const dshow::stream_context&) override { return S_OK; }
    // Moves next_byte_ on by as many bytes as it writes, so a sample cut to the capacity leaves no
    // gap in the count. Times are in units of 100 ns: sample 3 starts at 300000, which is 30 ms.
    HRESULT next(BYTE* data, LONG capacity, LONG* length, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                 const std::atomic<bool>&) override {
        // S_FALSE ends the stream. With the default 5 samples of 1000 bytes, a channel gets 5000
        // bytes and then nothing.
        if (sent_ == samples_) {
            return S_FALSE;
        }
        const LONG n = std::min(sample_bytes_, capacity);
        for (LONG i = 0; i < n; ++i) {
            data[i] = static_cast<BYTE>(next_byte_++);
        }
        *length = n;
        *start = sent_ * 10'000'000LL / 100;  // 10 ms apart
        *stop = *start + 100'000;
        ++sent_;
        return S_OK;
    }

private:
    int samples_;
    LONG sample_bytes_;
    int sent_ = 0;
    unsigned next_byte_ = 0;
};

// The producer is a factory, so each one it makes begins at byte 0 again. The caps are the formats
// on offer, among which init has to find the one it was asked for.
dshow::device_description microphone(const wchar_t* name, std::vector<dshow::media_type> caps,
                                     int samples = 5, LONG sample_bytes = 1000) {
    dshow::device_description device;
    device.category = CLSID_AudioInputDeviceCategory;
    device.friendly_name = name;
    dshow::pin_description pin;
    pin.caps = std::move(caps);
    pin.producer = [samples, sample_bytes] { return std::make_unique<counted_bytes>(samples, sample_bytes); };
    device.pins.push_back(std::move(pin));
    return device;
}

std::vector<dshow::media_type> stereo_48k() {
    std::vector<dshow::media_type> caps;
    caps.push_back(dshow::make_audio_type(48000, 2, 16));
    return caps;
}

// The bytes a reader should see from position first on; the cast wraps at 256 just as
// counted_bytes does.
std::vector<uint8_t> counted(unsigned first, size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

class DaudioCapture : public ::testing::Test {
protected:
    // Runs after the test body, so a device table declared there is already gone when the channel
    // stops. A test that releases the channel itself must also set the pointer to null.
    void TearDown() override {
        if (channel != nullptr) {
            channel->stop();
            channel->Release();
        }
    }
    // Leaves the new channel in the fixture even when init fails, so it still has to be released.
    // A second call overwrites the pointer, so the first channel must be released before it.
    bool open(const char* name, int block_size = block, int rate = 48000) {
        channel = new daudio_capture(ifsound_channel::record);
        channel->set_buffer(block_size, blocks);
        return channel->init(name, nullptr, 2, rate, 16);
    }
    std::vector<uint8_t> read(int size, bool* ok) {
        // A buffer the read leaves alone stays 0xEE throughout, which no counted run of two or
        // more bytes does.
        std::vector<uint8_t> out(static_cast<size_t>(size), 0xEE);
        *ok = channel->read(out.data(), size, &stamp);
        return out;
    }

    daudio_capture* channel = nullptr;
    int64_t stamp = -1;
};

TEST_F(DaudioCapture, AReadReturnsOneBlockOnceItIsHeldAndKeepsTheSurplusForTheNext) {
    dshow::scoped_device_table table({microphone(L"Table Mic", stereo_48k())});
    testing::trace_capture trace(3);
    ASSERT_TRUE(open("Table Mic"));
    EXPECT_EQ(channel->ring_size(), static_cast<unsigned>(block * blocks));
    ASSERT_TRUE(channel->start());
    bool ok = false;
    // Three samples make 3000 bytes, too few for a block. The fourth makes 4000, so the read
    // returns 3840 and 160 stay in the ring.
    EXPECT_EQ(read(block, &ok), counted(0, block));
    EXPECT_TRUE(ok);
    EXPECT_EQ(stamp, 30);  // the fourth 1000-byte sample came at 30 ms
    // 5000 bytes came: 1160 are held and no sample follows.
    read(block, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(trace.has("daudio_capture::bufunit=3840, bufnumb=4"));
    EXPECT_TRUE(trace.has("daudio_capture::init::cbBuffer=3840"));
    // The line breaks on both sides pin the whole line, so a count such as 10 would not pass for
    // 1.
    EXPECT_TRUE(trace.has("\ndaudio_capture::init::mt_size=1\n"));
    EXPECT_TRUE(trace.has("daudio_capture::init::RenderStream {"));
    EXPECT_TRUE(trace.has("} success"));
    EXPECT_TRUE(trace.has("daudio_capture::starting..."));
    EXPECT_TRUE(trace.has("\ndaudio_capture::read::null\n"));
    EXPECT_FALSE(trace.has("config crossbar"));  // no link, no routes
}

TEST_F(DaudioCapture, AReadLongerThanTheRingOrFromAnEmptyRingFailsAtOnceAndTakesNothing) {
    dshow::scoped_device_table table({microphone(L"Table Mic", stereo_48k())});
    testing::trace_capture trace(3);
    ASSERT_TRUE(open("Table Mic"));
    ASSERT_TRUE(channel->start());
    bool ok = true;
    // A ring of 15360 bytes can never hold 15361, so waiting for more samples could not help.
    read(block * blocks + 1, &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(trace.has("read::null"));  // no sample was waited for
    // Must still start at byte 0, as the refused read may not use up what the stream delivers.
    EXPECT_EQ(read(block, &ok), counted(0, block));
    EXPECT_TRUE(ok);
    // A read of no bytes succeeds and needs neither a buffer nor a stamp.
    EXPECT_TRUE(channel->read(nullptr, 0, nullptr));
}

TEST_F(DaudioCapture, ARingOfNoBytesAnswersEveryReadButAnEmptyOneWithFalseAtOnce) {
    dshow::scoped_device_table table({microphone(L"Table Mic", stereo_48k())});
    testing::trace_capture trace(3);
    // 0 bytes times 4 blocks: a read of 1 byte is already longer than the ring and fails without
    // waiting, while a read of 0 bytes still fits.
    ASSERT_TRUE(open("Table Mic", 0));
    ASSERT_TRUE(channel->start());
    EXPECT_EQ(channel->ring_size(), 0u);
    bool ok = true;
    read(1, &ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(trace.has("read::null"));
    EXPECT_TRUE(channel->read(nullptr, 0, nullptr));
}

TEST_F(DaudioCapture, ANullOrEmptyNameTakesTheLastAudioInput) {
    // The first microphone delivers 5 bytes in all and the second 5000, so a full block shows
    // which one was taken.
    dshow::scoped_device_table table({microphone(L"First Mic", stereo_48k(), 5, 1),
                                      microphone(L"Last Mic", stereo_48k())});
    ASSERT_TRUE(open(""));
    ASSERT_TRUE(channel->start());
    bool ok = false;
    EXPECT_EQ(read(block, &ok), counted(0, block));  // 1-byte samples would not fill it
    EXPECT_TRUE(ok);
}

// The field what labels the row and also picks the creation failure to set up. Rows other than
// builder and graph fail through the device table alone.
struct setup_failure {
    const char* what;
    const char* name;
    const char* trace_text;
};

TEST_F(DaudioCapture, EachFailedSetUpStepTracesItsStepAndFailsInit) {
    // Offers 44100 Hz while open asks for 48000, so no type on offer fits and init traces
    // mt_size=0.
    std::vector<dshow::media_type> only_44k;
    only_44k.push_back(dshow::make_audio_type(44100, 2, 16));
    dshow::device_description preview_only = microphone(L"Preview Mic", stereo_48k());
    preview_only.pins[0].category = PIN_CATEGORY_PREVIEW;  // no capture pin to render from
    dshow::scoped_device_table table(
        {microphone(L"Table Mic", stereo_48k()), microphone(L"CD Mic", std::move(only_44k)), preview_only});
    const setup_failure rows[] = {
        {"builder", "Table Mic", "daudio_capture::init::Create IID_ICaptureGraphBuilder2 Fail"},
        {"graph", "Table Mic", "daudio_capture::init::Create IID_IGraphBuilder Fail"},
        {"device", "Nobody", "daudio_capture::init::select audio device fail"},
        {"format", "CD Mic", "\ndaudio_capture::init::mt_size=0\n"},
        {"connection", "Preview Mic", "} fail"},
    };
    for (const setup_failure& row : rows) {
        SCOPED_TRACE(row.what);
        // Lives to the end of this round, so a failure set up for one row is gone before the next.
        // Rows that need none leave it empty.
        std::unique_ptr<com::scoped_creation_failure> failing;
        if (std::string(row.what) == "builder") {
            failing = std::make_unique<com::scoped_creation_failure>(CLSID_CaptureGraphBuilder2, E_FAIL);
        } else if (std::string(row.what) == "graph") {
            failing = std::make_unique<com::scoped_creation_failure>(CLSID_FilterGraph, E_FAIL);
        }
        // A new capture for each row, so text traced by an earlier row cannot satisfy this one.
        testing::trace_capture trace(3);
        EXPECT_FALSE(open(row.name));
        EXPECT_TRUE(trace.has(row.trace_text)) << trace.text();
        // Rendering is the last of these steps: only the connection row gets as far as tracing it.
        EXPECT_EQ(trace.has("RenderStream {"), std::string(row.what) == "connection");
        // The channel was never started, so it is released without a stop; the null then keeps
        // TearDown off it.
        channel->Release();
        channel = nullptr;
    }
}

TEST_F(DaudioCapture, ASecondOpenThroughTheSameWorkerSharesTheChannelWithoutBuildingAgain) {
    dshow::scoped_device_table table({microphone(L"Table Mic", stereo_48k())});
    testing::trace_capture trace(3);
    int made = 0;
    // Wraps the library's own factory to count its calls, so a real capture channel is tested
    // here.
    audio_dev* device = new audio_dev([&made](int direction) {
        ++made;
        return make_sound_channel(direction);
    });
    device->set_buffer(block, blocks);
    ASSERT_TRUE(device->open("Table Mic", nullptr, 0, 2, 48000, 16));
    ASSERT_TRUE(device->open("Table Mic", nullptr, 0, 2, 48000, 16));
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(trace.has("daudio_capture::init::dir=0, ref=3"));
    const std::string text = trace.text();
    // The first and last positions agree, so the text does not appear twice and the graph was not
    // rendered again.
    EXPECT_EQ(text.find("RenderStream {"), text.rfind("RenderStream {"));
    // One stop for each open; the trace of the channel's end is looked for after both.
    device->stop();
    device->stop();
    device->Release();
    EXPECT_TRUE(trace.has("del daudio_capture(REC) {"));
}

TEST(DaudioCaptureFormat, TheWantedFormatIsPlainPcmOfTheAskedShape) {
    // The block align is 2 channels times 2 bytes, so 4, and 44100 times 4 gives 176400 bytes a
    // second. Mono at 8 bits takes 1 byte a frame, so 8000 Hz gives 8000.
    const WAVEFORMATEX format = daudio_capture::wanted_format(2, 44100, 16);
    EXPECT_EQ(format.wFormatTag, 1);
    EXPECT_EQ(format.nChannels, 2);
    EXPECT_EQ(format.nSamplesPerSec, 44100u);
    EXPECT_EQ(format.nBlockAlign, 4);
    EXPECT_EQ(format.nAvgBytesPerSec, 176400u);
    EXPECT_EQ(format.wBitsPerSample, 16);
    EXPECT_EQ(format.cbSize, 0);
    EXPECT_EQ(daudio_capture::wanted_format(1, 8000, 8).nAvgBytesPerSec, 8000u);
}

}  // namespace
}  // namespace zorv::devices
