// Sample-table boxes (ISO/IEC 14496-12 8.6.1.2, 8.6.1.3, 8.6.2, 8.7.3, 8.7.4, 8.7.5).
#pragma once

#include <vector>

#include "platform/ap4/atom.h"

// Decoding time to sample: runs of samples with the same duration.
class AP4_SttsAtom : public AP4_Atom {
public:
    struct Entry {
        AP4_UI32 sample_count;
        AP4_UI32 sample_delta;
    };
    AP4_SttsAtom();
    const std::vector<Entry>& GetEntries() const { return m_Entries; }
    AP4_Result AddEntry(AP4_UI32 sample_count, AP4_UI32 sample_delta);
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    std::vector<Entry> m_Entries;
};

// Composition time to sample: runs of samples with the same composition offset. Version 0 offsets
// are unsigned, version 1 offsets signed; both are kept as their 32 bits.
class AP4_CttsAtom : public AP4_Atom {
public:
    struct Entry {
        AP4_UI32 sample_count;
        AP4_UI32 sample_offset;
    };
    explicit AP4_CttsAtom(AP4_UI08 version = 0);
    const std::vector<Entry>& GetEntries() const { return m_Entries; }
    AP4_Result AddEntry(AP4_UI32 sample_count, AP4_UI32 sample_offset);
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    std::vector<Entry> m_Entries;
};

// Sample to chunk: from first_chunk (1-based) on, every chunk holds samples_per_chunk samples
// described by sample_description_index (1-based).
class AP4_StscAtom : public AP4_Atom {
public:
    struct Entry {
        AP4_UI32 first_chunk;
        AP4_UI32 samples_per_chunk;
        AP4_UI32 sample_description_index;
    };
    AP4_StscAtom();
    const std::vector<Entry>& GetEntries() const { return m_Entries; }
    AP4_Result AddEntry(AP4_UI32 first_chunk, AP4_UI32 samples_per_chunk, AP4_UI32 sample_description_index);
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    std::vector<Entry> m_Entries;
};

// Sample sizes: one size for all samples (sample_size above 0), or one entry per sample.
class AP4_StszAtom : public AP4_Atom {
public:
    // A table of entries added with AddEntry.
    AP4_StszAtom();
    // sample_count samples of sample_size bytes each.
    AP4_StszAtom(AP4_UI32 sample_size, AP4_UI32 sample_count);
    AP4_UI32 GetSampleSize() const { return m_SampleSize; }
    AP4_UI32 GetSampleCount() const { return m_SampleCount; }
    const std::vector<AP4_UI32>& GetEntries() const { return m_Entries; }
    // The size of a sample (0-based); 0 for an index past the count.
    AP4_UI32 GetSize(AP4_Ordinal index) const;
    // Only for a table (sample_size 0).
    AP4_Result AddEntry(AP4_UI32 size);
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    AP4_UI32 m_SampleSize;
    AP4_UI32 m_SampleCount;
    std::vector<AP4_UI32> m_Entries;
};

// Compact sample sizes: entries of 4, 8 or 16 bits.
class AP4_Stz2Atom : public AP4_Atom {
public:
    AP4_Stz2Atom(AP4_UI08 field_size, std::vector<AP4_UI32> entries);
    AP4_UI08 GetFieldSize() const { return m_FieldSize; }
    const std::vector<AP4_UI32>& GetEntries() const { return m_Entries; }
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    AP4_UI08 m_FieldSize;
    std::vector<AP4_UI32> m_Entries;
};

// 32-bit chunk offsets (file positions of the chunks).
class AP4_StcoAtom : public AP4_Atom {
public:
    AP4_StcoAtom(const AP4_UI32* offsets, AP4_Cardinal offset_count);
    explicit AP4_StcoAtom(std::vector<AP4_UI32> offsets);
    AP4_Cardinal GetChunkCount() const { return static_cast<AP4_Cardinal>(m_Entries.size()); }
    AP4_UI32* GetChunkOffsets() { return m_Entries.data(); }
    const AP4_UI32* GetChunkOffsets() const { return m_Entries.data(); }
    // Replaces the offset of one chunk (0-based).
    AP4_Result SetChunkOffset(AP4_Ordinal index, AP4_UI32 offset);
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    std::vector<AP4_UI32> m_Entries;
};

// 64-bit chunk offsets, for chunks beyond 4 GiB.
class AP4_Co64Atom : public AP4_Atom {
public:
    AP4_Co64Atom(const AP4_UI64* offsets, AP4_Cardinal offset_count);
    explicit AP4_Co64Atom(std::vector<AP4_UI64> offsets);
    AP4_Cardinal GetChunkCount() const { return static_cast<AP4_Cardinal>(m_Entries.size()); }
    AP4_UI64* GetChunkOffsets() { return m_Entries.data(); }
    const AP4_UI64* GetChunkOffsets() const { return m_Entries.data(); }
    AP4_Result SetChunkOffset(AP4_Ordinal index, AP4_UI64 offset);
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    std::vector<AP4_UI64> m_Entries;
};

// Sync samples: the 1-based numbers of the random-access samples, rising. A track without this
// box has only sync samples.
class AP4_StssAtom : public AP4_Atom {
public:
    AP4_StssAtom();
    const std::vector<AP4_UI32>& GetEntries() const { return m_Entries; }
    AP4_Result AddEntry(AP4_UI32 sample_number);
    // Whether the sample (0-based) is listed.
    bool IsSampleSync(AP4_Ordinal index) const;
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    std::vector<AP4_UI32> m_Entries;
};
