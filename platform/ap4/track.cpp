/*
 * Makes tracks in two ways that end in the same state. The public constructor builds a new "trak"
 * box tree from a sample table and owns it until a movie takes it; Create wraps a "trak" box that
 * a movie already owns. Both keep plain pointers to the track header and media header boxes inside
 * that tree, and the getters read ids, timescales and durations through them, so the boxes remain
 * the one source of these values. Sample reads go to the sample table, which the track owns in
 * both cases.
 */
#include "platform/ap4/track.h"

#include <utility>

#include "platform/ap4/movie_atoms.h"

namespace {

// Fixed boxes of a track written here: the media headers and a data reference to this file.
std::unique_ptr<AP4_Atom> video_media_header() {
    // Full box version 0, flags 1; graphics mode copy, opcolor 0 (ISO/IEC 14496-12 12.1.2).
    static const AP4_UI08 payload[] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    return std::make_unique<AP4_UnknownAtom>(AP4_ATOM_TYPE_VMHD, payload, sizeof payload);
}

std::unique_ptr<AP4_Atom> sound_media_header() {
    // Full box version 0, flags 0; balance 0, reserved (ISO/IEC 14496-12 12.2.2).
    static const AP4_UI08 payload[] = {0, 0, 0, 0, 0, 0, 0, 0};
    return std::make_unique<AP4_UnknownAtom>(AP4_ATOM_TYPE_SMHD, payload, sizeof payload);
}

// Used for a track that is neither video nor audio: this header has no fields beyond the version
// and flags of a full box.
std::unique_ptr<AP4_Atom> null_media_header() {
    static const AP4_UI08 payload[] = {0, 0, 0, 0};
    return std::make_unique<AP4_UnknownAtom>(AP4_ATOM_TYPE('n', 'm', 'h', 'd'), payload, sizeof payload);
}

std::unique_ptr<AP4_ContainerAtom> data_information() {
    // dref: full box, one entry: a "url " box with flags 1 (the data are in this file).
    static const AP4_UI08 dref[] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 12, 'u', 'r', 'l', ' ', 0, 0, 0, 1};
    auto dinf = std::make_unique<AP4_ContainerAtom>(AP4_ATOM_TYPE_DINF);
    // The "url " entry is nested inside the payload, so it carries its own header there: its size
    // of 12 is 4 bytes of size, 4 of type and 4 of version and flags.
    dinf->AddChild(std::make_unique<AP4_UnknownAtom>(AP4_ATOM_TYPE_DREF, dref, sizeof dref));
    return dinf;
}

}  // namespace

AP4_Track::AP4_Track(Type type, std::unique_ptr<AP4_SampleTable> sample_table, AP4_UI32 track_id,
                     AP4_UI32 movie_time_scale, AP4_UI64 track_duration, AP4_UI32 media_time_scale,
                     AP4_UI64 media_duration, const char* language, AP4_UI32 width, AP4_UI32 height)
    : m_Type(type), m_SampleTable(std::move(sample_table)), m_MovieTimeScale(movie_time_scale) {
    // Must come before the boxes are built, since the "stbl" box is generated from this table
    // further down.
    if (m_SampleTable == nullptr) {
        m_SampleTable = std::make_unique<AP4_SyntheticSampleTable>();
    }
    AP4_UI32 handler_type = AP4_ATOM_TYPE('n', 'u', 'l', 'l');
    const char* handler_name = "";
    std::unique_ptr<AP4_Atom> media_header;
    if (type == TYPE_VIDEO) {
        handler_type = AP4_HANDLER_TYPE_VIDE;
        handler_name = "VideoHandler";
        media_header = video_media_header();
    } else if (type == TYPE_AUDIO) {
        handler_type = AP4_HANDLER_TYPE_SOUN;
        handler_name = "SoundHandler";
        media_header = sound_media_header();
    } else {
        media_header = null_media_header();
    }

    // Each box is owned from its making: by a local until its parent takes it, the "trak" box by
    // the track until a movie takes it.
    m_OwnTrakAtom = std::make_unique<AP4_ContainerAtom>(AP4_ATOM_TYPE_TRAK);
    m_TrakAtom = m_OwnTrakAtom.get();
    auto tkhd =
        std::make_unique<AP4_TkhdAtom>(track_id, track_duration, type == TYPE_AUDIO ? 0x0100 : 0, width, height);
    // The plain pointer is taken before the move, which leaves the local empty; the box itself
    // stays where it is when its owner changes.
    m_TkhdAtom = tkhd.get();
    m_TrakAtom->AddChild(std::move(tkhd));

    auto mdia = std::make_unique<AP4_ContainerAtom>(AP4_ATOM_TYPE_MDIA);
    auto mdhd = std::make_unique<AP4_MdhdAtom>(media_time_scale, media_duration, language);
    m_MdhdAtom = mdhd.get();
    mdia->AddChild(std::move(mdhd));
    mdia->AddChild(std::make_unique<AP4_HdlrAtom>(handler_type, handler_name));
    auto minf = std::make_unique<AP4_ContainerAtom>(AP4_ATOM_TYPE_MINF);
    minf->AddChild(std::move(media_header));
    minf->AddChild(data_information());
    minf->AddChild(m_SampleTable->GenerateStblAtom());
    mdia->AddChild(std::move(minf));
    m_TrakAtom->AddChild(std::move(mdia));
}

std::unique_ptr<AP4_Track> AP4_Track::Create(AP4_ContainerAtom& trak, AP4_ByteStream& sample_stream,
                                             AP4_UI32 movie_time_scale) {
    // A dynamic_cast gives null both for an absent box and for one of another class, so the single
    // test below covers the two cases.
    auto* tkhd = dynamic_cast<AP4_TkhdAtom*>(trak.GetChild(AP4_ATOM_TYPE_TKHD));
    auto* mdhd = dynamic_cast<AP4_MdhdAtom*>(trak.FindChild("mdia/mdhd"));
    const auto* hdlr = dynamic_cast<const AP4_HdlrAtom*>(trak.FindChild("mdia/hdlr"));
    const auto* stbl = dynamic_cast<const AP4_ContainerAtom*>(trak.FindChild("mdia/minf/stbl"));
    if (tkhd == nullptr || mdhd == nullptr || mdhd->GetTimeScale() == 0 || hdlr == nullptr || stbl == nullptr) {
        return nullptr;
    }
    // The table is made before the track, so a box with an unusable sample table is refused
    // without a half-filled track.
    std::unique_ptr<AP4_SampleTable> table = AP4_AtomSampleTable::Create(*stbl, sample_stream);
    if (table == nullptr) {
        return nullptr;
    }
    // The default constructor is private, which std::make_unique cannot reach, hence the plain
    // new.
    std::unique_ptr<AP4_Track> track(new AP4_Track());
    // Other handlers do not make Create fail: the track is kept as TYPE_UNKNOWN.
    track->m_Type = hdlr->GetHandlerType() == AP4_HANDLER_TYPE_SOUN   ? TYPE_AUDIO
                    : hdlr->GetHandlerType() == AP4_HANDLER_TYPE_VIDE ? TYPE_VIDEO
                                                                      : TYPE_UNKNOWN;
    track->m_SampleTable = std::move(table);
    track->m_TrakAtom = &trak;  // the movie's "moov" box owns it
    track->m_TkhdAtom = tkhd;
    track->m_MdhdAtom = mdhd;
    track->m_MovieTimeScale = movie_time_scale;
    track->m_InMovie = true;
    return track;
}

// Frees the "trak" box only while m_OwnTrakAtom holds it. A track from Create merely borrows the
// box, which must outlive it.
AP4_Track::~AP4_Track() = default;

AP4_UI32 AP4_Track::GetId() const { return m_TkhdAtom->GetTrackId(); }
AP4_UI32 AP4_Track::GetMediaTimeScale() const { return m_MdhdAtom->GetTimeScale(); }
AP4_UI64 AP4_Track::GetMediaDuration() const { return m_MdhdAtom->GetDuration(); }
AP4_UI64 AP4_Track::GetDuration() const { return m_TkhdAtom->GetDuration(); }

AP4_UI64 AP4_Track::GetDurationMs() const {
    if (m_MovieTimeScale == 0) {
        return 0;
    }
    // The product is formed in 128 bits because a 64-bit duration times 1000 can overflow. The
    // division drops the fraction: 1001 units at a timescale of 600 give 1668 ms.
    return static_cast<AP4_UI64>(static_cast<unsigned __int128>(GetDuration()) * 1000u / m_MovieTimeScale);
}

AP4_Result AP4_Track::ReadSample(AP4_Ordinal index, AP4_Sample& sample, AP4_DataBuffer& data) {
    const AP4_Result result = m_SampleTable->GetSample(index, sample);
    if (AP4_FAILED(result)) {
        // The buffer may still hold the bytes of an earlier sample, so its size is cleared before
        // the failure is returned.
        data.SetDataSize(0);
        return result;
    }
    return sample.ReadData(data);
}
