// The current script. Owned by script.cpp. (The checks that read it read
// the malware directory too: context/malware_dir.h comes with it.)
#pragma once

#include <cstdint>

#include "context/malware_dir.h"
#include "vrex.h"

extern char vrex_cur_php_fname[VREX_PATH_MAX];
extern uint64_t vrex_cur_php_fname_len;
extern const char *vrex_cur_php_fname_src;

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
void extract_correct_php_script_name(char *name);
void set_cur_php_fname(const char *name, void *whitelist_map, int force);
void free_cur_php_fname();
const char *get_cur_php_fname();

}  // namespace vrex
