// Process-wide state of the rules whitelist. Owned by whitelist.cpp.
#pragma once

#include <cstdint>

extern int32_t wl_api_version;    // whitelist mode: version of the last file read
extern unsigned char *wl_buffer;  // contents of the last file read
extern int32_t wl_buffer_size;
extern const unsigned char *wl_global_entry;  // entry that applies to every script, or null
extern const unsigned char *wl_script_entry;  // entry of the current script, or null

extern "C" int vrex_wl_item_comp(const void *a, const void *b);

struct vrex_typed_map;

// Makes the entry of script name in map (a whitelist map: name -> address of
// the entry) the current script's entry; none when map or name is null or
// the map has no entry for name.
void vrex_whitelist_select_script(vrex_typed_map *map, const char *name);

// Returns the whitelist state to its process-start values (static buffer,
// mode 3, no entries). For tests.
void vrex_whitelist_reset();
