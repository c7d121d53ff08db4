// The ".tmf" header items that describe a recording's streams from a reader's track table, for a
// kind-1 writer whose encoder word is null.
#pragma once

#include "zandrelle/files/tmf_format.h"
#include "zorv.h"

namespace zorv {

// For every audio track of the kind-1 reader handle, in table order: items 16 (15 for "mp4a", else
// 0), 17 channels, 18 sample rate, 19 bit rate and, when the track has one, 20 its decoder
// configuration. Nothing for a null handle or one of another kind.
void add_reader_audio_items(const zorv_word* reader, header_item_list& items);

// For every video track, in table order: items 32 (27 for "avc1", else 0), 33 width, 34 height, and
// 35 and 36, the SPS and PPS without start codes: from the track's avcC record, or the parameter
// sets a recording's track holds. A set that neither gives is left out.
void add_reader_video_items(const zorv_word* reader, header_item_list& items);

}  // namespace zorv
