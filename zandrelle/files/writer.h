// The writer handle behind zorv_open_writer, zorv_write_writer and zorv_stop_writer: the 13-word
// zorv::writer record (word numbers ZORV_WRITER_* in zorv.h), a malloc block. For kind 1 word 9
// holds the tmf_streamio that the handle owns; words 10 and 11 are the caller's encoder handles,
// borrowed, never freed.
#pragma once

#include "zorv.h"

namespace zorv {

class tmf_streamio;

// The recording of a kind-1 handle, or null.
tmf_streamio* writer_stream(const zorv_word* handle);

}  // namespace zorv
