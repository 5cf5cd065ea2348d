/*
 * Reverse ordered set: a sorted array of strings held back to front, for
 * suffix lookups of paths. Its 24-byte header is part of database images.
 */
#ifndef VREX_REV_ORDERED_SET_H
#define VREX_REV_ORDERED_SET_H

#include <stdint.h>

#include "vrex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __attribute__((packed)) rev_ordered_set {
    char **items; /* capacity string addresses (may be unaligned in an image) */
    uint32_t count;
    uint32_t capacity;
    void *region; /* region holding items and strings, or NULL for the heap */
} rev_ordered_set;

VREX_API void vrex_initialize_rev_ordered_set(rev_ordered_set *set, uint32_t capacity,
                                              void *region);
VREX_API int vrex_rev_ordered_set_insert(rev_ordered_set *set, const char *s, uint32_t len);
VREX_API int vrex_rev_ordered_find(const rev_ordered_set *set, const char *s, uint32_t len);
VREX_API int vrex_rev_ordered_find_partial(const rev_ordered_set *set, const char *s, uint32_t len);
VREX_API void vrex_deallocated_rev_ordered_set(rev_ordered_set *set);

#ifdef __cplusplus
}
#endif

#endif /* VREX_REV_ORDERED_SET_H */
