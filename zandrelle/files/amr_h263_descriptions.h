// Sample descriptions for the 3GPP codecs (3GPP TS 26.244 6.5 and 6.8): AMR audio ("samr" narrowband,
// "sawb" wideband, each with a "damr" box) and H.263 video ("s263" with a "d263" box). Each keeps its
// parameters and a copy of the configuration box's payload (what follows the 8-byte header) and
// becomes a sample entry box when a sample table is written.
#pragma once

#include <memory>

#include "platform/ap4/ap4.h"

constexpr AP4_Atom::Type AP4_ATOM_TYPE_DAMR = AP4_ATOM_TYPE('d', 'a', 'm', 'r');
constexpr AP4_Atom::Type AP4_ATOM_TYPE_D263 = AP4_ATOM_TYPE('d', '2', '6', '3');

// AMRSpecificBox: vendor (4), decoder version (1), mode set (2), mode change period (1), frames per
// sample (1). Always 17 bytes: the payload must be the 9 bytes after the header (a payload of another
// length makes the box's Write fail).
class AP4_DAMRAtom : public AP4_Atom {
public:
    static constexpr AP4_UI32 box_size = 17;
    explicit AP4_DAMRAtom(const AP4_DataBuffer& payload);
    const AP4_DataBuffer& GetPayload() const { return m_Payload; }
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    AP4_DataBuffer m_Payload;
};

// H263SpecificBox: vendor (4), decoder version (1), H.263 level (1), H.263 profile (1). Always 15
// bytes: the payload must be the 7 bytes after the header.
class AP4_D263Atom : public AP4_Atom {
public:
    static constexpr AP4_UI32 box_size = 15;
    explicit AP4_D263Atom(const AP4_DataBuffer& payload);
    const AP4_DataBuffer& GetPayload() const { return m_Payload; }
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    AP4_DataBuffer m_Payload;
};

// AMR audio: an audio sample entry "samr" (narrowband) or "sawb" (wideband) with a "damr" box.
class AP4_SAMRAudioSampleDescription : public AP4_SampleDescription, public AP4_AudioSampleDescription {
public:
    // The payload (null for none) is copied.
    AP4_SAMRAudioSampleDescription(bool narrowband, AP4_UI32 sample_rate, AP4_UI16 sample_size,
                                   AP4_UI16 channel_count, const AP4_DataBuffer* payload);
    const AP4_DataBuffer& GetPayload() const { return m_Payload; }
    // A new audio sample entry with a new "damr" box as its last child.
    std::unique_ptr<AP4_Atom> ToAtom() const override;

private:
    AP4_DataBuffer m_Payload;
};

// H.263 video: a visual sample entry "s263" with a "d263" box; depth 24.
class AP4_S263VideoSampleDescription : public AP4_SampleDescription, public AP4_VideoSampleDescription {
public:
    static constexpr AP4_UI16 depth = 24;
    // The payload (null for none) is copied.
    AP4_S263VideoSampleDescription(AP4_UI16 width, AP4_UI16 height, const char* compressor_name,
                                   const AP4_DataBuffer* payload);
    const AP4_DataBuffer& GetPayload() const { return m_Payload; }
    // A new visual sample entry with a new "d263" box as its last child.
    std::unique_ptr<AP4_Atom> ToAtom() const override;

private:
    AP4_DataBuffer m_Payload;
};
