// Malformed files: every damaged size, count or nesting gives an error or a smaller movie, never a
// read outside the file or an allocation from an unchecked number.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <sstream>

#include "platform/ap4/ap4.h"
#include "platform/ap4/tests/mp4_builder.h"
#include "tests/support/byte_helpers.h"

namespace {

using ap4test::bytes;
using zorv::testing::read_be;

// Damages a small valid file in chosen or random places and checks how much of it the library
// still reads. small_file() builds the file once; each test works on a copy, finds its target with
// box_position() and overwrites it with put32() or single bytes. parse() then opens the result,
// walks the box tree, reads the samples and returns an outcome to compare. The position must be
// looked up before the damage, since the walk relies on intact sizes. Beyond the expected
// outcomes, parse() itself checks rules that hold for any input.
void put32(bytes& b, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        b.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

// Where the box at a path of types lies ("moov/trak#1/mdia/minf/stbl/stsd/mp4a/esds"; "#n" takes
// the n-th box of that type). Walks the sizes independently of the library.
size_t box_position(const bytes& file, const std::string& path) {
    // The window that holds the children being searched. It starts as the whole file and narrows
    // to one box with each path part.
    size_t begin = 0;
    size_t end = file.size();
    size_t found = std::string::npos;
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        // From the second part on, the box found last becomes the parent, and its type decides
        // where its children begin.
        if (found != std::string::npos) {
            const std::string type(reinterpret_cast<const char*>(&file[found + 4]), 4);
            size_t payload = found + 8;
            // Children do not always follow the 8-byte header: stsd has version, flags and a count
            // first (8 bytes), a video entry 78 bytes of fields and an audio entry 28.
            if (type == "stsd") payload = found + 16;
            if (type == "avc1") payload = found + 8 + 78;
            if (type == "mp4a") payload = found + 8 + 28;
            begin = payload;
            // Limits the search to this parent, so that a box of the same type in a later track is
            // not taken.
            end = found + static_cast<uint32_t>(read_be(file, found, 4));
        }
        int wanted = 0;
        // "trak#1" becomes type "trak" and one match to pass over. Without a "#" the first match
        // is taken.
        const size_t hash = part.find('#');
        if (hash != std::string::npos) {
            wanted = std::stoi(part.substr(hash + 1));
            part = part.substr(0, hash);
        }
        found = std::string::npos;
        for (size_t at = begin; at + 8 <= end;) {
            const uint32_t size = static_cast<uint32_t>(read_be(file, at, 4));
            // The counter goes down only when the type matches, as && skips the right side
            // otherwise. For "trak#1" the first trak lowers it from 1 to 0 and the second is
            // taken.
            if (std::string(reinterpret_cast<const char*>(&file[at + 4]), 4) == part && wanted-- == 0) {
                found = at;
                break;
            }
            // A size of 0 would keep the loop in place for ever. Sizes 0 and 1 have special
            // meanings in the format, which this walk does not follow.
            if (size < 8) {
                break;
            }
            at += size;
        }
        if (found == std::string::npos) {
            // A path that leads nowhere stops the test, instead of letting the damage land in some
            // other place.
            throw std::runtime_error("no box at " + path);
        }
    }
    return found;
}

// A small valid file: H.264-described video (30 samples) and AAC-described audio (40 samples) in
// chunks of 8, the moov box in reserved room before the mdat box.
struct valid_file {
    // Kept as a member so that the folder lives as long as the content and layout read from it.
    zorv::testing::temp_folder dir;
    bytes content;
    ap4test::built_file layout;
};

const valid_file& small_file() {
    // Built on first use and shared by all the tests in the process. It is const, so each test has
    // to copy the content before changing it.
    static const std::unique_ptr<valid_file> made = [] {
        auto f = std::make_unique<valid_file>();
        const std::vector<AP4_DataBuffer> sps{AP4_DataBuffer("\x67\x42\xC0\x1E\x95", 5)};
        const std::vector<AP4_DataBuffer> pps{AP4_DataBuffer("\x68\xCE\x3C\x80", 4)};
        const AP4_DataBuffer config("\x11\x90", 2);
        std::vector<ap4test::track_input> tracks(2);
        tracks[0].type = AP4_Track::TYPE_VIDEO;
        tracks[0].width = 64;
        tracks[0].height = 48;
        // Profile, level and compatibility come in this order, while the SPS holds them as 42 C0
        // 1E.
        tracks[0].description = new AP4_AvcSampleDescription(64, 48, 24, "avc1", 1, 0x42, 0x1E, 0xC0, 4, sps, pps);
        tracks[1].type = AP4_Track::TYPE_AUDIO;
        tracks[1].timescale = 8000;
        tracks[1].description = new AP4_MpegAudioSampleDescription(0x40, 8000, 16, 1, &config, 6144, 8000, 8000);
        // Sizes run from 50 to 79, so they differ. The offset on odd samples and the sync flag on
        // samples 0, 10 and 20 make the ctts and stss tables necessary, which the damage cases
        // need to find.
        for (int i = 0; i < 30; ++i) {
            tracks[0].samples.push_back({bytes(static_cast<size_t>(50 + i), 0xA5), static_cast<uint64_t>(i) * 40,
                                         i % 2 == 1 ? 40u : 0u, i % 10 == 0});
        }
        // Sizes cycle through 20, 21 and 22.
        for (int i = 0; i < 40; ++i) {
            tracks[1].samples.push_back({bytes(static_cast<size_t>(20 + i % 3), 0x5A), static_cast<uint64_t>(i) * 256, 0,
                                         true});
        }
        ap4test::layout_options options;
        options.brands = {AP4_ATOM_TYPE('i', 's', 'o', 'm'), 0, {AP4_ATOM_TYPE('i', 's', 'o', 'm')}};
        options.reserved_room = 2048;
        // The 30 video samples fall into chunks of 8, 8, 8 and 6. Expected counts below rest on
        // this: losing the first chunk leaves 22.
        options.chunk_size = 8;
        const std::string path = f->dir.file("small.mp4");
        f->layout = ap4test::write_mp4(path, tracks, options);
        f->content = zorv::testing::read_file(path);
        return f;
    }();
    return *made;
}

// What a parse of some bytes gave.
struct outcome {
    bool file_type = false;
    bool movie = false;
    size_t tracks = 0;
    // -1 tells a missing video track from one that is there with no samples.
    long video_samples = -1;
    long readable_video_samples = 0;
    bool audio_is_mpeg = false;
    bool video_is_avc = false;
    AP4_Result first_video_read = AP4_SUCCESS;
};

// Parses the bytes and reads every sample, checking that each read stays within the bytes.
outcome parse(const bytes& content, size_t max_samples = 100000) {
    // The fields start out as for a file that could not be read, so an early return needs no
    // further work.
    outcome out;
    AP4_ByteStream* stream = new AP4_MemoryByteStream(content.data(), static_cast<AP4_Size>(content.size()));
    AP4_File file(*stream);
    stream->Release();
    out.file_type = file.GetFileType() != nullptr;
    AP4_Movie* movie = file.GetMovie();
    out.movie = movie != nullptr;
    // Without a movie there are no tracks to read. The file type is already recorded, as it can be
    // valid on its own.
    if (movie == nullptr) {
        return out;
    }
    out.tracks = movie->GetTracks().size();
    // Walk the box tree as a reader scanning for configuration boxes does.
    std::function<void(const AP4_Atom*, int)> walk = [&](const AP4_Atom* atom, int depth) {
        // Recursion here is bounded by the library's own nesting limit, with a margin of two
        // levels for the boxes around it.
        EXPECT_LE(depth, static_cast<int>(AP4_AtomFactory::MAX_DEPTH) + 2);
        if (const auto* container = dynamic_cast<const AP4_ContainerAtom*>(atom)) {
            for (const AP4_Atom* child : container->GetChildren()) {
                walk(child, depth + 1);
            }
        }
    };
    walk(movie->GetMoovAtom(), 0);
    (void)movie->GetDurationMs();
    for (AP4_Track* track : movie->GetTracks()) {
        (void)track->GetDurationMs();
        AP4_SampleDescription* description = track->GetSampleDescription(0);
        if (track->GetType() == AP4_Track::TYPE_VIDEO) {
            out.video_samples = track->GetSampleCount();
            out.video_is_avc = dynamic_cast<AP4_AvcSampleDescription*>(description) != nullptr;
        }
        if (track->GetType() == AP4_Track::TYPE_AUDIO) {
            out.audio_is_mpeg = dynamic_cast<AP4_MpegAudioSampleDescription*>(description) != nullptr;
        }
        AP4_DataBuffer data;
        // The count comes from damaged tables and may be very large, so callers can cap the number
        // of reads.
        const AP4_Cardinal count = std::min<AP4_Cardinal>(track->GetSampleCount(), static_cast<AP4_Cardinal>(max_samples));
        for (AP4_Ordinal i = 0; i < count; ++i) {
            AP4_Sample sample;
            const AP4_Result result = track->ReadSample(i, sample, data);
            // Kept apart from the count because one case needs the exact error code, not just the
            // fact that the read failed.
            if (i == 0 && track->GetType() == AP4_Track::TYPE_VIDEO) {
                out.first_video_read = result;
            }
            if (AP4_SUCCEEDED(result)) {
                EXPECT_EQ(data.GetDataSize(), sample.GetSize());
                // Offset and size together must stay inside the input. This is the proof that a
                // successful read took its bytes from the file.
                EXPECT_LE(sample.GetOffset() + sample.GetSize(), content.size());
                if (track->GetType() == AP4_Track::TYPE_VIDEO) {
                    ++out.readable_video_samples;
                }
            } else {
                // The buffer is reused between reads, so a failed read has to empty it. Otherwise
                // the caller could take the previous sample for this one.
                EXPECT_EQ(data.GetDataSize(), 0u);
            }
        }
        AP4_Sample past;
        // The count itself is the first invalid index; a track without samples must refuse index 0
        // in the same way.
        EXPECT_EQ(track->GetSample(track->GetSampleCount(), past), AP4_ERROR_OUT_OF_RANGE);
    }
    return out;
}

// A moov box holding mvhd and `depth` nested udta boxes, after an ftyp box.
bytes nested_file(int depth) {
    // Written with the library's own classes, so the sizes are right and depth is the only thing
    // unusual about the file.
    AP4_MemoryByteStream stream;
    const AP4_UI32 isom = AP4_ATOM_TYPE('i', 's', 'o', 'm');
    AP4_FtypAtom(isom, 0, &isom, 1).Write(stream);
    AP4_ContainerAtom moov(AP4_ATOM_TYPE_MOOV);
    moov.AddChild(std::make_unique<AP4_MvhdAtom>(1000, 0));
    // Points at the innermost box so far, where the next one goes.
    AP4_ContainerAtom* at = &moov;
    for (int i = 0; i < depth; ++i) {
        auto udta = std::make_unique<AP4_ContainerAtom>(AP4_ATOM_TYPE_UDTA);
        // Taken before the move, which empties udta. The box itself stays at its address, now
        // owned by its parent.
        AP4_ContainerAtom* inner = udta.get();
        at->AddChild(std::move(udta));
        at = inner;
    }
    // Written once the chain is complete, as the header of each box states a size that includes
    // what is inside it.
    moov.Write(stream);
    return bytes(stream.GetData(), stream.GetData() + stream.GetDataSize());
}

TEST(Ap4Malformed, DamagedSizesCountsAndNesting) {
    const valid_file& f = small_file();
    // All table damage aims at the video track, and the audio track stays whole, which shows what
    // survives next to it.
    auto in_video_stbl = [&](const bytes& b, const char* box) {
        return box_position(b, std::string("moov/trak#0/mdia/minf/stbl/") + box);
    };
    struct Case {
        const char* name;
        // Takes the bytes by value, so each case changes its own copy and the shared file stays
        // intact.
        std::function<bytes(bytes)> damage;
        bool file_type;
        bool movie;
        size_t tracks;
        long video_samples;  // -1: no video track
        long readable_video_samples;
    };
    // Two kinds of result appear: a damaged structure or count inside moov loses the movie but
    // keeps the file type, while wrong values in a well-formed table cost just samples or one
    // track. In stts, ctts, stss, stsc and stco the count is at +12 and the first entry at +16; in
    // stsz the common size is at +12 and the count at +16.
    const std::vector<Case> cases = {
        {"intact", [](bytes b) { return b; }, true, true, 2, 30, 30},
        {"truncated inside ftyp", [](bytes b) { b.resize(12); return b; }, false, false, 0, -1, 0},
        {"truncated inside moov", [&](bytes b) { b.resize(f.layout.ftyp_size + 300); return b; }, true, false, 0, -1, 0},
        {"truncated inside mdat",
         [&](bytes b) {
             // Ends the file ten bytes into the sixth sample, so samples 0 to 4 can be read. The
             // table still lists 30.
             b.resize(f.layout.sample_offsets[0][5] + 10);
             return b;
         },
         true, true, 2, 30, 5},
        {"mdat size 0 reaches to the end", [&](bytes b) { put32(b, f.layout.mdat_position, 0); return b; }, true, true, 2,
         30, 30},
        {"trak size 0", [&](bytes b) { put32(b, box_position(b, "moov/trak#0"), 0); return b; }, true, false, 0, -1, 0},
        {"size 1 with a 64-bit size past the parent",
         [&](bytes b) { put32(b, box_position(b, "moov/trak#0"), 1); return b; }, true, false, 0, -1, 0},
        {"box larger than its parent", [&](bytes b) { put32(b, in_video_stbl(b, "stsz"), 0xFFFFFFF0u); return b; }, true,
         false, 0, -1, 0},
        {"box smaller than its header", [&](bytes b) { put32(b, in_video_stbl(b, "stsz"), 4); return b; }, true, false, 0,
         -1, 0},
        {"stts count over the box", [&](bytes b) { put32(b, in_video_stbl(b, "stts") + 12, 0x10000000); return b; }, true,
         false, 0, -1, 0},
        {"ctts count over the box", [&](bytes b) { put32(b, in_video_stbl(b, "ctts") + 12, 0xFFFFFFFFu); return b; },
         true, false, 0, -1, 0},
        {"stss count over the box", [&](bytes b) { put32(b, in_video_stbl(b, "stss") + 12, 0x40000000); return b; },
         true, false, 0, -1, 0},
        {"stsc count over the box", [&](bytes b) { put32(b, in_video_stbl(b, "stsc") + 12, 0x15555556); return b; },
         true, false, 0, -1, 0},
        {"stsz count over the box", [&](bytes b) { put32(b, in_video_stbl(b, "stsz") + 16, 0x40000000); return b; },
         true, false, 0, -1, 0},
        {"stco count over the box", [&](bytes b) { put32(b, in_video_stbl(b, "stco") + 12, 0x40000001); return b; },
         true, false, 0, -1, 0},
        {"stsd entry count over its entries", [&](bytes b) { put32(b, in_video_stbl(b, "stsd") + 12, 5); return b; },
         true, false, 0, -1, 0},
        {"one sample size for a huge count: the count stops at the decoding times",
         [&](bytes b) {
             // A common size other than 0 means that no size table follows, so the box length
             // cannot disprove the count. The limit has to come from the 30 decoding times.
             const size_t stsz = in_video_stbl(b, "stsz");
             put32(b, stsz + 12, 60);
             put32(b, stsz + 16, 0xFFFFFFFFu);
             return b;
         },
         true, true, 2, 30, 30},
        {"stsc first chunk past the chunks", [&](bytes b) { put32(b, in_video_stbl(b, "stsc") + 16, 1000); return b; },
         true, true, 2, 0, 0},
        {"chunk offset past the end of the file",
         [&](bytes b) { put32(b, in_video_stbl(b, "stco") + 16, 0xFFFFFF00u); return b; }, true, true, 2, 30, 22},
        {"media timescale 0 leaves the track out",
         [&](bytes b) { put32(b, box_position(b, "moov/trak#0/mdia/mdhd") + 20, 0); return b; }, true, true, 1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The content is copied into the parameter of the damage function, and the result goes
        // straight to parse().
        const outcome out = parse(c.damage(f.content));
        EXPECT_EQ(out.file_type, c.file_type);
        EXPECT_EQ(out.movie, c.movie);
        EXPECT_EQ(out.tracks, c.tracks);
        EXPECT_EQ(out.video_samples, c.video_samples);
        EXPECT_EQ(out.readable_video_samples, c.readable_video_samples);
    }

    // A chunk offset past the file: the sample read fails cleanly.
    bytes far = f.content;
    // The same damage as in the table, repeated to look at the error code. The offset fits in 32
    // bits but lies far behind the end.
    put32(far, in_video_stbl(far, "stco") + 16, 0xFFFFFF00u);
    EXPECT_EQ(parse(far).first_video_read, AP4_ERROR_OUT_OF_RANGE);
}

TEST(Ap4Malformed, DamagedConfigurationRecordsLeaveGenericDescriptions) {
    const valid_file& f = small_file();
    // Shows that both descriptions are recognised before the damage, so the failures below come
    // from it.
    const outcome intact = parse(f.content);
    ASSERT_TRUE(intact.video_is_avc);
    ASSERT_TRUE(intact.audio_is_mpeg);

    bytes esds = f.content;
    const size_t at = box_position(esds, "moov/trak#1/mdia/minf/stbl/stsd/mp4a/esds");
    // The descriptor starts at +12, behind the box header and version: its tag there, its length
    // at +13. 0x7F claims 127 bytes, and its high bit is clear, so no further length byte follows.
    esds.at(at + 13) = 0x7F;  // ES_Descriptor length past the box
    const outcome bad_esds = parse(esds);
    EXPECT_TRUE(bad_esds.movie);
    // The track stays, with a description that is no longer the MPEG audio class. Code that casts
    // a description must therefore expect null.
    EXPECT_FALSE(bad_esds.audio_is_mpeg);

    bytes avcc = f.content;
    // Past the 8-byte header, to the first byte of the record. Bytes 6 and 7 hold the length of
    // the first SPS, set here to 65535.
    const size_t record = box_position(avcc, "moov/trak#0/mdia/minf/stbl/stsd/avc1/avcC") + 8;
    avcc.at(record + 6) = 0xFF;  // first SPS length past the record
    avcc.at(record + 7) = 0xFF;
    const outcome bad_avcc = parse(avcc);
    EXPECT_TRUE(bad_avcc.movie);
    EXPECT_FALSE(bad_avcc.video_is_avc);
    // Samples are found through the sample tables, which do not depend on the record, so all 30
    // are still read.
    EXPECT_EQ(bad_avcc.readable_video_samples, 30);
}

TEST(Ap4Malformed, NestingDepthIsBounded) {
    // The limit is tested from both sides: this depth is accepted, and one level more loses the
    // whole movie and not just the inner boxes.
    const outcome within = parse(nested_file(static_cast<int>(AP4_AtomFactory::MAX_DEPTH)));
    EXPECT_TRUE(within.movie);
    const outcome beyond = parse(nested_file(static_cast<int>(AP4_AtomFactory::MAX_DEPTH) + 1));
    EXPECT_FALSE(beyond.movie);
    EXPECT_TRUE(beyond.file_type);
}

// Random damage to a valid file (fixed seed): sizes and counts set to edge values, bytes changed,
// the file cut. Every parse ends in a result; AddressSanitizer watches the reads.
TEST(Ap4Malformed, MutationRun) {
    const valid_file& f = small_file();
    const bytes& base = f.content;
    // mt19937 gives the same numbers on all platforms for a given seed, so a failing iteration can
    // be repeated.
    std::mt19937 random(20241221);
    // Values around the 8- and 16-byte header lengths, the sign and width limits of 32 bits, and
    // the length of the file itself.
    const uint32_t edge_values[] = {0, 1, 7, 8, 9, 12, 16, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu,
                                    static_cast<uint32_t>(base.size())};
    // The boxes before mdat and the first 16 bytes of mdat, so its size field can be hit too.
    const size_t head_end = f.layout.mdat_position + 16;
    size_t with_movie = 0;
    size_t without_movie = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        bytes b = base;
        // One to three changes, so that damage can also combine, such as a wrong size in a file
        // that is cut as well.
        const int mutations = 1 + static_cast<int>(random() % 3);
        for (int m = 0; m < mutations; ++m) {
            // Most damage goes to the boxes in front of the media data.
            const size_t limit = random() % 10 < 8 ? std::min(head_end, b.size()) : b.size();
            // An earlier cut may have left almost nothing. The modulo below needs a limit above 4,
            // and put32() needs four bytes behind the position.
            if (limit < 8) {
                break;
            }
            // The position is at most limit - 5, so a 4-byte write ends inside the file.
            const size_t at = random() % (limit - 4);
            switch (random() % 4) {
                case 0:
                    put32(b, at, edge_values[random() % std::size(edge_values)]);
                    break;
                case 1:
                    put32(b, at, static_cast<uint32_t>(random()));
                    break;
                case 2:
                    b[at] = static_cast<uint8_t>(random());
                    break;
                default:
                    // The cut may leave an empty file. Later mutations of this round work on the
                    // shorter length.
                    b.resize(at);
                    break;
            }
        }
        // 200 is above the 30 and 40 samples of the valid file, yet keeps an iteration short when
        // damage raises a count.
        const outcome out = parse(b, 200);
        (out.movie ? with_movie : without_movie) += 1;
    }
    // The damage reached both outcomes: files still read and files refused.
    EXPECT_GT(with_movie, 0u);
    // A run in which every file was read, or every file refused, would mean that the damage missed
    // one side of the parser.
    EXPECT_GT(without_movie, 0u);
}

}  // namespace
