// Internal parts of the request buffers. Owned by buffers.cpp.
#pragma once

#include <span>

namespace vrex {

// The queue buffer's whole storage (VREX_QUEUE_CAPACITY bytes).
std::span<const char> queue_buffer_storage();

// Returns the queue buffer to its state before the first initialisation.
void queue_buffer_reset_for_tests();

}  // namespace vrex
