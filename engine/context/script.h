// The current script and the malware directory. Owned by script.cpp.
#pragma once

#include <cstdint>

#include "vrex.h"

extern char vrex_cur_php_fname[VREX_PATH_MAX];
extern uint64_t vrex_cur_php_fname_len;
extern const char *vrex_cur_php_fname_src;
extern const char *vrex_malware_dir;
extern int vrex_malware_dir_fd;
extern int vrex_test_env;
