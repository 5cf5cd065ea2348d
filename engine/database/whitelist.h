// Process-wide state of the rules whitelist. Owned by whitelist.cpp.
#pragma once

#include "vrex.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

extern int32_t wl_api_version;    // whitelist mode: version of the last file read
extern unsigned char *wl_buffer;  // contents of the last file read
extern int32_t wl_buffer_size;
extern const unsigned char *wl_global_entry;  // entry that applies to every script, or null
extern const unsigned char *wl_script_entry;  // entry of the current script, or null
// Entry of the file making the call being judged, or null (set by the verdict
// call for the length of one call: CallerWhitelist).
extern const unsigned char *wl_caller_entry;

extern "C" int vrex_wl_item_comp(const void *a, const void *b);

struct vrex_typed_map;

// Makes the entry of script name in map (a whitelist map: name -> address of
// the entry) the current script's entry; none when map or name is null or
// the map has no entry for name.
void vrex_whitelist_select_script(vrex_typed_map *map, const char *name);

// Whitelist records for calling files are named by this prefix and the
// file's name. A script name never holds ':' (the engine cuts it off), so
// readers that know nothing of calling files keep such a record and never
// apply it.
inline constexpr std::string_view kWhitelistCallerPrefix = "caller:";

// For the length of one verdict call: the entry of the calling file caller
// (cleaned as script names are) in the whitelist map of the bound root is
// the caller's entry. Looks nothing up while the whitelist has no record for
// calling files.
class CallerWhitelist {
  public:
    explicit CallerWhitelist(const char *caller);
    ~CallerWhitelist();
    CallerWhitelist(const CallerWhitelist &) = delete;
    CallerWhitelist &operator=(const CallerWhitelist &) = delete;
};

// Returns the whitelist state to its process-start values (static buffer,
// mode 3, no entries). For tests.
void vrex_whitelist_reset();

// The checksum a whitelist file may end with: 8 bytes, the tag (its bytes
// "VWCK") and the CRC-32 (as plain dumps compute it) of every byte before
// them. Readers that know nothing of it stop before it: it is too short for
// a version-3 record, and as a version-4 record its name length (at least
// 0x56, whatever one byte of the tag is changed to) runs past the file.
inline constexpr uint32_t kWhitelistChecksumTag = 0x4B435756u;
inline constexpr std::size_t kWhitelistChecksumBytes = 8;

// The 8 bytes to append to a whitelist file of these bytes.
std::string whitelist_checksum(std::span<const unsigned char> file);

// How many leading bytes of a whitelist file hold its records: the whole
// file without a checksum, the bytes before it with one that matches; -1
// when the file carries a checksum that does not match.
long long whitelist_records_bytes(std::span<const unsigned char> file);

namespace vrex {

// The work of the exported calls of this module (their C wrappers are in
// vrex_api.cpp).
int wl_item_comp(const void *a, const void *b);
void read_whitelist_from_file2(void *map, const char *path, int fd);
void read_whitelist_from_file(void *map, const char *path);
void free_rules_whitelist(void *map_arg);
void free_wl_buffer();
int is_file_white_listed(uint32_t rule_id);

}  // namespace vrex
