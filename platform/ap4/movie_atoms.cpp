/*
 * Builds the file-type box and the header boxes and writes their fields in the order the format
 * lays down. Each constructor sets the box size from the number of bytes its WriteFields will
 * write, so a change to one needs the same change to the other. Movie and track headers choose
 * version and size again whenever their duration is set; the media header settles both at
 * construction. The writers carry a result from field to field: after the first failure nothing
 * more is written and that failure is returned.
 */
#include "platform/ap4/movie_atoms.h"

#include <cstring>

namespace {

constexpr AP4_UI32 unity_matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// 0xFFFFFFFF is the largest value that stays in a 32-bit field; 0x100000000 is the first that
// needs version 1.
bool needs_64bit(AP4_UI64 value) { return value > 0xFFFFFFFFu; }

// Writes the fields common to the time-stamped headers: zero creation and modification times,
// then the 32- or 64-bit value of the version.
AP4_Result write_times(AP4_ByteStream& stream, AP4_UI08 version) {
    AP4_Result result = AP4_SUCCESS;
    for (int i = 0; i < 2 && AP4_SUCCEEDED(result); ++i) {
        result = version == 1 ? stream.WriteUI64(0) : stream.WriteUI32(0);
    }
    return result;
}

// The narrowing cast loses nothing as long as the version was chosen with needs_64bit for this
// same duration, as the header boxes here do.
AP4_Result write_duration(AP4_ByteStream& stream, AP4_UI08 version, AP4_UI64 duration) {
    return version == 1 ? stream.WriteUI64(duration) : stream.WriteUI32(static_cast<AP4_UI32>(duration));
}

AP4_Result write_matrix(AP4_ByteStream& stream) {
    AP4_Result result = AP4_SUCCESS;
    for (AP4_UI32 value : unity_matrix) {
        if (AP4_SUCCEEDED(result)) {
            result = stream.WriteUI32(value);
        }
    }
    return result;
}

AP4_Result write_zeros(AP4_ByteStream& stream, AP4_Size count) {
    static const AP4_UI08 zeros[32] = {};
    AP4_Result result = AP4_SUCCESS;
    while (count > 0 && AP4_SUCCEEDED(result)) {
        // Goes out in pieces of at most 32 bytes: a count of 40 would be written as 32 and then 8.
        const AP4_Size n = count < sizeof zeros ? count : static_cast<AP4_Size>(sizeof zeros);
        result = stream.Write(zeros, n);
        count -= n;
    }
    return result;
}

// Accepts exactly three letters from 'a' to 'z'. The media header packs each as its code minus
// 0x60, which gives 1 to 26 and fits five bits; an uppercase letter would go negative and spoil
// the neighbouring letters.
bool is_language_code(const char* text) {
    if (text == nullptr || std::strlen(text) != 3) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (text[i] < 'a' || text[i] > 'z') {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- ftyp

AP4_FtypAtom::AP4_FtypAtom(AP4_UI32 major_brand, AP4_UI32 minor_version, const AP4_UI32* compatible_brands,
                           AP4_Cardinal compatible_brand_count)
    : AP4_Atom(AP4_ATOM_TYPE_FTYP, 0), m_MajorBrand(major_brand), m_MinorVersion(minor_version) {
    // A null list means no compatible brands, whatever the count says.
    if (compatible_brands != nullptr) {
        m_CompatibleBrands.assign(compatible_brands, compatible_brands + compatible_brand_count);
    }
    // The two fixed fields take 8 bytes and each brand 4, so two compatible brands make 16 bytes
    // of fields.
    SetSize(SizeFor(8 + 4 * static_cast<AP4_UI64>(m_CompatibleBrands.size()), false));
}

AP4_Result AP4_FtypAtom::WriteFields(AP4_ByteStream& stream) const {
    AP4_Result result = stream.WriteUI32(m_MajorBrand);
    if (AP4_SUCCEEDED(result)) {
        result = stream.WriteUI32(m_MinorVersion);
    }
    for (AP4_UI32 brand : m_CompatibleBrands) {
        if (AP4_SUCCEEDED(result)) {
            result = stream.WriteUI32(brand);
        }
    }
    return result;
}

// ---- mvhd

AP4_MvhdAtom::AP4_MvhdAtom(AP4_UI32 time_scale, AP4_UI64 duration, AP4_UI32 next_track_id)
    : AP4_Atom(AP4_ATOM_TYPE_MVHD, 0, 0, 0), m_TimeScale(time_scale), m_Duration(duration), m_NextTrackId(next_track_id) {
    UpdateVersion();
}

void AP4_MvhdAtom::UpdateVersion() {
    SetVersion(needs_64bit(m_Duration) ? 1 : 0);
    // Version 0 has 96 bytes of fields: 16 for the two times, timescale and duration, 4 rate, 2
    // volume, 10 reserved, 36 matrix, 24 pre-defined and 4 for the next track id. Version 1 widens
    // both times and the duration by 4 bytes each, which makes 108.
    SetSize(SizeFor(GetVersion() == 1 ? 108 : 96, true));
}

void AP4_MvhdAtom::SetDuration(AP4_UI64 duration) {
    m_Duration = duration;
    UpdateVersion();
}

AP4_UI64 AP4_MvhdAtom::GetDurationMs() const {
    if (m_TimeScale == 0) {
        return 0;
    }
    // Multiplying before dividing keeps the fraction of a second: 3001 units at timescale 600 give
    // 5001 ms, rounded down. The 128-bit product keeps a large duration from overflowing.
    return static_cast<AP4_UI64>(static_cast<unsigned __int128>(m_Duration) * 1000u / m_TimeScale);
}

AP4_Result AP4_MvhdAtom::WriteFields(AP4_ByteStream& stream) const {
    AP4_Result result = write_times(stream, GetVersion());
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(m_TimeScale);
    if (AP4_SUCCEEDED(result)) result = write_duration(stream, GetVersion(), m_Duration);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(0x00010000);  // rate 1.0
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(0x0100);      // volume 1.0
    if (AP4_SUCCEEDED(result)) result = write_zeros(stream, 10);       // reserved
    if (AP4_SUCCEEDED(result)) result = write_matrix(stream);
    if (AP4_SUCCEEDED(result)) result = write_zeros(stream, 24);       // pre-defined
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(m_NextTrackId);
    return result;
}

// ---- tkhd

AP4_TkhdAtom::AP4_TkhdAtom(AP4_UI32 track_id, AP4_UI64 duration, AP4_UI16 volume, AP4_UI32 width, AP4_UI32 height,
                           AP4_UI32 flags)
    : AP4_Atom(AP4_ATOM_TYPE_TKHD, 0, 0, flags),
      m_TrackId(track_id),
      m_Duration(duration),
      m_Volume(volume),
      m_Width(width),
      m_Height(height) {
    UpdateVersion();
}

void AP4_TkhdAtom::UpdateVersion() {
    SetVersion(needs_64bit(m_Duration) ? 1 : 0);
    // Version 0 counts 20 bytes for the times, track id, reserved field and duration, 16 for the
    // fields from there to the matrix, 36 for the matrix and 8 for width and height: 80. The three
    // wider fields of version 1 make it 92.
    SetSize(SizeFor(GetVersion() == 1 ? 92 : 80, true));
}

void AP4_TkhdAtom::SetDuration(AP4_UI64 duration) {
    m_Duration = duration;
    UpdateVersion();
}

AP4_Result AP4_TkhdAtom::WriteFields(AP4_ByteStream& stream) const {
    AP4_Result result = write_times(stream, GetVersion());
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(m_TrackId);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(0);  // reserved
    if (AP4_SUCCEEDED(result)) result = write_duration(stream, GetVersion(), m_Duration);
    if (AP4_SUCCEEDED(result)) result = write_zeros(stream, 8);  // reserved
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(0);     // layer
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(0);     // alternate group
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(m_Volume);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(0);  // reserved
    if (AP4_SUCCEEDED(result)) result = write_matrix(stream);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(m_Width);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(m_Height);
    return result;
}

// ---- mdhd

AP4_MdhdAtom::AP4_MdhdAtom(AP4_UI32 time_scale, AP4_UI64 duration, const char* language)
    : AP4_Atom(AP4_ATOM_TYPE_MDHD, 0, needs_64bit(duration) ? 1 : 0, 0),
      m_TimeScale(time_scale),
      m_Duration(duration),
      m_Language(is_language_code(language) ? language : "und") {
    // There is no duration setter, so the version chosen above stays right for the life of the
    // box. Four 4-byte fields and two 2-byte ones make 20; version 1 adds 12.
    SetSize(SizeFor(GetVersion() == 1 ? 32 : 20, true));
}

AP4_Result AP4_MdhdAtom::WriteFields(AP4_ByteStream& stream) const {
    AP4_Result result = write_times(stream, GetVersion());
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(m_TimeScale);
    if (AP4_SUCCEEDED(result)) result = write_duration(stream, GetVersion(), m_Duration);
    // Three letters of five bits each, 'a' - 0x60 = 1 (ISO/IEC 14496-12 8.4.2.3).
    const AP4_UI16 packed = static_cast<AP4_UI16>(((m_Language[0] - 0x60) << 10) | ((m_Language[1] - 0x60) << 5) |
                                                  (m_Language[2] - 0x60));
    // "eng" gives 5, 14 and 7, packed as 5 * 1024 + 14 * 32 + 7 = 0x15C7. The top bit stays 0.
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(packed);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI16(0);  // pre-defined
    return result;
}

// ---- hdlr

AP4_HdlrAtom::AP4_HdlrAtom(AP4_UI32 handler_type, const char* handler_name)
    : AP4_Atom(AP4_ATOM_TYPE_HDLR, 0, 0, 0), m_HandlerType(handler_type), m_HandlerName(handler_name ? handler_name : "") {
    // Fixed fields take 20 bytes, then come the name and its zero: a five-letter name makes 26,
    // and a null name, stored as empty, 21.
    SetSize(SizeFor(20 + m_HandlerName.size() + 1, true));
}

AP4_Result AP4_HdlrAtom::WriteFields(AP4_ByteStream& stream) const {
    AP4_Result result = stream.WriteUI32(0);  // pre-defined
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(m_HandlerType);
    if (AP4_SUCCEEDED(result)) result = write_zeros(stream, 12);  // reserved
    // size() leaves out the terminating zero that c_str() provides; the + 1 writes it and matches
    // the + 1 in the constructor's size.
    if (AP4_SUCCEEDED(result)) result = stream.Write(m_HandlerName.c_str(), static_cast<AP4_Size>(m_HandlerName.size() + 1));
    return result;
}
