/*
 * Turns a sample rate into its ADTS table position and packs a frame's header fields into seven
 * bytes with masks and shifts. No state is kept, and values too wide for their field lose their
 * high bits, so callers check the index and the length before writing.
 */
#include "platform/faac/adts.h"

namespace platform {

int adts_rate_index(unsigned long sample_rate) {
    static constexpr unsigned long rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000,  7350};
    // The position in the table is the index itself, so the order of the rates must not change.
    for (int i = 0; i < static_cast<int>(sizeof rates / sizeof rates[0]); ++i) {
        if (rates[i] == sample_rate) {
            return i;
        }
    }
    return -1;
}

void write_adts_header(uint8_t* out, int id, int object_type, int rate_index, int channels, int frame_bytes) {
    // The header stores the object type less one: LC, 2, becomes 1.
    const unsigned profile = static_cast<unsigned>(object_type - 1) & 3;
    const unsigned index = static_cast<unsigned>(rate_index) & 15;
    const unsigned config = static_cast<unsigned>(channels) & 7;
    const unsigned length = static_cast<unsigned>(frame_bytes) & 0x1FFF;
    const unsigned fullness = 0x7FF;
    // syncword 0xFFF, ID, layer 0, protection_absent 1
    out[0] = 0xFF;
    out[1] = static_cast<uint8_t>(0xF0 | ((id & 1) << 3) | 0x01);
    // profile_ObjectType, sampling_frequency_index, private_bit 0, channel_configuration (high bit)
    out[2] = static_cast<uint8_t>((profile << 6) | (index << 2) | (config >> 2));
    // channel_configuration (low bits), original_copy 0, home 0, copyright bits 0, aac_frame_length
    out[3] = static_cast<uint8_t>(((config & 3) << 6) | (length >> 11));
    // The 13 length bits split 2, 8 and 3: 371 gives 0, 0x2E and 3.
    out[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
    // aac_frame_length (low bits), adts_buffer_fullness
    out[5] = static_cast<uint8_t>(((length & 7) << 5) | (fullness >> 6));
    // adts_buffer_fullness (low bits), number_of_raw_data_blocks_in_frame 0
    out[6] = static_cast<uint8_t>((fullness & 0x3F) << 2);
}

}  // namespace platform
