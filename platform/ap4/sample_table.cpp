/*
 * Converts between lists of media samples and the boxes of an MP4 sample table. One table is built
 * by appending samples one at a time, the other reads its samples out of parsed boxes; both answer
 * the same queries by sample index. Generating an stbl box walks those queries in sample order and
 * folds the results into run-length boxes, so it works on either kind of table. The box-backed
 * table first turns the run-length entries into runs sorted by first sample, then finds a sample
 * by binary search in them. Both tables hold references on the byte streams their samples point
 * to, and a sample's data are read only when asked for.
 */
#include "platform/ap4/sample_table.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "platform/ap4/sample_entries.h"
#include "platform/ap4/table_atoms.h"

// ---- sample

AP4_UI64 AP4_Sample::GetCts() const {
    // A negative offset larger than the decoding time gives 0 rather than wrapping: time 100 with
    // delta -150 yields 0. The delta is widened to 64 bits before it is negated, since the lowest
    // 32-bit value has no positive counterpart in 32 bits.
    if (m_CtsDelta < 0 && static_cast<AP4_UI64>(-static_cast<AP4_SI64>(m_CtsDelta)) > m_Dts) {
        return 0;
    }
    // The delta is sign-extended and added modulo 2^64, so a negative one subtracts: time 100 with
    // delta -40 gives 60.
    return m_Dts + static_cast<AP4_UI64>(static_cast<AP4_SI64>(m_CtsDelta));
}

// Fails with invalid parameters when the sample has no stream, and passes on a failure to get the
// stream's size.
AP4_Result AP4_Sample::CheckRange() const {
    AP4_Result result = AP4_ERROR_INVALID_PARAMETERS;
    AP4_LargeSize stream_size = 0;
    if (m_DataStream != nullptr) {
        result = m_DataStream->GetSize(stream_size);
    }
    // Comparing the size with what remains after the offset avoids the overflow that offset + size
    // could have. In a stream of 1000 bytes, offset 900 accepts size 100 and refuses 101; the
    // first test keeps the subtraction from going below zero.
    if (AP4_SUCCEEDED(result) && (m_Offset > stream_size || m_Size > stream_size - m_Offset)) {
        result = AP4_ERROR_OUT_OF_RANGE;
    }
    return result;
}

// The buffer must hold the whole sample, as partial reads are not offered. A successful range
// check also proves that the stream is not null, so it has to come before the seek.
AP4_Result AP4_Sample::ReadData(void* buffer, AP4_Size buffer_size) const {
    if (buffer == nullptr || buffer_size < m_Size) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    AP4_Result result = CheckRange();
    if (AP4_SUCCEEDED(result)) result = m_DataStream->Seek(m_Offset);
    if (AP4_SUCCEEDED(result)) result = m_DataStream->Read(buffer, m_Size);
    return result;
}

AP4_Result AP4_Sample::ReadData(AP4_DataBuffer& data) const {
    // The range is checked before the buffer is resized, so a size larger than the stream never
    // leads to an allocation.
    AP4_Result result = CheckRange();
    // The buffer keeps its bytes as far as they go: the read overwrites them.
    if (AP4_SUCCEEDED(result)) result = data.SetDataSize(m_Size);
    if (AP4_SUCCEEDED(result)) result = m_DataStream->Seek(m_Offset);
    if (AP4_SUCCEEDED(result)) result = m_DataStream->Read(data.UseData(), m_Size);
    // A failure at any step empties the buffer, so the caller never sees old or half-read bytes as
    // sample data.
    if (AP4_FAILED(result)) {
        data.Clear();
    }
    return result;
}

// ---- stbl generation

namespace {

// One description entry per sample description, in order; a description that makes no entry gets
// a bare one of its format, so that the samples keep their entry numbers.
std::unique_ptr<AP4_StsdAtom> make_stsd(const AP4_SampleTable& table) {
    // Samples refer to their description by position, so each description must add exactly one
    // child, even when it cannot build its own entry.
    auto stsd = std::make_unique<AP4_StsdAtom>();
    for (AP4_Ordinal i = 0; i < table.GetSampleDescriptionCount(); ++i) {
        const AP4_SampleDescription* description = table.GetSampleDescription(i);
        std::unique_ptr<AP4_Atom> entry = description->ToAtom();
        if (entry == nullptr) {
            entry = std::make_unique<AP4_SampleEntry>(description->GetFormat());
        }
        stsd->AddChild(std::move(entry));
    }
    return stsd;
}

// The (count, value) entries of stts and ctts: each run of samples with one value is one entry.
class value_runs {
public:
    // A run is written only when a different value arrives. Values 10, 10, 10, 20 add (3, 10) on
    // the fourth call and leave (1, 20) open for finish. A count of 0 means that no run is open,
    // so a first value of 0 is not taken for a continuation.
    template <class Table>
    void add(Table& table, AP4_UI32 value) {
        if (count_ > 0 && value != value_) {
            AP4_CheckAllocation(table.AddEntry(count_, value_));
            count_ = 0;
        }
        value_ = value;
        ++count_;
    }
    // Writes the open run without resetting it, so it must be called once, after the last add.
    template <class Table>
    void finish(Table& table) const {
        if (count_ > 0) {
            AP4_CheckAllocation(table.AddEntry(count_, value_));
        }
    }

private:
    AP4_UI32 count_ = 0;
    AP4_UI32 value_ = 0;
};

// The sample-table boxes of a run of samples, filled sample by sample.
class stbl_boxes {
public:
    // Samples must come in index order starting at 0. A chunk position of 0 marks the start of a
    // chunk, and only that sample's offset is stored: a reader finds the others by adding sizes,
    // so a chunk's samples must lie back to back in the data.
    void add(const AP4_Sample& sample, AP4_Ordinal index, AP4_Ordinal chunk_position) {
        durations_.add(*stts_, sample.GetDuration());
        // A negative offset is kept as its two's-complement bits; AP4_AtomSampleTable::GetSample
        // casts them back to a signed value.
        const auto cts = static_cast<AP4_UI32>(sample.GetCtsDelta());
        any_cts_ = any_cts_ || cts != 0;
        cts_offsets_.add(*ctts_, cts);
        add_sync(sample.IsSync(), index);
        AP4_CheckAllocation(stsz_->AddEntry(sample.GetSize()));
        if (chunk_position == 0) {
            // The previous chunk is closed before the new offset is pushed, because close_chunk
            // takes the chunk's number from the length of the offset list.
            close_chunk();
            chunk_offsets_.push_back(sample.GetOffset());
            max_offset_ = std::max(max_offset_, sample.GetOffset());
        }
        ++chunk_samples_;
        chunk_description_ = sample.GetDescriptionIndex();
    }

    // Closes the last runs and puts the boxes into stbl: stts, stss (only when some sample is not a
    // sync sample), ctts (only when some composition offset is not 0), stsc, stsz, and stco or,
    // with a chunk past 4 GiB, co64.
    void finish_into(AP4_ContainerAtom& stbl) {
        // The last runs and the last chunk are still open here and would be missing from the boxes
        // without these three calls. The boxes are then moved out, so the object cannot be used
        // again.
        durations_.finish(*stts_);
        cts_offsets_.finish(*ctts_);
        close_chunk();
        stbl.AddChild(std::move(stts_));
        if (stss_ != nullptr) {
            stbl.AddChild(std::move(stss_));
        }
        if (any_cts_) {
            stbl.AddChild(std::move(ctts_));
        }
        stbl.AddChild(std::move(stsc_));
        stbl.AddChild(std::move(stsz_));
        // One large offset moves the whole list to 64 bits. An offset of exactly 4294967295 still
        // fits stco, and in that branch the narrowing loses nothing.
        if (max_offset_ > std::numeric_limits<AP4_UI32>::max()) {
            stbl.AddChild(std::make_unique<AP4_Co64Atom>(std::move(chunk_offsets_)));
        } else {
            stbl.AddChild(
                std::make_unique<AP4_StcoAtom>(std::vector<AP4_UI32>(chunk_offsets_.begin(), chunk_offsets_.end())));
        }
    }

private:
    // The stss box is made at the first sample that is not a sync sample.
    void add_sync(bool sync, AP4_Ordinal index) {
        // A missing stss box means that every sample is a sync sample, so the box must list the
        // earlier ones once it exists. For sync, sync, non-sync, sync it is made at index 2 with 1
        // and 2, and index 3 then adds 4. The numbers are 1-based.
        if (!sync && stss_ == nullptr) {
            stss_ = std::make_unique<AP4_StssAtom>();
            for (AP4_Ordinal k = 0; k < index; ++k) {
                AP4_CheckAllocation(stss_->AddEntry(k + 1));  // every sample before this one is a sync sample
            }
        } else if (sync && stss_ != nullptr) {
            AP4_CheckAllocation(stss_->AddEntry(index + 1));
        }
    }

    // A chunk's samples make a new stsc entry when their count or description differs from the
    // last entry's.
    void close_chunk() {
        // No chunk is open yet when the first sample arrives.
        if (chunk_samples_ == 0) {
            return;
        }
        // Chunks of 5, 5 and 3 samples with description 0 give the entries (1, 5, 1) and (3, 3,
        // 1); the second chunk adds none because it repeats the first. The description is that of
        // the chunk's last sample, so a chunk must not mix descriptions.
        if (stsc_->GetEntries().empty() || last_samples_per_chunk_ != chunk_samples_ ||
            last_description_ != chunk_description_) {
            AP4_CheckAllocation(stsc_->AddEntry(static_cast<AP4_UI32>(chunk_offsets_.size()), chunk_samples_,
                                                chunk_description_ + 1));
            last_samples_per_chunk_ = chunk_samples_;
            last_description_ = chunk_description_;
        }
        chunk_samples_ = 0;
    }

    std::unique_ptr<AP4_SttsAtom> stts_ = std::make_unique<AP4_SttsAtom>();
    std::unique_ptr<AP4_CttsAtom> ctts_ = std::make_unique<AP4_CttsAtom>();
    // Stays null as long as only sync samples have been added.
    std::unique_ptr<AP4_StssAtom> stss_;
    std::unique_ptr<AP4_StscAtom> stsc_ = std::make_unique<AP4_StscAtom>();
    std::unique_ptr<AP4_StszAtom> stsz_ = std::make_unique<AP4_StszAtom>();
    value_runs durations_;
    value_runs cts_offsets_;
    bool any_cts_ = false;
    // One offset per chunk, the open one included, so its length is the 1-based number of the open
    // chunk.
    std::vector<AP4_UI64> chunk_offsets_;
    AP4_UI64 max_offset_ = 0;
    AP4_UI32 chunk_samples_ = 0;
    AP4_UI32 chunk_description_ = 0;
    // This and the next field describe the newest stsc entry and mean nothing until there is one.
    AP4_UI32 last_samples_per_chunk_ = 0;
    AP4_UI32 last_description_ = 0;
};

}  // namespace

// Samples are fetched in order, which suits the offset cursor of the box-backed table.
std::unique_ptr<AP4_ContainerAtom> AP4_SampleTable::GenerateStblAtom() {
    auto stbl = std::make_unique<AP4_ContainerAtom>(AP4_ATOM_TYPE_STBL);
    stbl->AddChild(make_stsd(*this));
    stbl_boxes boxes;
    const AP4_Cardinal count = GetSampleCount();
    for (AP4_Ordinal i = 0; i < count; ++i) {
        AP4_Sample sample;
        AP4_Ordinal chunk = 0;
        AP4_Ordinal position = 0;
        // The first sample that cannot be fetched ends the walk, and the boxes then describe only
        // the samples before it.
        if (AP4_FAILED(GetSample(i, sample)) || AP4_FAILED(GetSampleChunkPosition(i, chunk, position))) {
            break;
        }
        boxes.add(sample, i, position);
    }
    boxes.finish_into(*stbl);
    return stbl;
}

// ---- synthetic table

AP4_SyntheticSampleTable::AP4_SyntheticSampleTable(AP4_Cardinal chunk_size) : m_ChunkSize(chunk_size > 0 ? chunk_size : 1) {}

// Each stream run took one reference in AddSample, so a stream that came back after another one is
// released once per run.
AP4_SyntheticSampleTable::~AP4_SyntheticSampleTable() {
    for (const StreamRun& run : m_Streams) {
        run.stream->Release();
    }
}

// Takes ownership. The description's index is the number added before it, and it must be added
// before the samples that use it.
AP4_Result AP4_SyntheticSampleTable::AddSampleDescription(std::unique_ptr<AP4_SampleDescription> description) {
    if (description == nullptr) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    m_Descriptions.push_back(std::move(description));
    return AP4_SUCCESS;
}

// Appends a sample, starting a new chunk or stream run where needed. All checks and allocations
// come before the first change, so a failed call leaves the list as it was.
AP4_Result AP4_SyntheticSampleTable::AddSample(AP4_ByteStream& data_stream, AP4_Position offset, AP4_Size size,
                                               AP4_UI32 duration, AP4_Ordinal description_index, AP4_UI64 dts,
                                               AP4_UI32 cts_delta, bool sync) {
    if (description_index >= m_Descriptions.size()) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    // Keeps the sample count, and an index plus one, within 32 bits.
    if (m_Samples.size() >= std::numeric_limits<AP4_UI32>::max() - 1) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    Entry* previous = m_Samples.empty() ? nullptr : &m_Samples.back();
    if (previous != nullptr) {
        // Decoding times may repeat but not go back, and the gap must fit in 32 bits because it
        // becomes the previous sample's duration. The first test keeps the subtraction from
        // wrapping.
        if (dts < previous->dts || dts - previous->dts > std::numeric_limits<AP4_UI32>::max()) {
            return AP4_ERROR_INVALID_PARAMETERS;
        }
    }
    const auto index = static_cast<AP4_Ordinal>(m_Samples.size());
    // With a chunk size of 2 and a chunk that began at sample 4, sample 5 joins it and sample 6
    // starts the next. The order of the tests matters: back() is reached only when a sample, and
    // so a chunk, exists.
    const bool new_chunk = previous == nullptr || previous->description != description_index || m_ChunkEnded ||
                           index - m_ChunkFirstSample.back() >= m_ChunkSize;
    const bool new_stream = m_Streams.empty() || m_Streams.back().stream != &data_stream;
    // Room first, so that a refused allocation leaves the table as it was.
    try {
        // Capacity is doubled by hand, since reserving a single place each time could copy the
        // whole list for every sample.
        if (m_Samples.size() == m_Samples.capacity()) {
            m_Samples.reserve(std::max<size_t>(1024, m_Samples.capacity() * 2));
        }
        if (new_chunk && m_ChunkFirstSample.size() == m_ChunkFirstSample.capacity()) {
            m_ChunkFirstSample.reserve(std::max<size_t>(64, m_ChunkFirstSample.capacity() * 2));
        }
        if (new_stream) {
            m_Streams.reserve(m_Streams.size() + 1);
        }
    } catch (const std::bad_alloc&) {
        return AP4_ERROR_OUT_OF_MEMORY;
    }
    if (new_chunk) {
        m_ChunkFirstSample.push_back(index);
        m_ChunkEnded = false;
    }
    if (new_stream) {
        m_Streams.push_back(StreamRun{index, &data_stream});
        data_stream.AddReference();
    }
    // Fetched again because the reserve above may have moved the entries, leaving the earlier
    // pointer dangling.
    previous = m_Samples.empty() ? nullptr : &m_Samples.back();
    if (previous != nullptr) {
        // The gap replaces the duration given earlier, so that summed durations reproduce the
        // decoding times. A sample at 0 added with duration 1000 gets 1024 when the next one
        // starts at 1024.
        previous->duration = static_cast<AP4_UI32>(dts - previous->dts);
    }
    m_Samples.push_back(Entry{offset, dts, size, duration, cts_delta,
                              static_cast<AP4_UI32>(m_ChunkFirstSample.size() - 1), description_index, sync});
    return AP4_SUCCESS;
}

// Finds the last run that starts at or before the index. With runs starting at 0 and 10, sample 9
// belongs to the first and sample 10 to the second.
AP4_ByteStream* AP4_SyntheticSampleTable::StreamOf(AP4_Ordinal index) const {
    const auto it = std::upper_bound(m_Streams.begin(), m_Streams.end(), index,
                                     [](AP4_Ordinal i, const StreamRun& run) { return i < run.first_sample; });
    return it == m_Streams.begin() ? nullptr : std::prev(it)->stream;
}

AP4_Result AP4_SyntheticSampleTable::GetSample(AP4_Ordinal index, AP4_Sample& sample) {
    if (index >= m_Samples.size()) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    const Entry& e = m_Samples[index];
    AP4_UI32 duration = e.duration;
    // The last sample has no successor to set its duration, so when it was added with 0 it reports
    // the one before it. The stored entry stays unchanged, and a lone sample keeps its 0.
    if (duration == 0 && index + 1 == m_Samples.size() && index > 0) {
        duration = m_Samples[index - 1].duration;
    }
    sample = AP4_Sample(StreamOf(index), e.offset, e.size, duration, e.description, e.dts,
                        static_cast<AP4_SI32>(e.cts_delta), e.sync);
    return AP4_SUCCESS;
}

AP4_SampleDescription* AP4_SyntheticSampleTable::GetSampleDescription(AP4_Ordinal index) const {
    return index < m_Descriptions.size() ? m_Descriptions[index].get() : nullptr;
}

AP4_Result AP4_SyntheticSampleTable::GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                                            AP4_Ordinal& position_in_chunk) {
    if (sample_index >= m_Samples.size()) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    chunk_index = m_Samples[sample_index].chunk;
    // For a chunk that starts at sample 4, sample 5 has position 1.
    position_in_chunk = sample_index - m_ChunkFirstSample[chunk_index];
    return AP4_SUCCESS;
}

// ---- table over boxes

AP4_AtomSampleTable::AP4_AtomSampleTable(AP4_ByteStream& sample_stream) : m_Stream(sample_stream) {
    m_Stream.AddReference();
}

AP4_AtomSampleTable::~AP4_AtomSampleTable() { m_Stream.Release(); }

// Returns null when a required box is missing or has another class. The table keeps plain pointers
// to the size, chunk offset and sync boxes, so stbl must outlive it.
std::unique_ptr<AP4_AtomSampleTable> AP4_AtomSampleTable::Create(const AP4_ContainerAtom& stbl,
                                                                 AP4_ByteStream& sample_stream) {
    const auto* stsd = dynamic_cast<const AP4_StsdAtom*>(stbl.GetChild(AP4_ATOM_TYPE_STSD));
    const auto* stts = dynamic_cast<const AP4_SttsAtom*>(stbl.GetChild(AP4_ATOM_TYPE_STTS));
    const auto* ctts = dynamic_cast<const AP4_CttsAtom*>(stbl.GetChild(AP4_ATOM_TYPE_CTTS));
    const auto* stsc = dynamic_cast<const AP4_StscAtom*>(stbl.GetChild(AP4_ATOM_TYPE_STSC));
    const auto* stsz = dynamic_cast<const AP4_StszAtom*>(stbl.GetChild(AP4_ATOM_TYPE_STSZ));
    const auto* stz2 = dynamic_cast<const AP4_Stz2Atom*>(stbl.GetChild(AP4_ATOM_TYPE_STZ2));
    const auto* stco = dynamic_cast<const AP4_StcoAtom*>(stbl.GetChild(AP4_ATOM_TYPE_STCO));
    const auto* co64 = dynamic_cast<const AP4_Co64Atom*>(stbl.GetChild(AP4_ATOM_TYPE_CO64));
    if (stsd == nullptr || stts == nullptr || stsc == nullptr || (stsz == nullptr && stz2 == nullptr) ||
        (stco == nullptr && co64 == nullptr)) {
        return nullptr;
    }
    std::unique_ptr<AP4_AtomSampleTable> table(new AP4_AtomSampleTable(sample_stream));
    table->m_Stsz = stsz;
    // When both forms are present stsz wins, as stco does over co64. Exactly one of each pair is
    // set, and the helpers below rely on this.
    table->m_Stz2 = stsz == nullptr ? stz2 : nullptr;
    table->m_Stco = stco;
    table->m_Co64 = stco == nullptr ? co64 : nullptr;
    table->m_Stss = dynamic_cast<const AP4_StssAtom*>(stbl.GetChild(AP4_ATOM_TYPE_STSS));

    table->ReadDescriptions(*stsd);
    // The count is the smallest that sizes, times and chunks all cover: 100 sizes, times for 90
    // and chunks for 95 give 90 samples. GetSample depends on this when it looks up a time run
    // without checking that one exists.
    AP4_UI64 count = table->m_Stsz != nullptr ? table->m_Stsz->GetSampleCount() : table->m_Stz2->GetEntries().size();
    count = std::min(count, table->ReadTimes(*stts, count));
    if (ctts != nullptr) {
        table->ReadOffsets(*ctts, count);
    }
    count = std::min(count, table->ReadChunks(*stsc));
    table->m_SampleCount = static_cast<AP4_Cardinal>(count);
    return table;
}

void AP4_AtomSampleTable::ReadDescriptions(const AP4_StsdAtom& stsd) {
    // Every child gives one description, even one that is not a sample entry, so that the indices
    // in stsc still match.
    for (const AP4_Atom* entry : stsd.GetChildren()) {
        const auto* sample_entry = dynamic_cast<const AP4_SampleEntry*>(entry);
        std::unique_ptr<AP4_SampleDescription> description =
            sample_entry != nullptr
                ? sample_entry->ToSampleDescription()
                : std::make_unique<AP4_SampleDescription>(AP4_SampleDescription::TYPE_UNKNOWN, entry->GetType());
        m_Descriptions.push_back(std::move(description));
    }
}

// Decoding times: the runs up to the first that reaches `count`; empty entries are passed over.
AP4_UI64 AP4_AtomSampleTable::ReadTimes(const AP4_SttsAtom& stts, AP4_UI64 count) {
    AP4_UI64 covered = 0;
    AP4_UI64 dts = 0;
    for (const AP4_SttsAtom::Entry& e : stts.GetEntries()) {
        if (covered >= count) {
            break;
        }
        if (e.sample_count == 0) {
            continue;
        }
        // Entries (3, 10) and (2, 20) become a run from sample 0 at time 0 and one from sample 3
        // at time 30, covering 5 samples. Only whole runs are stored, so the total may exceed the
        // count asked for.
        m_Times.push_back(TimeRun{covered, dts, e.sample_count, e.sample_delta});
        covered += e.sample_count;
        dts += static_cast<AP4_UI64>(e.sample_count) * e.sample_delta;
    }
    return covered;
}

// Composition offsets, likewise.
void AP4_AtomSampleTable::ReadOffsets(const AP4_CttsAtom& ctts, AP4_UI64 count) {
    // The runs may end before the last sample; GetSample gives the samples past them an offset of
    // 0.
    AP4_UI64 first = 0;
    for (const AP4_CttsAtom::Entry& e : ctts.GetEntries()) {
        if (first >= count) {
            break;
        }
        if (e.sample_count == 0) {
            continue;
        }
        m_Offsets.push_back(OffsetRun{first, e.sample_count, e.sample_offset});
        first += e.sample_count;
    }
}

// Chunks: an entry runs up to the next entry's first chunk, the last one up to the chunk count.
// The entries end at the first whose first chunk is 0, past the chunks or not after the one before.
AP4_UI64 AP4_AtomSampleTable::ReadChunks(const AP4_StscAtom& stsc) {
    // With 4 chunks, the entries (first chunk 1, 5 samples) and (first chunk 3, 3 samples) give
    // runs starting at samples 0 and 10, and 16 samples in all.
    const AP4_UI32 chunk_count = ChunkCount();
    const std::vector<AP4_StscAtom::Entry>& entries = stsc.GetEntries();
    AP4_UI64 first_sample = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const AP4_StscAtom::Entry& e = entries[i];
        if (e.first_chunk == 0 || e.first_chunk > chunk_count ||
            (i > 0 && e.first_chunk <= entries[i - 1].first_chunk)) {
            break;
        }
        // A next first chunk of 0 wraps to the largest value and is cut to the chunk count.
        const AP4_UI32 end_chunk =
            i + 1 < entries.size() ? std::min(entries[i + 1].first_chunk - 1, chunk_count) : chunk_count;
        // If the next entry does not come later, this one spans no chunks and adds no samples; the
        // loop then ends at that next entry.
        const AP4_UI32 chunks = end_chunk >= e.first_chunk ? end_chunk - e.first_chunk + 1 : 0;
        // Chunk and description numbers become 0-based here, and a description index of 0 is read
        // as the first.
        m_Chunks.push_back(ChunkRun{first_sample, e.first_chunk - 1, e.samples_per_chunk,
                                    e.sample_description_index > 0 ? e.sample_description_index - 1 : 0});
        first_sample += static_cast<AP4_UI64>(chunks) * e.samples_per_chunk;
    }
    return first_sample;
}

AP4_UI32 AP4_AtomSampleTable::ChunkCount() const {
    return m_Stco != nullptr ? m_Stco->GetChunkCount() : m_Co64->GetChunkCount();
}

// The chunk is 0-based and must be below ChunkCount().
AP4_UI64 AP4_AtomSampleTable::ChunkOffset(AP4_UI32 chunk) const {
    return m_Stco != nullptr ? m_Stco->GetChunkOffsets()[chunk] : m_Co64->GetChunkOffsets()[chunk];
}

AP4_UI32 AP4_AtomSampleTable::SizeOf(AP4_UI64 index) const {
    if (m_Stsz != nullptr) {
        return m_Stsz->GetSize(static_cast<AP4_Ordinal>(index));
    }
    return m_Stz2->GetEntries()[index];
}

// Sets chunk and position only when it succeeds. For a run from sample 10 and chunk 2 with 3
// samples per chunk, sample 14 is 4 into the run, so it lies in chunk 3 at position 1.
const AP4_AtomSampleTable::ChunkRun* AP4_AtomSampleTable::LocateSample(AP4_UI64 index, AP4_Ordinal& chunk,
                                                                       AP4_Ordinal& position) const {
    const auto it = std::upper_bound(m_Chunks.begin(), m_Chunks.end(), index,
                                     [](AP4_UI64 i, const ChunkRun& run) { return i < run.first_sample; });
    // The samples per chunk are the divisor below, so a run with 0 is refused.
    if (it == m_Chunks.begin() || std::prev(it)->samples_per_chunk == 0) {
        return nullptr;
    }
    const ChunkRun& run = *std::prev(it);
    const AP4_UI64 in_run = index - run.first_sample;
    chunk = static_cast<AP4_Ordinal>(run.first_chunk + in_run / run.samples_per_chunk);
    position = static_cast<AP4_Ordinal>(in_run % run.samples_per_chunk);
    return &run;
}

AP4_Result AP4_AtomSampleTable::GetSampleChunkPosition(AP4_Ordinal sample_index, AP4_Ordinal& chunk_index,
                                                       AP4_Ordinal& position_in_chunk) {
    if (sample_index >= m_SampleCount) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    return LocateSample(sample_index, chunk_index, position_in_chunk) != nullptr ? AP4_SUCCESS
                                                                               : AP4_ERROR_INVALID_FORMAT;
}

// Updates the offset cursor on success, so calls on one table from several threads need a lock
// around them.
AP4_Result AP4_AtomSampleTable::GetSample(AP4_Ordinal index, AP4_Sample& sample) {
    if (index >= m_SampleCount) {
        return AP4_ERROR_OUT_OF_RANGE;
    }
    AP4_Ordinal chunk = 0;
    AP4_Ordinal position = 0;
    const ChunkRun* run = LocateSample(index, chunk, position);
    if (run == nullptr) {
        return AP4_ERROR_INVALID_FORMAT;
    }

    AP4_UI64 offset = 0;
    // Within a chunk the offset is continued from the last sample fetched, so reading in order
    // adds one size per call instead of summing from the chunk's start. With the cursor on sample
    // 4 at offset 1000 and size 200, sample 5 lies at 1200. Going back, repeating a sample or
    // changing chunk takes the other branch.
    if (m_CursorValid && m_CursorChunk == chunk && m_CursorSample < index) {
        offset = m_CursorOffset;
        for (AP4_UI64 i = m_CursorSample; i < index; ++i) {
            offset += SizeOf(i);
        }
    } else {
        offset = ChunkOffset(chunk);
        const AP4_UI64 first = index - position;
        // A nonzero common size needs one multiplication; 0 means that sizes are listed per sample
        // and must be summed.
        if (m_Stsz != nullptr && m_Stsz->GetSampleSize() != 0) {
            offset += static_cast<AP4_UI64>(position) * m_Stsz->GetSampleSize();
        } else {
            for (AP4_UI64 i = first; i < index; ++i) {
                offset += SizeOf(i);
            }
        }
    }
    m_CursorValid = true;
    m_CursorSample = index;
    m_CursorChunk = chunk;
    m_CursorOffset = offset;

    // The first time run starts at sample 0 and the runs cover every index below the sample count,
    // so there is a run before the bound.
    const auto time = std::prev(std::upper_bound(m_Times.begin(), m_Times.end(), AP4_UI64{index},
                                                 [](AP4_UI64 i, const TimeRun& r) { return i < r.first_sample; }));
    // In a run from sample 3 at time 30 with delta 20, sample 4 decodes at 50.
    const AP4_UI64 dts = time->first_dts + (index - time->first_sample) * time->delta;

    AP4_SI32 cts_delta = 0;
    const auto cts = std::upper_bound(m_Offsets.begin(), m_Offsets.end(), AP4_UI64{index},
                                      [](AP4_UI64 i, const OffsetRun& r) { return i < r.first_sample; });
    if (cts != m_Offsets.begin()) {
        const OffsetRun& r = *std::prev(cts);
        // The last offset run may end before this sample, which then keeps the offset 0.
        if (index - r.first_sample < r.count) {
            cts_delta = static_cast<AP4_SI32>(r.offset);
        }
    }

    const bool sync = m_Stss == nullptr || m_Stss->IsSampleSync(index);
    sample = AP4_Sample(&m_Stream, offset, SizeOf(index), time->delta, run->description, dts, cts_delta, sync);
    return AP4_SUCCESS;
}

// The table keeps ownership; the pointer is null for an index past the end.
AP4_SampleDescription* AP4_AtomSampleTable::GetSampleDescription(AP4_Ordinal index) const {
    return index < m_Descriptions.size() ? m_Descriptions[index].get() : nullptr;
}
