#include "platform/ap4/track.h"

#include "platform/ap4/movie_atoms.h"

namespace {

// Fixed boxes of a track written here: the media headers and a data reference to this file.
AP4_Atom* video_media_header() {
    // Full box version 0, flags 1; graphics mode copy, opcolor 0 (ISO/IEC 14496-12 12.1.2).
    static const AP4_UI08 payload[] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    return new AP4_UnknownAtom(AP4_ATOM_TYPE_VMHD, payload, sizeof payload);
}

AP4_Atom* sound_media_header() {
    // Full box version 0, flags 0; balance 0, reserved (ISO/IEC 14496-12 12.2.2).
    static const AP4_UI08 payload[] = {0, 0, 0, 0, 0, 0, 0, 0};
    return new AP4_UnknownAtom(AP4_ATOM_TYPE_SMHD, payload, sizeof payload);
}

AP4_Atom* null_media_header() {
    static const AP4_UI08 payload[] = {0, 0, 0, 0};
    return new AP4_UnknownAtom(AP4_ATOM_TYPE('n', 'm', 'h', 'd'), payload, sizeof payload);
}

AP4_ContainerAtom* data_information() {
    // dref: full box, one entry: a "url " box with flags 1 (the data are in this file).
    static const AP4_UI08 dref[] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 12, 'u', 'r', 'l', ' ', 0, 0, 0, 1};
    auto* dinf = new AP4_ContainerAtom(AP4_ATOM_TYPE_DINF);
    dinf->AddChild(new AP4_UnknownAtom(AP4_ATOM_TYPE_DREF, dref, sizeof dref));
    return dinf;
}

}  // namespace

AP4_Track::AP4_Track(Type type, AP4_SampleTable* sample_table, AP4_UI32 track_id, AP4_UI32 movie_time_scale,
                     AP4_UI64 track_duration, AP4_UI32 media_time_scale, AP4_UI64 media_duration,
                     const char* language, AP4_UI32 width, AP4_UI32 height)
    : m_Type(type), m_SampleTable(sample_table), m_MovieTimeScale(movie_time_scale) {
    if (m_SampleTable == nullptr) {
        m_SampleTable = new AP4_SyntheticSampleTable();
    }
    AP4_UI32 handler_type = AP4_ATOM_TYPE('n', 'u', 'l', 'l');
    const char* handler_name = "";
    AP4_Atom* media_header = nullptr;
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

    m_TrakAtom = new AP4_ContainerAtom(AP4_ATOM_TYPE_TRAK);
    m_TkhdAtom = new AP4_TkhdAtom(track_id, track_duration, type == TYPE_AUDIO ? 0x0100 : 0, width, height);
    m_TrakAtom->AddChild(m_TkhdAtom);

    auto* mdia = new AP4_ContainerAtom(AP4_ATOM_TYPE_MDIA);
    m_MdhdAtom = new AP4_MdhdAtom(media_time_scale, media_duration, language);
    mdia->AddChild(m_MdhdAtom);
    mdia->AddChild(new AP4_HdlrAtom(handler_type, handler_name));
    auto* minf = new AP4_ContainerAtom(AP4_ATOM_TYPE_MINF);
    minf->AddChild(media_header);
    minf->AddChild(data_information());
    minf->AddChild(m_SampleTable->GenerateStblAtom());
    mdia->AddChild(minf);
    m_TrakAtom->AddChild(mdia);
}

AP4_Track* AP4_Track::Create(AP4_ContainerAtom& trak, AP4_ByteStream& sample_stream, AP4_UI32 movie_time_scale) {
    auto* tkhd = dynamic_cast<AP4_TkhdAtom*>(trak.GetChild(AP4_ATOM_TYPE_TKHD));
    auto* mdhd = dynamic_cast<AP4_MdhdAtom*>(trak.FindChild("mdia/mdhd"));
    const auto* hdlr = dynamic_cast<const AP4_HdlrAtom*>(trak.FindChild("mdia/hdlr"));
    const auto* stbl = dynamic_cast<const AP4_ContainerAtom*>(trak.FindChild("mdia/minf/stbl"));
    if (tkhd == nullptr || mdhd == nullptr || mdhd->GetTimeScale() == 0 || hdlr == nullptr || stbl == nullptr) {
        return nullptr;
    }
    AP4_SampleTable* table = AP4_AtomSampleTable::Create(*stbl, sample_stream);
    if (table == nullptr) {
        return nullptr;
    }
    auto* track = new AP4_Track();
    track->m_Type = hdlr->GetHandlerType() == AP4_HANDLER_TYPE_SOUN   ? TYPE_AUDIO
                    : hdlr->GetHandlerType() == AP4_HANDLER_TYPE_VIDE ? TYPE_VIDEO
                                                                      : TYPE_UNKNOWN;
    track->m_SampleTable = table;
    track->m_TrakAtom = &trak;
    track->m_TkhdAtom = tkhd;
    track->m_MdhdAtom = mdhd;
    track->m_MovieTimeScale = movie_time_scale;
    track->m_InMovie = true;
    return track;
}

AP4_Track::~AP4_Track() {
    delete m_SampleTable;
    if (!m_InMovie) {
        delete m_TrakAtom;
    }
}

AP4_UI32 AP4_Track::GetId() const { return m_TkhdAtom->GetTrackId(); }
AP4_UI32 AP4_Track::GetMediaTimeScale() const { return m_MdhdAtom->GetTimeScale(); }
AP4_UI64 AP4_Track::GetMediaDuration() const { return m_MdhdAtom->GetDuration(); }
AP4_UI64 AP4_Track::GetDuration() const { return m_TkhdAtom->GetDuration(); }

AP4_UI64 AP4_Track::GetDurationMs() const {
    if (m_MovieTimeScale == 0) {
        return 0;
    }
    return static_cast<AP4_UI64>(static_cast<unsigned __int128>(GetDuration()) * 1000u / m_MovieTimeScale);
}

AP4_Result AP4_Track::ReadSample(AP4_Ordinal index, AP4_Sample& sample, AP4_DataBuffer& data) {
    const AP4_Result result = m_SampleTable->GetSample(index, sample);
    if (AP4_FAILED(result)) {
        data.SetDataSize(0);
        return result;
    }
    return sample.ReadData(data);
}
