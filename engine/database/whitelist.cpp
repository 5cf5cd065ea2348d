// Rules whitelist files: reading (versions 3 and 4) into a whitelist map,
// the optional YAML-like listing, and the per-rule whitelist test.
#include "database/whitelist.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "context/script.h"
#include "database/loader.h"
#include "shared-storage/dumper/crc32.h"
#include "shared-storage/storage_bytes.h"
#include "shared-storage/string_map.h"
#include "util/db_file.h"
#include "util/unique_fd.h"
#include "vrex.h"

namespace {

constexpr int32_t kStaticBufferSize = 100000;
alignas(16) unsigned char g_static_buffer[kStaticBufferSize];

constexpr size_t kV3RecordSize = 4228;
constexpr size_t kV3NameOffset = 4;
constexpr size_t kV3NameSize = 4096;
constexpr size_t kV3IdsOffset = 4100;
constexpr size_t kV3Ids = 32;

// Keys are copied here when a name fills its whole field without a NUL.
char g_key[UINT16_MAX + 1];

uint32_t load_u32(const unsigned char *p) { return vrex::storage::load<uint32_t>(p); }
uint16_t load_u16(const unsigned char *p) { return vrex::storage::load<uint16_t>(p); }

// A name field of n bytes: the name ends at its NUL or at the field's end.
struct Name {
    const char *key;  // NUL-terminated
    int len;
};

Name name_of(const unsigned char *field, size_t n) {
    const auto *s = reinterpret_cast<const char *>(field);
    const size_t len = strnlen(s, n);
    if (len < n) return {s, static_cast<int>(len)};
    std::memcpy(g_key, s, len);
    g_key[len] = '\0';
    return {g_key, static_cast<int>(len)};
}

// k ids, unaligned, sorted descending.
bool search_desc(const unsigned char *ids, uint32_t k, uint32_t rule_id) {
    uint32_t lo = 0, hi = k;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const uint32_t v = load_u32(ids + 4 * mid);
        if (v == rule_id) return true;
        if (v < rule_id)
            hi = mid;
        else
            lo = mid + 1;
    }
    return false;
}

bool any_nonzero(const unsigned char *ids, size_t k) {
    for (size_t i = 0; i < k; ++i)
        if (load_u32(ids + 4 * i) != 0) return true;
    return false;
}

void list_ids(int fd, const unsigned char *ids, size_t k, bool skip_zero) {
    if (reinterpret_cast<std::uintptr_t>(ids) % 4 == 0)
        dprintf(fd, "# rules padding ok [%p]\n", static_cast<const void *>(ids));
    else
        dprintf(fd, "# rules bad padding warning [%p]\n", static_cast<const void *>(ids));
    for (size_t i = 0; i < k; ++i) {
        const uint32_t id = load_u32(ids + 4 * i);
        if (id != 0 || !skip_zero) dprintf(fd, "- %u\n", id);
    }
}

// Stores one record's entry: the first record with an empty name and some
// non-zero id becomes the entry for every script, the others go into map.
// Whether the whitelist last read holds a record for a calling file.
bool g_has_caller_entries = false;

void store_entry(vrex_typed_map *map, const Name &name, const unsigned char *entry,
                 unsigned char *ids, size_t k) {
    const bool some = any_nonzero(ids, k);
    if (some) std::qsort(ids, k, sizeof(uint32_t), vrex::wl_item_comp);
    if (name.len == 0 && wl_global_entry == nullptr && some) {
        wl_global_entry = entry;
        return;
    }
    if (map == nullptr) return;
    if (std::string_view(name.key, name.len).starts_with(kWhitelistCallerPrefix))
        g_has_caller_entries = true;
    std::memcpy(map->staged, &entry, sizeof entry);
    map_set_(&map->map, name.key, map->staged, sizeof entry);
}

void read_v3(vrex_typed_map *map, unsigned char *data, size_t end, int fd) {
    if (end <= 4 || (end - 4) % kV3RecordSize != 0) return;
    for (size_t p = 4; p + kV3RecordSize <= end; p += kV3RecordSize) {
        unsigned char *rec = data + p;
        const Name name = name_of(rec + kV3NameOffset, kV3NameSize);
        unsigned char *ids = rec + kV3IdsOffset;
        if (fd >= 0) {
            if (!any_nonzero(ids, kV3Ids)) {
                dprintf(fd, "\"%.*s\": []\n", name.len, name.key);
            } else {
                dprintf(fd, "\"%.*s\":\n", name.len, name.key);
                list_ids(fd, ids, kV3Ids, true);
            }
        }
        store_entry(map, name, ids, ids, kV3Ids);
    }
}

void read_v4(vrex_typed_map *map, unsigned char *data, size_t end, int fd) {
    size_t p = 4;
    while (p + 2 <= end) {
        const size_t len = load_u16(data + p);
        const size_t count_at = p + 2 + len;
        if (!(count_at + 1 < end)) break;
        const size_t n = data[count_at];
        if (count_at + 1 + 4 * n > end) break;
        const Name name = name_of(data + p + 2, len);
        unsigned char *ids = data + count_at + 1;
        if (fd >= 0) {
            if (n == 0) {
                dprintf(fd, "\"%.*s\": []\n", name.len, name.key);
            } else {
                dprintf(fd, "\"%.*s\":\n", name.len, name.key);
                list_ids(fd, ids, n, false);
            }
        }
        store_entry(map, name, data + count_at, ids, n);
        p = count_at + 1 + 4 * n;
    }
}

// Makes wl_buffer hold at least size bytes; false when it cannot.
bool reserve_buffer(uint64_t size) {
    if (size < static_cast<uint64_t>(wl_buffer_size)) return true;
    if (size > INT32_MAX) return false;
    auto *heap = static_cast<unsigned char *>(std::malloc(size ? size : 1));
    if (wl_buffer != g_static_buffer) std::free(wl_buffer);
    if (heap == nullptr) {
        wl_buffer = g_static_buffer;
        wl_buffer_size = kStaticBufferSize;
        return false;
    }
    wl_buffer = heap;
    wl_buffer_size = static_cast<int32_t>(size);
    return true;
}

void read_whitelist(void *map_arg, const char *path, int fd) {
    auto *map = static_cast<vrex_typed_map *>(map_arg);
    vrex::unique_fd fd_in = vrex::open_db_file(path);
    vrex::unique_file file(fd_in ? ::fdopen(fd_in.get(), "rb") : nullptr);
    if (!file) return;
    const int in = fd_in.release();  // the stream owns it now
    if (fd >= 0) dprintf(fd, "---\n");
    struct stat st {};
    if (::fstat(fileno(file.get()), &st) != 0) return;

    // The buffer is about to be reused: entries of an earlier read die here.
    wl_global_entry = nullptr;
    wl_script_entry = nullptr;
    wl_caller_entry = nullptr;
    g_has_caller_entries = false;

    size_t got = 0;
    const auto size = static_cast<uint64_t>(st.st_size < 0 ? 0 : st.st_size);
    if (reserve_buffer(size) && size > 0) got = std::fread(wl_buffer, 1, size, file.get());
    // The bytes read are the bytes checked against the manifest and against
    // their own checksum; a refused file leaves the map empty.
    if (vrex::verify_db_file(path, in, {reinterpret_cast<const std::byte *>(wl_buffer), got}) ==
        vrex::db_file_check::refused) {
        got = 0;
    } else if (const long long records = whitelist_records_bytes({wl_buffer, got}); records < 0) {
        vrex::note_db_error(path, "its checksum does not match its contents");
        got = 0;
    } else {
        got = static_cast<size_t>(records);
    }
    // Fewer than four bytes hold no version.
    if (got >= sizeof(uint32_t)) {
        wl_api_version = static_cast<int32_t>(load_u32(wl_buffer));
        if (fd >= 0) dprintf(fd, "# API_VER: %u\n", static_cast<uint32_t>(wl_api_version));
        if (wl_api_version == 3)
            read_v3(map, wl_buffer, got, fd);
        else if (wl_api_version == 4)
            read_v4(map, wl_buffer, got, fd);
    }
    if (fd >= 0) dprintf(fd, "...\n");
}

}  // namespace

std::string whitelist_checksum(std::span<const unsigned char> file) {
    const uint32_t crc = vrex::storage::crc32_update(
        0, {reinterpret_cast<const std::byte *>(file.data()), file.size()});
    std::string out(kWhitelistChecksumBytes, '\0');
    std::memcpy(out.data(), &kWhitelistChecksumTag, 4);
    std::memcpy(out.data() + 4, &crc, 4);
    return out;
}

long long whitelist_records_bytes(std::span<const unsigned char> file) {
    const auto whole = static_cast<long long>(file.size());
    if (file.size() < kWhitelistChecksumBytes + sizeof(uint32_t)) return whole;
    const std::size_t at = file.size() - kWhitelistChecksumBytes;
    if (load_u32(file.data() + at) != kWhitelistChecksumTag) return whole;
    const uint32_t crc =
        vrex::storage::crc32_update(0, {reinterpret_cast<const std::byte *>(file.data()), at});
    return crc == load_u32(file.data() + at + 4) ? static_cast<long long>(at) : -1;
}

int32_t wl_api_version = 3;
unsigned char *wl_buffer = g_static_buffer;
int32_t wl_buffer_size = kStaticBufferSize;
const unsigned char *wl_global_entry = nullptr;
const unsigned char *wl_script_entry = nullptr;
const unsigned char *wl_caller_entry = nullptr;

CallerWhitelist::CallerWhitelist(const char *caller) {
    wl_caller_entry = nullptr;
    if (caller == nullptr || !g_has_caller_entries || global_data == nullptr) return;
    // The key: the prefix and the name up to its first ':', without the line
    // number of eval'd code ("a.php(3) : eval()'d code"), as for scripts.
    static char key[kWhitelistCallerPrefix.size() + VREX_PATH_MAX];
    const std::size_t n = kWhitelistCallerPrefix.size();
    const std::size_t len = ::strnlen(caller, VREX_PATH_MAX);
    if (len == VREX_PATH_MAX) return;  // no path
    std::memcpy(key, kWhitelistCallerPrefix.data(), n);
    std::memcpy(key + n, caller, len + 1);
    vrex::extract_correct_php_script_name(key + n);
    if (const void *found = vrex::typed_map_find(&global_data->whitelist, key))
        std::memcpy(&wl_caller_entry, found, sizeof wl_caller_entry);
}

CallerWhitelist::~CallerWhitelist() { wl_caller_entry = nullptr; }

void vrex_whitelist_select_script(vrex_typed_map *map, const char *name) {
    wl_script_entry = nullptr;
    if (map == nullptr || name == nullptr) return;
    if (const void *found = vrex::typed_map_find(map, name))
        std::memcpy(&wl_script_entry, found, sizeof wl_script_entry);
}

namespace vrex {

int wl_item_comp(const void *a, const void *b) {
    const uint32_t x = load_u32(static_cast<const unsigned char *>(a));
    const uint32_t y = load_u32(static_cast<const unsigned char *>(b));
    return x < y ? 1 : (x > y ? -1 : 0);
}

void read_whitelist_from_file2(void *map, const char *path, int fd) {
    read_whitelist(map, path, fd);
}

void read_whitelist_from_file(void *map, const char *path) { read_whitelist(map, path, -1); }

void free_rules_whitelist(void *map_arg) {
    if (map_arg == nullptr) return;
    // Entries point into the whitelist being dropped.
    wl_global_entry = nullptr;
    wl_script_entry = nullptr;
    wl_caller_entry = nullptr;
    g_has_caller_entries = false;
    auto *map = static_cast<vrex_typed_map *>(map_arg);
    static constexpr unsigned char kZero[sizeof(vrex_typed_map)] = {};
    if (std::memcmp(map, kZero, sizeof kZero) == 0) return;
    // map_deinit_ frees every node and the bucket array in one pass; taking
    // the first key of a fresh iteration and removing it, one key at a time,
    // would rescan the emptied leading buckets for every key.
    map_deinit_(&map->map);
    std::memset(static_cast<void *>(map), 0, sizeof *map);
}

void free_wl_buffer() {
    if (wl_buffer != g_static_buffer) {
        std::free(wl_buffer);
        // Entries pointed into the buffer just freed.
        wl_global_entry = nullptr;
        wl_script_entry = nullptr;
        wl_caller_entry = nullptr;
    }
    wl_buffer = g_static_buffer;
    wl_buffer_size = kStaticBufferSize;
}

int is_file_white_listed(uint32_t rule_id) {
    // The entries of the current script, of the calling file, then the
    // entry for every script; ids 0 in a script's or a caller's entry: every
    // rule.
    const unsigned char *own[] = {wl_script_entry, wl_caller_entry};
    const unsigned char *b = wl_global_entry;
    if (wl_api_version == 3) {
        for (const unsigned char *a : own) {
            if (a == nullptr) continue;
            if (load_u32(a) == 0) return 1;
            if (search_desc(a, kV3Ids, rule_id)) return 1;
        }
        return b != nullptr && search_desc(b, kV3Ids, rule_id) ? 1 : 0;
    }
    if (wl_api_version == 4) {
        for (const unsigned char *a : own) {
            if (a == nullptr || a[0] == 0) continue;
            if (load_u32(a + 1) == 0) return 1;
            if (search_desc(a + 1, a[0], rule_id)) return 1;
        }
        return b != nullptr && b[0] != 0 && search_desc(b + 1, b[0], rule_id) ? 1 : 0;
    }
    return 0;
}

}  // namespace vrex

void vrex_whitelist_reset() {
    vrex::free_wl_buffer();
    wl_global_entry = nullptr;
    wl_script_entry = nullptr;
    wl_caller_entry = nullptr;
    g_has_caller_entries = false;
    wl_api_version = 3;
    std::memset(g_static_buffer, 0, sizeof g_static_buffer);
}
