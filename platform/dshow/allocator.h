// The memory allocator of output pins: a fixed set of samples handed out by GetBuffer and returned
// when the last reference on a sample goes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/dshow/interfaces.h"

namespace dshow {

// Creates an allocator with no properties set; the caller owns the reference.
IMemAllocator* create_memory_allocator();

}  // namespace dshow
