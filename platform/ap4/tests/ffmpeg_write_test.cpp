// MP4, 3GP and F4V files written through the library from ffmpeg's H.264 and AAC frames, checked
// by ffprobe and decoded by ffmpeg.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/ap4/ap4.h"
#include "platform/ap4/tests/mp4_builder.h"
#include "tests/support/byte_helpers.h"

namespace {

using namespace ap4test;
using namespace zorv::testing;

// Writes files through the library and has ffprobe, ffmpeg and the library's own parser confirm
// them. write_mp4() returns a built_file with the positions and sizes it used; the tests hold
// these against the raw bytes of the file, and expect_packets() holds them against the packets
// ffprobe finds. The fixture's source packets supply the expected sizes, times and key flags.
// Track order matters throughout: video is index 0 and audio index 1.
std::string four_chars(const bytes& b, size_t at) { return std::string(reinterpret_cast<const char*>(&b.at(at)), 4); }

// Every packet ffprobe finds is the sample written there: size, position, times, key flag.
void expect_packets(const std::string& path, const built_file& built) {
    const av_fixture& f = fixture();
    const std::vector<probe_packet> video = probe_packets(path, "v");
    // A fatal check, as the loop uses one index for the found packets, the source packets and the
    // written offsets.
    ASSERT_EQ(video.size(), f.video_packets.size());
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE("video packet " + std::to_string(i));
        const probe_packet& source = f.video_packets[i];
        EXPECT_EQ(video[i].size, source.size);
        // The first index is the position in the track list passed to write_mp4(), so video has to
        // be put in first.
        EXPECT_EQ(video[i].pos, static_cast<int64_t>(built.sample_offsets[0][i]));
        // Multiplying comes first to keep the integer division exact: 512 ticks give 512000 /
        // 12800 = 40 ms, while 512 / 12800 alone would be 0.
        EXPECT_EQ(video[i].dts, source.dts * 1000 / 12800);  // the track counts milliseconds
        EXPECT_EQ(video[i].pts, source.pts * 1000 / 12800);
        EXPECT_EQ(video[i].key, source.key);
    }
    const std::vector<probe_packet> audio = probe_packets(path, "a");
    ASSERT_EQ(audio.size(), f.audio_packets.size());
    for (size_t i = 0; i < audio.size(); ++i) {
        SCOPED_TRACE("audio packet " + std::to_string(i));
        EXPECT_EQ(audio[i].size, f.audio_packets[i].size);
        EXPECT_EQ(audio[i].pos, static_cast<int64_t>(built.sample_offsets[1][i]));
        // Audio times need no scaling, since the written track keeps the source's units.
        EXPECT_EQ(audio[i].dts, f.audio_packets[i].dts);
        // Audio frames are not reordered, so presentation time equals decoding time and the source
        // dts serves for both.
        EXPECT_EQ(audio[i].pts, f.audio_packets[i].dts);
        // An AAC frame in these files is a sync sample, unlike the video, where the flag follows
        // the source.
        EXPECT_TRUE(audio[i].key);
    }
}

TEST(Ap4FfmpegWrite, BrandsReservedRoomAndStreams) {
    const AP4_UI32 isom = AP4_ATOM_TYPE('i', 's', 'o', 'm');
    const AP4_UI32 gs6 = AP4_ATOM_TYPE('3', 'g', 's', '6');
    const AP4_UI32 gp6 = AP4_ATOM_TYPE('3', 'g', 'p', '6');
    const AP4_UI32 avc1 = AP4_ATOM_TYPE('a', 'v', 'c', '1');
    const AP4_UI32 mp41 = AP4_ATOM_TYPE('m', 'p', '4', '1');
    const AP4_UI32 iso2 = AP4_ATOM_TYPE('i', 's', 'o', '2');
    struct Case {
        const char* name;
        brand_set brands;
        const char* major;
        const char* minor;
        const char* compatible;
    };
    // The last column is the brand list in its written order without separators, the form ffprobe
    // reports. A changed order would therefore fail too.
    const Case cases[] = {
        {"out.mp4", {isom, 512, {isom, iso2, avc1, mp41}}, "isom", "512", "isomiso2avc1mp41"},
        {"out.3gp", {gs6, 0, {gs6, gp6, avc1, isom}}, "3gs6", "0", "3gs63gp6avc1isom"},
        {"out.f4v", {isom, 0, {isom, mp41, avc1}}, "isom", "0", "isommp41avc1"},
    };
    const av_fixture& f = fixture();
    temp_folder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        std::vector<track_input> tracks{fixture_video_track(), fixture_audio_track()};
        layout_options options;
        options.brands = c.brands;
        // Room for the moov box in front of the media data. It has to exceed the finished box,
        // with enough left for the skip box that fills it.
        options.reserved_room = 16384;
        const built_file built = write_mp4(path, tracks, options);

        // ftyp, then the moov box covering the reserved room with a skip box as its last child,
        // then the mdat box.
        const bytes content = read_file(path);
        // A box starts with a 4-byte size and then its type, so the type is at offset 4.
        ASSERT_EQ(four_chars(content, 4), "ftyp");
        EXPECT_EQ(read_be(content, 0, 4), built.ftyp_size);
        // The size field in the file states the whole reserved room, while built.moov_size counts
        // just the part before the filler.
        EXPECT_EQ(read_be(content, built.ftyp_size, 4), options.reserved_room);
        EXPECT_EQ(four_chars(content, built.ftyp_size + 4), "moov");
        const size_t skip = built.ftyp_size + built.moov_size;
        // The filler takes up the rest exactly: if the moov content took 3000 bytes, skip would be
        // 16384 - 3000 = 13384. Any other size would leave the parser off the start of mdat.
        EXPECT_EQ(read_be(content, skip, 4), options.reserved_room - built.moov_size);
        EXPECT_EQ(four_chars(content, skip + 4), "skip");
        EXPECT_EQ(read_be(content, built.mdat_position, 4), built.mdat_size);
        EXPECT_EQ(four_chars(content, built.mdat_position + 4), "mdat");
        // The mdat box ends where the file does, so nothing is left over behind it.
        EXPECT_EQ(built.mdat_position + built.mdat_size, content.size());

        const Json::Value probe = ffprobe_json({"-show_format", "-show_streams"}, path);
        ASSERT_FALSE(probe.isNull());
        const Json::Value& tags = probe["format"]["tags"];
        EXPECT_EQ(tags["major_brand"].asString(), c.major);
        EXPECT_EQ(tags["minor_version"].asString(), c.minor);
        EXPECT_EQ(tags["compatible_brands"].asString(), c.compatible);
        ASSERT_EQ(probe["streams"].size(), 2u);
        const Json::Value& video = probe["streams"][0];
        EXPECT_EQ(video["codec_name"].asString(), "h264");
        EXPECT_EQ(video["profile"].asString(), "High");
        EXPECT_EQ(video["width"].asInt(), f.width);
        EXPECT_EQ(video["height"].asInt(), f.height);
        EXPECT_EQ(video["avg_frame_rate"].asString(), "25/1");
        EXPECT_EQ(video["nb_frames"].asString(), std::to_string(f.video_units.size()));
        // With 25 frames a second this stands for 50 frames of 40 ms, and includes the duration of
        // the last one.
        EXPECT_EQ(video["duration"].asString(), "2.000000");
        EXPECT_EQ(video["tags"]["handler_name"].asString(), "VideoHandler");
        EXPECT_EQ(video["tags"]["language"].asString(), "eng");
        const Json::Value& audio = probe["streams"][1];
        EXPECT_EQ(audio["codec_name"].asString(), "aac");
        EXPECT_EQ(audio["profile"].asString(), "LC");
        EXPECT_EQ(audio["sample_rate"].asString(), "44100");
        EXPECT_EQ(audio["channels"].asInt(), f.channels);
        EXPECT_EQ(audio["nb_frames"].asString(), std::to_string(f.adts_frames.size()));
        // An AAC LC frame decodes to 1024 samples per channel, and the audio track counts in
        // samples.
        EXPECT_EQ(audio["duration_ts"].asUInt64(), f.adts_frames.size() * 1024);
        EXPECT_EQ(audio["tags"]["handler_name"].asString(), "SoundHandler");

        expect_packets(path, built);
        // ffprobe reads mostly headers and tables. A full decode also shows that the sample bytes
        // and the configuration records fit together.
        EXPECT_EQ(ffmpeg_decode_errors(path), "");
    }
}

// Media data past 4 GiB: a 64-bit mdat size and 64-bit chunk offsets (co64). The hole in front of
// the first chunk is sparse, so the file takes little disk space.
TEST(Ap4FfmpegWrite, MediaDataBeyondFourGiB) {
    temp_folder dir;
    const std::string path = dir.file("large.mp4");
    std::vector<track_input> tracks{fixture_video_track(), fixture_audio_track()};
    layout_options options;
    options.brands = {AP4_ATOM_TYPE('i', 's', 'o', 'm'), 512, {AP4_ATOM_TYPE('i', 's', 'o', 'm')}};
    options.reserved_room = 16384;
    // 4 GiB and another 1 MiB, so that even the first chunk lies beyond what a 32-bit offset can
    // express.
    options.gap = (uint64_t{1} << 32) + (1u << 20);
    // Asks for the 16-byte mdat header, whose 64-bit size can hold a length over 4 GiB.
    options.large_mdat = true;
    const built_file built = write_mp4(path, tracks, options);
    // Guards the purpose of the test: with a smaller offset the co64 checks below would prove
    // nothing.
    ASSERT_GT(built.sample_offsets[0][0], 0xFFFFFFFFu);

    // The mdat header: size 1, "mdat", the 64-bit size.
    bytes header(16);
    {
        // Just 16 bytes are read here, as loading the file whole, as the test above does, would
        // take over 4 GiB of memory.
        std::FILE* file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        // fseeko takes an off_t, so the position is not bound to the width of long.
        ASSERT_EQ(fseeko(file, static_cast<off_t>(built.mdat_position), SEEK_SET), 0);
        ASSERT_EQ(std::fread(header.data(), 1, 16, file), 16u);
        std::fclose(file);
    }
    EXPECT_EQ(read_be(header, 0, 4), 1u);
    EXPECT_EQ(four_chars(header, 4), "mdat");
    EXPECT_EQ(read_be(header, 8, 8), built.mdat_size);
    struct stat info {};
    // The file length includes the hole, so it must still equal the end of mdat, however few
    // blocks are on disk.
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), built.mdat_position + built.mdat_size);

    // Our own parser sees the co64 boxes and the same offsets.
    AP4_ByteStream* stream = new AP4_FileByteStream(path.c_str(), AP4_FileByteStream::STREAM_MODE_READ);
    AP4_File file(*stream);
    stream->Release();
    ASSERT_NE(file.GetMovie(), nullptr);
    for (AP4_Track* track : file.GetMovie()->GetTracks()) {
        // A track has one kind of offset table or the other. Both are looked up, so that a
        // leftover stco beside co64 would be noticed.
        EXPECT_NE(track->GetTrakAtom()->FindChild("mdia/minf/stbl/co64"), nullptr);
        EXPECT_EQ(track->GetTrakAtom()->FindChild("mdia/minf/stbl/stco"), nullptr);
    }

    // The same check as for the small files: ffprobe must find the packets at their 64-bit
    // positions.
    expect_packets(path, built);
    EXPECT_EQ(ffmpeg_decode_errors(path), "");
}

}  // namespace
