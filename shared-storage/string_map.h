/*
 * Chained hash map from NUL-terminated strings to fixed-size values copied
 * into the entries. Maps inside a region image are a stored format (node
 * layout and hash below) and are only read; run-time maps live on the heap.
 */
#ifndef VREX_STRING_MAP_H
#define VREX_STRING_MAP_H

#include <stdint.h>

#include "vrex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 16 bytes, embedded wherever a map is held. buckets is an array of
 * nbuckets node addresses; inside an image it may be unaligned. */
struct __attribute__((packed)) string_map {
    void *buckets;
    uint32_t nbuckets;
    uint32_t nnodes;
};

/* One entry: 24 + K + vsize bytes, K = strlen(key) + 1 rounded up to 8. */
typedef struct __attribute__((packed)) map_node {
    uint32_t hash;
    uint32_t unused;
    void *value;           /* the value bytes inside this node */
    struct map_node *next; /* next node of the bucket */
    char key[];            /* key, NUL, padding, value bytes */
} map_node;

/* A map as embedded in records: map, last_found, one staged 8-byte value. */
typedef struct __attribute__((packed)) vrex_typed_map {
    string_map map;
    void *last_found;
    unsigned char staged[8];
} vrex_typed_map;

/* Iterator, natural layout. */
typedef struct map_iter {
    uint32_t bucketidx;
    map_node *node;
} map_iter;

VREX_API void *map_get_(string_map *map, const char *key);
VREX_API int map_set_(string_map *map, const char *key, const void *value, int vsize);
VREX_API int map_increment_int_(string_map *map, const char *key, int vsize);
VREX_API void map_remove_(string_map *map, const char *key);
VREX_API void map_deinit_(string_map *map);
VREX_API map_iter map_iter_(void);
VREX_API const char *map_next_(string_map *map, map_iter *iter);
VREX_API void *map_value_(map_iter *iter);

#ifdef __cplusplus
}

namespace vrex {

/* Looks key up in a typed map and remembers the answer as the map's last
 * find, as every lookup into a typed map does. */
inline void *typed_map_find(vrex_typed_map *map, const char *key) {
    void *found = map_get_(&map->map, key);
    map->last_found = found;
    return found;
}

}  // namespace vrex
#endif

#endif /* VREX_STRING_MAP_H */
