// A track: its "trak" box and its sample table. Tracks are built for writing from a sample table,
// or made by a movie from the "trak" boxes of a file.
#pragma once

#include <memory>

#include "platform/ap4/atom.h"
#include "platform/ap4/sample_table.h"

class AP4_TkhdAtom;
class AP4_MdhdAtom;
class AP4_Movie;

class AP4_Track {
public:
    enum Type {
        TYPE_UNKNOWN = 0,
        TYPE_AUDIO = 1,  // handler "soun"
        TYPE_VIDEO = 2,  // handler "vide"
    };

    // A track for writing, from a sample table whose samples must all have been added (null: an
    // empty table): the "trak" box (tkhd, mdia with mdhd, hdlr, minf with vmhd or smhd, dinf and
    // stbl) is built here. track_duration is in movie_time_scale units, media_duration in
    // media_time_scale units; width and height are 16.16 fixed-point numbers. The handler is
    // "vide" named "VideoHandler" for video, "soun" named "SoundHandler" for audio.
    AP4_Track(Type type, std::unique_ptr<AP4_SampleTable> sample_table, AP4_UI32 track_id, AP4_UI32 movie_time_scale,
              AP4_UI64 track_duration, AP4_UI32 media_time_scale, AP4_UI64 media_duration, const char* language,
              AP4_UI32 width, AP4_UI32 height);
    ~AP4_Track();
    AP4_Track(const AP4_Track&) = delete;
    AP4_Track& operator=(const AP4_Track&) = delete;

    Type GetType() const { return m_Type; }
    AP4_UI32 GetId() const;
    AP4_Cardinal GetSampleCount() const { return m_SampleTable->GetSampleCount(); }
    AP4_UI32 GetMediaTimeScale() const;
    AP4_UI64 GetMediaDuration() const;
    // Duration in the movie's timescale, and in milliseconds (0 when that timescale is 0).
    AP4_UI64 GetDuration() const;
    AP4_UI64 GetDurationMs() const;
    AP4_SampleDescription* GetSampleDescription(AP4_Ordinal index) const {
        return m_SampleTable->GetSampleDescription(index);
    }
    AP4_SampleTable* GetSampleTable() const { return m_SampleTable.get(); }
    AP4_Result GetSample(AP4_Ordinal index, AP4_Sample& sample) { return m_SampleTable->GetSample(index, sample); }
    // The sample and its bytes (data left empty on failure).
    AP4_Result ReadSample(AP4_Ordinal index, AP4_Sample& sample, AP4_DataBuffer& data);
    // The "trak" box; it belongs to the movie once the track was added to one.
    AP4_ContainerAtom* GetTrakAtom() const { return m_TrakAtom; }

private:
    friend class AP4_Movie;
    AP4_Track() = default;
    // A track over a "trak" box of a file; null when the box lacks a header, a media header with
    // a timescale, a handler or a complete sample table.
    static std::unique_ptr<AP4_Track> Create(AP4_ContainerAtom& trak, AP4_ByteStream& sample_stream,
                                             AP4_UI32 movie_time_scale);

    Type m_Type = TYPE_UNKNOWN;
    std::unique_ptr<AP4_SampleTable> m_SampleTable;
    // The "trak" box while the track owns it (a track for writing not yet in a movie).
    std::unique_ptr<AP4_ContainerAtom> m_OwnTrakAtom;
    AP4_ContainerAtom* m_TrakAtom = nullptr;
    AP4_TkhdAtom* m_TkhdAtom = nullptr;
    AP4_MdhdAtom* m_MdhdAtom = nullptr;
    AP4_UI32 m_MovieTimeScale = 0;
    bool m_InMovie = false;
};
