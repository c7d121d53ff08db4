// Samples and sample tables: a table built in memory sample by sample for writing (synthetic),
// and a table over the sample-table boxes of a file that was read.
#pragma once

#include <memory>
#include <vector>

#include "platform/ap4/atom.h"
#include "platform/ap4/byte_stream.h"
#include "platform/ap4/sample_description.h"

class AP4_StsdAtom;
class AP4_SttsAtom;
class AP4_CttsAtom;
class AP4_StscAtom;
class AP4_StszAtom;
class AP4_Stz2Atom;
class AP4_StcoAtom;
class AP4_Co64Atom;
class AP4_StssAtom;

// One sample: where its bytes are, its times (in the media timescale) and its flags. The stream
// is borrowed from the table the sample came from.
class AP4_Sample {
public:
    AP4_Sample() = default;
    AP4_Sample(AP4_ByteStream* data_stream, AP4_Position offset, AP4_Size size, AP4_UI32 duration,
               AP4_Ordinal description_index, AP4_UI64 dts, AP4_SI32 cts_delta, bool is_sync)
        : m_DataStream(data_stream),
          m_Offset(offset),
          m_Size(size),
          m_Duration(duration),
          m_DescriptionIndex(description_index),
          m_Dts(dts),
          m_CtsDelta(cts_delta),
          m_IsSync(is_sync) {}

    AP4_ByteStream* GetDataStream() const { return m_DataStream; }
    AP4_Position GetOffset() const { return m_Offset; }
    AP4_Size GetSize() const { return m_Size; }
    AP4_UI32 GetDuration() const { return m_Duration; }
    AP4_Ordinal GetDescriptionIndex() const { return m_DescriptionIndex; }  // 0-based
    AP4_UI64 GetDts() const { return m_Dts; }
    AP4_SI32 GetCtsDelta() const { return m_CtsDelta; }
    // Composition time: DTS plus the offset, never below 0.
    AP4_UI64 GetCts() const;
    bool IsSync() const { return m_IsSync; }

    // Reads the sample's bytes; AP4_ERROR_OUT_OF_RANGE when they do not lie within the stream.
    // On failure data is left empty.
    AP4_Result ReadData(AP4_DataBuffer& data) const;
    // Reads the sample's bytes into the caller's memory, which holds at least buffer_size bytes:
    // AP4_ERROR_INVALID_PARAMETERS when they do not fit it, AP4_ERROR_OUT_OF_RANGE as above.
    AP4_Result ReadData(void* buffer, AP4_Size buffer_size) const;

private:
    // Whether the sample's bytes lie within its stream.
    AP4_Result CheckRange() const;

    AP4_ByteStream* m_DataStream = nullptr;
    AP4_Position m_Offset = 0;
    AP4_Size m_Size = 0;
    AP4_UI32 m_Duration = 0;
    AP4_Ordinal m_DescriptionIndex = 0;
    AP4_UI64 m_Dts = 0;
    AP4_SI32 m_CtsDelta = 0;
    bool m_IsSync = false;
};

class AP4_SampleTable {
public:
    virtual ~AP4_SampleTable() = default;
    AP4_SampleTable() = default;
    AP4_SampleTable(const AP4_SampleTable&) = delete;
    AP4_SampleTable& operator=(const AP4_SampleTable&) = delete;

    virtual AP4_Cardinal GetSampleCount() const = 0;
    // Sample index (0-based); AP4_ERROR_OUT_OF_RANGE past the last one.
    virtual AP4_Result GetSample(AP4_Ordinal index, AP4_Sample& sample) = 0;
    virtual AP4_Cardinal GetSampleDescriptionCount() const = 0;
    // Null past the last description.
    virtual AP4_SampleDescription* GetSampleDescription(AP4_Ordinal index) const = 0;
    // The chunk (0-based) that holds a sample and the sample's place in it.
    virtual AP4_Result GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                              AP4_Ordinal& position_in_chunk) = 0;

    // A new "stbl" box describing the table: stsd, stts, stss (when not every sample is a sync
    // sample), ctts (when a composition offset is not 0), stsc, stsz and stco, or co64 when a
    // chunk lies beyond 4 GiB.
    std::unique_ptr<AP4_ContainerAtom> GenerateStblAtom();
};

// A table built sample by sample. Samples are grouped into chunks of at most chunk_size
// consecutive samples with one description; a chunk's offset is that of its first sample.
// Durations follow the decoding times: a sample lasts until the next one's DTS; the last sample
// keeps the duration it was given, or, given 0, takes that of the sample before it.
class AP4_SyntheticSampleTable : public AP4_SampleTable {
public:
    explicit AP4_SyntheticSampleTable(AP4_Cardinal chunk_size = 10);
    ~AP4_SyntheticSampleTable() override;

    AP4_Result AddSampleDescription(std::unique_ptr<AP4_SampleDescription> description);
    // Adds a sample whose bytes lie at offset in data_stream (the table keeps a reference to the
    // stream). AP4_ERROR_OUT_OF_RANGE for a description index (0-based) that was not added,
    // AP4_ERROR_INVALID_PARAMETERS for a DTS below the previous sample's.
    AP4_Result AddSample(AP4_ByteStream& data_stream, AP4_Position offset, AP4_Size size, AP4_UI32 duration,
                         AP4_Ordinal description_index, AP4_UI64 dts, AP4_UI32 cts_delta, bool sync);
    // Ends the chunk being filled: the next sample added begins a new one, also when the chunk holds
    // fewer than chunk_size samples.
    void EndChunk() { m_ChunkEnded = true; }

    AP4_Cardinal GetSampleCount() const override { return static_cast<AP4_Cardinal>(m_Samples.size()); }
    AP4_Result GetSample(AP4_Ordinal index, AP4_Sample& sample) override;
    AP4_Cardinal GetSampleDescriptionCount() const override {
        return static_cast<AP4_Cardinal>(m_Descriptions.size());
    }
    AP4_SampleDescription* GetSampleDescription(AP4_Ordinal index) const override;
    AP4_Result GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                      AP4_Ordinal& position_in_chunk) override;

private:
    struct Entry {
        AP4_Position offset;
        AP4_UI64 dts;
        AP4_Size size;
        AP4_UI32 duration;
        AP4_UI32 cts_delta;
        AP4_UI32 chunk;
        AP4_UI32 description;
        bool sync;
    };
    struct StreamRun {
        AP4_Ordinal first_sample;
        AP4_ByteStream* stream;
    };
    AP4_ByteStream* StreamOf(AP4_Ordinal index) const;

    AP4_Cardinal m_ChunkSize;
    bool m_ChunkEnded = false;
    std::vector<std::unique_ptr<AP4_SampleDescription>> m_Descriptions;
    std::vector<Entry> m_Samples;
    std::vector<AP4_Ordinal> m_ChunkFirstSample;
    std::vector<StreamRun> m_Streams;  // one run per change of stream, each holding a reference
};

// A table over the boxes of a "stbl" box read from a file (the boxes stay owned by it). The
// sample count is the smallest that every table describes: samples that stsz lists but stts or
// the chunks do not cover are left out. Sequential reads take constant time.
class AP4_AtomSampleTable : public AP4_SampleTable {
public:
    // Null when a required box (stsd, stts, stsc, stsz or stz2, stco or co64) is missing. The
    // table keeps a reference to sample_stream, from which sample bytes are read.
    static std::unique_ptr<AP4_AtomSampleTable> Create(const AP4_ContainerAtom& stbl, AP4_ByteStream& sample_stream);
    ~AP4_AtomSampleTable() override;

    AP4_Cardinal GetSampleCount() const override { return m_SampleCount; }
    AP4_Result GetSample(AP4_Ordinal index, AP4_Sample& sample) override;
    AP4_Cardinal GetSampleDescriptionCount() const override {
        return static_cast<AP4_Cardinal>(m_Descriptions.size());
    }
    AP4_SampleDescription* GetSampleDescription(AP4_Ordinal index) const override;
    AP4_Result GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                      AP4_Ordinal& position_in_chunk) override;

private:
    explicit AP4_AtomSampleTable(AP4_ByteStream& sample_stream);
    struct TimeRun {
        AP4_UI64 first_sample;
        AP4_UI64 first_dts;
        AP4_UI32 count;
        AP4_UI32 delta;
    };
    struct OffsetRun {
        AP4_UI64 first_sample;
        AP4_UI32 count;
        AP4_UI32 offset;
    };
    struct ChunkRun {
        AP4_UI64 first_sample;
        AP4_UI32 first_chunk;  // 0-based
        AP4_UI32 samples_per_chunk;
        AP4_UI32 description;  // 0-based
    };
    // The steps of Create: one description per entry, and the runs of each table up to `count`
    // samples; the two that bound the track return how many samples they describe.
    void ReadDescriptions(const AP4_StsdAtom& stsd);
    AP4_UI64 ReadTimes(const AP4_SttsAtom& stts, AP4_UI64 count);
    void ReadOffsets(const AP4_CttsAtom& ctts, AP4_UI64 count);
    AP4_UI64 ReadChunks(const AP4_StscAtom& stsc);
    AP4_UI32 SizeOf(AP4_UI64 index) const;
    AP4_UI64 ChunkOffset(AP4_UI32 chunk) const;
    AP4_UI32 ChunkCount() const;
    // The chunk run of a sample, the chunk (0-based) that holds it and its place there; null when
    // no run covers the sample or its run holds no samples.
    const ChunkRun* LocateSample(AP4_UI64 index, AP4_Ordinal& chunk, AP4_Ordinal& position) const;

    AP4_ByteStream& m_Stream;
    AP4_Cardinal m_SampleCount = 0;
    std::vector<std::unique_ptr<AP4_SampleDescription>> m_Descriptions;
    std::vector<TimeRun> m_Times;
    std::vector<OffsetRun> m_Offsets;
    std::vector<ChunkRun> m_Chunks;
    const AP4_StszAtom* m_Stsz = nullptr;
    const AP4_Stz2Atom* m_Stz2 = nullptr;
    const AP4_StcoAtom* m_Stco = nullptr;
    const AP4_Co64Atom* m_Co64 = nullptr;
    const AP4_StssAtom* m_Stss = nullptr;
    // The last sample looked up, so that the next one in its chunk costs one addition.
    bool m_CursorValid = false;
    AP4_UI64 m_CursorSample = 0;
    AP4_UI32 m_CursorChunk = 0;
    AP4_UI64 m_CursorOffset = 0;
};
