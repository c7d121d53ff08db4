// mp4_reader over damaged copies of files that ffmpeg wrote: box sizes of 0, 1, 8 and beyond their
// parent, huge table counts, flipped bytes and cut files. Each copy opens or fails, and when it opens
// every track reads to its end or to a failure within its sample count, with the memory the reader
// holds bounded. Run under the sanitizer build, a read past a block or a leak fails it.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/byte_helpers.h"
#include "tests/support/peer_programs.h"
#include "tests/support/sanitizers.h"
#include "zandrelle/files/mp4_reader.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes its allocator hands out (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace zorv;
using namespace zorv::testing;

// Bytes the process holds in heap blocks now.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

constexpr size_t memory_bound = 64u << 20;

const char* const box_codes[] = {"moov", "mvhd", "trak", "tkhd", "mdia", "mdhd", "hdlr", "minf", "stbl", "stsd",
                                 "avc1", "avcC", "mp4a", "esds", "stts", "ctts", "stss", "stsc", "stsz", "stco"};

// Offsets of the size fields of the boxes named above.
std::vector<size_t> box_positions(const bytes& file) {
    std::vector<size_t> at;
    const std::string s(file.begin(), file.end());
    for (const char* code : box_codes) {
        for (size_t p = s.find(code); p != std::string::npos; p = s.find(code, p + 1)) {
            if (p >= 4) {
                at.push_back(p - 4);
            }
        }
    }
    return at;
}

void put32(bytes& b, size_t at, uint32_t v) {
    if (at + 4 <= b.size()) {
        const bytes x = be(v, 4);
        std::copy(x.begin(), x.end(), b.begin() + static_cast<long>(at));
    }
}

// One damaged copy: a box size replaced, a table count made huge, bytes flipped, or the file cut.
bytes mutate(const bytes& file, const std::vector<size_t>& boxes, std::mt19937& random) {
    bytes b = file;
    const size_t box = boxes[random() % boxes.size()];
    const uint32_t size = static_cast<uint32_t>(read_be(file, box, 4));
    switch (random() % 6) {
        case 0: {
            const uint32_t sizes[] = {0, 1, 7, 8, 9, size + 1, size - 1, size * 2, 0xFFFFFFFFu, 0x7FFFFFF0u};
            put32(b, box, sizes[random() % std::size(sizes)]);
            break;
        }
        case 1:  // a count or field of a full box: after version and flags, or the entry after it
            put32(b, box + 12 + 4 * (random() % 3), random() % 2 ? 0xFFFFFFFFu : static_cast<uint32_t>(random()));
            break;
        case 2:
            for (int i = 0; i < 8; ++i) {
                const size_t at = box + random() % std::max<size_t>(size, 16);
                if (at < b.size()) {
                    b[at] = static_cast<uint8_t>(random());
                }
            }
            break;
        case 3: b.resize(box + random() % std::max<size_t>(size, 16) % b.size()); break;
        case 4:  // a 64-bit size: size field 1, then the large size in the next 8 bytes
            put32(b, box, 1);
            put32(b, box + 8, random() % 2);
            put32(b, box + 12, static_cast<uint32_t>(random()));
            break;
        default: b.resize(random() % b.size()); break;
    }
    return b;
}

// Opens the copy and reads every track; false when a track read more samples than it counts.
bool read_all(const std::string& path, size_t* held, int* opened, uint64_t* samples) {
    const size_t before = heap_in_use();
    mp4_reader reader;
    reader.set_headroom(16);
    if (!reader.open(path.c_str())) {
        return true;
    }
    ++*opened;
    *held = heap_in_use() - std::min(heap_in_use(), before);
    for (int i = 0; i < reader.track_count(); ++i) {
        const uint64_t limit = uint64_t{reader.track(i).samples} + 1;
        uint64_t reads = 0;
        int result = 0;
        do {
            reader_sample* s = nullptr;
            int track = i;
            result = reader.read(&s, &track);
            free_reader_sample(s);
        } while (result > 0 && ++reads <= limit);
        *samples += reads;
        if (reads > limit) {
            return false;
        }
    }
    return true;
}

TEST(Mp4ReaderDamage, DamagedFilesNeitherCrashNorHang) {
    temp_folder dir;
    struct source {
        const char* name;
        std::vector<std::string> options;
    };
    const source sources[] = {
        {"front.mp4", {"-movflags", "+faststart"}},
        {"back.mp4", {}},
    };
    for (const source& src : sources) {
        SCOPED_TRACE(src.name);
        const std::string path = dir.file(src.name);
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=22050", "-t", "1", "-c:v", "libx264",
                                         "-bf", "2", "-c:a", "aac"};
        argv.insert(argv.end(), src.options.begin(), src.options.end());
        argv.push_back(path);
        ASSERT_EQ(run_program(argv, nullptr), 0);
        const bytes file = read_file(path);
        const std::vector<size_t> boxes = box_positions(file);
        ASSERT_GT(boxes.size(), 20u);
        std::mt19937 random(12345);
        const std::string copy = dir.file("copy.mp4");
        size_t most_held = 0;
        int opened = 0;
        uint64_t samples = 0;
        for (int i = 0; i < 400; ++i) {
            SCOPED_TRACE("mutation " + std::to_string(i));
            ASSERT_TRUE(write_file(copy, mutate(file, boxes, random)));
            size_t held = 0;
            ASSERT_TRUE(read_all(copy, &held, &opened, &samples));
            most_held = std::max(most_held, held);
        }
        EXPECT_LT(most_held, memory_bound);
        // Most copies still open and hand out samples: the damage reaches the sample tables.
        EXPECT_GT(opened, 50) << samples << " samples";
        std::printf("%s: %d of 400 copies opened, %llu samples read, at most %zu bytes held\n", src.name, opened,
                    static_cast<unsigned long long>(samples), most_held);
    }
}

}  // namespace
