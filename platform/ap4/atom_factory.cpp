/*
 * Turns the bytes of an MP4 stream into a tree of atom objects. Parse reads one box header, passes
 * the payload to ParseBody and then seeks to the end of the box, so bytes a reader leaves unread
 * do not disturb the next box. ParseBody recurses through ParseChildren for containers, hands
 * sample descriptions to ParseStsd, and loads other payloads into memory, where a table picks the
 * reader by type. The byte budget shrinks with each child and the depth grows with each level,
 * which bounds the work. Failures come back as result codes and drop the partly built tree.
 */
#include "platform/ap4/atom_factory.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/ap4/movie_atoms.h"
#include "platform/ap4/payload_reader.h"
#include "platform/ap4/sample_entries.h"
#include "platform/ap4/table_atoms.h"

AP4_DefaultAtomFactory AP4_DefaultAtomFactory::Instance_;

namespace {

constexpr AP4_UI64 max_payload = 0xFFFFFFFFu;  // payloads read into memory are at most 4 GiB - 1

// Boxes whose payload is nothing but child boxes. A box with fields ahead of its children cannot
// be listed, because ParseChildren would take those fields for a box header. ParseBody asks this
// first, so a type listed here does not reach the leaf table.
bool is_container(AP4_Atom::Type type) {
    switch (type) {
        case AP4_ATOM_TYPE_MOOV:
        case AP4_ATOM_TYPE_TRAK:
        case AP4_ATOM_TYPE_EDTS:
        case AP4_ATOM_TYPE_MDIA:
        case AP4_ATOM_TYPE_MINF:
        case AP4_ATOM_TYPE_DINF:
        case AP4_ATOM_TYPE_STBL:
        case AP4_ATOM_TYPE_UDTA:
            return true;
        default:
            return false;
    }
}

// Picks the 78-byte fixed layout in ParseSampleEntry. A format in neither this list nor the audio
// one is kept there as an unknown atom with its whole payload.
bool is_visual_entry(AP4_Atom::Type type) {
    switch (type) {
        case AP4_ATOM_TYPE_AVC1:
        case AP4_ATOM_TYPE_AVC3:
        case AP4_ATOM_TYPE_MP4V:
        case AP4_ATOM_TYPE_S263:
        case AP4_ATOM_TYPE('h', '2', '6', '3'):
        case AP4_ATOM_TYPE('h', 'v', 'c', '1'):
        case AP4_ATOM_TYPE('h', 'e', 'v', '1'):
            return true;
        default:
            return false;
    }
}

// Picks the 28-byte fixed layout, which a sound version of 1 or 2 lengthens.
bool is_audio_entry(AP4_Atom::Type type) {
    switch (type) {
        case AP4_ATOM_TYPE_MP4A:
        case AP4_ATOM_TYPE_SAMR:
        case AP4_ATOM_TYPE_SAWB:
        case AP4_ATOM_TYPE('a', 'c', '-', '3'):
        case AP4_ATOM_TYPE('e', 'c', '-', '3'):
        case AP4_ATOM_TYPE('.', 'm', 'p', '3'):
        case AP4_ATOM_TYPE('O', 'p', 'u', 's'):
        case AP4_ATOM_TYPE('f', 'L', 'a', 'C'):
            return true;
        default:
            return false;
    }
}

// Reads a payload of `size` bytes into memory; the caller has checked it lies within its parent.
AP4_Result read_payload(AP4_ByteStream& stream, AP4_UI64 size, AP4_DataBuffer& payload) {
    // Tested on the 64-bit size, ahead of the casts to AP4_Size: a payload of 0x100000000 bytes is
    // refused here.
    if (size > max_payload) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    AP4_Result result = payload.SetDataSize(static_cast<AP4_Size>(size));
    if (AP4_SUCCEEDED(result)) {
        result = stream.Read(payload.UseData(), static_cast<AP4_Size>(size));
    }
    // A stream that ends inside the payload means the box claims bytes that are not there, so it
    // counts as a malformed box. Other failures keep their code, since a lenient ParseChildren
    // forgives a format error but not a failed read.
    return result == AP4_ERROR_EOS ? AP4_ERROR_INVALID_FORMAT : result;
}

// A box header read at the stream's position: where the box begins, its type, its size in all and
// the bytes of its header.
struct box_header {
    AP4_Position start = 0;
    AP4_UI32 type = 0;
    AP4_UI64 size = 0;
    // 16 when a 64-bit size follows the type. The payload is size less header_size bytes long.
    AP4_UI64 header_size = 8;
};

// Reads the header of a box that must end within `available` bytes: a 32-bit size and the type,
// then a 64-bit size when the first is 1. A size of 0 reaches to the end of `available` where
// zero_to_end allows it and is refused elsewhere. AP4_ERROR_INVALID_FORMAT for a box that does not
// fit; a failure of the stream itself is returned as it came.
AP4_Result read_box_header(AP4_ByteStream& stream, AP4_UI64 available, bool zero_to_end, box_header& box) {
    AP4_Result result = stream.Tell(box.start);
    if (AP4_FAILED(result)) {
        return result;
    }
    // Tested before reading, so that a header cut short by its parent does not take bytes of
    // whatever follows the parent.
    if (available < 8) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    AP4_UI32 size32 = 0;
    result = stream.ReadUI32(size32);
    if (AP4_SUCCEEDED(result)) result = stream.ReadUI32(box.type);
    if (AP4_FAILED(result)) {
        return result == AP4_ERROR_EOS ? AP4_ERROR_INVALID_FORMAT : result;
    }
    box.size = size32;
    box.header_size = 8;
    if (size32 == 1) {
        if (available < 16 || AP4_FAILED(stream.ReadUI64(box.size))) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        box.header_size = 16;
    } else if (size32 == 0 && zero_to_end) {
        box.size = available;
    }
    // The lower bound keeps size - header_size from wrapping in the callers: a 32-bit size of 5
    // fails against 8, a 64-bit size of 12 against 16. It also refuses a size of 0 where
    // zero_to_end is false. The upper bound keeps the box within its parent.
    if (box.size < box.header_size || box.size > available) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    return AP4_SUCCESS;
}

// A count of fixed-size entries must fit the bytes left.
bool entries_fit(const AP4_PayloadReader& in, AP4_UI64 count, AP4_UI64 entry_size) {
    // Division avoids a product that could overflow, and rounds down: with 20 bytes left and
    // 8-byte entries a count of 2 fits and 3 does not. Bytes left over behind the table are
    // accepted. entry_size must not be 0.
    return in.ok() && count <= in.remaining() / entry_size;
}

// The version and flags that lead a full box's payload (ISO/IEC 14496-12 4.2); both 0 for other
// boxes.
struct full_box_fields {
    AP4_UI08 version = 0;
    AP4_UI32 flags = 0;
};

// Field sizes of the header boxes (ISO/IEC 14496-12 8.2.2, 8.3.2, 8.4.2, 8.4.3).
constexpr AP4_UI64 box_times_bytes_v0 = 8;   // creation and modification times, 32 bits each
constexpr AP4_UI64 box_times_bytes_v1 = 16;  // the same, 64 bits each
constexpr AP4_UI64 matrix_bytes = 36;
constexpr AP4_UI64 mvhd_rate_to_matrix_bytes = 4 + 2 + 10;  // rate, volume, reserved
constexpr AP4_UI64 mvhd_pre_defined_bytes = 24;
constexpr AP4_UI64 tkhd_reserved_layer_group_bytes = 8 + 2 + 2;  // reserved, layer, alternate group
constexpr AP4_UI64 hdlr_pre_defined_bytes = 4;
constexpr AP4_UI64 hdlr_reserved_bytes = 12;

// Anything but 1 can be taken as version 0 because read_full_box_fields has refused versions above
// 1.
AP4_UI64 box_times_bytes(const full_box_fields& box) {
    return box.version == 1 ? box_times_bytes_v1 : box_times_bytes_v0;
}

// A duration of 64 bits in version 1 boxes, 32 bits in version 0.
AP4_UI64 read_duration(const full_box_fields& box, AP4_PayloadReader& in) {
    // A 32-bit value is widened as it stands, so 0xFFFFFFFF in a version 0 box stays 0xFFFFFFFF
    // and does not become 64 one bits.
    return box.version == 1 ? in.u64() : in.u32();
}

// The three 5-bit letters of an ISO 639-2/T code, each stored as its value less 0x60.
constexpr AP4_UI16 language_letter_bits = 5;
constexpr AP4_UI16 language_letter_mask = 0x1F;
constexpr char language_letter_base = 0x60;

// For packed 0x15C7, index 2 gives 0x15C7 >> 10 = 5, plus 0x60 is 'e'; index 1 gives 14, 'n';
// index 0 gives 7, 'g'. The mask also drops the unused top bit at index 2.
char language_letter(AP4_UI16 packed, int index_from_last) {
    return static_cast<char>(((packed >> (language_letter_bits * index_from_last)) & language_letter_mask) +
                             language_letter_base);
}

// A box reader: the box from its payload (behind the version and flags of a full box), or null
// when the payload does not hold it.
using leaf_reader = std::unique_ptr<AP4_Atom> (*)(const full_box_fields& box, AP4_PayloadReader& in);

// The box stores no count of brands; it follows from the bytes left. A payload of 20 bytes has 8
// for the two fixed fields and 12 / 4 = 3 brands. One to three odd bytes at the end are ignored.
std::unique_ptr<AP4_Atom> read_ftyp(const full_box_fields&, AP4_PayloadReader& in) {
    const AP4_UI32 major = in.u32();
    const AP4_UI32 minor = in.u32();
    if (!in.ok()) {
        return nullptr;
    }
    std::vector<AP4_UI32> brands(static_cast<size_t>(in.remaining() / 4));
    for (AP4_UI32& brand : brands) {
        brand = in.u32();
    }
    return std::make_unique<AP4_FtypAtom>(major, minor, brands.data(), static_cast<AP4_Cardinal>(brands.size()));
}

// Needs 96 bytes behind the version and flags in version 0 and 108 in version 1. The reads are
// checked once, after the last, which relies on the reader remembering an earlier failure. The
// skips must add up exactly, or next_track_id is taken from the wrong place.
std::unique_ptr<AP4_Atom> read_mvhd(const full_box_fields& box, AP4_PayloadReader& in) {
    in.skip(box_times_bytes(box));
    const AP4_UI32 time_scale = in.u32();
    const AP4_UI64 duration = read_duration(box, in);
    in.skip(mvhd_rate_to_matrix_bytes + matrix_bytes + mvhd_pre_defined_bytes);
    const AP4_UI32 next_track_id = in.u32();
    return in.ok() ? std::make_unique<AP4_MvhdAtom>(time_scale, duration, next_track_id) : nullptr;
}

// Needs 80 bytes in version 0 and 92 in version 1. The box's flags are passed on to the atom as
// well, and width and height go over as the raw 32-bit fields.
std::unique_ptr<AP4_Atom> read_tkhd(const full_box_fields& box, AP4_PayloadReader& in) {
    in.skip(box_times_bytes(box));
    const AP4_UI32 track_id = in.u32();
    in.skip(4);  // reserved
    const AP4_UI64 duration = read_duration(box, in);
    in.skip(tkhd_reserved_layer_group_bytes);
    const AP4_UI16 volume = in.u16();
    in.skip(2 + matrix_bytes);  // reserved, matrix
    const AP4_UI32 width = in.u32();
    const AP4_UI32 height = in.u32();
    return in.ok() ? std::make_unique<AP4_TkhdAtom>(track_id, duration, volume, width, height, box.flags) : nullptr;
}

// Reading stops at the language; the two bytes that follow it in the box are left for Parse's
// closing seek to pass over.
std::unique_ptr<AP4_Atom> read_mdhd(const full_box_fields& box, AP4_PayloadReader& in) {
    in.skip(box_times_bytes(box));
    const AP4_UI32 time_scale = in.u32();
    const AP4_UI64 duration = read_duration(box, in);
    const AP4_UI16 packed = in.u16();
    // The first letter sits in the highest bits, hence the indices 2, 1, 0. The closing 0 makes
    // the array a C string.
    const char language[4] = {language_letter(packed, 2), language_letter(packed, 1), language_letter(packed, 0), 0};
    return in.ok() ? std::make_unique<AP4_MdhdAtom>(time_scale, duration, language) : nullptr;
}

std::unique_ptr<AP4_Atom> read_hdlr(const full_box_fields&, AP4_PayloadReader& in) {
    in.skip(hdlr_pre_defined_bytes);
    const AP4_UI32 handler_type = in.u32();
    in.skip(hdlr_reserved_bytes);
    if (!in.ok()) {
        return nullptr;
    }
    // The name ends at its first zero byte or at the end of the payload, whichever comes first, so
    // a name without a terminator is not read past the buffer. The copy into a std::string
    // supplies the terminator that c_str() needs.
    const auto* name = reinterpret_cast<const char*>(in.position());
    const std::string text(name, strnlen(name, static_cast<size_t>(in.remaining())));
    return std::make_unique<AP4_HdlrAtom>(handler_type, text.c_str());
}

// The entry count of a table whose entries take entry_size bytes each, or false when the count
// does not fit the bytes left.
bool read_entry_count(AP4_PayloadReader& in, AP4_UI64 entry_size, AP4_UI32& count) {
    // After true is returned, count entries of entry_size bytes are known to be there. The callers
    // therefore loop and size their vectors by count without further checks, and memory use stays
    // in proportion to the payload.
    count = in.u32();
    return entries_fit(in, count, entry_size);
}

// stts and ctts: (sample count, value) pairs.
template <class Table>
std::unique_ptr<AP4_Atom> read_count_value_pairs(std::unique_ptr<Table> atom, AP4_PayloadReader& in, AP4_UI32 count) {
    for (AP4_UI32 i = 0; i < count; ++i) {
        // Read in a statement of its own because C++ does not fix the order in which function
        // arguments are evaluated; two reads inside the AddEntry call could swap the pair.
        const AP4_UI32 sample_count = in.u32();
        AP4_CheckAllocation(atom->AddEntry(sample_count, in.u32()));
    }
    return atom;
}

std::unique_ptr<AP4_Atom> read_stts(const full_box_fields&, AP4_PayloadReader& in) {
    AP4_UI32 count = 0;
    if (!read_entry_count(in, 8, count)) {
        return nullptr;
    }
    return read_count_value_pairs(std::make_unique<AP4_SttsAtom>(), in, count);
}

// The version goes to the atom because it decides how the offsets are meant: unsigned in version
// 0, signed in version 1. The 32 bits are read the same way in both.
std::unique_ptr<AP4_Atom> read_ctts(const full_box_fields& box, AP4_PayloadReader& in) {
    AP4_UI32 count = 0;
    if (!read_entry_count(in, 8, count)) {
        return nullptr;
    }
    return read_count_value_pairs(std::make_unique<AP4_CttsAtom>(box.version), in, count);
}

std::unique_ptr<AP4_Atom> read_stsc(const full_box_fields&, AP4_PayloadReader& in) {
    AP4_UI32 count = 0;
    // Three 32-bit fields an entry. As with the pairs above, the first two are read ahead of the
    // call to fix their order.
    if (!read_entry_count(in, 12, count)) {
        return nullptr;
    }
    auto atom = std::make_unique<AP4_StscAtom>();
    for (AP4_UI32 i = 0; i < count; ++i) {
        const AP4_UI32 first_chunk = in.u32();
        const AP4_UI32 samples_per_chunk = in.u32();
        AP4_CheckAllocation(atom->AddEntry(first_chunk, samples_per_chunk, in.u32()));
    }
    return atom;
}

std::unique_ptr<AP4_Atom> read_stsz(const full_box_fields&, AP4_PayloadReader& in) {
    const AP4_UI32 sample_size = in.u32();
    const AP4_UI32 count = in.u32();
    if (!in.ok()) {
        return nullptr;
    }
    // With a common size no table follows, so there are no bytes to check count against; it is
    // taken as read and nothing is allocated for it here.
    if (sample_size != 0) {
        return std::make_unique<AP4_StszAtom>(sample_size, count);  // every sample of one size: no table
    }
    // The count was already read together with sample_size, so the check is made directly and not
    // through read_entry_count.
    if (!entries_fit(in, count, 4)) {
        return nullptr;
    }
    auto atom = std::make_unique<AP4_StszAtom>();
    for (AP4_UI32 i = 0; i < count; ++i) {
        AP4_CheckAllocation(atom->AddEntry(in.u32()));
    }
    return atom;
}

bool is_stz2_field_size(AP4_UI08 bits) { return bits == 4 || bits == 8 || bits == 16; }

std::unique_ptr<AP4_Atom> read_stz2(const full_box_fields&, AP4_PayloadReader& in) {
    in.skip(3);  // reserved
    const AP4_UI08 field_size = in.u8();
    const AP4_UI32 count = in.u32();
    // The table size is rounded up to whole bytes: five 4-bit sizes take (20 + 7) / 8 = 3 bytes.
    // The product is formed in 64 bits because a large 32-bit count times 16 would overflow 32.
    if (!in.ok() || !is_stz2_field_size(field_size) ||
        (static_cast<AP4_UI64>(count) * field_size + 7) / 8 > in.remaining()) {
        return nullptr;
    }
    // At 4 bits a size, each payload byte grows to two 32-bit values, so the vector can take eight
    // times the bytes of the table.
    std::vector<AP4_UI32> sizes(count);
    // For 4-bit sizes an even i stores its own size and the next one, and an odd i falls through
    // every branch. Bytes 0x12 0x30 with a count of 3 give 1, 2 and 3.
    for (AP4_UI32 i = 0; i < count; ++i) {
        if (field_size == 16) {
            sizes[i] = in.u16();
        } else if (field_size == 8) {
            sizes[i] = in.u8();
        } else if (i % 2 == 0) {
            const AP4_UI08 pair = in.u8();  // two 4-bit sizes, the first in the high bits
            sizes[i] = pair >> 4;
            // With an odd count the low half of the last byte is padding, and storing it would
            // write past the end of the vector.
            if (i + 1 < count) {
                sizes[i + 1] = pair & 0x0F;
            }
        }
    }
    return std::make_unique<AP4_Stz2Atom>(field_size, std::move(sizes));
}

// Collects the offsets in file order first, since the atom is built from an array and a count.
std::unique_ptr<AP4_Atom> read_stco(const full_box_fields&, AP4_PayloadReader& in) {
    AP4_UI32 count = 0;
    if (!read_entry_count(in, 4, count)) {
        return nullptr;
    }
    std::vector<AP4_UI32> offsets(count);
    for (AP4_UI32& offset : offsets) {
        offset = in.u32();
    }
    return std::make_unique<AP4_StcoAtom>(offsets.data(), count);
}

// The 64-bit counterpart of read_stco: 40 bytes of table hold 5 offsets here and 10 there.
std::unique_ptr<AP4_Atom> read_co64(const full_box_fields&, AP4_PayloadReader& in) {
    AP4_UI32 count = 0;
    if (!read_entry_count(in, 8, count)) {
        return nullptr;
    }
    std::vector<AP4_UI64> offsets(count);
    for (AP4_UI64& offset : offsets) {
        offset = in.u64();
    }
    return std::make_unique<AP4_Co64Atom>(offsets.data(), count);
}

// A count of 0 still yields an atom, with no entries. That must not become null, which ParseBody
// reports as a malformed box, nor be treated like a track without the box, where every sample is a
// sync sample.
std::unique_ptr<AP4_Atom> read_stss(const full_box_fields&, AP4_PayloadReader& in) {
    AP4_UI32 count = 0;
    if (!read_entry_count(in, 4, count)) {
        return nullptr;
    }
    auto atom = std::make_unique<AP4_StssAtom>();
    for (AP4_UI32 i = 0; i < count; ++i) {
        AP4_CheckAllocation(atom->AddEntry(in.u32()));
    }
    return atom;
}

// The payload is the decoder configuration from its first byte, which is why the leaf table marks
// this box as not a full box. A null from Create becomes a format error in ParseBody.
std::unique_ptr<AP4_Atom> read_avcc(const full_box_fields&, AP4_PayloadReader& in) {
    return AP4_AvccAtom::Create(in.position(), static_cast<AP4_Size>(in.remaining()));
}

// The version and flags have been consumed by now, so position() is at the first descriptor.
std::unique_ptr<AP4_Atom> read_esds(const full_box_fields&, AP4_PayloadReader& in) {
    return AP4_EsdsAtom::Create(in.position(), static_cast<AP4_Size>(in.remaining()));
}

// The leaf boxes the library interprets; every other leaf is kept as raw payload.
struct leaf_kind {
    AP4_Atom::Type type;
    bool full_box;  // the payload begins with a version (0 or 1) and 24 bits of flags
    // Gets zeroed fields when full_box is false. A null result means the payload is malformed.
    leaf_reader read;
};

// To support another leaf box, write a reader and add a line here. full_box must match the format,
// or the reader starts four bytes off. An entry for a container type or for stsd would have no
// effect, as ParseBody handles those before it searches this table.
constexpr leaf_kind leaf_kinds[] = {
    {AP4_ATOM_TYPE_FTYP, false, read_ftyp}, {AP4_ATOM_TYPE_MVHD, true, read_mvhd},
    {AP4_ATOM_TYPE_TKHD, true, read_tkhd},  {AP4_ATOM_TYPE_MDHD, true, read_mdhd},
    {AP4_ATOM_TYPE_HDLR, true, read_hdlr},  {AP4_ATOM_TYPE_STTS, true, read_stts},
    {AP4_ATOM_TYPE_CTTS, true, read_ctts},  {AP4_ATOM_TYPE_STSC, true, read_stsc},
    {AP4_ATOM_TYPE_STSZ, true, read_stsz},  {AP4_ATOM_TYPE_STZ2, true, read_stz2},
    {AP4_ATOM_TYPE_STCO, true, read_stco},  {AP4_ATOM_TYPE_CO64, true, read_co64},
    {AP4_ATOM_TYPE_STSS, true, read_stss},  {AP4_ATOM_TYPE_AVCC, false, read_avcc},
    {AP4_ATOM_TYPE_ESDS, true, read_esds},
};

// Null is not an error: it tells ParseBody to keep the box as an AP4_UnknownAtom.
const leaf_kind* find_leaf_kind(AP4_Atom::Type type) {
    for (const leaf_kind& kind : leaf_kinds) {
        if (kind.type == type) {
            return &kind;
        }
    }
    return nullptr;
}

// Reads the version and flags of a full box; only versions 0 and 1 are known.
bool read_full_box_fields(AP4_PayloadReader& in, full_box_fields& box) {
    // Takes four bytes. A higher version is refused and not guessed at, because the readers would
    // lay it out as version 0 and return wrong values.
    box.version = in.u8();
    box.flags = in.u24();
    return in.ok() && box.version <= 1;
}

}  // namespace

// Starts at depth 0 with top_level false, so a size of 0 is refused and a box of any type is
// parsed instead of passed over.
AP4_Result AP4_AtomFactory::CreateAtomFromStream(AP4_ByteStream& stream, AP4_LargeSize bytes_available,
                                                 std::unique_ptr<AP4_Atom>& atom) {
    atom.reset();
    return Parse(stream, bytes_available, 0, false, atom);
}

// On success the stream stands at the end of the box; after a failure its position is wherever
// reading stopped. Success with a null atom can occur at the top level alone, for a box passed
// over.
AP4_Result AP4_AtomFactory::Parse(AP4_ByteStream& stream, AP4_LargeSize bytes_available, unsigned depth,
                                  bool top_level, std::unique_ptr<AP4_Atom>& atom) {
    atom.reset();
    // Bounds the recursion. A container header takes 8 bytes, so without this a small file could
    // nest deeply enough to exhaust the stack. Depths 0 to 32 are accepted.
    if (depth > MAX_DEPTH) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    box_header box;
    AP4_Result result = read_box_header(stream, bytes_available, top_level, box);
    if (AP4_FAILED(result)) {
        return result;
    }
    if (top_level && box.type != AP4_ATOM_TYPE_FTYP && box.type != AP4_ATOM_TYPE_MOOV) {
        return stream.Seek(box.start + box.size);  // media data and other boxes are not read
    }
    // The readers allocate with make_unique and std::vector, which throw. Catching here, at every
    // level of nesting, turns that into a result code that the levels above handle like any other
    // failure.
    try {
        result = ParseBody(stream, box.type, box.size - box.header_size, depth, atom);
    } catch (const std::bad_alloc&) {
        result = AP4_ERROR_OUT_OF_MEMORY;
    }
    if (AP4_SUCCEEDED(result)) {
        // Passes over what the body left unread: fields a reader ignores, or up to 7 bytes of
        // padding in a container. Parsing siblings depends on this position.
        result = stream.Seek(box.start + box.size);
    }
    if (AP4_FAILED(result)) {
        // The atom may already be set when the seek fails, so it is dropped here to keep the
        // promise of null on failure.
        atom.reset();
    }
    return result;
}

// Leaves the stream wherever the body's reading ended; Parse does the final positioning.
// Containers and stsd read their children straight from the stream, and other boxes are loaded
// whole first.
AP4_Result AP4_AtomFactory::ParseBody(AP4_ByteStream& stream, AP4_Atom::Type type, AP4_UI64 payload_size,
                                      unsigned depth, std::unique_ptr<AP4_Atom>& atom) {
    if (is_container(type)) {
        auto container = std::make_unique<AP4_ContainerAtom>(type);
        // Not lenient: one malformed child fails the whole container, and the children already
        // added go with it. The depth is passed unchanged because ParseChildren adds the 1.
        const AP4_Result result = ParseChildren(stream, *container, payload_size, depth, false);
        if (AP4_SUCCEEDED(result)) {
            atom = std::move(container);
        }
        return result;
    }
    if (type == AP4_ATOM_TYPE_STSD) {
        return ParseStsd(stream, payload_size, depth, atom);
    }
    AP4_DataBuffer payload;
    const AP4_Result result = read_payload(stream, payload_size, payload);
    if (AP4_FAILED(result)) {
        return result;
    }
    const leaf_kind* kind = find_leaf_kind(type);
    if (kind == nullptr) {
        // An unrecognised box keeps its type and bytes, so it stays in the tree and does not fail
        // the parse.
        atom = std::make_unique<AP4_UnknownAtom>(type, payload.GetData(), payload.GetDataSize());
        return AP4_SUCCESS;
    }
    // The reader works on payload's bytes, so payload has to outlive it.
    AP4_PayloadReader in(payload.GetData(), payload.GetDataSize());
    full_box_fields fields;
    if (kind->full_box && !read_full_box_fields(in, fields)) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    atom = kind->read(fields, in);
    return atom != nullptr ? AP4_SUCCESS : AP4_ERROR_INVALID_FORMAT;
}

// `bytes` is what remains of the container from the stream's current position. The caller has to
// position the stream afterwards, as padding may be left.
AP4_Result AP4_AtomFactory::ParseChildren(AP4_ByteStream& stream, AP4_ContainerAtom& container, AP4_UI64 bytes,
                                          unsigned depth, bool lenient) {
    while (bytes >= 8) {
        // Serves twice: to measure the child once it is parsed, and to find the end of the
        // container when a lenient parse gives up.
        AP4_Position before = 0;
        AP4_Result result = stream.Tell(before);
        std::unique_ptr<AP4_Atom> child;
        if (AP4_SUCCEEDED(result)) {
            result = Parse(stream, bytes, depth + 1, false, child);
        }
        if (AP4_FAILED(result)) {
            // The seek goes to the end of the container, since `bytes` still counts from `before`.
            // Children added earlier stay; the malformed one and everything behind it are dropped,
            // even when the fault lies deeper inside that child. Read and memory failures are
            // still returned.
            if (lenient && result == AP4_ERROR_INVALID_FORMAT) {
                // Sample entries may end in padding that is not a box.
                return stream.Seek(before + bytes);
            }
            return result;
        }
        // The child fit within `bytes` and the stream stands right after it.
        AP4_Position after = 0;
        result = stream.Tell(after);
        if (AP4_FAILED(result)) {
            return result;
        }
        // Not null here: Parse succeeds without an atom only when top_level is true.
        container.AddChild(std::move(child));
        // Cannot wrap, as the header check held the child to `bytes`, and each child takes at
        // least 8, so the loop ends. With 100 bytes left, a child from 200 to 240 leaves 60.
        bytes -= after - before;
    }
    // Fewer than 8 bytes left: padding, passed over by the caller's seek.
    return AP4_SUCCESS;
}

// Entries are not sent through ParseChildren, because their types are codec formats with fixed
// fields ahead of the child boxes, and a stored count says how many there are.
AP4_Result AP4_AtomFactory::ParseStsd(AP4_ByteStream& stream, AP4_UI64 payload_size, unsigned depth,
                                      std::unique_ptr<AP4_Atom>& atom) {
    AP4_UI32 version_flags = 0;
    AP4_UI32 count = 0;
    if (payload_size < 8 || AP4_FAILED(stream.ReadUI32(version_flags)) || AP4_FAILED(stream.ReadUI32(count))) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    AP4_UI64 left = payload_size - 8;
    // Only version 0 is accepted; the version is the top byte. Each entry needs at least an 8-byte
    // header, so a payload of 108 bytes leaves 100 and allows a count of 12 at most.
    if ((version_flags >> 24) != 0 || count > left / 8) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    auto stsd = std::make_unique<AP4_StsdAtom>();
    for (AP4_UI32 i = 0; i < count; ++i) {
        box_header box;
        // Entries bypass Parse, so the depth limit it would apply is tested here.
        if (AP4_FAILED(read_box_header(stream, left, false, box)) || depth + 1 > MAX_DEPTH) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        std::unique_ptr<AP4_Atom> entry;
        AP4_Result result = ParseSampleEntry(stream, box.type, box.size - box.header_size, depth + 1, entry);
        if (AP4_SUCCEEDED(result)) {
            // An entry may end in padding or unread bytes; the next header has to be read from the
            // true end of this one.
            result = stream.Seek(box.start + box.size);
        }
        if (AP4_FAILED(result)) {
            return result;
        }
        stsd->AddChild(std::move(entry));
        // The header check held box.size to `left`, so this cannot wrap. Anything behind the last
        // entry is passed over by Parse.
        left -= box.size;
    }
    atom = std::move(stsd);
    return AP4_SUCCESS;
}

AP4_Result AP4_AtomFactory::ParseSampleEntry(AP4_ByteStream& stream, AP4_Atom::Type format, AP4_UI64 payload_size,
                                             unsigned depth, std::unique_ptr<AP4_Atom>& atom) {
    const bool visual = is_visual_entry(format);
    const bool audio = is_audio_entry(format);
    // The layout of other formats is not known here, so the payload is kept whole, including the 8
    // bytes common to all entries.
    if (!visual && !audio) {
        AP4_DataBuffer payload;
        const AP4_Result result = read_payload(stream, payload_size, payload);
        if (AP4_SUCCEEDED(result)) {
            atom = std::make_unique<AP4_UnknownAtom>(format, payload.GetData(), payload.GetDataSize());
        }
        return result;
    }
    // Fixed fields: 8 common bytes, then 70 (visual) or 20 (audio), and for audio sound versions
    // 1 and 2 another 16 or 36.
    AP4_UI64 fixed = visual ? 78 : 28;
    if (payload_size < fixed) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    // Sized for the visual layout, the longer of the two; audio fills the first 28 bytes.
    AP4_UI08 fields[78];
    if (AP4_FAILED(stream.Read(fields, static_cast<AP4_Size>(fixed)))) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    AP4_PayloadReader in(fields, fixed);
    // Six reserved bytes, which with the index make up the 8 common ones.
    in.skip(6);
    const AP4_UI16 data_reference_index = in.u16();
    std::unique_ptr<AP4_SampleEntry> entry;
    if (visual) {
        in.skip(16);
        const AP4_UI16 width = in.u16();
        const AP4_UI16 height = in.u16();
        in.skip(4 + 4 + 4 + 2);
        const AP4_UI08* name = in.position();
        // The name field is 32 bytes: a length byte and up to 31 characters. A stored length of 40
        // is cut to 31 so that the text stays inside the field, and strnlen ends it sooner at a
        // zero byte.
        const size_t name_length = name[0] < 32 ? name[0] : 31;
        const std::string compressor(reinterpret_cast<const char*>(name + 1), strnlen(reinterpret_cast<const char*>(name + 1), name_length));
        in.skip(32);
        // The last two of the 78 bytes are not looked at. The stream is already past them, since
        // the block was read whole.
        const AP4_UI16 depth_field = in.u16();
        entry = std::make_unique<AP4_VisualSampleEntry>(format, width, height, depth_field, compressor.c_str(),
                                                        data_reference_index);
    } else {
        const AP4_UI16 sound_version = in.u16();
        in.skip(2 + 4);
        const AP4_UI16 channels = in.u16();
        const AP4_UI16 sample_size = in.u16();
        in.skip(4);
        // Passed on as the raw 32-bit field. Stored as 16.16 fixed point, 44100 Hz is 0xAC440000.
        const AP4_UI32 sample_rate = in.u32();
        auto audio_entry =
            std::make_unique<AP4_AudioSampleEntry>(format, sample_rate, sample_size, channels, data_reference_index);
        const AP4_UI64 extension = sound_version == 1 ? 16 : sound_version == 2 ? 36 : 0;
        // Versions above 2 have no known extension length, so the child boxes could not be found.
        // Version 1 needs 28 + 16 = 44 bytes of payload.
        if (sound_version > 2 || payload_size < fixed + extension) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        if (extension > 0) {
            AP4_UI08 bytes[36];
            if (AP4_FAILED(stream.Read(bytes, static_cast<AP4_Size>(extension)))) {
                return AP4_ERROR_INVALID_FORMAT;
            }
            // The extension is kept as raw bytes next to its version. For sound version 0 neither
            // member is touched.
            audio_entry->m_SoundVersion = sound_version;
            AP4_CheckAllocation(audio_entry->m_Extension.SetData(bytes, static_cast<AP4_Size>(extension)));
            // The extension now counts as consumed. Otherwise ParseChildren would be given 16 or
            // 36 bytes too many and could read into the next entry.
            fixed += extension;
        }
        entry = std::move(audio_entry);
    }
    // The checks above keep payload_size - fixed from wrapping. Lenient, so trailing bytes that
    // form no box do not cost the entry its fields and earlier children.
    const AP4_Result result = ParseChildren(stream, *entry, payload_size - fixed, depth, true);
    if (AP4_SUCCEEDED(result)) {
        atom = std::move(entry);
    }
    return result;
}
