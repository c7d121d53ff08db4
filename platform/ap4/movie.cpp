#include "platform/ap4/movie.h"

#include <algorithm>

#include "platform/ap4/movie_atoms.h"

AP4_Movie::AP4_Movie(AP4_UI32 time_scale)
    : m_MoovAtom(new AP4_ContainerAtom(AP4_ATOM_TYPE_MOOV)), m_MvhdAtom(new AP4_MvhdAtom(time_scale, 0)) {
    m_MoovAtom->AddChild(m_MvhdAtom);
}

AP4_Movie::AP4_Movie(AP4_ContainerAtom* moov, AP4_MvhdAtom* mvhd) : m_MoovAtom(moov), m_MvhdAtom(mvhd) {}

AP4_Movie* AP4_Movie::Create(AP4_ContainerAtom* moov, AP4_ByteStream& sample_stream) {
    auto* mvhd = dynamic_cast<AP4_MvhdAtom*>(moov->GetChild(AP4_ATOM_TYPE_MVHD));
    if (mvhd == nullptr) {
        delete moov;
        return nullptr;
    }
    auto* movie = new AP4_Movie(moov, mvhd);
    for (AP4_Atom* child : moov->GetChildren()) {
        auto* trak = dynamic_cast<AP4_ContainerAtom*>(child);
        if (trak == nullptr || trak->GetType() != AP4_ATOM_TYPE_TRAK) {
            continue;
        }
        if (AP4_Track* track = AP4_Track::Create(*trak, sample_stream, mvhd->GetTimeScale())) {
            movie->m_Tracks.push_back(track);
        }
    }
    return movie;
}

AP4_Movie::~AP4_Movie() {
    // Tracks first: the "trak" boxes they point at belong to the "moov" box.
    for (AP4_Track* track : m_Tracks) {
        delete track;
    }
    delete m_MoovAtom;
}

AP4_Result AP4_Movie::AddTrack(AP4_Track* track) {
    if (track == nullptr || track->m_InMovie ||
        std::find(m_Tracks.begin(), m_Tracks.end(), track) != m_Tracks.end()) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    const AP4_Result result = m_MoovAtom->AddChild(track->m_TrakAtom);
    if (AP4_FAILED(result)) {
        return result;
    }
    track->m_InMovie = true;
    m_Tracks.push_back(track);

    if (m_MvhdAtom->GetTimeScale() == 0) {
        m_MvhdAtom->SetTimeScale(track->m_MovieTimeScale);
    }
    const AP4_UI32 movie_scale = m_MvhdAtom->GetTimeScale();
    if (track->m_MovieTimeScale != movie_scale) {
        const AP4_UI64 duration =
            track->m_MovieTimeScale == 0
                ? 0
                : static_cast<AP4_UI64>(static_cast<unsigned __int128>(track->GetDuration()) * movie_scale /
                                        track->m_MovieTimeScale);
        track->m_TkhdAtom->SetDuration(duration);
        track->m_MovieTimeScale = movie_scale;
    }
    m_MvhdAtom->SetDuration(std::max(m_MvhdAtom->GetDuration(), track->GetDuration()));
    if (track->GetId() >= m_MvhdAtom->GetNextTrackId()) {
        m_MvhdAtom->SetNextTrackId(track->GetId() + 1);
    }
    return AP4_SUCCESS;
}

AP4_UI32 AP4_Movie::GetTimeScale() const { return m_MvhdAtom->GetTimeScale(); }
AP4_UI64 AP4_Movie::GetDuration() const { return m_MvhdAtom->GetDuration(); }
AP4_UI64 AP4_Movie::GetDurationMs() const { return m_MvhdAtom->GetDurationMs(); }

AP4_Track* AP4_Movie::GetTrack(AP4_Track::Type type, AP4_Ordinal index) const {
    for (AP4_Track* track : m_Tracks) {
        if (track->GetType() == type) {
            if (index == 0) {
                return track;
            }
            --index;
        }
    }
    return nullptr;
}
