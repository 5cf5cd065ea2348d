// Listings of the loaded function and mnemonic dictionaries and of the
// enabled rule groups, and two small dictionary queries (the dictionary
// tool's part of the library).
#pragma once

#include <cstdint>

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// engine/vrex_api.cpp).
void print_func_dict();
void print_func_dict_letter();
void print_groups_dict();
int is_eval_in_func_list();
uint32_t make_anyop_old(uint32_t a, uint32_t b);

}  // namespace vrex
