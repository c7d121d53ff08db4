// Files that ffmpeg wrote, read through the library: the samples, times and descriptions that
// ffprobe reports.
#include <gtest/gtest.h>

#include "platform/ap4/ap4.h"
#include "platform/ap4/tests/mp4_builder.h"

namespace {

using namespace ap4test;
using namespace zorv::testing;

// Checks the library's reader against two independent witnesses: ffprobe for what the file
// declares, and the fixture's own frames for the sample bytes. For each container variant ffmpeg
// copies the fixture streams into a new file, the library opens it, and brands, tracks and
// descriptions are compared before expect_samples() goes through each track. A second test covers
// input that cannot be opened or is no MP4 file.
std::string four_chars(AP4_UI32 code) {
    char text[5];
    AP4_FormatFourChars(text, code);
    return text;
}

// Compares a track with the packet list and the frame data, index by index. Both lists must be in
// file order of the track, which is decoding order. The function returns void because the fatal
// assertions need that.
void expect_samples(AP4_Track& track, const std::vector<probe_packet>& packets, const std::vector<bytes>& expected_data) {
    // The counts must agree first, since the loop indexes packets by the track's own count.
    ASSERT_EQ(track.GetSampleCount(), packets.size());
    // One buffer is reused for all samples, so the size comparison at the end of the loop also
    // shows that no bytes of a longer earlier sample stay behind.
    AP4_DataBuffer data;
    for (AP4_Ordinal i = 0; i < track.GetSampleCount(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        AP4_Sample sample;
        ASSERT_EQ(track.ReadSample(i, sample, data), AP4_SUCCESS);
        EXPECT_EQ(static_cast<int64_t>(sample.GetSize()), packets[i].size);
        EXPECT_EQ(static_cast<int64_t>(sample.GetOffset()), packets[i].pos);
        EXPECT_EQ(static_cast<int64_t>(sample.GetDts()), packets[i].dts);
        // ffprobe's pts matches the composition time, and its dts the decoding time. They differ
        // where frames are reordered.
        EXPECT_EQ(static_cast<int64_t>(sample.GetCts()), packets[i].pts);
        EXPECT_EQ(sample.IsSync(), packets[i].key);
        EXPECT_EQ(bytes(data.GetData(), data.GetData() + data.GetDataSize()), expected_data.at(i));
    }
}

TEST(Ap4FfmpegRead, SamplesAndDescriptionsMatchFfprobe) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"copy.mp4", {}},
        {"faststart.mp4", {"-movflags", "+faststart"}},
        {"copy.3gp", {"-f", "3gp"}},
    };
    const av_fixture& f = fixture();
    std::vector<bytes> video_data;
    for (const auto& unit : f.video_units) {
        // MP4 samples carry NAL units behind length fields, so the fixture's units are converted
        // before they can be compared.
        video_data.push_back(to_mp4_sample(unit));
    }
    std::vector<bytes> audio_data;
    for (const bytes& frame : f.adts_frames) {
        // MP4 stores AAC frames without their ADTS header; what it says is in the sample
        // description. The header length is asked for per frame.
        audio_data.emplace_back(frame.begin() + static_cast<long>(adts_header_size(frame)), frame.end());
    }
    temp_folder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // "-c copy" moves the encoded frames over untouched. With a new encode the fixture's bytes
        // would no longer be the expected ones.
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", f.mp4, "-c", "copy"};
        // ffmpeg applies options to the next file named, so these must come before the output
        // path.
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(path);
        ASSERT_EQ(run_program(argv, nullptr), 0);
        const Json::Value probe = ffprobe_json({"-show_format", "-show_streams", "-show_data"}, path);
        ASSERT_FALSE(probe.isNull());
        const Json::Value& tags = probe["format"]["tags"];

        AP4_ByteStream* stream = new AP4_FileByteStream(path.c_str(), AP4_FileByteStream::STREAM_MODE_READ);
        AP4_File file(*stream);
        // Gives up the local reference right away. The file object holds its own, as the samples
        // are read through it further down.
        stream->Release();
        ASSERT_NE(file.GetFileType(), nullptr);
        EXPECT_EQ(four_chars(file.GetFileType()->GetMajorBrand()), tags["major_brand"].asString());
        // ffprobe reports tags as text, so numbers are turned into strings to compare.
        EXPECT_EQ(std::to_string(file.GetFileType()->GetMinorVersion()), tags["minor_version"].asString());
        std::string brands;
        for (AP4_UI32 brand : file.GetFileType()->GetCompatibleBrands()) {
            // Codes are joined without separators, as in ffprobe's tag: isom and iso2 give
            // "isomiso2".
            brands += four_chars(brand);
        }
        EXPECT_EQ(brands, tags["compatible_brands"].asString());

        AP4_Movie* movie = file.GetMovie();
        ASSERT_NE(movie, nullptr);
        ASSERT_EQ(movie->GetTracks().size(), 2u);
        AP4_Track* video = movie->GetTrack(AP4_Track::TYPE_VIDEO);
        AP4_Track* audio = movie->GetTrack(AP4_Track::TYPE_AUDIO);
        ASSERT_NE(video, nullptr);
        ASSERT_NE(audio, nullptr);
        // The packet times are compared without conversion, so both sides must count in the same
        // units.
        EXPECT_EQ(video->GetMediaTimeScale(), 12800u);
        EXPECT_EQ(audio->GetMediaTimeScale(), 44100u);
        const auto* video_handler = dynamic_cast<AP4_HdlrAtom*>(video->GetTrakAtom()->FindChild("mdia/hdlr"));
        ASSERT_NE(video_handler, nullptr);
        EXPECT_EQ(video_handler->GetHandlerName(), probe["streams"][0]["tags"]["handler_name"].asString());

        const auto* avc = dynamic_cast<AP4_AvcSampleDescription*>(video->GetSampleDescription(0));
        ASSERT_NE(avc, nullptr);
        EXPECT_EQ(four_chars(avc->GetFormat()), "avc1");
        EXPECT_EQ(avc->GetWidth(), f.width);
        EXPECT_EQ(avc->GetHeight(), f.height);
        EXPECT_EQ(avc->GetNaluLengthSize(), 4);
        // The extradata comes as a hex dump, which "-show_data" asks for, and is turned back into
        // bytes. For H.264 in MP4 it is the content of the avcC box.
        const bytes avcc = hex_dump_bytes(probe["streams"][0]["extradata"].asString());
        EXPECT_EQ(bytes(avc->GetRawBytes().GetData(), avc->GetRawBytes().GetData() + avc->GetRawBytes().GetDataSize()),
                  avcc);
        ASSERT_EQ(avc->GetSequenceParameters().size(), 1u);
        EXPECT_EQ(avc->GetSequenceParameters()[0], AP4_DataBuffer(f.sps.data(), static_cast<AP4_Size>(f.sps.size())));

        const auto* aac = dynamic_cast<AP4_MpegAudioSampleDescription*>(audio->GetSampleDescription(0));
        ASSERT_NE(aac, nullptr);
        EXPECT_EQ(aac->GetType(), AP4_SampleDescription::TYPE_MPEG);
        // 0x40 is the object type of MPEG-4 audio, the one AAC uses.
        EXPECT_EQ(aac->GetObjectTypeId(), 0x40);
        EXPECT_EQ(aac->GetSampleRate(), 44100u);
        EXPECT_EQ(aac->GetChannelCount(), f.channels);
        const bytes config = hex_dump_bytes(probe["streams"][1]["extradata"].asString());
        EXPECT_EQ(bytes(aac->GetDecoderInfo().GetData(), aac->GetDecoderInfo().GetData() + aac->GetDecoderInfo().GetDataSize()),
                  config);

        // The letters are ffprobe's stream selectors, so each track meets the packets of its own
        // kind.
        expect_samples(*video, probe_packets(path, "v"), video_data);
        expect_samples(*audio, probe_packets(path, "a"), audio_data);
    }
}

TEST(Ap4FfmpegRead, FilesThatAreNotMp4) {
    temp_folder dir;
    try {
        AP4_FileByteStream stream(dir.file("missing.mp4").c_str(), AP4_FileByteStream::STREAM_MODE_READ);
        // Reached if the constructor does not throw. This failure is not fatal, so the rest of the
        // test still runs.
        ADD_FAILURE() << "no exception";
    } catch (const AP4_Exception& e) {
        EXPECT_EQ(e.GetError(), AP4_ERROR_CANNOT_OPEN_FILE);
        EXPECT_NE(std::string(e.what()).find("missing.mp4"), std::string::npos);
    }

    // A recording of another container: no file type, no movie.
    const std::string path = dir.file("recording.tmf");
    // Read as a box header, the first four bytes "tmff" give a size of 0x746D6666, far more than
    // the 20 bytes present.
    write_file(path, bytes{'t', 'm', 'f', 'f', 2, 0, 4, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0});
    AP4_ByteStream* stream = new AP4_FileByteStream(path.c_str(), AP4_FileByteStream::STREAM_MODE_READ);
    AP4_File file(*stream);
    stream->Release();
    // Opening such a file does not throw. The caller learns of it from the null pointers and must
    // test them before use.
    EXPECT_EQ(file.GetFileType(), nullptr);
    EXPECT_EQ(file.GetMovie(), nullptr);
}

}  // namespace
