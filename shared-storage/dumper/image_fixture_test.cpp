/* Helpers shared by the image file tests (no tests of its own). */
#include "shared-storage/dumper/image_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shared-storage/region.h"
#include "shared-storage/rev_ordered_set.h"
#include "shared-storage/string_map.h"

namespace vrex::test {

namespace {

// Builds a region full of internal pointers and later verifies it wherever it has been placed.
// build_sample lays out a root object, strings, a suffix set and a string map, then records the
// root and the set in the region's pointer table. check_sample starts from that table, follows the
// pointers and finishes by allocating and freeing, so the region it is given must be writable.
// Both sides walk this word list and share hard-coded byte offsets, so a layout change has to be
// made in both. The remaining helpers supply a scratch directory and whole-file reads and writes.
const char *const words[] = {"index.php", "config.php", ".htaccess", "passwd", "wp-login.php"};

/* A string map inside the region whose values point at region strings. */
string_map *build_map(void *region) {
    // The map is first built outside the region, then cloned node by node; only the strings its
    // values point at are region memory from the start.
    string_map heap{};
    for (const char *w : words) {
        char *s = brp_strdup(region, w);
        map_set_(&heap, w, &s, sizeof s);
    }
    auto *m = static_cast<string_map *>(brp_calloc(region, 1, sizeof(string_map)));
    auto *buckets = static_cast<unsigned char *>(brp_calloc(region, heap.nbuckets, 8));
    for (uint32_t i = 0; i < heap.nbuckets; ++i) {
        unsigned char *link = buckets + 8 * i;
        for (auto *n = get<unsigned char *>(heap.buckets, 8 * i); n != nullptr;
             n = get<unsigned char *>(n, 16)) {
            // The key with its terminator is padded to 8 bytes, and the 8-byte value follows:
            // "index.php" takes 10 bytes, k is 16, and the node is 24 + 16 + 8 = 48 bytes.
            const std::size_t k =
                (std::strlen(reinterpret_cast<char *>(n + 24)) + 1 + 7) & ~std::size_t{7};
            auto *copy = static_cast<unsigned char *>(brp_dup(region, n, 24 + k + 8));
            // The copied value pointer still refers to the heap node, so it is aimed at the value
            // inside the copy.
            put(copy, 8, copy + 24 + k);
            put<void *>(copy, 16, nullptr);
            // link is the slot awaiting the next node, first the bucket and then the previous
            // copy's next field, so chain order is kept.
            std::memcpy(link, &copy, 8);
            link = copy + 16;
        }
    }
    put(m, 0, buckets);
    // Chains were copied bucket for bucket, so the bucket count must equal the heap map's for
    // lookups to land in the right one.
    put(m, 8, heap.nbuckets);
    put(m, 12, heap.nnodes);
    map_deinit_(&heap);
    return m;
}

bool inside(void *region, const void *p) {
    const auto *b = static_cast<const char *>(region);
    const auto *q = static_cast<const char *>(p);
    // The end is exclusive: a pointer just past the region is outside.
    return q >= b && q < b + brp_get_region_size(region);
}

}  // namespace

void build_sample(void *region, uint64_t size) {
    brp_malloc_init2(region, size);
    brp_make_pointers_table(region, 4);
    void *scratch = brp_malloc(region, 40);  // freed below: leaves a hole
    auto *root = static_cast<char *>(brp_calloc(region, 1, 48));
    put(root, 0, brp_strdup(region, "sample root"));
    auto *set = static_cast<rev_ordered_set *>(brp_calloc(region, 1, sizeof(rev_ordered_set)));
    vrex_initialize_rev_ordered_set(set, 8, region);
    for (const char *w : words)
        vrex_rev_ordered_set_insert(set, w, static_cast<uint32_t>(std::strlen(w)));
    put(root, 8, set);
    put(root, 16, build_map(region));
    // A plain integer among pointers, which check_sample expects unchanged after relocation.
    put<uint64_t>(root, 24, 0x0123456789ABCDEFu);
    put(root, 32, root);  // points at itself
    put<void *>(root, 40, nullptr);
    brp_free(region, scratch);
    brp_set_pointer_to_number(region, 0, root);
    brp_set_pointer_to_number(region, 1, set);
}

std::string check_sample(void *region) {
    if (brp_get_alloc_alg(region) != 0) return "not an initialised region";
    if (!inside(region, brp_get_next_elem(region))) return "next_elem not rebased";
    auto *root = static_cast<char *>(brp_get_pointer_with_number(region, 0));
    if (!inside(region, root)) return "root not rebased";
    // Only slots 0 and 1 were filled, so these must read null.
    if (brp_get_pointer_with_number(region, 2) != nullptr ||
        brp_get_pointer_with_number(region, 4) != nullptr)
        return "pointer table slots";
    const char *name = get<const char *>(root, 0);
    if (!inside(region, name) || std::strcmp(name, "sample root") != 0) return "root name";
    if (get<void *>(root, 32) != root || get<uint64_t>(root, 24) != 0x0123456789ABCDEFu ||
        get<void *>(root, 40) != nullptr)
        return "root fields";
    auto *set = get<rev_ordered_set *>(root, 8);
    // Offset 16 of the set holds the address of the region itself, so it must equal the new base
    // exactly.
    if (set != brp_get_pointer_with_number(region, 1) || !inside(region, set) ||
        get<void *>(set, 16) != region)
        return "set not rebased";
    const char q[] = "/var/www/html/wp-login.php";
    // The suffix search over the full path must find the same entry as the exact lookup of
    // "wp-login.php".
    const int hit = vrex_rev_ordered_find_partial(set, q, sizeof q - 1);
    if (hit < 0 || hit != vrex_rev_ordered_find(set, "wp-login.php", 12)) return "set search";
    auto *map = get<string_map *>(root, 16);
    if (!inside(region, map)) return "map not rebased";
    for (const char *w : words) {
        void *v = map_get_(map, w);
        // v addresses the value slot, which itself holds the string pointer, hence the extra load.
        if (v == nullptr || !inside(region, v) || std::strcmp(get<const char *>(v), w) != 0)
            return std::string("map entry ") + w;
    }
    int n = 0;
    map_iter it = map_iter_();
    while (map_next_(map, &it) != nullptr) ++n;
    if (n != 5) return "map iteration";
    // The region allocator works on the image.
    const uint64_t in_use = brp_get_inuse(region);
    void *p = brp_malloc(region, 30);
    if (!inside(region, p)) return "brp_malloc";
    char *s = brp_strdup(region, "after restore");
    // Usage grows by the requested sizes: 30, plus 13 characters and a terminator.
    if (!inside(region, s) || brp_get_inuse(region) != in_use + 30 + 14) return "brp_strdup";
    brp_free(region, p);
    brp_free(region, s);
    if (brp_get_inuse(region) != in_use) return "brp_free";
    return "";
}

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/vrex-image-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl must be a writable array.
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
}

temp_dir::~temp_dir() {
    // The error_code overload reports failure without throwing, as a destructor needs.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::vector<unsigned char> read_file(const std::string &path) {
    // A file that cannot be opened yields an empty vector.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vrex::test
