// Sample tables, tracks and movies built for writing, and their round trip through the parser.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "platform/ap4/ap4.h"
#include "platform/ap4/tests/mp4_builder.h"

namespace {

using ap4test::bytes;

// The arguments of one AddSample call. A duration of 0, the default, leaves the sample's length to
// be worked out from the decoding times.
struct SampleSpec {
    AP4_Ordinal description;
    AP4_UI64 dts;
    AP4_UI32 cts;
    bool sync;
    AP4_Size size;
    AP4_Position offset;
    AP4_UI32 duration = 0;
};

// Flattened to plain pairs so that one EXPECT_EQ compares the whole table, including how equal
// neighbours were merged into runs.
std::vector<std::pair<AP4_UI32, AP4_UI32>> pairs_of(const AP4_SttsAtom& a) {
    std::vector<std::pair<AP4_UI32, AP4_UI32>> out;
    for (const auto& e : a.GetEntries()) out.emplace_back(e.sample_count, e.sample_delta);
    return out;
}

std::vector<std::pair<AP4_UI32, AP4_UI32>> pairs_of(const AP4_CttsAtom& a) {
    std::vector<std::pair<AP4_UI32, AP4_UI32>> out;
    for (const auto& e : a.GetEntries()) out.emplace_back(e.sample_count, e.sample_offset);
    return out;
}

// Chunk and description numbers in this box count from 1, so description 0 as passed to AddSample
// appears here as 1.
std::vector<std::array<AP4_UI32, 3>> triples_of(const AP4_StscAtom& a) {
    std::vector<std::array<AP4_UI32, 3>> out;
    for (const auto& e : a.GetEntries()) out.push_back({e.first_chunk, e.samples_per_chunk, e.sample_description_index});
    return out;
}

TEST(Ap4SampleTable, SyntheticTableBuildsTheSampleTableBoxes) {
    struct Case {
        const char* name;
        AP4_Cardinal chunk_size;
        std::vector<SampleSpec> samples;
        std::vector<std::pair<AP4_UI32, AP4_UI32>> stts;
        std::optional<std::vector<std::pair<AP4_UI32, AP4_UI32>>> ctts;  // none: no box
        // Sample numbers counted from 1; none when every sample is a sync sample, since a missing
        // box already says that.
        std::optional<std::vector<AP4_UI32>> stss;
        // A new entry appears only where the samples per chunk or the description change: in the
        // third case two chunks of one sample share the entry {1, 1, 1}.
        std::vector<std::array<AP4_UI32, 3>> stsc;
        std::vector<AP4_UI32> stsz;
        std::vector<AP4_UI64> chunk_offsets;
        bool co64;
    };
    // In the first case the times step by 40, 40, 40, 80, 40 and 40, and the repeated last step
    // gives runs of 3, 1 and 3. Chunk size 3 closes the first chunk after sample 3; samples 4 and
    // 5 form a short chunk because sample 6 changes the description. Offsets 1000, 2000 and 3000
    // are those of each chunk's first sample. In the second case the explicit duration of 1000
    // takes the place of a repeated 1024.
    const Case cases[] = {
        {"chunks split by size and by description; offsets, sync and cts runs",
         3,
         {{0, 0, 80, true, 10, 1000},
          {0, 40, 0, false, 11, 1010},
          {0, 80, 0, false, 12, 1021},
          {0, 120, 40, false, 13, 2000},
          {0, 200, 40, false, 14, 2013},
          {1, 240, 0, true, 15, 3000},
          {1, 280, 0, false, 16, 3015}},
         {{3, 40}, {1, 80}, {3, 40}},  // the last sample lasts as long as the one before it
         std::vector<std::pair<AP4_UI32, AP4_UI32>>{{1, 80}, {2, 0}, {2, 40}, {2, 0}},
         std::vector<AP4_UI32>{1, 6},
         {{1, 3, 1}, {2, 2, 1}, {3, 2, 2}},
         {10, 11, 12, 13, 14, 15, 16},
         {1000, 2000, 3000},
         false},
        {"all sync, no composition offsets, last duration given",
         2,
         {{0, 0, 0, true, 5, 100}, {0, 1024, 0, true, 6, 105}, {0, 2048, 0, true, 7, 500, 1000}},
         {{2, 1024}, {1, 1000}},
         std::nullopt,
         std::nullopt,
         {{1, 2, 1}, {2, 1, 1}},
         {5, 6, 7},
         {100, 500},
         false},
        {"chunks beyond 4 GiB take 64-bit offsets",
         1,
         {{0, 0, 0, true, 8, 0x100000000ull}, {0, 10, 0, true, 8, 0x100000100ull}},
         {{2, 10}},
         std::nullopt,
         std::nullopt,
         {{1, 1, 1}},
         {8, 8},
         {0x100000000ull, 0x100000100ull},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On the heap because it is reference counted and has to outlive the test's own reference.
        // It stays empty: AddSample records offsets and sizes without needing the bytes to be
        // there, which makes the case beyond 4 GiB cheap.
        AP4_MemoryByteStream* data = new AP4_MemoryByteStream();
        AP4_SyntheticSampleTable table(c.chunk_size);
        table.AddSampleDescription(
            std::make_unique<AP4_GenericVideoSampleDescription>(AP4_ATOM_TYPE_AVC1, 16, 16, 24, ""));
        table.AddSampleDescription(
            std::make_unique<AP4_GenericVideoSampleDescription>(AP4_ATOM_TYPE_MP4V, 16, 16, 24, ""));
        for (const SampleSpec& s : c.samples) {
            ASSERT_EQ(table.AddSample(*data, s.offset, s.size, s.duration, s.description, s.dts, s.cts, s.sync),
                      AP4_SUCCESS);
        }
        data->Release();  // the table holds its own reference
        std::unique_ptr<AP4_ContainerAtom> stbl(table.GenerateStblAtom());

        const auto* stsd = dynamic_cast<AP4_ContainerAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STSD));
        ASSERT_NE(stsd, nullptr);
        ASSERT_EQ(stsd->GetChildren().size(), 2u);
        EXPECT_EQ(stsd->GetChildren()[0]->GetType(), AP4_ATOM_TYPE_AVC1);
        EXPECT_EQ(stsd->GetChildren()[1]->GetType(), AP4_ATOM_TYPE_MP4V);

        const auto* stts = dynamic_cast<AP4_SttsAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STTS));
        ASSERT_NE(stts, nullptr);
        EXPECT_EQ(pairs_of(*stts), c.stts);
        const auto* ctts = dynamic_cast<AP4_CttsAtom*>(stbl->GetChild(AP4_ATOM_TYPE_CTTS));
        ASSERT_EQ(ctts != nullptr, c.ctts.has_value());
        if (ctts != nullptr) {
            EXPECT_EQ(pairs_of(*ctts), *c.ctts);
        }
        const auto* stss = dynamic_cast<AP4_StssAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STSS));
        ASSERT_EQ(stss != nullptr, c.stss.has_value());
        if (stss != nullptr) {
            EXPECT_EQ(stss->GetEntries(), *c.stss);
        }
        const auto* stsc = dynamic_cast<AP4_StscAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STSC));
        ASSERT_NE(stsc, nullptr);
        EXPECT_EQ(triples_of(*stsc), c.stsc);
        const auto* stsz = dynamic_cast<AP4_StszAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STSZ));
        ASSERT_NE(stsz, nullptr);
        EXPECT_EQ(stsz->GetEntries(), c.stsz);

        // Offsets from either box end up as 64-bit values for one comparison. With neither box the
        // list stays empty and the comparison fails.
        std::vector<AP4_UI64> offsets;
        if (const auto* co64 = dynamic_cast<AP4_Co64Atom*>(stbl->GetChild(AP4_ATOM_TYPE_CO64))) {
            offsets.assign(co64->GetChunkOffsets(), co64->GetChunkOffsets() + co64->GetChunkCount());
        } else if (const auto* stco = dynamic_cast<AP4_StcoAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STCO))) {
            offsets.assign(stco->GetChunkOffsets(), stco->GetChunkOffsets() + stco->GetChunkCount());
        }
        // Exactly one of the two boxes may be present, so a stco left beside a co64 fails as well.
        EXPECT_EQ(stbl->GetChild(AP4_ATOM_TYPE_CO64) != nullptr, c.co64);
        EXPECT_EQ(stbl->GetChild(AP4_ATOM_TYPE_STCO) != nullptr, !c.co64);
        EXPECT_EQ(offsets, c.chunk_offsets);
    }
}

// Each refused call has one thing wrong, so the result shows which check caught it: time 120 is
// later than 100, leaving only description 1 to refuse, while 99 falls below 100 with a valid
// description.
TEST(Ap4SampleTable, AddSampleRefusesUnknownDescriptionsAndFallingTimes) {
    AP4_MemoryByteStream data;
    AP4_SyntheticSampleTable table(96);
    EXPECT_EQ(table.AddSample(data, 0, 10, 0, 0, 0, 0, true), AP4_ERROR_OUT_OF_RANGE);  // no description yet
    table.AddSampleDescription(std::make_unique<AP4_GenericAudioSampleDescription>(AP4_ATOM_TYPE_SAMR, 8000, 16, 1));
    EXPECT_EQ(table.AddSample(data, 0, 10, 0, 0, 100, 0, true), AP4_SUCCESS);
    EXPECT_EQ(table.AddSample(data, 0, 10, 0, 1, 120, 0, true), AP4_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(table.AddSample(data, 0, 10, 0, 0, 99, 0, true), AP4_ERROR_INVALID_PARAMETERS);
    EXPECT_EQ(table.AddSample(data, 0, 10, 0, 0, 100, 0, true), AP4_SUCCESS);  // equal times are allowed
    // The three refused calls must leave nothing behind. Two samples were accepted, so index 2
    // below is the first past the end.
    EXPECT_EQ(table.GetSampleCount(), 2u);
    AP4_Sample sample;
    EXPECT_EQ(table.GetSample(2, sample), AP4_ERROR_OUT_OF_RANGE);
}

// Makes a track with a single sample and hence a single chunk, which the chunk offset test relies
// on. The description is an audio one whatever the type, so it says nothing about the kind of
// track. duration is in timescale units and serves for both the track and the media.
std::unique_ptr<AP4_Track> make_track(AP4_Track::Type type, AP4_UI32 id, AP4_UI32 timescale, AP4_UI64 duration) {
    auto table = std::make_unique<AP4_SyntheticSampleTable>(96);
    table->AddSampleDescription(
        std::make_unique<AP4_GenericAudioSampleDescription>(AP4_ATOM_TYPE_MP4A, timescale, 16, 2));
    AP4_MemoryByteStream* data = new AP4_MemoryByteStream();
    table->AddSample(*data, 0, 4, 0, 0, 0, 0, true);
    data->Release();
    return std::make_unique<AP4_Track>(type, std::move(table), id, timescale, duration, timescale, duration, "eng", 0,
                                       0);
}

// In the first case the audio's 110250 units at 44100 become 110250 * 1000 / 44100 = 2500 in movie
// time, longer than the video's 2000, so the movie lasts 2500. In the second, 1500 at 1000 becomes
// 1500 * 44100 / 1000 = 66150, and the first track's 88200 stays the longer.
TEST(Ap4Movie, TimescaleZeroTakesTheFirstTrackAndConvertsTheOthers) {
    struct Case {
        const char* name;
        AP4_UI32 first_scale;
        AP4_UI64 first_duration;
        AP4_UI32 second_scale;
        AP4_UI64 second_duration;
        AP4_UI32 movie_scale;
        AP4_UI64 second_in_movie;
        AP4_UI64 movie_duration;
    };
    const Case cases[] = {
        {"video first", 1000, 2000, 44100, 110250, 1000, 2500, 2500},
        {"audio first", 44100, 88200, 1000, 1500, 44100, 66150, 88200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AP4_Movie movie(0);
        std::unique_ptr<AP4_Track> first_track = make_track(AP4_Track::TYPE_VIDEO, 1, c.first_scale, c.first_duration);
        std::unique_ptr<AP4_Track> second_track =
            make_track(AP4_Track::TYPE_AUDIO, 2, c.second_scale, c.second_duration);
        AP4_Track* first = first_track.get();
        AP4_Track* second = second_track.get();
        ASSERT_EQ(movie.AddTrack(std::move(first_track)), AP4_SUCCESS);
        ASSERT_EQ(movie.AddTrack(std::move(second_track)), AP4_SUCCESS);
        // A track already in the movie is refused and stays the movie's.
        EXPECT_EQ(movie.AddTrack(std::unique_ptr<AP4_Track>(second)), AP4_ERROR_INVALID_PARAMETERS);
        EXPECT_EQ(movie.GetTimeScale(), c.movie_scale);
        EXPECT_EQ(second->GetDuration(), c.second_in_movie);
        EXPECT_EQ(second->GetMediaDuration(), c.second_duration);  // the media keeps its own units
        EXPECT_EQ(movie.GetDuration(), c.movie_duration);
        EXPECT_EQ(movie.GetMvhdAtom()->GetNextTrackId(), 3u);
        EXPECT_EQ(movie.GetTrack(AP4_Track::TYPE_VIDEO), first);
        EXPECT_EQ(movie.GetTrack(AP4_Track::TYPE_AUDIO), second);
        EXPECT_EQ(movie.GetTrack(AP4_Track::TYPE_AUDIO, 1), nullptr);
        EXPECT_EQ(movie.GetMoovAtom()->GetChildren().size(), 3u);  // mvhd and two trak boxes
    }
}

// The track's type alone decides the media header box and the handler, as both cases share the
// same kind of sample description. The second half covers the in-place offset change that
// write_mp4 depends on.
TEST(Ap4Track, TrackBoxesHandlersAndChunkOffsetPatch) {
    struct Case {
        AP4_Track::Type type;
        const char* media_header;
        AP4_UI32 handler;
        const char* handler_name;
    };
    const Case cases[] = {
        {AP4_Track::TYPE_VIDEO, "mdia/minf/vmhd", AP4_HANDLER_TYPE_VIDE, "VideoHandler"},
        {AP4_Track::TYPE_AUDIO, "mdia/minf/smhd", AP4_HANDLER_TYPE_SOUN, "SoundHandler"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handler_name);
        std::unique_ptr<AP4_Track> track = make_track(c.type, 7, 1000, 40);
        AP4_ContainerAtom* trak = track->GetTrakAtom();
        EXPECT_NE(trak->FindChild(c.media_header), nullptr);
        EXPECT_NE(trak->FindChild("mdia/minf/dinf/dref"), nullptr);
        const auto* hdlr = dynamic_cast<AP4_HdlrAtom*>(trak->FindChild("mdia/hdlr"));
        ASSERT_NE(hdlr, nullptr);
        EXPECT_EQ(hdlr->GetHandlerType(), c.handler);
        EXPECT_EQ(hdlr->GetHandlerName(), c.handler_name);
        const auto* mdhd = dynamic_cast<AP4_MdhdAtom*>(trak->FindChild("mdia/mdhd"));
        ASSERT_NE(mdhd, nullptr);
        EXPECT_EQ(mdhd->GetLanguage(), "eng");
        EXPECT_EQ(track->GetId(), 7u);

        auto* stco = dynamic_cast<AP4_StcoAtom*>(trak->FindChild("mdia/minf/stbl/stco"));
        ASSERT_NE(stco, nullptr);
        ASSERT_EQ(stco->GetChunkCount(), 1u);
        // An offset is a fixed 32-bit field, so patching it must not change the size of any
        // enclosing box.
        const AP4_UI64 size_before = trak->GetSize();
        EXPECT_EQ(stco->SetChunkOffset(0, 5160), AP4_SUCCESS);
        EXPECT_EQ(stco->GetChunkOffsets()[0], 5160u);
        EXPECT_EQ(stco->SetChunkOffset(1, 1), AP4_ERROR_OUT_OF_RANGE);
        EXPECT_EQ(trak->GetSize(), size_before);
        // A path must not continue below a box without children, nor match a box by the first
        // letters of its type, as mi would for minf.
        EXPECT_EQ(trak->FindChild("mdia/minf/stbl/stco/xxxx"), nullptr);
        EXPECT_EQ(trak->FindChild("mdia/mi"), nullptr);
    }
}

// A file written through the library and parsed back: every sample where it was put, with its
// times and flags, and the descriptions as they were given.
TEST(Ap4RoundTrip, ParsedSamplesAndDescriptionsMatchWhatWasWritten) {
    zorv::testing::temp_folder dir;
    const std::vector<AP4_DataBuffer> sps{AP4_DataBuffer("\x67\x42\xC0\x1E\x95", 5)};
    const std::vector<AP4_DataBuffer> pps{AP4_DataBuffer("\x68\xCE\x3C\x80", 4)};
    const AP4_DataBuffer config("\x11\x90", 2);
    std::vector<ap4test::track_input> tracks(2);
    tracks[0].type = AP4_Track::TYPE_VIDEO;
    tracks[0].timescale = 1000;
    tracks[0].width = 176;
    tracks[0].height = 144;
    // Profile, level and compatibility follow the 1, and equal bytes 1, 3 and 2 of the sequence
    // parameter set above.
    tracks[0].description = new AP4_AvcSampleDescription(176, 144, 24, "avc1", 1, 0x42, 0x1E, 0xC0, 4, sps, pps);
    tracks[1].type = AP4_Track::TYPE_AUDIO;
    tracks[1].timescale = 48000;
    tracks[1].description = new AP4_MpegAudioSampleDescription(0x40, 48000, 16, 1, &config, 6144, 64000, 64000);
    // Sizes cycle from 100 to 106 bytes and the fill value differs for each of the 250 samples, so
    // a read from the wrong place or of the wrong length shows up. At 96 samples a chunk they make
    // chunks of 96, 96 and 58. The last sample ends at 249 * 40 + 40 = 10000 ms.
    for (int i = 0; i < 250; ++i) {
        ap4test::sample_input v;
        v.data.assign(static_cast<size_t>(100 + i % 7), static_cast<uint8_t>(i));
        v.dts = static_cast<uint64_t>(i) * 40;
        v.cts_delta = i % 3 == 1 ? 80 : 0;
        v.sync = i % 25 == 0;
        tracks[0].samples.push_back(v);
    }
    // 470 samples of 1024 units last 481280 units, which at 48000 is 10026 ms rounded down,
    // slightly more than the video. The fill value wraps at 256, and cts_delta and sync keep their
    // defaults.
    for (int i = 0; i < 470; ++i) {
        ap4test::sample_input a;
        a.data.assign(static_cast<size_t>(20 + i % 5), static_cast<uint8_t>(i * 3));
        a.dts = static_cast<uint64_t>(i) * 1024;
        tracks[1].samples.push_back(a);
    }
    // Copied before writing, because write_mp4 takes the tracks by mutable reference. The copies'
    // description pointers are cleared so that they never refer to objects the sample tables have
    // taken over.
    std::vector<ap4test::track_input> expected_tracks;
    for (const auto& t : tracks) {
        expected_tracks.push_back(t);
        expected_tracks.back().description = nullptr;
    }
    ap4test::layout_options options;
    options.brands = {AP4_ATOM_TYPE('i', 's', 'o', 'm'), 512, {AP4_ATOM_TYPE('i', 's', 'o', 'm')}};
    const std::string path = dir.file("round.mp4");
    const ap4test::built_file built = ap4test::write_mp4(path, tracks, options);

    AP4_ByteStream* stream = new AP4_FileByteStream(path.c_str(), AP4_FileByteStream::STREAM_MODE_READ);
    {
        AP4_File file(*stream);
        // The file object keeps its own reference, so the samples can still be read through the
        // stream after this.
        stream->Release();
        ASSERT_NE(file.GetFileType(), nullptr);
        EXPECT_EQ(file.GetFileType()->GetMinorVersion(), 512u);
        ASSERT_NE(file.GetMovie(), nullptr);
        AP4_Movie& movie = *file.GetMovie();
        EXPECT_EQ(movie.GetTimeScale(), 1000u);
        EXPECT_EQ(movie.GetDurationMs(), 470u * 1024 * 1000 / 48000);  // the audio track is the longer
        ASSERT_EQ(movie.GetTracks().size(), 2u);

        AP4_Track* video = movie.GetTrack(AP4_Track::TYPE_VIDEO);
        AP4_Track* audio = movie.GetTrack(AP4_Track::TYPE_AUDIO);
        ASSERT_NE(video, nullptr);
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(video->GetDurationMs(), 10000u);
        const auto* tkhd = dynamic_cast<AP4_TkhdAtom*>(video->GetTrakAtom()->GetChild(AP4_ATOM_TYPE_TKHD));
        ASSERT_NE(tkhd, nullptr);
        EXPECT_EQ(tkhd->GetWidth(), 176u << 16);  // 16.16 fixed point
        EXPECT_EQ(tkhd->GetHeight(), 144u << 16);
        EXPECT_EQ(tkhd->GetTrackId(), 1u);
        EXPECT_EQ(audio->GetMediaTimeScale(), 48000u);
        EXPECT_EQ(audio->GetDurationMs(), 470u * 1024 * 1000 / 48000);

        const auto* avc = dynamic_cast<AP4_AvcSampleDescription*>(video->GetSampleDescription(0));
        ASSERT_NE(avc, nullptr);
        EXPECT_EQ(avc->GetType(), AP4_SampleDescription::TYPE_AVC);
        EXPECT_EQ(avc->GetWidth(), 176);
        EXPECT_EQ(avc->GetProfile(), 0x42);
        ASSERT_EQ(avc->GetSequenceParameters().size(), 1u);
        EXPECT_EQ(avc->GetSequenceParameters()[0], sps[0]);
        EXPECT_EQ(avc->GetPictureParameters()[0], pps[0]);
        const auto* aac = dynamic_cast<AP4_MpegAudioSampleDescription*>(audio->GetSampleDescription(0));
        ASSERT_NE(aac, nullptr);
        EXPECT_EQ(aac->GetObjectTypeId(), 0x40);
        EXPECT_EQ(aac->GetSampleRate(), 48000u);
        EXPECT_EQ(aac->GetChannelCount(), 1);
        EXPECT_EQ(aac->GetAvgBitrate(), 64000u);
        EXPECT_EQ(aac->GetDecoderInfo(), config);

        AP4_Track* by_order[2] = {video, audio};
        for (size_t t = 0; t < 2; ++t) {
            SCOPED_TRACE(t);
            const auto& samples = expected_tracks[t].samples;
            ASSERT_EQ(by_order[t]->GetSampleCount(), samples.size());
            // One buffer serves all samples of a track, so its size must also shrink: a video
            // sample of 106 bytes is followed by one of 100.
            AP4_DataBuffer data;
            for (size_t i = 0; i < samples.size(); ++i) {
                AP4_Sample sample;
                ASSERT_EQ(by_order[t]->ReadSample(static_cast<AP4_Ordinal>(i), sample, data), AP4_SUCCESS) << i;
                // write_mp4 worked this offset out from its chunk positions and sample sizes,
                // while the parser derives it from the boxes, so two separate routes have to
                // agree.
                EXPECT_EQ(sample.GetOffset(), built.sample_offsets[t][i]) << i;
                EXPECT_EQ(sample.GetDts(), samples[i].dts) << i;
                EXPECT_EQ(sample.GetCts(), samples[i].dts + samples[i].cts_delta) << i;
                EXPECT_EQ(sample.IsSync(), samples[i].sync) << i;
                EXPECT_EQ(bytes(data.GetData(), data.GetData() + data.GetDataSize()), samples[i].data) << i;
            }
            AP4_Sample past;
            EXPECT_EQ(by_order[t]->GetSample(static_cast<AP4_Ordinal>(samples.size()), past), AP4_ERROR_OUT_OF_RANGE);
        }
        // Random access after sequential reading lands on the same sample.
        AP4_Sample again;
        // With 96 samples a chunk, sample 97 is the second of the second chunk: its offset is the
        // chunk's start plus the 105 bytes of sample 96.
        ASSERT_EQ(video->GetSample(97, again), AP4_SUCCESS);
        EXPECT_EQ(again.GetOffset(), built.sample_offsets[0][97]);
    }
}

}  // namespace

namespace {

// A sample's bytes read into the caller's memory: exactly its bytes, refused when they do not fit the
// memory or do not lie within the stream.
TEST(Ap4Sample, ReadDataIntoCallerMemory) {
    // Each byte equals its own position, so the expected contents follow from the offset alone.
    const AP4_UI08 file[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    AP4_MemoryByteStream* stream = new AP4_MemoryByteStream(file, sizeof file);
    struct read_case {
        AP4_Position offset;
        AP4_Size size;
        AP4_Size room;
        AP4_Result result;
    };
    // The second case ends exactly at the end of the stream, 6 + 4 = 10, with room to spare. The
    // fourth is one byte short of room. The fifth would end at 12, and the last already starts
    // beyond the stream.
    const read_case cases[] = {
        {2, 4, 4, AP4_SUCCESS},
        {6, 4, 8, AP4_SUCCESS},
        {0, 0, 0, AP4_SUCCESS},
        {2, 4, 3, AP4_ERROR_INVALID_PARAMETERS},
        {8, 4, 4, AP4_ERROR_OUT_OF_RANGE},
        {11, 1, 1, AP4_ERROR_OUT_OF_RANGE},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.offset);
        const AP4_Sample sample(stream, c.offset, c.size, 0, 0, 0, 0, true);
        std::array<AP4_UI08, 8> memory{};
        // A value that does not occur in the stream, so an untouched byte can be told from a
        // copied one.
        memory.fill(0xEE);
        EXPECT_EQ(sample.ReadData(memory.data(), c.room), c.result);
        if (c.result == AP4_SUCCESS) {
            for (AP4_Size i = 0; i < c.size; ++i) {
                EXPECT_EQ(memory[i], file[c.offset + i]);
            }
            if (c.size < memory.size()) {
                // The byte after the sample stays untouched even where the room goes on, as when 4
                // bytes go into a room of 8. For the empty sample this is the very first byte.
                EXPECT_EQ(memory[c.size], 0xEE);
            }
        }
    }
    stream->Release();
}

}  // namespace
