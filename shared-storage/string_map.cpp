/*
 * Chained string hash map. The node layout, the hash and the order of the
 * chains are a stored format: maps built by the rules compiler inside region
 * images are read with the same code. Nodes, bucket arrays and map headers may
 * lie at any address inside an image, so every field is accessed through
 * memcpy loads and stores.
 */
#include "shared-storage/string_map.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shared-storage/storage_bytes.h"

namespace {

using vrex::storage::load;
using vrex::storage::store;

constexpr std::size_t node_hash_off = offsetof(map_node, hash);
constexpr std::size_t node_value_off = offsetof(map_node, value);
constexpr std::size_t node_next_off = offsetof(map_node, next);
constexpr std::size_t node_key_off = offsetof(map_node, key);
static_assert(node_key_off == 24 && node_next_off == 16 && node_value_off == 8);
static_assert(sizeof(string_map) == 16 && sizeof(vrex_typed_map) == 32);

constexpr std::size_t map_buckets_off = offsetof(string_map, buckets);
constexpr std::size_t map_nbuckets_off = offsetof(string_map, nbuckets);
constexpr std::size_t map_nnodes_off = offsetof(string_map, nnodes);

constexpr uint32_t hash_seed = 5381;
constexpr int hashed_prefix = 16;

/* Only the first 16 bytes of a key count; each byte is sign-extended. */
constexpr uint32_t hash_key(const char *key) noexcept {
    uint32_t h = hash_seed;
    for (int i = 0; i < hashed_prefix && key[i] != '\0'; ++i)
        h = (h * 33u) ^
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i])));
    return h;
}
static_assert(hash_key("") == 5381u);
static_assert(hash_key("abc") == 193409669u);
static_assert(hash_key("\xE9") == 0xFFFD4A4Cu);

/* Accessors of a map header (16 bytes at any address). */
struct map_ref {
    string_map *m;
    std::byte *raw() const noexcept { return reinterpret_cast<std::byte *>(m); }
    std::byte *buckets() const noexcept { return load<std::byte *>(raw() + map_buckets_off); }
    uint32_t nbuckets() const noexcept { return load<uint32_t>(raw() + map_nbuckets_off); }
    uint32_t nnodes() const noexcept { return load<uint32_t>(raw() + map_nnodes_off); }
    void set_buckets(std::byte *b) const noexcept { store(raw() + map_buckets_off, b); }
    void set_nbuckets(uint32_t n) const noexcept { store(raw() + map_nbuckets_off, n); }
    void set_nnodes(uint32_t n) const noexcept { store(raw() + map_nnodes_off, n); }
};

/* Bucket arrays are arrays of node addresses, possibly unaligned. */
inline std::byte *bucket_head(const std::byte *buckets, uint32_t i) noexcept {
    return load<std::byte *>(buckets + std::size_t{i} * sizeof(void *));
}
inline void set_bucket_head(std::byte *buckets, uint32_t i, std::byte *node) noexcept {
    store(buckets + std::size_t{i} * sizeof(void *), node);
}

inline uint32_t node_hash(const std::byte *n) noexcept { return load<uint32_t>(n + node_hash_off); }
inline std::byte *node_next(const std::byte *n) noexcept {
    return load<std::byte *>(n + node_next_off);
}
inline void set_node_next(std::byte *n, std::byte *next) noexcept {
    store(n + node_next_off, next);
}
inline std::byte *node_value(const std::byte *n) noexcept {
    return load<std::byte *>(n + node_value_off);
}
inline const char *node_key(const std::byte *n) noexcept {
    return reinterpret_cast<const char *>(n + node_key_off);
}

/* The node holding key, or null; only the key's own bucket is searched. */
std::byte *find_node(const map_ref &map, const char *key, uint32_t h) noexcept {
    const uint32_t nb = map.nbuckets();
    if (nb == 0) return nullptr;
    const std::byte *buckets = map.buckets();
    if (buckets == nullptr) return nullptr;
    for (std::byte *n = bucket_head(buckets, h & (nb - 1)); n != nullptr; n = node_next(n))
        if (node_hash(n) == h && std::strcmp(node_key(n), key) == 0) return n;
    return nullptr;
}

/* Finds the link (bucket slot or a node's next field) that points at the
 * node of key, so that the node can be unlinked. */
std::byte *find_link(const map_ref &map, const char *key, uint32_t h) noexcept {
    const uint32_t nb = map.nbuckets();
    std::byte *buckets = map.buckets();
    if (nb == 0 || buckets == nullptr) return nullptr;
    std::byte *link = buckets + std::size_t{h & (nb - 1)} * sizeof(void *);
    for (std::byte *n = load<std::byte *>(link); n != nullptr; n = load<std::byte *>(link)) {
        if (node_hash(n) == h && std::strcmp(node_key(n), key) == 0) return link;
        link = n + node_next_off;
    }
    return nullptr;
}

/* One allocation: header, key with NUL padded to a multiple of 8, value. */
std::byte *new_node(const char *key, uint32_t h, const void *value, std::size_t vsize) noexcept {
    const std::size_t klen = std::strlen(key) + 1;
    const std::size_t kpad = (klen + 7) & ~std::size_t{7};
    auto *n = static_cast<std::byte *>(std::malloc(node_key_off + kpad + vsize));
    if (n == nullptr) return nullptr;
    std::byte *val = n + node_key_off + kpad;
    store(n + node_hash_off, h);
    store(n + offsetof(map_node, unused), uint32_t{0});  // no heap garbage in copied nodes
    store(n + node_value_off, val);
    set_node_next(n, nullptr);
    std::memcpy(n + node_key_off, key, klen);
    std::memset(n + node_key_off + klen, 0, kpad - klen);
    if (vsize != 0) std::memcpy(val, value, vsize);
    return n;
}

/* Rebuilds the chains in an array of n buckets. The order in which nodes are
 * gathered and pushed back is part of the stored format (iteration order). */
int resize(const map_ref &map, uint32_t n) noexcept {
    const uint32_t old_nb = map.nbuckets();
    std::byte *buckets = map.buckets();

    // Gather every node onto one list: buckets from the last to the first,
    // each chain from its head, each node pushed onto the front.
    std::byte *list = nullptr;
    for (uint32_t i = old_nb; i-- > 0 && buckets != nullptr;) {
        std::byte *node = bucket_head(buckets, i);
        while (node != nullptr) {
            std::byte *next = node_next(node);
            set_node_next(node, list);
            list = node;
            node = next;
        }
    }

    int result = 0;
    uint32_t count = old_nb;
    void *grown = std::realloc(buckets, std::size_t{n} * sizeof(void *));
    if (grown != nullptr) {
        buckets = static_cast<std::byte *>(grown);
        count = n;
        map.set_buckets(buckets);
        map.set_nbuckets(n);
    } else {
        if (buckets == nullptr) return -1;  // nothing was gathered: there was no array
        result = -1;
    }
    std::memset(buckets, 0, std::size_t{count} * sizeof(void *));

    while (list != nullptr) {
        std::byte *next = node_next(list);
        const uint32_t b = node_hash(list) & (count - 1);
        set_node_next(list, bucket_head(buckets, b));
        set_bucket_head(buckets, b, list);
        list = next;
    }
    return result;
}

/* Inserts a node known to be absent, growing the table first if needed. */
int insert_new(const map_ref &map, const char *key, uint32_t h, const void *value,
               std::size_t vsize) noexcept {
    std::byte *node = new_node(key, h, value, vsize);
    if (node == nullptr) return -1;
    const uint32_t nb = map.nbuckets();
    if (map.nnodes() >= nb) {
        // Doubling past 2^31 buckets cannot be represented; treat it as a
        // failed growth.
        if (nb > (UINT32_MAX >> 1) || resize(map, nb == 0 ? 1u : nb * 2u) != 0) {
            std::free(node);
            return -1;
        }
    }
    std::byte *buckets = map.buckets();
    const uint32_t b = h & (map.nbuckets() - 1);
    set_node_next(node, bucket_head(buckets, b));
    set_bucket_head(buckets, b, node);
    map.set_nnodes(map.nnodes() + 1);
    return 0;
}

}  // namespace

extern "C" {

VREX_API void *map_get_(string_map *map, const char *key) {
    if (map == nullptr || key == nullptr) return nullptr;
    const std::byte *n = find_node(map_ref{map}, key, hash_key(key));
    return n != nullptr ? node_value(n) : nullptr;
}

VREX_API int map_set_(string_map *map, const char *key, const void *value, int vsize) {
    if (map == nullptr || key == nullptr || vsize < 0 || (value == nullptr && vsize > 0)) return -1;
    const map_ref m{map};
    const uint32_t h = hash_key(key);
    if (std::byte *n = find_node(m, key, h)) {
        if (vsize != 0) std::memcpy(node_value(n), value, static_cast<std::size_t>(vsize));
        return 0;
    }
    return insert_new(m, key, h, value, static_cast<std::size_t>(vsize));
}

VREX_API int map_increment_int_(string_map *map, const char *key, int vsize) {
    if (map == nullptr || key == nullptr) return -1;
    const map_ref m{map};
    const uint32_t h = hash_key(key);
    if (std::byte *n = find_node(m, key, h)) {
        std::byte *v = node_value(n);
        // Wrapping add on the stored 32-bit integer.
        store(v, load<uint32_t>(v) + 1u);
        return 0;
    }
    // The value is a 32-bit integer: a smaller entry could not hold it.
    if (vsize < static_cast<int>(sizeof(int32_t))) return -1;
    const std::size_t size = static_cast<std::size_t>(vsize);
    unsigned char one[sizeof(int32_t)];
    store(one, int32_t{1});
    if (size == sizeof one) return insert_new(m, key, h, one, size);
    // A wider entry holds the integer 1 followed by zeros.
    auto *buf = static_cast<unsigned char *>(std::calloc(1, size));
    if (buf == nullptr) return -1;
    std::memcpy(buf, one, sizeof one);
    const int r = insert_new(m, key, h, buf, size);
    std::free(buf);
    return r;
}

VREX_API void map_remove_(string_map *map, const char *key) {
    if (map == nullptr || key == nullptr) return;
    const map_ref m{map};
    std::byte *link = find_link(m, key, hash_key(key));
    if (link == nullptr) return;
    std::byte *n = load<std::byte *>(link);
    store(link, node_next(n));
    std::free(n);
    m.set_nnodes(m.nnodes() - 1);
}

VREX_API void map_deinit_(string_map *map) {
    if (map == nullptr) return;
    const map_ref m{map};
    std::byte *buckets = m.buckets();
    if (buckets != nullptr) {
        for (uint32_t i = m.nbuckets(); i-- > 0;) {
            std::byte *n = bucket_head(buckets, i);
            while (n != nullptr) {
                std::byte *next = node_next(n);
                std::free(n);
                n = next;
            }
        }
        std::free(buckets);
    }
    std::memset(static_cast<void *>(map), 0, sizeof(string_map));
}

VREX_API map_iter map_iter_(void) {
    map_iter it;
    it.bucketidx = UINT32_MAX;
    it.node = nullptr;
    return it;
}

VREX_API const char *map_next_(string_map *map, map_iter *iter) {
    if (map == nullptr || iter == nullptr) return nullptr;
    if (iter->node != nullptr) {
        std::byte *next = node_next(reinterpret_cast<std::byte *>(iter->node));
        if (next != nullptr) {
            iter->node = reinterpret_cast<map_node *>(next);
            return node_key(next);
        }
        iter->node = nullptr;
    }
    const map_ref m{map};
    const uint32_t nb = m.nbuckets();
    const std::byte *buckets = m.buckets();
    if (buckets != nullptr) {
        // bucketidx starts with all bits set, so the first call starts at 0.
        for (uint32_t i = iter->bucketidx + 1u; i < nb; ++i) {
            if (std::byte *head = bucket_head(buckets, i)) {
                iter->bucketidx = i;
                iter->node = reinterpret_cast<map_node *>(head);
                return node_key(head);
            }
        }
    }
    iter->bucketidx = nb;
    iter->node = nullptr;
    return nullptr;
}

VREX_API void *map_value_(map_iter *iter) {
    if (iter == nullptr || iter->node == nullptr) return nullptr;
    return node_value(reinterpret_cast<const std::byte *>(iter->node));
}

}  // extern "C"
