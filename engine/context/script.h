// The current script. Owned by script.cpp. (The checks that read it read
// the malware directory too: context/malware_dir.h comes with it.)
#pragma once

#include <cstdint>

#include "context/malware_dir.h"
#include "vrex.h"

extern char vrex_cur_php_fname[VREX_PATH_MAX];
extern uint64_t vrex_cur_php_fname_len;
extern const char *vrex_cur_php_fname_src;
