// Mutated transport and program streams (fixed seeds): the parsers on exact-size blocks and the
// reader on whole files never crash, never hang and never hand out more than the file held.
#include <gtest/gtest.h>

#include <random>

#include "tests/support/byte_helpers.h"
#include "tests/support/exact_block.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/files/tests/mpg_test_support.h"

namespace zorv::testing {
namespace {

// Encodes three short files with ffmpeg and feeds randomly damaged copies of them to the MPEG code
// at two levels. The first test cuts slices out of a damaged copy in memory and passes them
// straight to the parsing functions, carrying the transport state from round to round. The second
// writes each damaged copy to disk and reads it twice through mpg_reader. Both choose the seed by
// round modulo 3, so all three encodes must have worked. The order of random() calls fixes the
// inputs: adding or removing one changes every later round.
struct seed_files {
    temp_folder folder;
    std::vector<bytes> files;
    seed_files() {
        const std::vector<std::vector<std::string>> recipes = {
            {"-c:v", "libx264", "-g", "10", "-c:a", "aac", "-f", "mpegts"},
            {"-c:v", "mpeg2video", "-g", "6", "-c:a", "mp2", "-f", "mpegts", "-mpegts_m2ts_mode", "1"},
            {"-c:v", "mpeg2video", "-g", "6", "-c:a", "ac3", "-f", "vob"},
        };
        int n = 0;
        for (const auto& codecs : recipes) {
            const std::string path = folder.file("seed" + std::to_string(n++));
            std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                             "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                                             "sine=sample_rate=48000", "-t", "0.6"};
            argv.insert(argv.end(), codecs.begin(), codecs.end());
            argv.push_back(path);
            // A failed encode just leaves its file out; the size check of 3 at the start of each
            // test turns that into a failure.
            if (run_program(argv, nullptr, nullptr) == 0) files.push_back(read_file(path));
        }
    }
};

const seed_files& seeds() {
    static const seed_files s;
    return s;
}

// Applies 1 to 24 edits to a copy. The loop ends early once the copy is empty, so callers must
// expect an empty or very short result.
bytes mutate(const bytes& in, std::mt19937& random) {
    bytes out = in;
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(random() % n); };
    const int edits = 1 + static_cast<int>(random() % 24);
    for (int e = 0; e < edits && !out.empty(); ++e) {
        // Of 40 draws, one removes, one inserts, one truncates, four write an extreme value and
        // the other 33 overwrite a random byte, so most edits leave the packet alignment as it
        // was.
        switch (random() % 40) {
        case 0: {  // a run of bytes removed
            const size_t from = pick(out.size());
            // from lies below size and the length is 1 to 400, so at least one byte goes; min()
            // keeps the end of the range inside the buffer.
            out.erase(out.begin() + static_cast<long>(from),
                      out.begin() + static_cast<long>(std::min(out.size(), from + pick(400) + 1)));
            break;
        }
        case 1: {  // bytes inserted
            const bytes noise(pick(400) + 1, static_cast<uint8_t>(random()));
            out.insert(out.begin() + static_cast<long>(pick(out.size())), noise.begin(), noise.end());
            break;
        }
        case 2:  // cut short
            out.resize(pick(out.size()));
            break;
        case 3:
        case 4:
        case 5:
        case 6:  // a length or header byte set to its extreme
            out[pick(out.size())] = random() % 2 ? 0xFF : 0x00;
            break;
        default:
            out[pick(out.size())] = static_cast<uint8_t>(random());
        }
    }
    return out;
}

TEST(MpgMutation, ParsersStayInsideExactBlocks) {
    ASSERT_EQ(seeds().files.size(), 3u);
    std::mt19937 random(20261226);
    auto state = std::make_unique<ts_demux_state>();
    ps_pes_state ps;
    ps_pes_state_reset(ps, true);
    for (int round = 0; round < 4000; ++round) {
        const bytes& seed = seeds().files[static_cast<size_t>(round % 3)];
        const bytes file = mutate(seed, random);
        // The offset below is taken modulo size - 188, which must not be zero or wrap around. With
        // 200 bytes, at is 0 to 11 and a full packet from there still fits.
        if (file.size() < 200) continue;
        const size_t at = random() % (file.size() - 188);
        const int length = 1 + static_cast<int>(random() % 188);
        const exact_block packet(file.data() + at, static_cast<size_t>(random() % 4 == 0 ? length : 188));
        uint64_t pcr = 0, pts = 0, dts = 0;
        // State left by damaged packets is kept over many rounds on purpose of coverage: later
        // packets meet tables and offsets that earlier ones set.
        if (round % 50 == 0) ts_demux_reset(*state);
        ts_read(*state, packet.data(), packet.size(), &pcr, &pts, &dts, 3);
        psi_header header;
        int offset = 0;
        psi_parse_header(header, &offset, packet.data(), packet.size());
        pat_parse(state->table, packet.data(), packet.size());
        pmt_parse(state->table, static_cast<int>(random() % 32), packet.data(), packet.size());
        EXPECT_LE(state->payload_offset, 188);
        const exact_block window(file.data() + at, std::min<size_t>(file.size() - at, 1 + random() % 900));
        // Draws of 0, 1 and 2 give the sizes 184, 188 and 192.
        ts_find_sync(*state, window.data(), window.size(), static_cast<int>(random() % 3) * 4 + 188 - 4);
        mpg_sniff(window.data(), window.size(), &offset);
        const exact_block pes(file.data() + at, std::min<size_t>(file.size() - at, 1 + random() % 4000));
        ps_pes_state_reset(ps, round % 20 == 0);
        const int r = ps_parse_pes(ps, pes.data(), pes.size(), &pts, &dts);
        EXPECT_LE(r, pes.size());
    }
}

TEST(MpgMutation, TheReaderEndsEveryMutatedFileWithinBounds) {
    ASSERT_EQ(seeds().files.size(), 3u);
    std::mt19937 random(4242);
    temp_folder folder;
    const std::string path = folder.file("mutated");
    int opened = 0;
    for (int round = 0; round < 600; ++round) {
        const bytes file = mutate(seeds().files[static_cast<size_t>(round % 3)], random);
        ASSERT_TRUE(write_file(path, file));
        mpg_reader reader;
        reader.set_headroom(16);
        // Damage may make a file unreadable, and refusing it is a valid outcome; the count after
        // the loop keeps this from becoming the usual one.
        if (!reader.open(path, true, -1, -1)) continue;
        ++opened;
        // Each call consumes a packet or a start code, or hands out a piece: the file bounds the calls.
        const int limit = static_cast<int>(file.size()) + 10000;
        // The second pass starts from a rewind, so state left by the damaged first pass is
        // exercised too.
        for (int pass = 0; pass < 2; ++pass) {
            const mpg_run run = read_all(reader, limit);
            EXPECT_LT(run.calls, limit) << "round " << round;
            size_t total = 0;
            for (const mpg_piece& p : run.pieces) total += p.bytes.size();
            EXPECT_LE(total, file.size() * 2) << "round " << round;  // MPEG-2 held units repeat little
            reader.rewind();
        }
    }
    // More than half of the 600 files must open, or the bounds above would have been checked on
    // too few.
    EXPECT_GT(opened, 300);
}

}  // namespace
}  // namespace zorv::testing
