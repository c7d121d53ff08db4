/*
 * Holds the entries of the sample-table boxes in vectors and writes them out as the boxes'
 * payloads. Boxes that grow do so through AddEntry, which goes through one shared append helper
 * and then recomputes the box size from the entry count; the chunk-offset boxes and the compact
 * size box get their entries at construction. The size set this way has to equal what WriteFields
 * emits, so a change to a field's width must be made in both places. WriteFields keeps the first
 * stream error and writes nothing after it.
 */
#include "platform/ap4/table_atoms.h"

#include <algorithm>
#include <new>
#include <utility>

namespace {

// The entry count is written as a 32-bit field, so a table stops growing at the largest count that
// field can hold.
constexpr AP4_UI64 max_entries = 0xFFFFFFFFu;

// Turns a failed allocation into a result code. push_back leaves the vector as it was when it
// throws, so after either error the entries added earlier are intact.
template <typename T>
AP4_Result append(std::vector<T>& entries, const T& entry) {
    if (entries.size() >= max_entries) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    try {
        entries.push_back(entry);
    } catch (const std::bad_alloc&) {
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    return AP4_SUCCESS;
}

// The narrowing loses nothing for vectors filled through append, which keeps them within 32 bits.
AP4_UI32 count_of(size_t n) { return static_cast<AP4_UI32>(n); }

}  // namespace

// ---- stts

AP4_SttsAtom::AP4_SttsAtom() : AP4_Atom(AP4_ATOM_TYPE_STTS, SizeFor(4, true), 0, 0) {}

AP4_Result AP4_SttsAtom::AddEntry(AP4_UI32 sample_count, AP4_UI32 sample_delta) {
    const AP4_Result result = append(m_Entries, Entry{sample_count, sample_delta});
    // Runs after a failed append too, which is harmless because the size comes from the entries
    // actually held. Three entries give 4 + 8 * 3 = 28 bytes of fields: the count, then two 32-bit
    // values per entry.
    SetSize(SizeFor(4 + 8 * static_cast<AP4_UI64>(m_Entries.size()), true));
    return result;
}

AP4_Result AP4_SttsAtom::WriteFields(AP4_ByteStream& stream) const {
    AP4_Result result = stream.WriteUI32(count_of(m_Entries.size()));
    for (const Entry& e : m_Entries) {
        // Once a write fails, the remaining passes of the loop do nothing and the first error is
        // returned.
        if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(e.sample_count);
        if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(e.sample_delta);
    }
    return result;
}

// ---- ctts

AP4_CttsAtom::AP4_CttsAtom(AP4_UI08 version) : AP4_Atom(AP4_ATOM_TYPE_CTTS, SizeFor(4, true), version, 0) {}

AP4_Result AP4_CttsAtom::AddEntry(AP4_UI32 sample_count, AP4_UI32 sample_offset) {
    const AP4_Result result = append(m_Entries, Entry{sample_count, sample_offset});
    SetSize(SizeFor(4 + 8 * static_cast<AP4_UI64>(m_Entries.size()), true));
    return result;
}

AP4_Result AP4_CttsAtom::WriteFields(AP4_ByteStream& stream) const {
    AP4_Result result = stream.WriteUI32(count_of(m_Entries.size()));
    for (const Entry& e : m_Entries) {
        if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(e.sample_count);
        // The raw 32 bits are written whatever the version; a signed offset of -40 is held and
        // written as 0xFFFFFFD8.
        if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(e.sample_offset);
    }
    return result;
}

// ---- stsc

AP4_StscAtom::AP4_StscAtom() : AP4_Atom(AP4_ATOM_TYPE_STSC, SizeFor(4, true), 0, 0) {}

AP4_Result AP4_StscAtom::AddEntry(AP4_UI32 first_chunk, AP4_UI32 samples_per_chunk, AP4_UI32 sample_description_index) {
    const AP4_Result result = append(m_Entries, Entry{first_chunk, samples_per_chunk, sample_description_index});
    // Each entry takes 12 bytes here, for its three 32-bit fields.
    SetSize(SizeFor(4 + 12 * static_cast<AP4_UI64>(m_Entries.size()), true));
    return result;
}

AP4_Result AP4_StscAtom::WriteFields(AP4_ByteStream& stream) const {
    AP4_Result result = stream.WriteUI32(count_of(m_Entries.size()));
    for (const Entry& e : m_Entries) {
        if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(e.first_chunk);
        if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(e.samples_per_chunk);
        if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(e.sample_description_index);
    }
    return result;
}

// ---- stsz

AP4_StszAtom::AP4_StszAtom() : AP4_StszAtom(0, 0) {}

AP4_StszAtom::AP4_StszAtom(AP4_UI32 sample_size, AP4_UI32 sample_count)
    : AP4_Atom(AP4_ATOM_TYPE_STSZ, SizeFor(8, true), 0, 0), m_SampleSize(sample_size), m_SampleCount(sample_count) {
    // Size 0 selects the table form, where the count must follow m_Entries. Keeping the count
    // passed in would let GetSize index an empty vector.
    if (sample_size == 0) {
        m_SampleCount = 0;
    }
}

AP4_UI32 AP4_StszAtom::GetSize(AP4_Ordinal index) const {
    if (index >= m_SampleCount) {
        return 0;
    }
    // In the table form m_SampleCount equals the number of entries, so the check above also bounds
    // this access.
    return m_SampleSize != 0 ? m_SampleSize : m_Entries[index];
}

AP4_Result AP4_StszAtom::AddEntry(AP4_UI32 size) {
    // The single-size form has no entries; any added here would be written after the count by
    // WriteFields.
    if (m_SampleSize != 0) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    const AP4_Result result = append(m_Entries, size);
    // Taken from the vector rather than incremented, so a failed append leaves the count right.
    m_SampleCount = count_of(m_Entries.size());
    SetSize(SizeFor(8 + 4 * static_cast<AP4_UI64>(m_Entries.size()), true));
    return result;
}

AP4_Result AP4_StszAtom::WriteFields(AP4_ByteStream& stream) const {
    AP4_Result result = stream.WriteUI32(m_SampleSize);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(m_SampleCount);
    for (AP4_UI32 size : m_Entries) {
        if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(size);
    }
    return result;
}

// ---- stz2

AP4_Stz2Atom::AP4_Stz2Atom(AP4_UI08 field_size, std::vector<AP4_UI32> entries)
    : AP4_Atom(AP4_ATOM_TYPE_STZ2, 0, 0, 0), m_FieldSize(field_size), m_Entries(std::move(entries)) {
    // Read from the member because the parameter has already been moved from. The bits are rounded
    // up to whole bytes: three 4-bit entries are 12 bits, and (12 + 7) / 8 gives 2 bytes.
    const AP4_UI64 bits = static_cast<AP4_UI64>(m_Entries.size()) * m_FieldSize;
    SetSize(SizeFor(8 + (bits + 7) / 8, true));
}

AP4_Result AP4_Stz2Atom::WriteFields(AP4_ByteStream& stream) const {
    AP4_Result result = stream.WriteUI24(0);  // reserved
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI08(m_FieldSize);
    if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(count_of(m_Entries.size()));
    for (size_t i = 0; i < m_Entries.size() && AP4_SUCCEEDED(result); ++i) {
        if (m_FieldSize == 16) {
            result = stream.WriteUI16(static_cast<AP4_UI16>(m_Entries[i]));
        } else if (m_FieldSize == 8) {
            result = stream.WriteUI08(static_cast<AP4_UI08>(m_Entries[i]));
        } else if (i % 2 == 0) {
            const AP4_UI32 low = i + 1 < m_Entries.size() ? m_Entries[i + 1] & 0x0F : 0;
            result = stream.WriteUI08(static_cast<AP4_UI08>(((m_Entries[i] & 0x0F) << 4) | low));
        }
    }
    return result;
}

// ---- stco / co64

AP4_StcoAtom::AP4_StcoAtom(const AP4_UI32* offsets, AP4_Cardinal offset_count)
    : AP4_StcoAtom(offsets != nullptr ? std::vector<AP4_UI32>(offsets, offsets + offset_count) : std::vector<AP4_UI32>()) {}

// The base class is initialised before m_Entries, so offsets.size() is read before the vector is
// moved away.
AP4_StcoAtom::AP4_StcoAtom(std::vector<AP4_UI32> offsets)
    : AP4_Atom(AP4_ATOM_TYPE_STCO, SizeFor(4 + 4 * static_cast<AP4_UI64>(offsets.size()), true), 0, 0),
      m_Entries(std::move(offsets)) {}

// Replaces a value in place and never adds one, so the box size stays the same when offsets are
// changed later.
AP4_Result AP4_StcoAtom::SetChunkOffset(AP4_Ordinal index, AP4_UI32 offset) {
    if (index >= m_Entries.size()) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    m_Entries[index] = offset;
    return AP4_SUCCESS;
}

AP4_Result AP4_StcoAtom::WriteFields(AP4_ByteStream& stream) const {
    AP4_Result result = stream.WriteUI32(count_of(m_Entries.size()));
    for (AP4_UI32 offset : m_Entries) {
        if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(offset);
    }
    return result;
}

AP4_Co64Atom::AP4_Co64Atom(const AP4_UI64* offsets, AP4_Cardinal offset_count)
    : AP4_Co64Atom(offsets != nullptr ? std::vector<AP4_UI64>(offsets, offsets + offset_count) : std::vector<AP4_UI64>()) {}

AP4_Co64Atom::AP4_Co64Atom(std::vector<AP4_UI64> offsets)
    : AP4_Atom(AP4_ATOM_TYPE_CO64, SizeFor(4 + 8 * static_cast<AP4_UI64>(offsets.size()), true), 0, 0),
      m_Entries(std::move(offsets)) {}

// As with the 32-bit box, the number of entries and the box size do not change.
AP4_Result AP4_Co64Atom::SetChunkOffset(AP4_Ordinal index, AP4_UI64 offset) {
    if (index >= m_Entries.size()) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    m_Entries[index] = offset;
    return AP4_SUCCESS;
}

AP4_Result AP4_Co64Atom::WriteFields(AP4_ByteStream& stream) const {
    AP4_Result result = stream.WriteUI32(count_of(m_Entries.size()));
    for (AP4_UI64 offset : m_Entries) {
        if (AP4_SUCCEEDED(result)) result = stream.WriteUI64(offset);
    }
    return result;
}

// ---- stss

AP4_StssAtom::AP4_StssAtom() : AP4_Atom(AP4_ATOM_TYPE_STSS, SizeFor(4, true), 0, 0) {}

// Numbers are kept in the order of the calls, so the caller has to add them rising for the search
// in IsSampleSync to work.
AP4_Result AP4_StssAtom::AddEntry(AP4_UI32 sample_number) {
    const AP4_Result result = append(m_Entries, sample_number);
    SetSize(SizeFor(4 + 4 * static_cast<AP4_UI64>(m_Entries.size()), true));
    return result;
}

bool AP4_StssAtom::IsSampleSync(AP4_Ordinal index) const {
    // Adding 1 to this index would wrap to 0, which is not a valid 1-based sample number.
    if (index == 0xFFFFFFFFu) {
        return false;
    }
    // The index is 0-based and the entries 1-based: with entries 1, 6, 11, index 5 looks for 6 and
    // is found, while index 4 looks for 5 and is not. An empty list gives false.
    return std::binary_search(m_Entries.begin(), m_Entries.end(), index + 1);
}

AP4_Result AP4_StssAtom::WriteFields(AP4_ByteStream& stream) const {
    AP4_Result result = stream.WriteUI32(count_of(m_Entries.size()));
    for (AP4_UI32 number : m_Entries) {
        if (AP4_SUCCEEDED(result)) result = stream.WriteUI32(number);
    }
    return result;
}
