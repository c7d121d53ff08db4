/*
 * Maps AAC sample rates to their 4-bit indexes through one constant table and picks fields out of
 * ADTS headers with shifts and masks, keeping no state between calls. Of the header functions,
 * adts_header_length alone tests the sync word, so a caller unsure of its bytes runs it before the
 * two that extract fields.
 */
#include "zandrelle/codec/aac_bits.h"

namespace zorv {

const int aac_sampling_frequencies[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                          16000, 12000, 11025, 8000,  7350,  0,     0,     0};

int aac_samplerate(int index) {
    if (index < 0 || index > 15) {
        return -1;
    }
    return aac_sampling_frequencies[index];
}

int aac_samplerate_index(int rate) {
    for (int i = 0; i < 16; ++i) {
        if (aac_sampling_frequencies[i] == rate) {
            return i;
        }
    }
    return -1;
}

int aac_frequency_index(int sample_rate) {
    const int i = aac_samplerate_index(sample_rate);
    // A rate of 0 matches the table's entry 13, which the upper bound turns into -1.
    return i >= 0 && i <= 12 ? i : -1;
}

unsigned adts_header_length(const uint8_t* data, size_t length) {
    constexpr unsigned plain = platform::adts_header_bytes;
    constexpr unsigned with_crc = plain + adts_crc_bytes;
    // The mask 0xF6 skips the MPEG version and protection bits, so F0, F1, F8 and F9 pass as
    // second byte.
    if (data == nullptr || length < plain || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) {
        return 0;
    }
    const unsigned header = (data[1] & 0x01) != 0 ? plain : with_crc;
    return length >= header ? header : 0;
}

int adts_parse_header(const uint8_t* data, int length, int* rate, int* channels) {
    if (data == nullptr || length < platform::adts_header_bytes) {
        return -1;
    }
    if (rate != nullptr) {
        *rate = aac_sampling_frequencies[(data[2] >> 2) & 0x0F];
    }
    if (channels != nullptr) {
        *channels = ((data[2] & 1) << 2) | (data[3] >> 6);
    }
    // 13 bits lie across three bytes (2 + 8 + 3): 00, 0x20 and 0x1F give 32 * 8 + 0 = 256.
    return ((data[3] & 3) << 11) | (data[4] << 3) | (data[5] >> 5);
}

void aac_audio_specific_config(int object_type, int frequency_index, int channel_config, uint8_t out[2]) {
    // The index is split over both bytes: object type 2, index 4 and channel configuration 2 pack
    // to 0x12 0x10.
    out[0] = static_cast<uint8_t>(((object_type & 31) << 3) | ((frequency_index >> 1) & 7));
    out[1] = static_cast<uint8_t>(((frequency_index & 1) << 7) | ((channel_config & 15) << 3));
}

bool adts_audio_specific_config(const uint8_t* data, int length, uint8_t out[2]) {
    if (data == nullptr || length < platform::adts_header_bytes) {
        return false;
    }
    const int object_type = (data[2] >> 6) + 1;  // ADTS profile = object type - 1
    const int frequency_index = (data[2] >> 2) & 0x0F;
    const int channel_config = ((data[2] & 0x01) << 2) | (data[3] >> 6);
    aac_audio_specific_config(object_type, frequency_index, channel_config, out);
    return true;
}

}  // namespace zorv
