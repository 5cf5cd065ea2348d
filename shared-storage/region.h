/*
 * Memory regions: one contiguous block that starts with a 56-byte header, is
 * tiled by blocks with 11-byte headers and holds a numbered-pointer table.
 * The region allocator, the pointer table and the image files (plain dump,
 * mmap dump) work on it. All fields are little-endian and unaligned.
 */
#ifndef VREX_REGION_H
#define VREX_REGION_H

#include <stdint.h>
#include <sys/stat.h>

#include "vrex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BRP_REGION_MAGIC 12345u
#define BRP_DUMP_MARKER 28u
/* Scrambling key shared by every writer and reader of plain dumps. */
#define BRP_DUMP_KEY 0x5Au
#define BRP_HEADER_SIZE 56u
#define BRP_BLOCK_HEADER_SIZE 11u

typedef struct __attribute__((packed)) brp_region_header {
    uint32_t alloc_alg;
    uint32_t magic;
    uint64_t size;
    void *next_elem;
    void *pointers_table;
    uint64_t requested_total;
    uint64_t alloc_count;
    uint64_t pointers_count;
} brp_region_header;

typedef struct __attribute__((packed)) brp_block {
    char marker[2]; /* 'B', 'R' */
    uint64_t size;
    char status; /* 'U' in use, 'F' free */
} brp_block;

typedef struct __attribute__((packed)) brp_reloc {
    uint64_t pos;
    uint64_t target;
} brp_reloc;

/* Release function of a restored region: free or mmapdumpfile_free. */
typedef void (*brp_release_fn)(void *region);

/* Algorithm check. */
VREX_API int brp_get_alloc_alg(void *region);

/* Initialisation. */
VREX_API int brp_malloc_init2(void *region, uint64_t size);
VREX_API int brp_malloc_init3(void *region, uint64_t size);
VREX_API int brp_malloc_init_1(void *region, uint64_t size, uint32_t alg);

/* Allocation (checked) and the algorithm-0 implementations. */
VREX_API void *brp_malloc(void *region, uint64_t size);
VREX_API void brp_free(void *region, void *p);
VREX_API void *brp_realloc(void *region, void *p, uint64_t size);
VREX_API void *brp_calloc(void *region, uint32_t count, uint32_t elem_size);
VREX_API void brp_free_null(void *region, void *p);
VREX_API void *brp_realloc_null(void *region, void *p, uint64_t size);
VREX_API char *brp_strdup(void *region, const char *s);
VREX_API char *brp_strndup(void *region, const char *s, uint64_t n);
VREX_API void *brp_dup(void *region, const void *p, uint64_t n);

VREX_API void *brp_malloc_internal(void *region, uint64_t n);
VREX_API void *brp_malloc_1(void *region, uint64_t size);
VREX_API void brp_free_1(void *region, void *p);
VREX_API void *brp_realloc_1(void *region, void *p, uint64_t size);
VREX_API void *brp_calloc_1(void *region, uint32_t count, uint32_t elem_size);
VREX_API void brp_free_null_1(void *region, void *p);
VREX_API void *brp_realloc_null_1(void *region, void *p, uint64_t size);

/* Walking and reports. */
VREX_API void *brp_get_next_region_info(void *region, void *prev, void **hdr_out);
VREX_API void *brp_get_next_elem(void *region);
VREX_API uint64_t brp_get_free(void *region);
VREX_API uint64_t brp_get_inuse(void *region);
VREX_API void brp_return_allocation_picture(void *region, char *buf, uint64_t buflen);
VREX_API void brp_return_allocation_stdout(void *region);

VREX_API void *brp_get_next_region_info_1(void *region, void *prev, void **hdr_out);
VREX_API void *brp_get_next_elem_1(void *region);
VREX_API uint64_t brp_get_free_1(void *region);
VREX_API uint64_t brp_get_inuse_1(void *region);
VREX_API void brp_return_allocation_picture_1(void *region, char *buf, uint64_t buflen);
VREX_API void brp_return_allocation_stdout_1(void *region);

/* Header and pointer table. */
VREX_API int brp_make_pointers_table(void *region, uint32_t count);
VREX_API void *brp_get_pointer_with_number(void *region, uint64_t n);
VREX_API void brp_set_pointer_to_number(void *region, uint64_t n, void *pointer);

VREX_API int brp_make_pointers_table_1(void *region, uint32_t count);
VREX_API void *brp_get_pointer_with_number_1(void *region, uint64_t n);
VREX_API void brp_set_pointer_to_number_1(void *region, uint64_t n, void *pointer);
VREX_API uint64_t brp_get_region_size(void *region);
VREX_API uint64_t brp_summary_allocation_size(void *region);
VREX_API int stat_wrap(const char *path, struct stat *statbuf);

/* Image files. */
VREX_API int brp_dump_area(void *region, void *twin, const char *path, uint8_t key);
VREX_API void *brp_restore_dump(const char *path, uint8_t key);
VREX_API int brp_create_mmap_dump(const char *plain_path, const char *mmap_path);
VREX_API void *brp_restore_mmap_dump(const char *path, brp_release_fn *release_out);
VREX_API void mmapdumpfile_free(void *region);

#ifdef __cplusplus
}
#endif

#endif /* VREX_REGION_H */
