// The inputs of the sound server (monitors too) as capture source filters: one capture pin offered
// in the usual PCM formats, whose samples come from a capture endpoint of the input.
#pragma once

#include "platform/dshow/dshow.h"

namespace zorv::devices {

// The filter of the sound input whose description is `description`, with a reference for the
// caller; E_FAIL when the sound system has no such input.
HRESULT create_sound_input_filter(const char* description, IBaseFilter** filter);

}  // namespace zorv::devices
