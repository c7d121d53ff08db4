#include "platform/ap4/atom_factory.h"

#include <memory>
#include <new>
#include <string>

#include "platform/ap4/movie_atoms.h"
#include "platform/ap4/payload_reader.h"
#include "platform/ap4/sample_entries.h"
#include "platform/ap4/table_atoms.h"

AP4_DefaultAtomFactory AP4_DefaultAtomFactory::Instance_;

namespace {

constexpr AP4_UI64 max_payload = 0xFFFFFFFFu;  // payloads read into memory are at most 4 GiB - 1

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

bool is_full_leaf(AP4_Atom::Type type) {
    switch (type) {
        case AP4_ATOM_TYPE_MVHD:
        case AP4_ATOM_TYPE_TKHD:
        case AP4_ATOM_TYPE_MDHD:
        case AP4_ATOM_TYPE_HDLR:
        case AP4_ATOM_TYPE_STTS:
        case AP4_ATOM_TYPE_CTTS:
        case AP4_ATOM_TYPE_STSC:
        case AP4_ATOM_TYPE_STSZ:
        case AP4_ATOM_TYPE_STZ2:
        case AP4_ATOM_TYPE_STCO:
        case AP4_ATOM_TYPE_CO64:
        case AP4_ATOM_TYPE_STSS:
        case AP4_ATOM_TYPE_ESDS:
            return true;
        default:
            return false;
    }
}

// Reads a payload of `size` bytes into memory; the caller has checked it lies within its parent.
AP4_Result read_payload(AP4_ByteStream& stream, AP4_UI64 size, AP4_DataBuffer& payload) {
    if (size > max_payload) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    AP4_Result result = payload.SetDataSize(static_cast<AP4_Size>(size));
    if (AP4_SUCCEEDED(result)) {
        result = stream.Read(payload.UseData(), static_cast<AP4_Size>(size));
    }
    return result == AP4_ERROR_EOS ? AP4_ERROR_INVALID_FORMAT : result;
}

// A box header read at the stream's position: where the box begins, its type, its size in all and
// the bytes of its header.
struct box_header {
    AP4_Position start = 0;
    AP4_UI32 type = 0;
    AP4_UI64 size = 0;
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
    if (box.size < box.header_size || box.size > available) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    return AP4_SUCCESS;
}

// A count of fixed-size entries must fit the bytes left.
bool entries_fit(const AP4_PayloadReader& in, AP4_UI64 count, AP4_UI64 entry_size) {
    return in.ok() && count <= in.remaining() / entry_size;
}

AP4_Atom* parse_ftyp(AP4_PayloadReader& in) {
    const AP4_UI32 major = in.u32();
    const AP4_UI32 minor = in.u32();
    if (!in.ok()) {
        return nullptr;
    }
    std::vector<AP4_UI32> brands(static_cast<size_t>(in.remaining() / 4));
    for (AP4_UI32& brand : brands) {
        brand = in.u32();
    }
    return new AP4_FtypAtom(major, minor, brands.data(), static_cast<AP4_Cardinal>(brands.size()));
}

AP4_Atom* parse_leaf(AP4_Atom::Type type, AP4_UI08 version, AP4_UI32 flags, AP4_PayloadReader& in) {
    const bool v1 = version == 1;
    switch (type) {
        case AP4_ATOM_TYPE_FTYP:
            return parse_ftyp(in);
        case AP4_ATOM_TYPE_MVHD: {
            in.skip(v1 ? 16 : 8);  // creation and modification times
            const AP4_UI32 time_scale = in.u32();
            const AP4_UI64 duration = v1 ? in.u64() : in.u32();
            in.skip(4 + 2 + 10 + 36 + 24);  // rate, volume, reserved, matrix, pre-defined
            const AP4_UI32 next_track_id = in.u32();
            return in.ok() ? new AP4_MvhdAtom(time_scale, duration, next_track_id) : nullptr;
        }
        case AP4_ATOM_TYPE_TKHD: {
            in.skip(v1 ? 16 : 8);
            const AP4_UI32 track_id = in.u32();
            in.skip(4);
            const AP4_UI64 duration = v1 ? in.u64() : in.u32();
            in.skip(8 + 2 + 2);  // reserved, layer, alternate group
            const AP4_UI16 volume = in.u16();
            in.skip(2 + 36);  // reserved, matrix
            const AP4_UI32 width = in.u32();
            const AP4_UI32 height = in.u32();
            return in.ok() ? new AP4_TkhdAtom(track_id, duration, volume, width, height, flags) : nullptr;
        }
        case AP4_ATOM_TYPE_MDHD: {
            in.skip(v1 ? 16 : 8);
            const AP4_UI32 time_scale = in.u32();
            const AP4_UI64 duration = v1 ? in.u64() : in.u32();
            const AP4_UI16 packed = in.u16();
            const char language[4] = {static_cast<char>(((packed >> 10) & 0x1F) + 0x60),
                                      static_cast<char>(((packed >> 5) & 0x1F) + 0x60),
                                      static_cast<char>((packed & 0x1F) + 0x60), 0};
            return in.ok() ? new AP4_MdhdAtom(time_scale, duration, language) : nullptr;
        }
        case AP4_ATOM_TYPE_HDLR: {
            in.skip(4);
            const AP4_UI32 handler_type = in.u32();
            in.skip(12);
            if (!in.ok()) {
                return nullptr;
            }
            const auto* name = reinterpret_cast<const char*>(in.position());
            const std::string text(name, strnlen(name, static_cast<size_t>(in.remaining())));
            return new AP4_HdlrAtom(handler_type, text.c_str());
        }
        case AP4_ATOM_TYPE_STTS: {
            const AP4_UI32 count = in.u32();
            if (!entries_fit(in, count, 8)) {
                return nullptr;
            }
            auto* atom = new AP4_SttsAtom();
            for (AP4_UI32 i = 0; i < count; ++i) {
                const AP4_UI32 sample_count = in.u32();
                atom->AddEntry(sample_count, in.u32());
            }
            return atom;
        }
        case AP4_ATOM_TYPE_CTTS: {
            const AP4_UI32 count = in.u32();
            if (!entries_fit(in, count, 8)) {
                return nullptr;
            }
            auto* atom = new AP4_CttsAtom(version);
            for (AP4_UI32 i = 0; i < count; ++i) {
                const AP4_UI32 sample_count = in.u32();
                atom->AddEntry(sample_count, in.u32());
            }
            return atom;
        }
        case AP4_ATOM_TYPE_STSC: {
            const AP4_UI32 count = in.u32();
            if (!entries_fit(in, count, 12)) {
                return nullptr;
            }
            auto* atom = new AP4_StscAtom();
            for (AP4_UI32 i = 0; i < count; ++i) {
                const AP4_UI32 first_chunk = in.u32();
                const AP4_UI32 samples_per_chunk = in.u32();
                atom->AddEntry(first_chunk, samples_per_chunk, in.u32());
            }
            return atom;
        }
        case AP4_ATOM_TYPE_STSZ: {
            const AP4_UI32 sample_size = in.u32();
            const AP4_UI32 count = in.u32();
            if (!in.ok()) {
                return nullptr;
            }
            if (sample_size != 0) {
                return new AP4_StszAtom(sample_size, count);
            }
            if (!entries_fit(in, count, 4)) {
                return nullptr;
            }
            auto* atom = new AP4_StszAtom();
            for (AP4_UI32 i = 0; i < count; ++i) {
                atom->AddEntry(in.u32());
            }
            return atom;
        }
        case AP4_ATOM_TYPE_STZ2: {
            in.skip(3);
            const AP4_UI08 field_size = in.u8();
            const AP4_UI32 count = in.u32();
            if (!in.ok() || (field_size != 4 && field_size != 8 && field_size != 16) ||
                (static_cast<AP4_UI64>(count) * field_size + 7) / 8 > in.remaining()) {
                return nullptr;
            }
            std::vector<AP4_UI32> sizes(count);
            for (AP4_UI32 i = 0; i < count; ++i) {
                if (field_size == 16) {
                    sizes[i] = in.u16();
                } else if (field_size == 8) {
                    sizes[i] = in.u8();
                } else if (i % 2 == 0) {
                    const AP4_UI08 pair = in.u8();  // two 4-bit sizes, the first in the high bits
                    sizes[i] = pair >> 4;
                    if (i + 1 < count) {
                        sizes[i + 1] = pair & 0x0F;
                    }
                }
            }
            return new AP4_Stz2Atom(field_size, std::move(sizes));
        }
        case AP4_ATOM_TYPE_STCO: {
            const AP4_UI32 count = in.u32();
            if (!entries_fit(in, count, 4)) {
                return nullptr;
            }
            std::vector<AP4_UI32> offsets(count);
            for (AP4_UI32& offset : offsets) {
                offset = in.u32();
            }
            return new AP4_StcoAtom(offsets.data(), count);
        }
        case AP4_ATOM_TYPE_CO64: {
            const AP4_UI32 count = in.u32();
            if (!entries_fit(in, count, 8)) {
                return nullptr;
            }
            std::vector<AP4_UI64> offsets(count);
            for (AP4_UI64& offset : offsets) {
                offset = in.u64();
            }
            return new AP4_Co64Atom(offsets.data(), count);
        }
        case AP4_ATOM_TYPE_STSS: {
            const AP4_UI32 count = in.u32();
            if (!entries_fit(in, count, 4)) {
                return nullptr;
            }
            auto* atom = new AP4_StssAtom();
            for (AP4_UI32 i = 0; i < count; ++i) {
                atom->AddEntry(in.u32());
            }
            return atom;
        }
        case AP4_ATOM_TYPE_AVCC:
            return AP4_AvccAtom::Create(in.position(), static_cast<AP4_Size>(in.remaining()));
        case AP4_ATOM_TYPE_ESDS:
            return AP4_EsdsAtom::Create(in.position(), static_cast<AP4_Size>(in.remaining()));
        default:
            return nullptr;
    }
}

}  // namespace

AP4_Result AP4_AtomFactory::CreateAtomFromStream(AP4_ByteStream& stream, AP4_LargeSize bytes_available,
                                                 AP4_Atom*& atom) {
    atom = nullptr;
    return Parse(stream, bytes_available, 0, false, atom);
}

AP4_Result AP4_AtomFactory::Parse(AP4_ByteStream& stream, AP4_LargeSize bytes_available, unsigned depth,
                                  bool top_level, AP4_Atom*& atom) {
    atom = nullptr;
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
    try {
        result = ParseBody(stream, box.type, box.size - box.header_size, depth, atom);
    } catch (const std::bad_alloc&) {
        delete atom;
        atom = nullptr;
        result = AP4_ERROR_OUT_OF_MEMORY;
    }
    if (AP4_SUCCEEDED(result)) {
        result = stream.Seek(box.start + box.size);
    }
    if (AP4_FAILED(result)) {
        delete atom;
        atom = nullptr;
    }
    return result;
}

AP4_Result AP4_AtomFactory::ParseBody(AP4_ByteStream& stream, AP4_Atom::Type type, AP4_UI64 payload_size,
                                      unsigned depth, AP4_Atom*& atom) {
    if (is_container(type)) {
        auto container = std::make_unique<AP4_ContainerAtom>(type);
        const AP4_Result result = ParseChildren(stream, *container, payload_size, depth, false);
        if (AP4_SUCCEEDED(result)) {
            atom = container.release();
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
    AP4_PayloadReader in(payload.GetData(), payload.GetDataSize());
    AP4_UI08 version = 0;
    AP4_UI32 flags = 0;
    const bool full = is_full_leaf(type);
    if (full) {
        version = in.u8();
        flags = in.u24();
        if (!in.ok() || version > 1) {
            return AP4_ERROR_INVALID_FORMAT;
        }
    }
    if (full || type == AP4_ATOM_TYPE_FTYP || type == AP4_ATOM_TYPE_AVCC) {
        atom = parse_leaf(type, version, flags, in);
        return atom != nullptr ? AP4_SUCCESS : AP4_ERROR_INVALID_FORMAT;
    }
    atom = new AP4_UnknownAtom(type, payload.GetData(), payload.GetDataSize());
    return AP4_SUCCESS;
}

AP4_Result AP4_AtomFactory::ParseChildren(AP4_ByteStream& stream, AP4_ContainerAtom& container, AP4_UI64 bytes,
                                          unsigned depth, bool lenient) {
    while (bytes >= 8) {
        AP4_Position before = 0;
        AP4_Result result = stream.Tell(before);
        AP4_Atom* child = nullptr;
        if (AP4_SUCCEEDED(result)) {
            result = Parse(stream, bytes, depth + 1, false, child);
        }
        if (AP4_FAILED(result)) {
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
            delete child;
            return result;
        }
        container.AddChild(child);
        bytes -= after - before;
    }
    // Fewer than 8 bytes left: padding, passed over by the caller's seek.
    return AP4_SUCCESS;
}

AP4_Result AP4_AtomFactory::ParseStsd(AP4_ByteStream& stream, AP4_UI64 payload_size, unsigned depth, AP4_Atom*& atom) {
    AP4_UI32 version_flags = 0;
    AP4_UI32 count = 0;
    if (payload_size < 8 || AP4_FAILED(stream.ReadUI32(version_flags)) || AP4_FAILED(stream.ReadUI32(count))) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    AP4_UI64 left = payload_size - 8;
    if ((version_flags >> 24) != 0 || count > left / 8) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    auto stsd = std::make_unique<AP4_StsdAtom>();
    for (AP4_UI32 i = 0; i < count; ++i) {
        box_header box;
        if (AP4_FAILED(read_box_header(stream, left, false, box)) || depth + 1 > MAX_DEPTH) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        AP4_Atom* entry = nullptr;
        AP4_Result result = ParseSampleEntry(stream, box.type, box.size - box.header_size, depth + 1, entry);
        if (AP4_SUCCEEDED(result)) {
            result = stream.Seek(box.start + box.size);
        }
        if (AP4_FAILED(result)) {
            delete entry;
            return result;
        }
        stsd->AddChild(entry);
        left -= box.size;
    }
    atom = stsd.release();
    return AP4_SUCCESS;
}

AP4_Result AP4_AtomFactory::ParseSampleEntry(AP4_ByteStream& stream, AP4_Atom::Type format, AP4_UI64 payload_size,
                                             unsigned depth, AP4_Atom*& atom) {
    const bool visual = is_visual_entry(format);
    const bool audio = is_audio_entry(format);
    if (!visual && !audio) {
        AP4_DataBuffer payload;
        const AP4_Result result = read_payload(stream, payload_size, payload);
        if (AP4_SUCCEEDED(result)) {
            atom = new AP4_UnknownAtom(format, payload.GetData(), payload.GetDataSize());
        }
        return result;
    }
    // Fixed fields: 8 common bytes, then 70 (visual) or 20 (audio), and for audio sound versions
    // 1 and 2 another 16 or 36.
    AP4_UI64 fixed = visual ? 78 : 28;
    if (payload_size < fixed) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    AP4_UI08 fields[78];
    if (AP4_FAILED(stream.Read(fields, static_cast<AP4_Size>(fixed)))) {
        return AP4_ERROR_INVALID_FORMAT;
    }
    AP4_PayloadReader in(fields, fixed);
    in.skip(6);
    const AP4_UI16 data_reference_index = in.u16();
    std::unique_ptr<AP4_SampleEntry> entry;
    if (visual) {
        in.skip(16);
        const AP4_UI16 width = in.u16();
        const AP4_UI16 height = in.u16();
        in.skip(4 + 4 + 4 + 2);
        const AP4_UI08* name = in.position();
        const size_t name_length = name[0] < 32 ? name[0] : 31;
        const std::string compressor(reinterpret_cast<const char*>(name + 1), strnlen(reinterpret_cast<const char*>(name + 1), name_length));
        in.skip(32);
        const AP4_UI16 depth_field = in.u16();
        entry = std::make_unique<AP4_VisualSampleEntry>(format, width, height, depth_field, compressor.c_str(),
                                                        data_reference_index);
    } else {
        const AP4_UI16 sound_version = in.u16();
        in.skip(2 + 4);
        const AP4_UI16 channels = in.u16();
        const AP4_UI16 sample_size = in.u16();
        in.skip(4);
        const AP4_UI32 sample_rate = in.u32();
        auto audio_entry =
            std::make_unique<AP4_AudioSampleEntry>(format, sample_rate, sample_size, channels, data_reference_index);
        const AP4_UI64 extension = sound_version == 1 ? 16 : sound_version == 2 ? 36 : 0;
        if (sound_version > 2 || payload_size < fixed + extension) {
            return AP4_ERROR_INVALID_FORMAT;
        }
        if (extension > 0) {
            AP4_UI08 bytes[36];
            if (AP4_FAILED(stream.Read(bytes, static_cast<AP4_Size>(extension)))) {
                return AP4_ERROR_INVALID_FORMAT;
            }
            audio_entry->m_SoundVersion = sound_version;
            audio_entry->m_Extension.SetData(bytes, static_cast<AP4_Size>(extension));
            fixed += extension;
        }
        entry = std::move(audio_entry);
    }
    const AP4_Result result = ParseChildren(stream, *entry, payload_size - fixed, depth, true);
    if (AP4_SUCCEEDED(result)) {
        atom = entry.release();
    }
    return result;
}
