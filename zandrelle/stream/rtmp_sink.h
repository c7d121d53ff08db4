// The RTMP engine's name for the library's bounded byte writer.
#pragma once

#include "zandrelle/base/byte_sink.h"

namespace zorv {

using rtmp_sink = byte_sink;

}  // namespace zorv
