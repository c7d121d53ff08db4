/*
 * Writes the SDP media sections for a stream's video and audio parts and the AAC decoder
 * configuration. Each builder reads the codec, rate and RTP fields already set in its part and
 * stores its result in the same part, so those fields must be filled in first. Text goes through a
 * bounded formatter, and both sections share the bandwidth line. The audio builders report failure
 * with -1, while the video builder returns nothing.
 */
#include "zandrelle/codec/sdp.h"

#include <cstdio>
#include <vector>

#include "zandrelle/base/trace.h"
#include "zandrelle/codec/base64.h"
#include "zandrelle/codec/aac_bits.h"

namespace zorv {
namespace {

// snprintf into a buffer of `size` bytes; a longer text is cut at the buffer's size.
template <typename... Args>
std::string format_cut(size_t size, const char* format, Args... args) {
    // snprintf returns the length the full text would need, so a result of size or more means a
    // cut: 40 characters into 32 bytes leave 31 and the terminator. The size must be at least 1.
    std::vector<char> text(size);
    const int n = std::snprintf(text.data(), size, format, args...);
    if (n < 0) {
        return {};
    }
    return std::string(text.data(), static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
}

}  // namespace

std::string sdp_bandwidth_line(int bitrate) {
    // The b=AS value is in kilobits per second, so 64999 gives 64. An empty string drops the whole
    // line from the section.
    if (bitrate <= 1000) {
        return {};
    }
    return format_cut(32, "b=AS:%d\r\n", bitrate / 1000);
}

void build_video_sdp(video_part& v) {
    // The profile-level-id below prints SPS bytes 1 to 3, hence the minimum of 4. The SPS must
    // start at its NAL header, without a start code: 67 42 00 1F gives 42001F. When refused, v.sdp
    // keeps its former text.
    if (v.stream_type != STREAM_TYPE_H264 || v.sps.length < 4 || v.pps.length <= 0) {
        return;
    }
    const std::string sps64 = base64_encode(v.sps.data, static_cast<size_t>(v.sps.length));
    const std::string pps64 = base64_encode(v.pps.data, static_cast<size_t>(v.pps.length));
    std::string clip;
    if (v.width >= 1 && v.height >= 1) {
        // The order is top, left, bottom, right, so the height comes before the width.
        clip = format_cut(64, "a=cliprect:0,0,%d,%d\r\n", v.height, v.width);
    }
    std::string delay;
    if (v.bframe_delay >= 1) {
        delay = format_cut(64, "a=x-bframedelaytime:%d\r\n", static_cast<int>(v.bframe_delay));
    }
    const unsigned port = v.rtp_port;
    const unsigned type = v.rtp_payload_type;
    // The buffer grows with the two base64 texts, and the 512 bytes are for the rest. The optional
    // lines carry their own line ends, so an empty one leaves no blank line. SDP wants b= ahead of
    // the a= lines, which fixes the bandwidth line's place.
    v.sdp = format_cut(sps64.size() + pps64.size() + 512,
                       "m=video %u RTP/AVP %u\r\n%sa=mpeg4-esid:201\r\na=control:trackID=2\r\n"
                       "a=rtpmap:%u H264/90000\r\n"
                       "a=fmtp:%u profile-level-id=%02X%02X%02X; sprop-parameter-sets=%s,%s; "
                       "packetization-mode=1\r\n%s%s%s",
                       port, type, sdp_bandwidth_line(v.bitrate).c_str(), type, type, v.sps.data[1], v.sps.data[2],
                       v.sps.data[3], sps64.c_str(), pps64.c_str(), "", clip.c_str(), delay.c_str());
    if (trace::enabled(trace::dump)) {
        trace::line(trace::dump, "\nvideo SDP = {\n%s}\n", v.sdp.c_str());
    }
}

int build_audio_sdp(audio_part& a) {
    const unsigned port = a.rtp_port;
    const unsigned type = a.rtp_payload_type;
    const std::string bandwidth = sdp_bandwidth_line(a.bitrate);
    // Cleared before the codec is looked at, so a return of -1 leaves an empty section and not an
    // old one.
    a.sdp.clear();
    if (a.stream_type == STREAM_TYPE_AMR) {
        // The encoder is AMR-NB: its RTP clock is 8000 Hz whatever rate the caller gave.
        a.sdp = format_cut(512,
                           "m=audio %u RTP/AVP %u\r\n%sa=mpeg4-esid:101\r\na=control:trackID=1\r\n"
                           "a=rtpmap:%u AMR/8000/%d\r\na=fmtp:%u octet-align=1\r\n",
                           port, type, bandwidth.c_str(), type, a.channels, type);
    } else if (a.stream_type == STREAM_TYPE_AAC) {
        const int i = aac_frequency_index(a.sample_rate);
        if (i < 0) {
            return -1;
        }
        // StreamMuxConfig (ISO/IEC 14496-3 1.7.3) for AAC-LC: one program and layer, same time
        // framing, AudioSpecificConfig (object 2, index, channels), frame length type 0, buffer
        // fullness 0xFF, no other data, no CRC.
        const unsigned c = static_cast<unsigned>(a.channels);
        // The object type's last four bits share the third byte with the frequency index, and the
        // channels take the upper half of the fourth. For 44100 Hz, index 4, in stereo the config
        // is 400024203FC0.
        a.sdp = format_cut(512,
                           "m=audio %u RTP/AVP %u\r\n%sa=mpeg4-esid:101\r\na=control:trackID=1\r\n"
                           "a=rtpmap:%u MP4A-LATM/%d/%d\r\n"
                           "a=fmtp:%u profile-level-id=15; object=2; cpresent=0; config=%02X%02X%02X%02X%02X%02X\r\n",
                           port, type, bandwidth.c_str(), type, a.sample_rate, a.channels, type, 0x40u, 0x00u,
                           0x20u | (static_cast<unsigned>(i) & 15u), (c << 4) & 0xFFu, 0x3Fu, 0xC0u);
    } else {
        return -1;
    }
    if (trace::enabled(trace::dump)) {
        trace::line(trace::dump, "\naudio SDP = {\n%s}\n", a.sdp.c_str());
    }
    return 0;
}

// Stores the bare two-byte AudioSpecificConfig, without the multiplex fields that build_audio_sdp
// puts around it. In the standard layout 44100 Hz stereo AAC-LC is 12 10.
int build_aac_config(audio_part& a) {
    if (a.stream_type != STREAM_TYPE_AAC) {
        return -1;
    }
    const int i = aac_frequency_index(a.sample_rate);
    if (i < 0) {
        return -1;
    }
    constexpr int aac_lc = 2;
    uint8_t config[2];
    aac_audio_specific_config(aac_lc, i, a.channels, config);
    // Anything but both bytes stored counts as a failure.
    return a.aac_config.write_at(config, 2, 0) == 2 ? 0 : -1;
}

}  // namespace zorv
