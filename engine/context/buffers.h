// Internal parts of the request buffers. Owned by buffers.cpp.
#pragma once

#include "vrex.h"

#include <span>

namespace vrex {

// The queue buffer's whole storage (VREX_QUEUE_CAPACITY bytes).
std::span<const char> queue_buffer_storage();

// Returns the queue buffer to its state before the first initialisation.
void queue_buffer_reset_for_tests();

}  // namespace vrex

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
void clear_prepared_buffer();
int add_prepared_buffer_req_data(const char *text);
int add_prepared_buffer_dyn_data(const char *text);
void fix_prepared_buffer();
void restore_buffer_for_dynamic();
int is_prepared_buffer_fixed();
int prepared_buffer_length();
const char *prepared_buffer_get(int i);
void queue_buffer_init(uint64_t threshold);
void queue_buffer_anyop();
void queue_buffer_add(char letter);
const char *queue_buffer_string();
uint64_t queue_buffer_string_len();
void queue_buffer_uppercase_last();

}  // namespace vrex
