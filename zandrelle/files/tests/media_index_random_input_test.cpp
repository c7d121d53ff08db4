// Mutated ".index" files for the loader. Each lies in a heap block of exactly its size, so the
// AddressSanitizer build reports any read past it; every build checks that the table stays within
// what the file holds. Some of them also go through a file, which must load the same table.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/exact_block.h"
#include "tests/support/peer_programs.h"
#include "zandrelle/files/media_index.h"
#include "zandrelle/files/tests/index_file.h"

namespace zorv {
namespace {

// A trace level no test raises the trace to: the loads write no line.
constexpr int quiet = 9;

using testing::bytes;
using testing::cat;
using testing::exact_block;
using testing::flush_record;
using testing::index_of_stamps;
using testing::index_summary;
using testing::keyframe_record;
using testing::summary_block;

constexpr int rounds = 200000;
// The remainder test is true for round 0 as well, so a full run makes 200000 / 50 = 4000 trips
// through a file.
constexpr int file_round_every = 50;

// Starting points for the mutations, already at the edges of the layout: stamps that fall back or
// are 0, a summary count of 0xFFFFFFFF over a single keyframe record, a second flush record
// between keyframes with a count of 9 over four of them, and a unit size of 17.
std::vector<bytes> seeds() {
    std::vector<bytes> out = {
        index_of_stamps({1000, 2000, 3000, 4000}),
        index_of_stamps({10000, 20000, 30000, 5000, 6000, 0, 7000}),
        index_of_stamps({0, 0, 4000000000u, 1, 4000000000u}, {.end_position = 1u << 20}),
        index_of_stamps({1000}, {.keyframes = 0xFFFFFFFF}),
        cat({flush_record(), keyframe_record(1000), keyframe_record(5), flush_record(2000, 99), keyframe_record(3000),
             keyframe_record(2900), summary_block({.unit_size = 32, .keyframes = 9})}),
        cat({flush_record(), keyframe_record(1000), keyframe_record(2000), summary_block({.unit_size = 17})}),
    };
    // Summaries of every length from 8 to 36: the block's tail moved forward over its fields.
    for (uint32_t length = 8; length <= 36; length += 4) {
        bytes file = cat({flush_record(), keyframe_record(700), keyframe_record(900)});
        const bytes block = summary_block({.keyframes = 2});
        // Keeps the first length - 4 bytes of the block, and the trailer then states that number.
        // At 12 the mark, the type and the 24 stay, followed by a trailer of 8; at 36 the result
        // equals the whole block.
        file.insert(file.end(), block.begin(), block.begin() + (length - 4));
        const bytes trailer = testing::be(length - 4, 4);
        file.insert(file.end(), trailer.begin(), trailer.end());
        out.push_back(file);
    }
    return out;
}

// Produces each input by copying a random seed and applying one to four edits in place, so later
// edits work on what earlier ones left. The fixed generator seed makes a run repeatable with the
// same compiler and standard library; adding or reordering pick calls changes every file after
// that point.
class index_mutator {
public:
    index_mutator() : seeds_(seeds()), random_(20261226) {}

    bytes next() {
        bytes out = seeds_[static_cast<size_t>(pick(0, static_cast<int>(seeds_.size()) - 1))];
        const int edits = pick(1, 4);
        for (int e = 0; e < edits; ++e) {
            edit(out);
        }
        return out;
    }

    // Both bounds are inclusive, hence the - 1 wherever a size is the limit; low must not exceed
    // high.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

private:
    // A value for a 32-bit field: the boundaries the loader checks, or any.
    uint32_t field_value() {
        const uint32_t interesting[] = {0, 1, 3, 4, 8, 12, 15, 16, 17, 24, 28, 32, 124, 125, 128, 0xFFFFFFFF};
        if (pick(0, 1) == 0) {
            return interesting[pick(0, static_cast<int>(std::size(interesting)) - 1)];
        }
        return std::uniform_int_distribution<uint32_t>()(random_);
    }

    // Writes big-endian, as the layout does, and stops at the end of the file instead of growing
    // it: a 2-byte file takes only the two high bytes of the value.
    void put32(bytes& out, size_t at, uint32_t value) {
        for (int i = 0; i < 4 && at + static_cast<size_t>(i) < out.size(); ++i) {
            out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
        }
    }

    void edit(bytes& out) {
        // An earlier cut at offset 0 can leave nothing, and the offset pick below needs at least
        // one byte.
        if (out.empty()) {
            out.resize(static_cast<size_t>(pick(0, 40)), static_cast<uint8_t>(pick(0, 255)));
            return;
        }
        const size_t at = static_cast<size_t>(pick(0, static_cast<int>(out.size()) - 1));
        switch (pick(0, 7)) {
            case 0: out[at] = static_cast<uint8_t>(pick(0, 255)); break;
            case 1: out[at] ^= static_cast<uint8_t>(1u << pick(0, 7)); break;
            case 2: out.resize(at); break;
            // Inserting any number of bytes other than 16 shifts what follows off the 16-byte grid
            // of the records.
            case 3: out.insert(out.begin() + static_cast<long>(at), static_cast<size_t>(pick(1, 20)),
                               static_cast<uint8_t>(pick(0, 1) * 0xFF)); break;
            case 4: out[at] = 0xFF; break;
            case 5: put32(out, out.size() >= 4 ? out.size() - 4 : 0, field_value()); break;  // the trailer
            // Offsets 28 and 24 from the end fit a full 36-byte summary. With a shorter one the
            // write lands in the records: with the 8-byte summary, 28 back is the low half of the
            // first keyframe's position.
            case 6: put32(out, out.size() >= 28 ? out.size() - 28 : 0, field_value()); break;  // the unit size
            default: put32(out, out.size() >= 24 ? out.size() - 24 : 0, field_value()); break;  // the count
        }
    }

    std::vector<bytes> seeds_;
    std::mt19937 random_;
};

// The ASSERT macros return only from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
// to stop the test too.
void check_table(const media_index& index, bool loaded, size_t file_size) {
    const auto& entries = index.entries();
    ASSERT_EQ(loaded, !entries.empty());
    ASSERT_LE(entries.size(), file_size / index_record_size) << "more entries than records";
    // Room for growth by doubling, but not for a reservation taken from the summary's count. It
    // also binds the reused index, which may not keep a larger block from an earlier file.
    ASSERT_LE(entries.capacity(), 2 * (file_size / index_record_size) + 1) << "a table beyond the records";
    if (entries.empty()) {
        return;
    }
    uint32_t time = 0;
    uint32_t first = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        ASSERT_EQ(entries[i].ordinal, i);
        ASSERT_GE(entries[i].continuous_time, time) << "continuous time went back";
        time = entries[i].continuous_time;
        // The expected first stamp is the first non-zero one, or 0 when all are zero: stamps 0, 0,
        // 4000000000 give 4000000000.
        if (first == 0) {
            first = entries[i].stamp;
        }
    }
    ASSERT_EQ(entries.front().continuous_time, 0u);
    ASSERT_EQ(index.index_duration(), time);
    ASSERT_EQ(index.first_stamp(), first);
    ASSERT_EQ(index.last_stamp(), entries.back().stamp);
    ASSERT_EQ(index.current_entry(), 0u);
}

bool same_table(const media_index& a, const media_index& b) {
    // The counts are compared first because the loop below indexes b by a's size.
    if (a.entry_count() != b.entry_count() || a.index_duration() != b.index_duration() ||
        a.media_end_position() != b.media_end_position() || a.turn_around_stamp() != b.turn_around_stamp()) {
        return false;
    }
    for (size_t i = 0; i < a.entries().size(); ++i) {
        const auto& x = a.entries()[i];
        const auto& y = b.entries()[i];
        if (x.stamp != y.stamp || x.continuous_time != y.continuous_time || x.unit_count != y.unit_count ||
            x.position_word != y.position_word) {
            return false;
        }
    }
    return true;
}

TEST(MediaIndexRandomInput, MutatedFilesStayWithinTheirRecords) {
    testing::temp_folder folder;
    const std::string media = folder.path() + "/m.tmf";
    const std::string index_path = folder.path() + "/m.index";
    index_mutator mutator;
    media_index reused;  // every load replaces the table before
    int loads = 0, file_loads = 0;
    for (int round = 0; round < rounds; ++round) {
        const bytes file = mutator.next();
        const exact_block block(file);
        media_index fresh;
        const bool loaded = fresh.load(block.data(), file.size(), quiet);
        ASSERT_NO_FATAL_FAILURE(check_table(fresh, loaded, file.size())) << testing::hex_of(file);
        const bool reloaded = reused.load(block.data(), file.size(), quiet);
        // A rejected file must leave the reused index empty, so entries surviving from the
        // previous round fail here.
        ASSERT_NO_FATAL_FAILURE(check_table(reused, reloaded, file.size())) << testing::hex_of(file);
        loads += loaded ? 1 : 0;
        if (round % file_round_every == 0) {
            ASSERT_TRUE(testing::write_file(index_path, file));
            media_index from_file;
            // Only the index is written, never m.tmf, so openindex has to find m.index from the
            // media path and give the same result without the recording.
            ASSERT_EQ(from_file.openindex(media.c_str(), quiet), loaded);
            ASSERT_TRUE(same_table(from_file, fresh)) << testing::hex_of(file);
            ++file_loads;
        }
    }
    // The mutations keep many files loadable, so the walk itself is exercised, not only the checks.
    EXPECT_GT(loads, rounds / 10);
    EXPECT_GT(file_loads, 0);
}

}  // namespace
}  // namespace zorv
