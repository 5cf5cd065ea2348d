// The captured request environment: the environment entries that describe
// the web request, the name set that selects them (a static perfect hash),
// the text checksum and the guarded getenv.
#include "context/env.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "context/param_list.h"
#include "util/unique_fd.h"

extern char **environ;

namespace {

// One list for the whole process; the capture, the manual adds and the getter below all work on
// it.
vrex_func_params vrex_global_server = {};
// The captured environment is emptied and filled at every request: its
// nodes are kept for the next one.
vrex::param_node_pool vrex_global_server_nodes;

// ------------------------------------------------------------ the name set

constexpr std::size_t kMinName = 9;
constexpr std::size_t kMaxName = 20;
constexpr unsigned kHashSlots = 37;

// Every byte without a weight of its own gets 37, the number of slots. One such byte at a hashed
// position therefore pushes the hash past the table, and the name is turned down without a
// compare.
constexpr std::array<unsigned char, 256> make_association() {
    std::array<unsigned char, 256> a{};
    for (auto &v : a) v = 37;
    a['A'] = 15;
    a['C'] = 5;
    a['D'] = 15;
    a['E'] = 0;
    a['H'] = 0;
    a['I'] = 15;
    a['J'] = 3;
    a['M'] = 3;
    a['N'] = 15;
    a['O'] = 6;
    a['R'] = 2;
    a['S'] = 5;
    a['T'] = 1;
    a['U'] = 7;
    a['_'] = 1;
    return a;
}
constexpr std::array<unsigned char, 256> kAssociation = make_association();

// Adds the length and the weights of bytes 1, 10 and 13, as far as the name reaches. QUERY_STRING
// gives 12 + 7 for 'U' + 15 for 'N' = 34, its slot. Byte 1 is read without a check, so callers
// must test the length first.
constexpr unsigned name_hash(std::string_view name) {
    const std::size_t len = name.size();
    unsigned h = static_cast<unsigned>(len);
    // The cast keeps bytes from 0x80 up as indexes 128 to 255; a signed char would index before
    // the array.
    h += kAssociation[static_cast<unsigned char>(name[1])];
    if (len >= 11) h += kAssociation[static_cast<unsigned char>(name[10])];
    if (len >= 14) h += kAssociation[static_cast<unsigned char>(name[13])];
    return h;
}

// The 21 captured names.
constexpr std::string_view vrex_server_env_names[] = {
    "HTTP_HOST",           "SERVER_NAME",        "SERVER_PORT",         "REMOTE_ADDR",
    "REQUEST_SCHEME",      "SCRIPT_URI",         "SCRIPT_NAME",         "PHPE_SCRIPT_URI",
    "PHPE_DOCUMENT_ROOT",  "HTTP_REPEATER_HASH", "HTTP_TEST_SUITE",     "SCRIPT_FILENAME",
    "DOCUMENT_ROOT",       "REQUEST_URI",        "PHPE_REQUEST_METHOD", "PHPE_REQUEST_URI",
    "PHPE_REQUEST_SCHEME", "REQUEST_METHOD",     "PHPE_SERVER_NAME",    "QUERY_STRING",
    "HTTP_JENKINS_JOB",
};

// Slot h of the table holds the name whose hash is h (empty: none). The
// stored names are NUL-terminated literals; they are what
// vrex_env_filter_check hands out.
constexpr std::array<const char *, kHashSlots> make_slots() {
    std::array<const char *, kHashSlots> slots{};
    for (const char *&s : slots) s = nullptr;
    // Each index is the result of name_hash for that name, here 9 + 1 for 'T' = 10. A new name
    // goes both here and into the list above, and may need other weights if its slot is taken.
    slots[10] = "HTTP_HOST";
    slots[11] = "SERVER_NAME";
    slots[12] = "SERVER_PORT";
    slots[13] = "REMOTE_ADDR";
    slots[14] = "REQUEST_SCHEME";
    slots[15] = "SCRIPT_URI";
    slots[16] = "SCRIPT_NAME";
    slots[18] = "PHPE_SCRIPT_URI";
    slots[19] = "PHPE_DOCUMENT_ROOT";
    slots[21] = "HTTP_REPEATER_HASH";
    slots[22] = "HTTP_TEST_SUITE";
    slots[23] = "SCRIPT_FILENAME";
    slots[25] = "DOCUMENT_ROOT";
    slots[26] = "REQUEST_URI";
    slots[27] = "PHPE_REQUEST_METHOD";
    slots[28] = "PHPE_REQUEST_URI";
    slots[29] = "PHPE_REQUEST_SCHEME";
    slots[30] = "REQUEST_METHOD";
    slots[33] = "PHPE_SERVER_NAME";
    slots[34] = "QUERY_STRING";
    slots[35] = "HTTP_JENKINS_JOB";
    return slots;
}
constexpr std::array<const char *, kHashSlots> kSlots = make_slots();

// Worked out at compile time so that a lookup can compare lengths without measuring the stored
// name.
constexpr std::array<unsigned char, kHashSlots> make_slot_lengths() {
    std::array<unsigned char, kHashSlots> lens{};
    for (unsigned i = 0; i < kHashSlots; ++i)
        lens[i] = kSlots[i] ? static_cast<unsigned char>(std::string_view(kSlots[i]).size()) : 0;
    return lens;
}
constexpr std::array<unsigned char, kHashSlots> kSlotLengths = make_slot_lengths();

// The table is a perfect hash of exactly the name set.
constexpr bool table_is_perfect() {
    unsigned used = 0;
    for (const char *s : kSlots) used += s != nullptr;
    // Equal counts, together with the loop finding each name in its own slot, leave no room for a
    // slot that holds something outside the list.
    if (used != std::size(vrex_server_env_names)) return false;
    for (std::string_view name : vrex_server_env_names) {
        if (name.size() < kMinName || name.size() > kMaxName) return false;
        const unsigned h = name_hash(name);
        if (h >= kHashSlots || !kSlots[h] || name != kSlots[h]) return false;
    }
    return true;
}
// A name, weight or slot changed out of step with the others stops the build here.
static_assert(table_is_perfect());

// The set's own copy of the name of len bytes at name, or null.
const char *find_name(const char *name, std::size_t len) {
    // The length test must come before the hash, which reads fixed positions of the name.
    if (!name || len < kMinName || len > kMaxName) return nullptr;
    const unsigned h = name_hash(std::string_view(name, len));
    if (h >= kHashSlots) return nullptr;
    const char *stored = kSlots[h];
    // Byte 0 takes no part in the hash, so XERVER_NAME lands on slot 11 like SERVER_NAME and is
    // turned down here. Equal lengths also keep the memcmp below inside both strings.
    if (!stored || kSlotLengths[h] != len || stored[0] != name[0]) return nullptr;
    return std::memcmp(stored + 1, name + 1, len - 1) == 0 ? stored : nullptr;
}

// Length of the name part of an entry of len bytes: up to its first '='.
std::size_t name_length(const char *entry, std::size_t len) {
    // The search is bounded by len, so the entry needs no NUL. Without a '=' the whole entry
    // counts as the name.
    const void *eq = std::memchr(entry, '=', len);
    return eq ? static_cast<std::size_t>(static_cast<const char *>(eq) - entry) : len;
}

// Appends the entry of len bytes when its name is in the set.
void capture_entry(const char *entry, std::size_t len) {
    if (!find_name(entry, name_length(entry, len))) return;
    // The limit covers the whole "NAME=value" text, so a longer name leaves less room for its
    // value.
    const std::size_t cap = len < VREX_PARAM_VALUE_MAX ? len : VREX_PARAM_VALUE_MAX;
    vrex::param_list_append(&vrex_global_server, entry, cap, static_cast<int32_t>(cap), nullptr,
                            &vrex_global_server_nodes);
}

struct heap_deleter {
    void operator()(void *p) const { std::free(p); }
};

// ------------------------------------------------------------ CRC-8

constexpr uint8_t kCrcPoly = 0x31;
// A nonzero start makes leading zero bytes count; from 0 they would leave the remainder at 0.
constexpr uint8_t kCrcInit = 0xFF;

// Entry v is the remainder after shifting the eight bits of v out, highest first. For v = 1, seven
// shifts give 0x80 and the eighth drops that bit and applies the polynomial, so the entry is 0x31.
constexpr std::array<uint8_t, 256> make_crc_table() {
    std::array<uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        uint8_t r = static_cast<uint8_t>(v);
        for (int bit = 0; bit < 8; ++bit)
            r = static_cast<uint8_t>((r & 0x80) ? (r << 1) ^ kCrcPoly : r << 1);
        t[v] = r;
    }
    return t;
}
constexpr std::array<uint8_t, 256> kCrcTable = make_crc_table();

constexpr uint8_t crc8(std::string_view text) {
    uint8_t r = kCrcInit;
    for (char c : text) r = kCrcTable[r ^ static_cast<unsigned char>(c)];
    return r;
}
static_assert(crc8("") == 0xFF);
static_assert(crc8("123456789") == 0xF7);

// Takes an unsigned char because isalnum is undefined for negative values other than EOF.
bool is_token_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }

char *copy_text(const char *s) { return strdup(s); }

}  // namespace

namespace vrex {

// Appends to the list without emptying it. The file is read completely before the first entry is
// captured, so running out of memory on the way adds nothing.
void capture_environment_file(const char *path) {
    vrex::unique_file file = vrex::open_file(path, "rb");
    if (!file) return;
    std::size_t capacity = 4096;
    std::unique_ptr<char, heap_deleter> buffer(static_cast<char *>(std::malloc(capacity)));
    if (!buffer) return;
    std::size_t size = 0;
    for (;;) {
        size += std::fread(buffer.get() + size, 1, capacity - size, file.get());
        // A completely filled buffer may mean that more follows, so only a short read ends the
        // loop. It also leaves size below capacity.
        if (size < capacity) break;
        // Checked before doubling, which would otherwise wrap around.
        if (capacity > SIZE_MAX / 2) return;
        char *grown = static_cast<char *>(std::realloc(buffer.get(), capacity * 2));
        if (!grown) return;
        // realloc has already disposed of the old block, so the owner must let go of it without
        // freeing. When realloc fails, the old block is still owned and is freed on return.
        buffer.release();
        buffer.reset(grown);
        capacity *= 2;
    }
    const char *p = buffer.get();
    const char *const end = p + size;
    while (p < end) {
        // The last entry may lack its NUL, so the scan is bounded by the bytes that were read.
        const std::size_t len = strnlen(p, static_cast<std::size_t>(end - p));
        capture_entry(p, len);
        // After an unterminated last entry p ends at end + 1, which is still within the buffer's
        // bounds because size is below capacity.
        p += len + 1;
    }
}

void global_server_reset_for_tests() {
    param_list_clear(&vrex_global_server);
    param_node_pool_free(&vrex_global_server_nodes);
    // Cleared separately, since the ordinary cleaning between requests leaves the error flag set.
    vrex_global_server.error = 0;
}

}  // namespace vrex

namespace vrex {

void clean_global_server() {
    vrex::param_list_recycle(&vrex_global_server, &vrex_global_server_nodes);
}

void init_global_server_no_env() { vrex::clean_global_server(); }

void init_global_server() {
    vrex::clean_global_server();
    // The file is used only when the array pointer is null. An array that exists but is empty
    // gives an empty list.
    if (char **env = environ) {
        for (; *env; ++env) capture_entry(*env, std::strlen(*env));
        return;
    }
    vrex::capture_environment_file("/proc/self/environ");
}

// No name filter applies here: the caller's text is appended whatever its name.
void add_value_to_global_server(const char *value, int32_t len) {
    vrex::param_list_append_text(&vrex_global_server, value, len, nullptr,
                                 &vrex_global_server_nodes);
}

vrex_func_params *get_global_server() { return &vrex_global_server; }

// The result points to a static literal, so it outlives the caller's text and must not be freed.
const char *env_filter_check(const char *name, uint32_t len) { return find_name(name, len); }

int need_save_env_variable(const char *entry, int32_t len) {
    if (!entry || len <= 0) return 0;
    // Stops at a NUL or at len, whichever comes first, so len may exceed the real length.
    const std::size_t n = strnlen(entry, static_cast<std::size_t>(len));
    return find_name(entry, name_length(entry, n)) ? 1 : 0;
}

// Null gives the same value as an empty text, 0xFF.
uint8_t env_gencrc(const char *text) { return text ? crc8(text) : kCrcInit; }

// The result is a heap copy that the caller frees. An empty or null name gives null even when
// there is a fallback.
char *getenv(const char *name, const char *fallback) {
    if (!name || !*name) return nullptr;
    if (const char *value = std::getenv(name); value && *value) {
        // One character outside the token set rejects the whole value, and the fallback is used
        // instead: "1.2" fails on the dot.
        bool token = true;
        for (const char *c = value; *c && token; ++c)
            token = is_token_char(static_cast<unsigned char>(*c));
        if (token) return copy_text(value);
    }
    if (fallback && *fallback) return copy_text(fallback);
    return nullptr;
}

}  // namespace vrex
