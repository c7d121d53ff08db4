// The file-type box and the header boxes of a movie and its tracks (ISO/IEC 14496-12 4.3, 8.2.2,
// 8.3.2, 8.4.2, 8.4.3). Headers switch to version 1 (64-bit times) when a duration needs it.
#pragma once

#include <string>
#include <vector>

#include "platform/ap4/atom.h"

class AP4_FtypAtom : public AP4_Atom {
public:
    AP4_FtypAtom(AP4_UI32 major_brand, AP4_UI32 minor_version, const AP4_UI32* compatible_brands,
                 AP4_Cardinal compatible_brand_count);
    AP4_UI32 GetMajorBrand() const { return m_MajorBrand; }
    AP4_UI32 GetMinorVersion() const { return m_MinorVersion; }
    const std::vector<AP4_UI32>& GetCompatibleBrands() const { return m_CompatibleBrands; }
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    AP4_UI32 m_MajorBrand;
    AP4_UI32 m_MinorVersion;
    std::vector<AP4_UI32> m_CompatibleBrands;
};

// Movie header: creation and modification times 0, rate 1.0, volume 1.0, identity matrix.
class AP4_MvhdAtom : public AP4_Atom {
public:
    AP4_MvhdAtom(AP4_UI32 time_scale, AP4_UI64 duration, AP4_UI32 next_track_id = 1);
    AP4_UI32 GetTimeScale() const { return m_TimeScale; }
    AP4_UI64 GetDuration() const { return m_Duration; }
    AP4_UI32 GetNextTrackId() const { return m_NextTrackId; }
    // The duration in milliseconds; 0 with a timescale of 0.
    AP4_UI64 GetDurationMs() const;
    void SetTimeScale(AP4_UI32 time_scale) { m_TimeScale = time_scale; }
    void SetDuration(AP4_UI64 duration);
    void SetNextTrackId(AP4_UI32 next_track_id) { m_NextTrackId = next_track_id; }
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    void UpdateVersion();
    AP4_UI32 m_TimeScale;
    AP4_UI64 m_Duration;
    AP4_UI32 m_NextTrackId;
};

// Track header: flags 3 (enabled, in the movie); width and height are 16.16 fixed-point numbers;
// volume 8.8 (0x0100 for sound, 0 otherwise).
class AP4_TkhdAtom : public AP4_Atom {
public:
    AP4_TkhdAtom(AP4_UI32 track_id, AP4_UI64 duration, AP4_UI16 volume, AP4_UI32 width, AP4_UI32 height,
                 AP4_UI32 flags = 3);
    AP4_UI32 GetTrackId() const { return m_TrackId; }
    AP4_UI64 GetDuration() const { return m_Duration; }
    AP4_UI16 GetVolume() const { return m_Volume; }
    AP4_UI32 GetWidth() const { return m_Width; }
    AP4_UI32 GetHeight() const { return m_Height; }
    void SetDuration(AP4_UI64 duration);
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    void UpdateVersion();
    AP4_UI32 m_TrackId;
    AP4_UI64 m_Duration;
    AP4_UI16 m_Volume;
    AP4_UI32 m_Width;
    AP4_UI32 m_Height;
};

// Media header; the language is a three-letter ISO 639-2/T code ("eng"), "und" when not given.
class AP4_MdhdAtom : public AP4_Atom {
public:
    AP4_MdhdAtom(AP4_UI32 time_scale, AP4_UI64 duration, const char* language);
    AP4_UI32 GetTimeScale() const { return m_TimeScale; }
    AP4_UI64 GetDuration() const { return m_Duration; }
    const std::string& GetLanguage() const { return m_Language; }
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    AP4_UI32 m_TimeScale;
    AP4_UI64 m_Duration;
    std::string m_Language;
};

// Handler reference: the handler type ("soun", "vide") and a zero-terminated name.
class AP4_HdlrAtom : public AP4_Atom {
public:
    AP4_HdlrAtom(AP4_UI32 handler_type, const char* handler_name);
    AP4_UI32 GetHandlerType() const { return m_HandlerType; }
    const std::string& GetHandlerName() const { return m_HandlerName; }
    AP4_Result WriteFields(AP4_ByteStream& stream) const override;

private:
    AP4_UI32 m_HandlerType;
    std::string m_HandlerName;
};
