/*
 * Keeps a "moov" box and the list of its tracks in step, either by reading them from a parsed box
 * or by adding tracks one at a time. The box owns the header and the "trak" boxes, while the movie
 * owns the track objects. Adding a track also updates the timescale, duration and next track id in
 * the header, which is where the getters read them.
 */
#include "platform/ap4/movie.h"

#include <algorithm>
#include <utility>

#include "platform/ap4/movie_atoms.h"

AP4_Movie::AP4_Movie(AP4_UI32 time_scale) : m_MoovAtom(std::make_unique<AP4_ContainerAtom>(AP4_ATOM_TYPE_MOOV)) {
    auto mvhd = std::make_unique<AP4_MvhdAtom>(time_scale, 0);
    // Taken before the move empties mvhd. The "moov" box owns the header from then on, and this
    // pointer relies on the box staying alive.
    m_MvhdAtom = mvhd.get();
    m_MoovAtom->AddChild(std::move(mvhd));
}

AP4_Movie::AP4_Movie(std::unique_ptr<AP4_ContainerAtom> moov, AP4_MvhdAtom* mvhd)
    : m_MoovAtom(std::move(moov)), m_MvhdAtom(mvhd) {}

std::unique_ptr<AP4_Movie> AP4_Movie::Create(std::unique_ptr<AP4_ContainerAtom> moov, AP4_ByteStream& sample_stream) {
    auto* mvhd = dynamic_cast<AP4_MvhdAtom*>(moov->GetChild(AP4_ATOM_TYPE_MVHD));
    if (mvhd == nullptr) {
        return nullptr;
    }
    // The allocation comes before the box is moved into the movie: a failing one frees the box.
    std::unique_ptr<AP4_Movie> movie(new AP4_Movie(std::move(moov), mvhd));
    for (AP4_Atom* child : movie->m_MoovAtom->GetChildren()) {
        auto* trak = dynamic_cast<AP4_ContainerAtom*>(child);
        if (trak == nullptr || trak->GetType() != AP4_ATOM_TYPE_TRAK) {
            continue;
        }
        if (std::unique_ptr<AP4_Track> track = AP4_Track::Create(*trak, sample_stream, mvhd->GetTimeScale())) {
            // The pointer is listed before the unique_ptr lets go, so a push_back that throws
            // still frees the track.
            movie->m_Tracks.push_back(track.get());
            track.release();
        }
    }
    return movie;
}

AP4_Movie::~AP4_Movie() {
    // Tracks first: the "trak" boxes they point at belong to the "moov" box.
    for (AP4_Track* track : m_Tracks) {
        delete track;
    }
}

AP4_Result AP4_Movie::AddTrack(std::unique_ptr<AP4_Track> track) {
    if (track == nullptr) {
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    // The flag marks a track that AddTrack has already taken, here or in another movie; the search
    // also finds those that Create listed in this one. Deleting such a track would leave its movie
    // with a dangling pointer.
    if (track->m_InMovie || std::find(m_Tracks.begin(), m_Tracks.end(), track.get()) != m_Tracks.end()) {
        track.release();  // owned by its movie
        return AP4_ERROR_INVALID_PARAMETERS;
    }
    m_Tracks.reserve(m_Tracks.size() + 1);  // so that the track is taken once its box is
    const AP4_Result result = m_MoovAtom->AddChild(std::move(track->m_OwnTrakAtom));
    if (AP4_FAILED(result)) {
        return result;
    }
    AP4_Track* added = track.release();
    added->m_InMovie = true;
    m_Tracks.push_back(added);

    if (m_MvhdAtom->GetTimeScale() == 0) {
        m_MvhdAtom->SetTimeScale(added->m_MovieTimeScale);
    }
    const AP4_UI32 movie_scale = m_MvhdAtom->GetTimeScale();
    if (added->m_MovieTimeScale != movie_scale) {
        // A duration of 5000 at timescale 1000 becomes 5000 * 600 / 1000 = 3000 in a movie of
        // timescale 600. The product of a 64-bit and a 32-bit number can need 96 bits, hence the
        // 128-bit step. A track timescale of 0 gives 0 instead of a division by zero.
        const AP4_UI64 duration =
            added->m_MovieTimeScale == 0
                ? 0
                : static_cast<AP4_UI64>(static_cast<unsigned __int128>(added->GetDuration()) * movie_scale /
                                        added->m_MovieTimeScale);
        added->m_TkhdAtom->SetDuration(duration);
        added->m_MovieTimeScale = movie_scale;
    }
    // This comes after the conversion, so that both durations count in the movie timescale when
    // they are compared.
    m_MvhdAtom->SetDuration(std::max(m_MvhdAtom->GetDuration(), added->GetDuration()));
    if (added->GetId() >= m_MvhdAtom->GetNextTrackId()) {
        m_MvhdAtom->SetNextTrackId(added->GetId() + 1);
    }
    return AP4_SUCCESS;
}

AP4_UI32 AP4_Movie::GetTimeScale() const { return m_MvhdAtom->GetTimeScale(); }
AP4_UI64 AP4_Movie::GetDuration() const { return m_MvhdAtom->GetDuration(); }
AP4_UI64 AP4_Movie::GetDurationMs() const { return m_MvhdAtom->GetDurationMs(); }

AP4_Track* AP4_Movie::GetTrack(AP4_Track::Type type, AP4_Ordinal index) const {
    for (AP4_Track* track : m_Tracks) {
        if (track->GetType() == type) {
            // The index counts down on matching tracks only: index 1 is the second track of that
            // type, however many others lie between.
            if (index == 0) {
                return track;
            }
            --index;
        }
    }
    return nullptr;
}
