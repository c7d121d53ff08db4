/*
 * Builds MP4 test files and turns the shared fixture's frames into track inputs for them.
 * write_mp4 first writes the ftyp box, jumps over the room kept for the moov box and the mdat
 * header, and writes the samples of all tracks interleaved by time. With the chunk positions
 * known, it builds the movie, patches the chunk offsets, then seeks back to fill in the moov box,
 * its padding and the mdat header. That order is needed because sizes and offsets are settled only
 * once the payload is out.
 */
#include "platform/ap4/tests/mp4_builder.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

namespace ap4test {

using namespace zorv::testing;

namespace {

// An empty buffer passes without a call to fwrite, so its data pointer may be null.
void put(std::FILE* file, const void* data, size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, file) != size) {
        throw std::runtime_error("write failed");
    }
}

void seek(std::FILE* file, uint64_t position) {
    if (fseeko(file, static_cast<off_t>(position), SEEK_SET) != 0) {
        throw std::runtime_error("seek failed");
    }
}

bytes serialise(const AP4_Atom& atom) {
    AP4_MemoryByteStream stream;
    if (AP4_FAILED(atom.Write(stream))) {
        throw std::runtime_error("box write failed");
    }
    return bytes(stream.GetData(), stream.GetData() + stream.GetDataSize());
}

// Samples of one track gathered in memory until the chunk is written in one piece. count is in
// samples, and zero means there is nothing to flush.
struct pending_chunk {
    uint64_t offset = 0;  // from the start of the mdat payload
    bytes data;
    unsigned count = 0;
};

}  // namespace

// Each description goes to its sample table and the caller's pointer is cleared, so an input needs
// a new description before it is written again. A track's samples must come in decoding order, as
// the sample table refuses falling times.
built_file write_mp4(const std::string& path, std::vector<track_input>& tracks, const layout_options& options) {
    built_file result;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) {
        throw std::runtime_error("cannot create " + path);
    }
    const AP4_FtypAtom ftyp(options.brands.major, options.brands.minor, options.brands.compatible.data(),
                            static_cast<AP4_Cardinal>(options.brands.compatible.size()));
    const bytes ftyp_bytes = serialise(ftyp);
    put(file.get(), ftyp_bytes.data(), ftyp_bytes.size());
    result.ftyp_size = static_cast<uint32_t>(ftyp_bytes.size());
    const uint64_t head_size = options.reserved_room;
    result.mdat_position = result.ftyp_size + head_size;
    const uint32_t mdat_header = options.large_mdat ? 16 : 8;
    // With a 20-byte ftyp box, the default room and a short header this is 20 + 65536 + 8 = 65564.
    // The mdat header written at the end must have the length assumed here.
    const uint64_t payload_start = result.mdat_position + mdat_header;
    seek(file.get(), payload_start + options.gap);

    // Samples in decoding-time order across tracks; each track fills chunks of chunk_size.
    struct item {
        double time;
        size_t track;
        size_t index;
    };
    std::vector<item> order;
    for (size_t t = 0; t < tracks.size(); ++t) {
        for (size_t i = 0; i < tracks[t].samples.size(); ++i) {
            // In seconds, so that tracks compare: 2000 at timescale 1000 and 96000 at 48000 both
            // become 2.0.
            order.push_back({static_cast<double>(tracks[t].samples[i].dts) / tracks[t].timescale, t, i});
        }
    }
    // Stable, so at equal times the lower track goes first and samples of one track keep their
    // order.
    std::stable_sort(order.begin(), order.end(), [](const item& a, const item& b) { return a.time < b.time; });

    // Starts at the gap, so the chunk offsets and mdat_size both count the hole as payload.
    uint64_t written = options.gap;  // mdat payload bytes so far
    std::vector<pending_chunk> chunks(tracks.size());
    std::vector<std::vector<uint64_t>> chunk_offsets(tracks.size());
    result.sample_offsets.assign(tracks.size(), {});
    auto flush = [&](size_t t) {
        pending_chunk& c = chunks[t];
        if (c.count == 0) {
            return;
        }
        chunk_offsets[t].push_back(written);
        put(file.get(), c.data.data(), c.data.size());
        written += c.data.size();
        c = pending_chunk{};
    };
    for (const item& it : order) {
        pending_chunk& c = chunks[it.track];
        const bytes& data = tracks[it.track].samples[it.index].data;
        result.sample_offsets[it.track].push_back(0);  // filled in below from the chunk layout
        c.data.insert(c.data.end(), data.begin(), data.end());
        if (++c.count == options.chunk_size) {
            flush(it.track);
        }
    }
    for (size_t t = 0; t < tracks.size(); ++t) {
        flush(t);
    }
    result.mdat_size = mdat_header + written;

    // Sample tables: bytes in an empty stream at offset 0, the real offsets patched in afterwards.
    AP4_ByteStreamReference no_data(new AP4_MemoryByteStream());
    AP4_Movie movie(0);
    for (size_t t = 0; t < tracks.size(); ++t) {
        track_input& in = tracks[t];
        // Takes the same chunk_size as the writing loop, so that the table splits the samples into
        // the same chunks; the counts are compared further down.
        auto table = std::make_unique<AP4_SyntheticSampleTable>(options.chunk_size);
        table->AddSampleDescription(std::unique_ptr<AP4_SampleDescription>(in.description));
        in.description = nullptr;
        uint64_t end = 0;
        for (const sample_input& s : in.samples) {
            if (AP4_FAILED(table->AddSample(*no_data, 0, static_cast<AP4_Size>(s.data.size()), 0, 0, s.dts,
                                            s.cts_delta, s.sync))) {
                throw std::runtime_error("AddSample failed");
            }
            end = s.dts;
        }
        // The last sample has no follower, so it is given the length of the one before: times 0,
        // 40, 80 end at 80 + 40 = 120. A single sample adds nothing.
        if (in.samples.size() > 1) {
            end += in.samples.back().dts - in.samples[in.samples.size() - 2].dts;
        }
        auto track = std::make_unique<AP4_Track>(in.type, std::move(table), static_cast<AP4_UI32>(t + 1), in.timescale,
                                                 end, in.timescale, end, "eng", in.width << 16, in.height << 16);
        if (AP4_FAILED(movie.AddTrack(std::move(track)))) {
            throw std::runtime_error("AddTrack failed");
        }
    }
    no_data.reset();

    for (size_t t = 0; t < tracks.size(); ++t) {
        AP4_Track* track = movie.GetTracks()[t];
        AP4_ContainerAtom* stbl = dynamic_cast<AP4_ContainerAtom*>(track->GetTrakAtom()->FindChild("mdia/minf/stbl"));
        auto* stco = dynamic_cast<AP4_StcoAtom*>(stbl->GetChild(AP4_ATOM_TYPE_STCO));
        if (stco == nullptr || stco->GetChunkCount() != chunk_offsets[t].size()) {
            throw std::runtime_error("chunk count differs");
        }
        std::vector<uint64_t> absolute;
        for (uint64_t offset : chunk_offsets[t]) {
            absolute.push_back(payload_start + offset);
        }
        // A track's chunks are written at rising offsets, so the last one is the largest and
        // decides for the whole track.
        const bool wide = !absolute.empty() && absolute.back() > 0xFFFFFFFFu;
        if (wide) {
            // Chunks beyond 4 GiB: a co64 box in the place of the stco box.
            const int position = static_cast<int>(std::find(stbl->GetChildren().begin(), stbl->GetChildren().end(), stco) -
                                                   stbl->GetChildren().begin());
            stbl->RemoveChild(stco);
            stbl->AddChild(std::make_unique<AP4_Co64Atom>(absolute.data(), static_cast<AP4_Cardinal>(absolute.size())),
                           position);
        } else {
            for (size_t i = 0; i < absolute.size(); ++i) {
                stco->SetChunkOffset(static_cast<AP4_Ordinal>(i), static_cast<AP4_UI32>(absolute[i]));
            }
        }
        // Where each sample ended up.
        size_t sample = 0;
        for (size_t c = 0; c < absolute.size(); ++c) {
            uint64_t at = absolute[c];
            // Walks the samples in the groups they were written in, each starting where the one
            // before ended. The bound on sample stops a short last chunk.
            for (uint32_t k = 0; k < options.chunk_size && sample < tracks[t].samples.size(); ++k, ++sample) {
                result.sample_offsets[t][sample] = at;
                at += tracks[t].samples[sample].data.size();
            }
        }
    }

    // Serialised only after patching, since co64 entries are wider than those of stco and the size
    // checked below must be the final one.
    const bytes moov = serialise(*movie.GetMoovAtom());
    result.moov_size = moov.size();
    // The extra 8 bytes are the header of the skip box, which is needed even when its body is
    // empty.
    if (moov.size() + 8 > head_size) {
        throw std::runtime_error("the moov box does not fit the reserved room");
    }
    seek(file.get(), result.ftyp_size);
    put(file.get(), moov.data(), moov.size());
    uint8_t header[16];
    // A moov box of 1500 bytes in a room of 65536 leaves a skip box of 64036. Only its header is
    // written; the body stays a hole.
    AP4_Size n = AP4_FormatAtomHeader(header, AP4_ATOM_TYPE_SKIP, head_size - moov.size());
    put(file.get(), header, n);
    AP4_FormatAtomHeader(header, AP4_ATOM_TYPE_MOOV, head_size);  // the moov box covers the room
    seek(file.get(), result.ftyp_size);
    // Replaces just the 4-byte size field, as the type behind it is already in place. The skip box
    // thereby becomes the last child of the moov box.
    put(file.get(), header, 4);
    n = AP4_FormatAtomHeader(header, AP4_ATOM_TYPE_MDAT, result.mdat_size, options.large_mdat);
    seek(file.get(), result.mdat_position);
    put(file.get(), header, n);
    return result;
}

track_input fixture_video_track() {
    const av_fixture& f = fixture();
    track_input track;
    track.type = AP4_Track::TYPE_VIDEO;
    track.timescale = 1000;
    track.width = static_cast<uint32_t>(f.width);
    track.height = static_cast<uint32_t>(f.height);
    const std::vector<AP4_DataBuffer> sps{AP4_DataBuffer(f.sps.data(), static_cast<AP4_Size>(f.sps.size()))};
    const std::vector<AP4_DataBuffer> pps{AP4_DataBuffer(f.pps.data(), static_cast<AP4_Size>(f.pps.size()))};
    // Bytes 1, 2 and 3 of a sequence parameter set are profile, compatibility flags and level; the
    // constructor takes the level before the flags.
    track.description = new AP4_AvcSampleDescription(static_cast<AP4_UI16>(f.width), static_cast<AP4_UI16>(f.height), 24,
                                                     "avc1", 1, f.sps[1], f.sps[3], f.sps[2], 4, sps, pps);
    for (size_t i = 0; i < f.video_units.size(); ++i) {
        const probe_packet& p = f.video_packets.at(i);
        sample_input s;
        s.data = to_mp4_sample(f.video_units[i]);
        // From 12800 units a second to milliseconds: 512 * 1000 / 12800 = 40. Dividing first would
        // give 0.
        s.dts = static_cast<uint64_t>(p.dts) * 1000 / 12800;
        // Becomes unsigned, so pts must not lie before dts.
        s.cts_delta = static_cast<uint32_t>((p.pts - p.dts) * 1000 / 12800);
        s.sync = p.key;
        track.samples.push_back(std::move(s));
    }
    return track;
}

track_input fixture_audio_track() {
    const av_fixture& f = fixture();
    track_input track;
    track.type = AP4_Track::TYPE_AUDIO;
    track.timescale = static_cast<uint32_t>(f.sample_rate);
    const AP4_DataBuffer config(f.audio_config.data(), static_cast<AP4_Size>(f.audio_config.size()));
    track.description = new AP4_MpegAudioSampleDescription(0x40, static_cast<AP4_UI32>(f.sample_rate), 16,
                                                           static_cast<AP4_UI16>(f.channels), &config, 6144, 96000,
                                                           96000);
    for (size_t i = 0; i < f.adts_frames.size(); ++i) {
        const bytes& frame = f.adts_frames[i];
        sample_input s;
        // The ADTS header is dropped, as an MP4 sample holds just the raw frame; the decoder's
        // setup is in the description's config.
        s.data.assign(frame.begin() + static_cast<long>(adts_header_size(frame)), frame.end());
        s.dts = static_cast<uint64_t>(f.audio_packets.at(i).dts);
        track.samples.push_back(std::move(s));
    }
    return track;
}

}  // namespace ap4test
