// The video capture exports on the virtual devices, checked against ffmpeg rendering the same
// lavfi graphs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dshow/dshow.h"
#include "tests/support/eventually.h"
#include "tests/support/peer_programs.h"
#include "tests/support/video_record.h"
#include "zandrelle/devices/capture_graph_link.h"
#include "zandrelle/devices/dvideo_capture.h"
#include "zandrelle/devices/video_capture_handle.h"
#include "zandrelle/devices/video_formats.h"
#include "zorv.h"

namespace zorv::devices {
namespace {

// Filled by keep_picture on the capture thread and polled by the test thread, so both take the
// lock while the device runs. The three vectors grow together, and index i means the same picture
// in each. The plane pointers in records must not be followed later, because the capture thread
// releases the picture once the callback returns.
struct captured {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<int64_t> stamps;
    std::vector<av_picture> records;
    size_t wanted = 3;
};

size_t picture_bytes(const av_picture& p) {
    return static_cast<size_t>(image_size_for(p.fourcc, p.width, p.height));
}

int keep_picture(int type, void* user, int, void* data, void* info) {
    auto* out = static_cast<captured*>(user);
    const auto* picture = static_cast<const av_picture*>(data);
    std::lock_guard<std::mutex> guard(out->lock);
    // Pictures past the wanted count are dropped, which bounds the memory and keeps the results
    // fixed while the device is still running.
    if (type != MEDIA_CALLBACK_CAPTURED_PICTURE || out->pictures.size() >= out->wanted) return 0;
    // All planes lie in one block starting at planes[0], so one range copies a planar picture
    // whole. The copy has to be made here, before the capture thread releases the picture.
    out->pictures.emplace_back(picture->planes[0], picture->planes[0] + picture_bytes(*picture));
    out->stamps.push_back(static_cast<const zorv_word*>(info)[VIDEO_FRAME_INFO_STAMP_MS]);
    out->records.push_back(*picture);
    return 0;
}

class VirtualCapture : public ::testing::Test {
protected:
    // Runs before each test body, so the variable is set before any device is opened; the last
    // argument replaces a value already present.
    void SetUp() override { setenv(dshow::virtual_devices_variable, "1", 1); }
};

// ffmpeg's name of the raw layout of a FOURCC.
std::string pixel_format_of(uint32_t fourcc) {
    if (fourcc == fourcc_yuy2) return "yuyv422";
    // UYVY and HDYC share one byte order, so ffmpeg needs just one name for both.
    if (fourcc == fourcc_uyvy || fourcc == fourcc_hdyc) return "uyvy422";
    if (fourcc == fourcc_rv24) return "bgr24";
    return "yuv420p";  // I420, and YV12 whose graph has swapped the chroma planes already
}

// The first `frames` frames ffmpeg renders of the device's graph for that format.
std::vector<std::vector<uint8_t>> ffmpeg_frames(const std::string& device, uint32_t fourcc, int width, int height,
                                                REFERENCE_TIME interval, int crossbar_input, int frames, size_t bytes) {
    dshow::device_format_request format;
    format.fourcc = fourcc;
    format.width = width;
    format.height = height;
    format.avg_time_per_frame = interval;
    format.crossbar_input = crossbar_input;
    dshow::device_input input;
    // An empty list reports failure here and after a failed run below; the callers assert the
    // frame count, so neither can pass as a match.
    if (!dshow::device_input_for(CLSID_VideoInputDeviceCategory, device, format, &input)) return {};
    std::string output;
    const int status = zorv::testing::run_program(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", input.url, "-frames:v", std::to_string(frames), "-pix_fmt",
         pixel_format_of(fourcc), "-f", "rawvideo", "-"},
        &output);
    if (status != 0) return {};
    std::vector<std::vector<uint8_t>> out;
    // Cuts the raw output into frames of the given size. At 640 x 480 in YUY2 a frame is 614400
    // bytes, so 1843200 bytes give three frames, and an incomplete tail is left out.
    for (size_t at = 0; at + bytes <= output.size(); at += bytes) {
        out.emplace_back(output.begin() + static_cast<long>(at), output.begin() + static_cast<long>(at + bytes));
    }
    return out;
}

struct virtual_format {
    const char* device;
    const char* fourcc;
    int width;
    int height;
    REFERENCE_TIME interval;  // the device's for that size
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to name the format when
// a case fails.
void PrintTo(const virtual_format& f, std::ostream* out) {
    *out << f.device << " " << f.fourcc << " " << f.width << "x" << f.height;
}

// Combines the fixture, whose SetUp still runs for each case, with one table entry as the
// parameter.
class EveryVirtualFormat : public VirtualCapture, public ::testing::WithParamInterface<virtual_format> {};

// Captures three pictures, works out from each stamp which frame of the graph it shows, and
// compares it with that frame as rendered by ffmpeg. Matching by stamp and not by arrival order
// lets the test hold when frames are skipped between two delivered pictures.
TEST_P(EveryVirtualFormat, PicturesEqualFfmpegsFramesOfTheSameGraph) {
    const virtual_format& f = GetParam();
    captured out;
    zorv_videodevice* device = zorv_open_videodevice(f.device, f.width, f.height, 30, f.fourcc, -1, -1, &keep_picture, &out);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(zorv_start_device(device), 1);
    const bool enough = zorv::testing::eventually([&] {
        std::lock_guard<std::mutex> guard(out.lock);
        return out.pictures.size() >= out.wanted;
    }, 20000);
    // The device is stopped before the result is asserted, so a timeout cannot leave the callback
    // writing into a local that is gone. The code below then reads out without the lock.
    zorv_stop_videodevice(device);
    ASSERT_TRUE(enough);
    const uint32_t fourcc = fourcc_from_text(f.fourcc);
    const av_picture& first = out.records[0];
    EXPECT_EQ(first.fourcc, fourcc);
    EXPECT_EQ(first.width, f.width);
    EXPECT_EQ(first.height, f.height);
    const plane_strides strides = strides_for(fourcc, f.width);
    EXPECT_EQ(first.strides[0], strides.stride[0]);
    // Stamps are in milliseconds and intervals in units of 100 ns, so the stamp is scaled by 10000
    // and rounded to the nearest frame. With an interval of 333333, stamp 66 gives (660000 +
    // 166666) / 333333 = 2.
    const int last_index = static_cast<int>((out.stamps.back() * 10000 + f.interval / 2) / f.interval);
    // Without an input given the card routes its first S-Video input (type 3).
    const int routed = std::string(f.device) == "Test Capture Card" ? 1 : -1;
    // Frames are counted from 0, so reaching last_index takes last_index + 1 of them.
    const std::vector<std::vector<uint8_t>> reference = ffmpeg_frames(
        f.device, fourcc, f.width, f.height, f.interval, routed, last_index + 1, picture_bytes(first));
    ASSERT_EQ(static_cast<int>(reference.size()), last_index + 1);
    int64_t previous = -1;
    for (size_t i = 0; i < out.pictures.size(); ++i) {
        // Starting from -1 lets a first stamp of 0 pass, while a repeated or backward stamp fails.
        EXPECT_GT(out.stamps[i], previous);
        previous = out.stamps[i];
        const int64_t index = (out.stamps[i] * 10000 + f.interval / 2) / f.interval;
        // A stamp must be exactly its frame's start cut to whole milliseconds: frame 2 starts at
        // 666666, which gives 66. The half interval added above undoes that cut when the index is
        // recovered.
        EXPECT_EQ(out.stamps[i], index * f.interval / 10000) << "picture " << i << " is stamped by its index";
        // A fatal check, because the next line uses the index to reach into the reference frames.
        ASSERT_LE(index, last_index);
        EXPECT_TRUE(out.pictures[i] == reference[static_cast<size_t>(index)]) << "picture " << i << " frame " << index;
    }
}

// Intervals are in 100 ns units: 333333 is about 30 frames a second, 666666 about 15, 1000000 is
// 10 and 2000000 is 5. The larger sizes therefore deliver fewer than the 30 frames the test asks
// for.
INSTANTIATE_TEST_SUITE_P(
    Cameras, EveryVirtualFormat,
    ::testing::Values(virtual_format{"Test Pattern Camera 1", "YUY2", 640, 480, 333333},
                      virtual_format{"Test Pattern Camera 1", "YUY2", 320, 240, 333333},
                      virtual_format{"Test Pattern Camera 2", "YUY2", 160, 120, 333333},
                      virtual_format{"Test Pattern Camera 2", "YUY2", 176, 144, 333333},
                      virtual_format{"Test Pattern Camera 1", "YUY2", 352, 288, 333333},
                      virtual_format{"Test Pattern Camera 1", "YUY2", 800, 600, 666666},
                      virtual_format{"Test Pattern Camera 2", "YUY2", 1280, 720, 1000000},
                      virtual_format{"Test Pattern Camera 1", "YUY2", 1920, 1080, 2000000},
                      virtual_format{"Test Pattern Camera 1", "I420", 640, 480, 333333},
                      virtual_format{"Test Pattern Camera 2", "I420", 320, 240, 333333},
                      virtual_format{"Test Pattern Camera 1", "YV12", 640, 480, 333333},
                      virtual_format{"Test Pattern Camera 2", "YV12", 320, 240, 333333},
                      virtual_format{"Test Pattern Camera 1", "RV24", 640, 480, 333333},
                      virtual_format{"Test Pattern Camera 2", "RV24", 320, 240, 333333}));

// Here 333667 is about 29.97 frames a second and 400000 is 25.
INSTANTIATE_TEST_SUITE_P(
    Card, EveryVirtualFormat,
    ::testing::Values(virtual_format{"Test Capture Card", "UYVY", 720, 480, 333667},
                      virtual_format{"Test Capture Card", "UYVY", 720, 576, 400000},
                      virtual_format{"Test Capture Card", "UYVY", 640, 480, 333333},
                      virtual_format{"Test Capture Card", "YUY2", 720, 480, 333667},
                      virtual_format{"Test Capture Card", "YUY2", 720, 576, 400000},
                      virtual_format{"Test Capture Card", "YUY2", 640, 480, 333333},
                      virtual_format{"Test Capture Card", "HDYC", 1280, 720, 333667},
                      virtual_format{"Test Capture Card", "HDYC", 1920, 1080, 333667},
                      virtual_format{"Test Capture Card", "HDYC", 640, 480, 333333}));

// Opens the device with the given routing and returns its first picture. A failed open or a
// timeout gives an empty vector, which then fails the caller's comparison with a full frame.
std::vector<uint8_t> first_picture(const char* name, int input_pin_index, int input_pin_type) {
    captured out;
    out.wanted = 1;
    zorv_videodevice* device =
        zorv_open_videodevice(name, 640, 480, 30, "YUY2", input_pin_index, input_pin_type, &keep_picture, &out);
    if (device == nullptr) return {};
    zorv_start_device(device);
    zorv::testing::eventually([&] {
        std::lock_guard<std::mutex> guard(out.lock);
        return !out.pictures.empty();
    });
    // Stopping comes before the return reads the pictures without the lock, and before the local
    // the callback writes to is destroyed.
    zorv_stop_videodevice(device);
    return out.pictures.empty() ? std::vector<uint8_t>{} : out.pictures[0];
}

TEST_F(VirtualCapture, TheRoutedCardInputShowsItsPattern) {
    // YUY2 takes two bytes a pixel, so a frame is 614400 bytes.
    const size_t bytes = 640 * 480 * 2;
    const std::vector<std::vector<uint8_t>> composite =
        ffmpeg_frames("Test Capture Card", fourcc_yuy2, 640, 480, 333333, 0, 1, bytes);
    const std::vector<std::vector<uint8_t>> svideo =
        ffmpeg_frames("Test Capture Card", fourcc_yuy2, 640, 480, 333333, 1, 1, bytes);
    ASSERT_EQ(composite.size(), 1u);
    ASSERT_EQ(svideo.size(), 1u);
    // The two inputs have to show different patterns, or the routing checks below would pass
    // whichever input was chosen.
    ASSERT_NE(composite[0], svideo[0]);
    EXPECT_TRUE(first_picture("Test Capture Card", 1, -1) == svideo[0]) << "input 1 (S-Video) routed";
    // With an index of -1 the connector type alone picks the input, and it must reach the same one
    // as index 1 does.
    EXPECT_TRUE(first_picture("Test Capture Card", -1, PhysConn_Video_SVideo) == svideo[0]) << "S-Video by type";
    EXPECT_TRUE(first_picture("Test Capture Card", 0, -1) == composite[0]) << "input 0 (composite) routed";
}

TEST_F(VirtualCapture, ZeroSizeOpensTheDevicesCurrentFormat) {
    captured out;
    out.wanted = 1;
    // A width of 0 keeps the channel from calling set_size, and the null format text is read as
    // YUY2, so the size that arrives is the device's own.
    zorv_videodevice* device = zorv_open_videodevice("Test Pattern Camera 1", 0, 0, 30, nullptr, -1, -1, &keep_picture, &out);
    ASSERT_NE(device, nullptr);
    zorv_start_device(device);
    ASSERT_TRUE(zorv::testing::eventually([&] {
        std::lock_guard<std::mutex> guard(out.lock);
        return !out.pictures.empty();
    }));
    zorv_stop_videodevice(device);
    EXPECT_EQ(out.records[0].width, 640);
    EXPECT_EQ(out.records[0].height, 480);
    EXPECT_EQ(out.records[0].fourcc, fourcc_yuy2);
}

TEST_F(VirtualCapture, AnUnknownFourccIsLabelledByWhatWasConnected) {
    captured out;
    out.wanted = 1;
    // NV12 is four characters long, so it is taken as a FOURCC and not replaced by YUY2 when the
    // text is parsed.
    zorv_videodevice* device = zorv_open_videodevice("Test Pattern Camera 1", 320, 240, 30, "NV12", -1, -1, &keep_picture, &out);
    ASSERT_NE(device, nullptr);
    zorv_start_device(device);
    ASSERT_TRUE(zorv::testing::eventually([&] {
        std::lock_guard<std::mutex> guard(out.lock);
        return !out.pictures.empty();
    }));
    zorv_stop_videodevice(device);
    // The picture carries the format that was really connected, not the one requested. Its stride
    // is 320 pixels of 3 bytes, so 960.
    EXPECT_EQ(out.records[0].fourcc, fourcc_rv24);
    EXPECT_EQ(out.records[0].strides[0], 960);
}

// Hands the delivered planar picture, as it is, to the colour converter (I420 only: it has no
// YV12) and to the encoder.
struct planar_use {
    // Held for the whole callback, so the test sees done only together with the results that
    // belong to it.
    std::mutex lock;
    bool done = false;
    int convert_result = 0;
    std::vector<uint8_t> converted_chroma;  // U then V of the converter's I420 copy
    std::vector<uint8_t> delivered;         // the delivered frame's bytes
    int pictures = 0;
    int encode_failures = 0;
    bool encoded = false;
    // The encoder and its record belong to the test, which sets both before the device starts; the
    // callback uses them without a null check.
    zorv_encoder* encoder = nullptr;
    zorv_word* record = nullptr;
};

int use_planar_picture(int, void* user, int, void* data, void*) {
    auto* use = static_cast<planar_use*>(user);
    auto* picture = static_cast<av_picture*>(data);
    std::lock_guard<std::mutex> guard(use->lock);
    // Pictures may still arrive after the work is finished, and they must not change the results
    // or reach the encoder.
    if (use->done) return 0;
    ++use->pictures;
    // Each picture advances both times by 33 ms, about one frame at 30 a second: the first gets
    // 33, the second 66.
    use->record[VIDEOENC_PTS_MS] = use->record[VIDEOENC_DTS_MS] = use->pictures * 33;
    const int encoded = zorv_encode_videoframe(use->encoder, use->record, picture);
    if (encoded < 0) use->encode_failures++;
    if (encoded > 0) use->encoded = true;
    // Gives up waiting at the 60th picture, about two seconds of video. The test then fails on the
    // encoded flag instead of running into its timeout.
    if (!use->encoded && use->pictures < 60) return 0;  // the encoder holds its first pictures back
    const int w = picture->width;
    const int h = picture->height;
    use->delivered.assign(picture->planes[0], picture->planes[0] + image_size_for(picture->fourcc, w, h));
    if (picture->fourcc == fourcc_i420) {
        chroma_xchange* converter = zorv_open_chromaxchange(fourcc_i420, w, h, fourcc_i420, w, h);
        av_picture* copy = create_av_picture(w, h, fourcc_i420);
        use->convert_result = zorv_chromaxchange(converter, picture, copy);
        // The chroma follows w * h bytes of luma. At 320 x 240 it starts at byte 76800 and both
        // planes together take 38400.
        const uint8_t* chroma = copy->planes[0] + w * h;
        use->converted_chroma.assign(chroma, chroma + w * h / 2);
        release_av_picture(copy);
        // Releasing a picture does not free the record itself, as the capture thread releases one
        // that lives on its stack, so the record is freed separately.
        std::free(copy);
        zorv_stop_chromaxchange(converter);
    }
    use->done = true;
    return 0;
}

TEST_F(VirtualCapture, PlanarPicturesPassTheConverterAndTheEncoder) {
    for (const char* format : {"I420", "YV12"}) {
        zorv::testing::video_record record({.width = 320, .height = 240, .bitrate = 400000, .frame_rate = 30, .threads = 1});
        planar_use use;
        use.record = record.words;
        use.encoder = zorv_open_videoencoder(record.words);
        ASSERT_NE(use.encoder, nullptr);
        zorv_videodevice* device =
            zorv_open_videodevice("Test Pattern Camera 1", 320, 240, 30, format, -1, -1, &use_planar_picture, &use);
        ASSERT_NE(device, nullptr);
        zorv_start_device(device);
        const bool done = zorv::testing::eventually([&] {
            std::lock_guard<std::mutex> guard(use.lock);
            return use.done;
        });
        // The device goes first because its callback uses the encoder; closing the encoder earlier
        // would let a late picture reach it.
        zorv_stop_videodevice(device);
        zorv_stop_videoencoder(use.encoder, nullptr);
        ASSERT_TRUE(done) << format;
        EXPECT_TRUE(use.encoded) << format;
        EXPECT_EQ(use.encode_failures, 0) << format;
        if (std::string(format) == "I420") {
            EXPECT_GT(use.convert_result, 0);
            // Everything after the 76800 bytes of luma is the delivered chroma, in the same order
            // as the converter's copy.
            const std::vector<uint8_t> chroma(use.delivered.begin() + 320 * 240, use.delivered.end());
            EXPECT_TRUE(use.converted_chroma == chroma) << "the converter read the chroma planes of the frame";
        }
    }
}

// Works on the handle directly, without the exports. The capture is built but never started, since
// only the ownership of the graph is of interest.
TEST_F(VirtualCapture, ATakenGraphLinkOutlivesTheHandle) {
    captured out;
    const video_device_request request{"Test Pattern Camera 1", 320, 240, 30, "YUY2", -1, -1, &keep_picture, &out};
    myVideoCap* handle = myVideoCap::open(request, &make_dvideo_capture);
    ASSERT_NE(handle, nullptr);
    capture_graph_link* link = handle->take_graph_link();
    ASSERT_NE(link, nullptr);
    // The first call moved the link out and left null behind, so two takers can never own the same
    // record.
    EXPECT_EQ(handle->take_graph_link(), nullptr);
    ASSERT_NE(link->builder, nullptr);
    ASSERT_NE(link->source, nullptr);
    // The handle's destructor releases a link only if it still has one. As the link was taken, the
    // graph has to survive on the link's references alone.
    handle->Release();  // the handle releases only its channel now
    IEnumFilters* filters = nullptr;
    ASSERT_EQ(link->graph->EnumFilters(&filters), S_OK);
    int count = 0;
    IBaseFilter* filter = nullptr;
    // Each filter the enumerator returns carries a reference, which is given back before the next
    // is fetched.
    while (filters->Next(1, &filter, nullptr) == S_OK) {
        ++count;
        filter->Release();
    }
    filters->Release();
    EXPECT_EQ(count, 2);  // the device and the sink, kept by the link's graph
    // Drops the references but not the record, so the record is deleted after it, in the same
    // order as in the handle's destructor.
    release_graph_link(link);
    delete link;
}

TEST_F(VirtualCapture, UnknownDevicesAndNullHandles) {
    // The null user would be dereferenced by keep_picture, but the capture thread is created only
    // after the channel has opened, so a failed open never calls back.
    EXPECT_EQ(zorv_open_videodevice("No Such Camera", 640, 480, 30, "YUY2", -1, -1, &keep_picture, nullptr), nullptr);
    EXPECT_EQ(zorv_open_videodevice(nullptr, 640, 480, 30, "YUY2", -1, -1, &keep_picture, nullptr), nullptr);
    EXPECT_EQ(zorv_start_device(nullptr), 0);
    zorv_stop_videodevice(nullptr);
}

// Stops right after the start, often before a picture has arrived, so teardown meets a capture
// thread that is still waiting. Each cycle has its own result object, and a callback arriving
// after the stop would write into a destroyed one.
TEST_F(VirtualCapture, HundredOpenStartStopCycles) {
    for (int i = 0; i < 100; ++i) {
        captured out;
        zorv_videodevice* device = zorv_open_videodevice("Test Pattern Camera 2", 160, 120, 30, "YUY2", -1, -1, &keep_picture, &out);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(zorv_start_device(device), 1);
        zorv_stop_videodevice(device);
    }
}

}  // namespace
}  // namespace zorv::devices
