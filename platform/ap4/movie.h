// A movie: the "moov" box with its header and tracks.
#pragma once

#include <memory>
#include <vector>

#include "platform/ap4/atom.h"
#include "platform/ap4/track.h"

class AP4_MvhdAtom;
class AP4_File;

class AP4_Movie {
public:
    // A movie for writing. A timescale of 0 takes the movie timescale of the first track added.
    explicit AP4_Movie(AP4_UI32 time_scale = 0);
    ~AP4_Movie();
    AP4_Movie(const AP4_Movie&) = delete;
    AP4_Movie& operator=(const AP4_Movie&) = delete;

    // Takes the track and appends its "trak" box to the "moov" box. A track whose
    // movie timescale differs from the movie's has its header duration converted to the movie's.
    // The movie's duration becomes the longest track duration, the next track id one above the
    // highest id. A track already in a movie is refused and left to it; a track refused
    // otherwise, or whose adding throws, is deleted.
    AP4_Result AddTrack(std::unique_ptr<AP4_Track> track);

    AP4_ContainerAtom* GetMoovAtom() const { return m_MoovAtom.get(); }
    AP4_MvhdAtom* GetMvhdAtom() const { return m_MvhdAtom; }
    AP4_UI32 GetTimeScale() const;
    AP4_UI64 GetDuration() const;
    AP4_UI64 GetDurationMs() const;
    const std::vector<AP4_Track*>& GetTracks() const { return m_Tracks; }
    // The index-th track (0-based) of that type, or null.
    AP4_Track* GetTrack(AP4_Track::Type type, AP4_Ordinal index = 0) const;

private:
    friend class AP4_File;
    AP4_Movie(std::unique_ptr<AP4_ContainerAtom> moov, AP4_MvhdAtom* mvhd);
    // The movie of a "moov" box read from a file; null, with the box deleted, when it has no movie
    // header. Tracks that cannot be read are left out.
    static std::unique_ptr<AP4_Movie> Create(std::unique_ptr<AP4_ContainerAtom> moov, AP4_ByteStream& sample_stream);

    std::unique_ptr<AP4_ContainerAtom> m_MoovAtom;
    AP4_MvhdAtom* m_MvhdAtom = nullptr;
    std::vector<AP4_Track*> m_Tracks;  // owned; they point into the "moov" box, so they go first
};
