// The box library with each allocation failing in turn, reading a file and building a moov box:
// a failure gives std::bad_alloc or, on the reading side, a file without its movie, never part of
// a movie; LeakSanitizer (the ASan build) checks that what was built so far is freed.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/ap4/ap4.h"
#include "platform/ap4/tests/mp4_builder.h"
#include "tests/support/failing_new.h"

namespace {

using ap4test::bytes;

// Allocations failed one by one from the first; a sweep that needs more fails.
constexpr long most_allocations_failed = 5000;

const std::vector<AP4_DataBuffer>& sps() {
    static const std::vector<AP4_DataBuffer> units{AP4_DataBuffer("\x67\x42\xC0\x1E\x95", 5)};
    return units;
}

const std::vector<AP4_DataBuffer>& pps() {
    static const std::vector<AP4_DataBuffer> units{AP4_DataBuffer("\x68\xCE\x3C\x80", 4)};
    return units;
}

const AP4_DataBuffer& audio_config() {
    static const AP4_DataBuffer config("\x11\x90", 2);
    return config;
}

// A file with AVC video (composition offsets, some samples not sync samples) and AAC audio.
bytes small_file() {
    std::vector<ap4test::track_input> tracks(2);
    tracks[0].type = AP4_Track::TYPE_VIDEO;
    tracks[0].width = 64;
    tracks[0].height = 48;
    tracks[0].description = new AP4_AvcSampleDescription(64, 48, 24, "avc1", 1, 0x42, 0x1E, 0xC0, 4, sps(), pps());
    tracks[1].type = AP4_Track::TYPE_AUDIO;
    tracks[1].timescale = 8000;
    tracks[1].description =
        new AP4_MpegAudioSampleDescription(0x40, 8000, 16, 1, &audio_config(), 6144, 8000, 8000);
    for (int i = 0; i < 12; ++i) {
        tracks[0].samples.push_back({bytes(static_cast<size_t>(30 + i), 0xA5), static_cast<uint64_t>(i) * 40,
                                     i % 2 == 1 ? 40u : 0u, i % 6 == 0});
        tracks[1].samples.push_back({bytes(20, 0x5A), static_cast<uint64_t>(i) * 256, 0, true});
    }
    ap4test::layout_options options;
    options.brands = {AP4_ATOM_TYPE('i', 's', 'o', 'm'), 0, {AP4_ATOM_TYPE('i', 's', 'o', 'm')}};
    options.reserved_room = 2048;
    options.chunk_size = 5;
    zorv::testing::temp_folder dir;
    const std::string path = dir.file("small.mp4");
    ap4test::write_mp4(path, tracks, options);
    return zorv::testing::read_file(path);
}

// What a reader gets from a file: per track its sample count, the bytes of every sample, and the
// description's type.
struct read_result {
    bool movie = false;
    std::vector<AP4_Cardinal> samples;
    std::vector<AP4_SampleDescription::Type> descriptions;
    size_t sample_bytes = 0;
};

read_result read_movie(const bytes& content) {
    read_result result;
    AP4_ByteStreamReference stream(
        new AP4_MemoryByteStream(content.data(), static_cast<AP4_Size>(content.size())));
    AP4_File file(*stream);
    AP4_Movie* movie = file.GetMovie();
    result.movie = movie != nullptr;
    if (movie == nullptr) {
        return result;
    }
    for (AP4_Track* track : movie->GetTracks()) {
        result.samples.push_back(track->GetSampleCount());
        const AP4_SampleDescription* description = track->GetSampleDescription(0);
        result.descriptions.push_back(description != nullptr ? description->GetType()
                                                             : AP4_SampleDescription::TYPE_UNKNOWN);
        AP4_Sample sample;
        AP4_DataBuffer data;
        for (AP4_Ordinal i = 0; i < track->GetSampleCount(); ++i) {
            if (AP4_SUCCEEDED(track->ReadSample(i, sample, data))) {
                result.sample_bytes += data.GetDataSize();
            }
        }
    }
    return result;
}

// A moov box built and written as a recorder does: AVC video and AAC audio, a co64 box put in the
// place of the video's stco box; its bytes, or none when a step reported a failure.
bytes built_moov() {
    AP4_ByteStreamReference no_data(new AP4_MemoryByteStream());
    AP4_Movie movie(0);

    auto video_table = std::make_unique<AP4_SyntheticSampleTable>(4);
    video_table->AddSampleDescription(
        std::make_unique<AP4_AvcSampleDescription>(64, 48, 24, "avc1", 1, 0x42, 0x1E, 0xC0, 4, sps(), pps()));
    auto audio_table = std::make_unique<AP4_SyntheticSampleTable>(4);
    audio_table->AddSampleDescription(
        std::make_unique<AP4_MpegAudioSampleDescription>(0x40, 8000, 16, 1, &audio_config(), 6144, 8000, 8000));
    for (AP4_UI32 i = 0; i < 10; ++i) {
        // A refused sample (no room for it) is reported, as the MP4 writer does.
        if (AP4_FAILED(video_table->AddSample(*no_data, 0, 30, 40, 0, i * 40, i % 2 == 1 ? 40 : 0, i % 5 == 0)) ||
            AP4_FAILED(audio_table->AddSample(*no_data, 0, 20, 256, 0, i * 256, 0, true))) {
            return {};
        }
    }
    auto video = std::make_unique<AP4_Track>(AP4_Track::TYPE_VIDEO, std::move(video_table), 1, 1000, 400, 1000, 400,
                                             "eng", 64 << 16, 48 << 16);
    auto audio = std::make_unique<AP4_Track>(AP4_Track::TYPE_AUDIO, std::move(audio_table), 2, 8000, 2560, 8000, 2560,
                                             "eng", 0, 0);
    AP4_Track* video_track = video.get();
    movie.AddTrack(std::move(video));
    movie.AddTrack(std::move(audio));

    auto* stbl = dynamic_cast<AP4_ContainerAtom*>(video_track->GetTrakAtom()->FindChild("mdia/minf/stbl"));
    auto* stco = dynamic_cast<AP4_StcoAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STCO));
    std::vector<AP4_UI64> offsets(stco->GetChunkCount(), AP4_UI64{1} << 33);
    stbl->RemoveChild(stco);
    stbl->AddChild(std::make_unique<AP4_Co64Atom>(std::move(offsets)));

    AP4_MemoryByteStream out;
    if (AP4_FAILED(movie.GetMoovAtom()->Write(out))) {
        return {};
    }
    return bytes(out.GetData(), out.GetData() + out.GetDataSize());
}

// Runs `step` with each allocation failing in turn until it needs no more; returns how many
// allocations it made. Only std::bad_alloc may leave the step.
template <class Step>
long sweep(const Step& step) {
    long nth = 1;
    for (; nth <= most_allocations_failed; ++nth) {
        bool failed = false;
        try {
            const zorv::testing::failing_new failing(nth);
            step();
            failed = failing.failed();
        } catch (const std::bad_alloc&) {
            failed = true;
        }
        if (!failed) {
            break;
        }
    }
    EXPECT_LE(nth, most_allocations_failed) << "the step makes more allocations than the sweep follows";
    return nth - 1;
}

TEST(Ap4AllocationFailure, ReadingAFileGivesTheWholeMovieOrNoneAndFreesWhatItBuilt) {
    const bytes content = small_file();
    const read_result whole = read_movie(content);
    ASSERT_TRUE(whole.movie);
    ASSERT_EQ(whole.samples, (std::vector<AP4_Cardinal>{12, 12}));
    ASSERT_EQ(whole.descriptions, (std::vector<AP4_SampleDescription::Type>{AP4_SampleDescription::TYPE_AVC,
                                                                            AP4_SampleDescription::TYPE_MPEG}));

    long without_movie = 0;
    const long allocations = sweep([&] {
        const read_result r = read_movie(content);
        if (!r.movie) {
            ++without_movie;
            return;
        }
        // A movie that was read is whole: a failing allocation never leaves a part of one.
        EXPECT_EQ(r.samples, whole.samples);
        EXPECT_EQ(r.descriptions, whole.descriptions);
    });
    EXPECT_GT(allocations, 50);
    EXPECT_GT(without_movie, 0);  // failures inside the moov box's parse leave the file without a movie
}

TEST(Ap4AllocationFailure, BuildingAndWritingAMoovBoxFreesWhatItBuilt) {
    const bytes whole = built_moov();
    ASSERT_GT(whole.size(), 0u);
    const long allocations = sweep([&] {
        const bytes moov = built_moov();
        EXPECT_TRUE(moov.empty() || moov == whole) << "a failure gave other bytes";
    });
    EXPECT_GT(allocations, 50);
}

}  // namespace
