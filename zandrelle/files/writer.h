// The writer handle behind zorv_open_writer, zorv_write_writer and zorv_stop_writer: the 13-word
// zorv::writer record (word numbers ZORV_WRITER_* in zorv.h), a malloc block. Word 9 holds what the
// handle owns: the tmf_streamio of kind 1, the ts_writer of kind 2. Words 10 and 11 (the caller's
// encoder handles) and 12 (a reader handle) are borrowed, never freed.
#pragma once

#include "zorv.h"

namespace zorv {

class tmf_streamio;
class ts_writer;

// The recording of a kind-1 handle, or null.
tmf_streamio* writer_stream(const zorv_word* handle);
// The TS writer of a kind-2 handle, or null.
ts_writer* writer_ts(const zorv_word* handle);

}  // namespace zorv
