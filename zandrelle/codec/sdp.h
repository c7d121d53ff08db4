// SDP media sections (RTP delivery) and the AAC AudioSpecificConfig of an encoder.
#pragma once

#include <string>

#include "zandrelle/codec/any_encoder.h"

namespace zorv {

// "b=AS:<kbps>\r\n" for a bitrate above 1000 bits per second, else empty.
std::string sdp_bandwidth_line(int bitrate);

// The m=video section of an H.264 encoder from its SPS (at least 4 bytes: the NAL header, then
// profile, constraint flags and level) and PPS; nothing is built without them. Replaces v.sdp.
void build_video_sdp(video_part& v);

// The m=audio section (AMR-NB or AAC in the LATM form) into a.sdp: 0, or -1 when the stream type
// has no section or an AAC sample rate has no sampling-frequency index (the text is then empty).
int build_audio_sdp(audio_part& a);

// The two-byte AAC-LC AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1) into a.aac_config: 0, or -1
// for another stream type or a sample rate without a sampling-frequency index (nothing written).
int build_aac_config(audio_part& a);

}  // namespace zorv
