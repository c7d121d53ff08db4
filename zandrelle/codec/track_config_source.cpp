// The configuration of a reader handle's tracks, as the decoders and the packer read it.
#include "zandrelle/codec/track_config_source.h"

#include "zandrelle/codec/h264_bits.h"

namespace zorv {
namespace {
// The one kind for which the object word may be read as a track_config_source pointer.
constexpr zorv_word reader_kind_mp4 = 1;
}

const track_config_source* reader_config_source(const zorv_word* reader) {
    if (reader == nullptr || reader[ZORV_READER_OBJECT] == 0 || reader[ZORV_READER_TYPE] != reader_kind_mp4) {
        return nullptr;
    }
    // The cast checks nothing. Whoever fills the word must store the address of the
    // track_config_source base itself, since in a derived object that can differ from the object's
    // own address.
    return reinterpret_cast<const track_config_source*>(reader[ZORV_READER_OBJECT]);
}

int reader_get_avc1_config(const zorv_word* reader, byte_buffer* sps, byte_buffer* pps) {
    const track_config_source* source = reader_config_source(reader);
    if (source == nullptr || sps == nullptr || pps == nullptr) {
        return -1;
    }
    const auto config = source->first_track_config("avc1");
    if (!config) {
        return -1;
    }
    // The result is passed on unchanged, so a negative value can also come from the record itself.
    return avcc_to_annexb(config->data(), static_cast<int>(config->size()), *sps, *pps, false);
}

int reader_get_mp4a_config(const zorv_word* reader, byte_buffer* config) {
    const track_config_source* source = reader_config_source(reader);
    if (source == nullptr || config == nullptr) {
        return -1;
    }
    const auto bytes = source->first_track_config("mp4a");
    if (!bytes) {
        return -1;
    }
    // Returns before the write, so earlier contents of the buffer stay; callers must go by the 0.
    if (bytes->empty()) {
        return 0;
    }
    return config->write_at(bytes->data(), static_cast<unsigned>(bytes->size()), 0);
}

}  // namespace zorv
