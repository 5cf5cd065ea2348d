/*
 * Checks the memory-region allocator through its C interface and also by reading raw bytes, so the
 * tests pin down both behaviour and the exact layout of headers and blocks. The tests run on a
 * zeroed heap buffer wrapped in a small fixture, which turns pointers into offsets and measures
 * what the block chain leaves uncovered. Expected offsets are built from the 56-byte region header
 * and the 11-byte block header, which puts the first payload at 67. Diagnostics are compared by
 * capturing stdout and stderr around the calls. The last part lays out a hash map inside a region
 * and reads it in place.
 */
#include "shared-storage/region.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "shared-storage/string_map.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Copies the value out with memcpy because the fields lie at unaligned offsets, where a direct
// dereference would be undefined. T must be trivially copyable.
template <class T>
T field(const void *base, std::size_t off) {
    T v;
    std::memcpy(&v, static_cast<const char *>(base) + off, sizeof v);
    return v;
}

/* A zeroed heap block, initialised as a region unless asked otherwise. */
struct Region {
    // The region header stores absolute addresses into this buffer, so it must not be resized or
    // moved to other storage while the region is in use.
    std::vector<unsigned char> mem;
    // With init false the bytes stay zero, so the magic is 0 and the region counts as
    // uninitialised. EXPECT is used because ASSERT returns from the function, which a constructor
    // does not allow.
    explicit Region(uint64_t size, bool init = true) : mem(size, 0) {
        if (init) {
            EXPECT_EQ(brp_malloc_init2(mem.data(), size), 0);
        }
    }
    void *get() { return mem.data(); }
    uint64_t off(const void *p) const {
        return static_cast<uint64_t>(static_cast<const unsigned char *>(p) - mem.data());
    }
    // The picture has one status letter per block, so the default buffer is too short for chains
    // of several hundred blocks. The 0x7f filling keeps a call that wrote nothing from looking
    // like an empty picture.
    std::string picture(uint64_t buflen = 256) {
        std::string buf(buflen, '\x7f');
        brp_return_allocation_picture(get(), buf.data(), buflen);
        return buf.c_str();
    }
    /* Bytes after the last block that belong to no block. */
    uint64_t tail() {
        // Follows the chain and keeps the end of the last block seen. The walk is circular, so an
        // offset below that end means it is back at the start. One 422-byte block in a 500-byte
        // region ends at 56 + 11 + 422 = 489 and leaves a tail of 11. Without blocks the result is
        // size - 56.
        void *hdr = nullptr;
        void *p = brp_get_next_region_info(get(), nullptr, &hdr);
        uint64_t end = 56;
        while (p != nullptr) {
            const uint64_t o = off(hdr);
            if (o < end) break;  // wrapped to the first block
            end = o + 11 + field<uint64_t>(hdr, 2);
            p = brp_get_next_region_info(get(), p, &hdr);
        }
        return mem.size() - end;
    }
};

// The text of %p depends on the C library, so the expected message is formatted at run time
// instead of being written as a literal.
std::string fmt_ptr(const char *format, const void *p) {
    char buf[128];
    std::snprintf(buf, sizeof buf, format, p);
    return buf;
}

TEST(Region, InitialisedHeaderLayout) {
    Region r(1000);
    EXPECT_EQ(field<uint32_t>(r.get(), 0), 0u);      // alloc_alg
    EXPECT_EQ(field<uint32_t>(r.get(), 4), 12345u);  // magic
    EXPECT_EQ(field<uint64_t>(r.get(), 8), 1000u);   // size
    // Covers the five 8-byte fields from next_elem at 16 to pointers_count at 48; they must all be
    // zero before the first allocation.
    for (std::size_t off = 16; off < 56; off += 8)
        EXPECT_EQ(field<uint64_t>(r.get(), off), 0u) << off;
    EXPECT_EQ(brp_get_alloc_alg(r.get()), 0);
    EXPECT_EQ(brp_get_region_size(r.get()), 1000u);
    EXPECT_EQ(brp_get_next_elem(r.get()), nullptr);

    // The first allocation lays out the chain: one used block at 56 and one free block over the
    // rest.
    void *p = brp_malloc(r.get(), 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(r.off(p), 67u);
    const unsigned char *blk = r.mem.data() + 56;
    EXPECT_EQ(blk[0], 'B');
    EXPECT_EQ(blk[1], 'R');
    EXPECT_EQ(field<uint64_t>(blk, 2), 10u);
    EXPECT_EQ(blk[10], 'U');
    // The free rest follows right behind the payload.
    const unsigned char *rest = r.mem.data() + 67 + 10;
    EXPECT_EQ(rest[0], 'B');
    EXPECT_EQ(rest[10], 'F');
    EXPECT_EQ(field<uint64_t>(rest, 2), 1000u - 67 - 10 - 11);
    // next_elem holds the address of a block header, not of a payload: 67 + 10 = 77 is where the
    // free rest begins.
    EXPECT_EQ(r.off(brp_get_next_elem(r.get())), 77u);
    EXPECT_EQ(field<uint64_t>(r.get(), 32), 10u);  // requested_total
    EXPECT_EQ(field<uint64_t>(r.get(), 40), 1u);   // alloc_count
}

TEST(Region, InitSizes) {
    // 67 bytes hold the region header and one block header but no payload byte, so 68 is the
    // smallest size accepted.
    Region small(67, false);
    EXPECT_EQ(brp_malloc_init2(small.get(), 67), -1);
    EXPECT_EQ(brp_get_alloc_alg(small.get()), -1);

    Region r(68);
    EXPECT_EQ(brp_malloc_init3(r.get(), 68), 0);
    void *p = brp_malloc(r.get(), 1);
    EXPECT_EQ(r.off(p), 67u);
    EXPECT_EQ(r.picture(), "U");
    EXPECT_EQ(brp_get_free(r.get()), 0u);
    EXPECT_EQ(brp_get_inuse(r.get()), 1u);
    // Even a zero-size request needs 11 bytes for its block header, and this region has none left.
    EXPECT_EQ(brp_malloc(r.get(), 0), nullptr);  // full

    // Initialising an initialised region changes nothing.
    const auto before = r.mem;
    EXPECT_EQ(brp_malloc_init2(r.get(), 68), 0);
    // The algorithm number 7 is ignored here: the call reports success and the region keeps
    // algorithm 0.
    EXPECT_EQ(brp_malloc_init_1(r.get(), 68, 7), 0);
    EXPECT_EQ(r.mem, before);
}

TEST(Region, FirstAllocationRemainder) {
    struct Case {
        uint64_t n;
        const char *picture;
        uint64_t free_bytes, tail;
    };
    const uint64_t S = 500;
    // The largest payload is 500 - 67 = 433. A rest becomes a free block only if it holds a header
    // and at least one payload byte, that is 12 bytes. A request of 422 leaves 11 bytes, which
    // stay outside the chain, while 421 leaves 12 and gives a free block of size 1.
    const Case cases[] = {
        {S - 67, "U", 0, 0},        // takes everything
        {S - 67 - 11, "U", 0, 11},  // 11 bytes outside any block
        {S - 67 - 12, "UF", 1, 0},  // a free block of one byte
        {0, "UF", S - 67 - 11, 0},  // a zero-size block
    };
    for (const auto &c : cases) {
        Region r(S);
        void *p = brp_malloc(r.get(), c.n);
        ASSERT_NE(p, nullptr) << c.n;
        EXPECT_EQ(r.off(p), 67u);
        EXPECT_EQ(r.picture(), c.picture) << c.n;
        EXPECT_EQ(brp_get_free(r.get()), c.free_bytes) << c.n;
        EXPECT_EQ(brp_get_inuse(r.get()), c.n);
        EXPECT_EQ(r.tail(), c.tail) << c.n;
    }
    Region r(S);
    // 434 is one byte more than the region can hold.
    EXPECT_EQ(brp_malloc(r.get(), S - 66), nullptr);
    EXPECT_EQ(field<uint64_t>(r.get(), 40), 1u);  // failed requests count too
    EXPECT_EQ(field<uint64_t>(r.get(), 32), S - 66);
}

TEST(Region, RefusalsOnUninitialisedRegion) {
    Region r(256, false);
    void *hdr = nullptr;
    char buf[8] = "xxxxxxx";
    struct Case {
        const char *message;
        // The void functions have no failure value, so their lambdas return true and rely on the
        // message and on the untouched memory.
        std::function<bool()> call;  // true when the failure value came back
    };
    void *region = r.get();
    const Case cases[] = {
        {"malloc was used without init of array\n",
         [&] { return brp_malloc(region, 1) == nullptr; }},
        {"free was used without init of array\n",
         [&] {
             brp_free(region, nullptr);
             return true;
         }},
        {"realloc was used without init of array\n",
         [&] { return brp_realloc(region, nullptr, 1) == nullptr; }},
        {"calloc was used without init of array\n",
         [&] { return brp_calloc(region, 1, 1) == nullptr; }},
        {"free_null was used without init of array\n",
         [&] {
             brp_free_null(region, nullptr);
             return true;
         }},
        {"realloc_null was used without init of array\n",
         [&] { return brp_realloc_null(region, nullptr, 1) == nullptr; }},
        {"brp_get_next_region_info was used without init of array\n",
         [&] { return brp_get_next_region_info(region, nullptr, &hdr) == nullptr; }},
        {"brp_return_allocation_picture was used without init of array\n",
         [&] {
             brp_return_allocation_picture(region, buf, sizeof buf);
             return buf[0] == 'x';
         }},
        {"brp_get_next_elem was used without init of array\n",
         [&] { return brp_get_next_elem(region) == nullptr; }},
        {"brp_get_free was used without init of array\n",
         [&] { return brp_get_free(region) == 0; }},
        {"brp_get_inuse was used without init of array\n",
         [&] { return brp_get_inuse(region) == 0; }},
        {"brp_return_allocation_stdout was used without init of array\n",
         [&] {
             brp_return_allocation_stdout(region);
             return true;
         }},
        {"brp_make_pointers_table was used without init of array\n",
         [&] { return brp_make_pointers_table(region, 4) == 1; }},
        {"brp_get_pointer_with_number was used without init of array\n",
         [&] { return brp_get_pointer_with_number(region, 0) == nullptr; }},
        {"brp_set_pointer_to_number was used without init of array\n",
         [&] {
             brp_set_pointer_to_number(region, 0, region);
             return true;
         }},
        {"", [&] { return brp_get_region_size(region) == 0; }},
    };
    // Both streams are captured for each call: the message belongs on stderr and stdout must stay
    // empty. brp_get_region_size is the one case that fails silently, with 0.
    for (const auto &c : cases) {
        CaptureStdout();
        CaptureStderr();
        const bool failed = c.call();
        EXPECT_EQ(GetCapturedStderr(), c.message);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_TRUE(failed) << c.message;
    }
    EXPECT_EQ(r.mem, std::vector<unsigned char>(256, 0));  // untouched

    // Another algorithm number is refused the same way.
    Region other(256, false);
    // Initialisation accepts algorithm 1 and records it, but brp_malloc serves only algorithm 0
    // here. The size can still be read, since it does not depend on the algorithm.
    ASSERT_EQ(brp_malloc_init_1(other.get(), 256, 1), 0);
    EXPECT_EQ(brp_get_alloc_alg(other.get()), 1);
    CaptureStderr();
    EXPECT_EQ(brp_malloc(other.get(), 1), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "malloc was used without init of array\n");
    EXPECT_EQ(brp_get_region_size(other.get()), 256u);
    EXPECT_EQ(brp_get_alloc_alg(nullptr), -1);
}

TEST(Region, FreeChecksAndMessages) {
    Region r(512);
    char *p = static_cast<char *>(brp_malloc(r.get(), 20));
    ASSERT_NE(p, nullptr);
    CaptureStderr();
    brp_free(r.get(), nullptr);
    brp_free(r.get(), p);
    EXPECT_EQ(GetCapturedStderr(), "");
    // The status is the last of the 11 header bytes, so it sits directly before the payload.
    EXPECT_EQ(p[-1], 'F');

    struct Case {
        void *ptr;
        const char *format;
    };
    // The pointer checks differ by position: offset 66 is one below the first possible payload,
    // 600 is beyond the 512 bytes, and p + 3 is in range but has no block header 11 bytes before
    // it.
    const Case cases[] = {
        {p, "%p is freed earlier\n"},
        {p + 3, "%p is garbage\n"},
        {r.mem.data() + 66, "%p corrupted, out of storage\n"},
        {r.mem.data() + 600, "%p corrupted, out of storage\n"},  // past the end
    };
    // All three functions must report the same text for the same pointer. Comparing the whole
    // buffer also shows that a reallocation refused for its pointer is not counted in the
    // statistics.
    for (const auto &c : cases) {
        const auto before = r.mem;
        CaptureStderr();
        brp_free(r.get(), c.ptr);
        EXPECT_EQ(GetCapturedStderr(), fmt_ptr(c.format, c.ptr));
        CaptureStderr();
        EXPECT_EQ(brp_realloc(r.get(), c.ptr, 5), nullptr);
        EXPECT_EQ(GetCapturedStderr(), fmt_ptr(c.format, c.ptr));
        CaptureStderr();
        EXPECT_EQ(brp_realloc_null(r.get(), c.ptr, 5), nullptr);
        EXPECT_EQ(GetCapturedStderr(), fmt_ptr(c.format, c.ptr));
        EXPECT_EQ(r.mem, before);
    }
}

TEST(RegionDeathTest, FreeNullAbortsOnBadPointers) {
    // In this style the child process runs the test again from the start, so it builds its own
    // region and prints its own addresses. The patterns therefore leave out the pointer.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Region r(512);
    char *p = static_cast<char *>(brp_malloc(r.get(), 20));
    brp_free(r.get(), p);
    // brp_free_null ends the process where brp_free only prints the message and returns.
    EXPECT_DEATH(brp_free_null(r.get(), p), "is freed earlier");
    EXPECT_DEATH(brp_free_null(r.get(), p + 1), "is garbage");
    EXPECT_DEATH(brp_free_null(r.get(), r.mem.data() + 10), "corrupted, out of storage");
}

TEST(Region, FreeNullWipesPayload) {
    Region r(512);
    char *p = static_cast<char *>(brp_malloc(r.get(), 16));
    std::memset(p, 'x', 16);
    brp_free_null(r.get(), p);
    EXPECT_EQ(p[-1], 'F');
    EXPECT_EQ(std::string(p, 16), std::string(16, '\0'));
}

TEST(Region, Realloc) {
    Region r(1024);
    void *a = brp_realloc(r.get(), nullptr, 8);
    EXPECT_EQ(r.off(a), 67u);  // as brp_malloc
    std::memcpy(a, "12345678", 8);
    char *b = static_cast<char *>(brp_realloc(r.get(), a, 4));
    ASSERT_NE(b, nullptr);
    // Shrinking also moves the data: the old 8-byte block could hold 4 bytes, yet a different
    // block comes back and the old one is marked free. Callers must use the returned pointer.
    EXPECT_NE(b, a);
    EXPECT_EQ(std::string(b, 4), "1234");
    EXPECT_EQ(static_cast<char *>(a)[-1], 'F');
    char *c = static_cast<char *>(brp_realloc(r.get(), b, 100));
    EXPECT_EQ(std::string(c, 4), "1234");
    EXPECT_EQ(b[-1], 'F');
    // A failed reallocation leaves the block valid and unchanged.
    EXPECT_EQ(brp_realloc(r.get(), c, 5000), nullptr);
    EXPECT_EQ(c[-1], 'U');
    EXPECT_EQ(std::string(c, 4), "1234");
}

TEST(Region, ReallocNullZeroesAndWipes) {
    Region r(1024);
    char *a = static_cast<char *>(brp_realloc_null(r.get(), nullptr, 8));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a, 8), std::string(8, '\0'));
    std::memcpy(a, "abcdefgh", 8);
    // Growing from 8 to 12 copies the 8 old bytes, zeroes the 4 new ones and wipes the old
    // payload. The expected string needs an explicit length because it contains null bytes.
    char *b = static_cast<char *>(brp_realloc_null(r.get(), a, 12));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b, 12), std::string("abcdefgh\0\0\0\0", 12));
    EXPECT_EQ(a[-1], 'F');
    EXPECT_EQ(std::string(a, 8), std::string(8, '\0'));
    // Sizes of 2^31 and more are refused, not truncated.
    EXPECT_EQ(brp_realloc_null(r.get(), b, (uint64_t{1} << 32) + 4), nullptr);
    // 2^31 is the first size above max_size32. The request before it, 2^32 + 4, would become 4 and
    // succeed if it were cut to 32 bits.
    EXPECT_EQ(brp_realloc_null(r.get(), b, uint64_t{1} << 31), nullptr);
    EXPECT_EQ(b[-1], 'U');
}

TEST(Region, MergesFreeRunsWhenTooSmall) {
    const uint64_t s1 = 30, s2 = 40, s3 = 50;
    // Merging two neighbours also reclaims the header between them: 30 + 40 + 11 = 81. The region
    // is sized so that the free rest is 80, one byte short, and only the merged pair can serve the
    // request.
    const uint64_t need = s1 + s2 + 11;
    // The free rest behind the third block is smaller than the request.
    Region r(67 + s1 + 11 + s2 + 11 + s3 + 11 + (need - 1));
    void *a = brp_malloc(r.get(), s1);
    void *b = brp_malloc(r.get(), s2);
    void *c = brp_malloc(r.get(), s3);
    ASSERT_NE(c, nullptr);
    brp_free(r.get(), a);
    brp_free(r.get(), b);
    EXPECT_EQ(r.picture(), "FFUF");
    void *m = brp_malloc(r.get(), need);
    EXPECT_EQ(m, a);
    // The merged block is used up exactly, so nothing is split off and the chain is one block
    // shorter.
    EXPECT_EQ(r.picture(), "UUF");
    EXPECT_EQ(field<uint64_t>(r.mem.data() + 56, 2), need);
}

TEST(Region, FailsAfterOneTurnWhenEverythingIsInUse) {
    Region r(400);
    std::vector<void *> ps;
    while (void *p = brp_malloc(r.get(), 20)) ps.push_back(p);
    // Each block takes 20 + 11 = 31 bytes, so the 344 bytes behind the region header hold at most
    // eleven.
    EXPECT_GT(ps.size(), 5u);
    EXPECT_EQ(r.picture().find('F'), std::string::npos);
    // With no free block to find, the circular search has to give up after one turn instead of
    // looping.
    EXPECT_EQ(brp_malloc(r.get(), 1), nullptr);
    // Freeing one block makes exactly that block available again.
    brp_free(r.get(), ps[2]);
    EXPECT_EQ(brp_malloc(r.get(), 20), ps[2]);
}

TEST(Region, DamagedNextElemNeitherHangsNorStraysOutside) {
    Region r(400);
    char *p = static_cast<char *>(brp_malloc(r.get(), 100));
    ASSERT_NE(brp_malloc(r.get(), 20), nullptr);
    // A fake header inside a payload, off the chain, as next_elem.
    p[10] = 'B';
    p[11] = 'R';
    const uint64_t fake_size = 5;
    std::memcpy(p + 12, &fake_size, 8);
    p[20] = 'U';
    void *fake = p + 10;
    // Offset 16 is next_elem. The fake header is not on the chain, so a search that stopped only
    // on returning to its starting block would go round for good; the 1000-byte request, which
    // cannot fit, forces a full search.
    std::memcpy(r.mem.data() + 16, &fake, 8);
    EXPECT_EQ(brp_malloc(r.get(), 1000), nullptr);
    // A next_elem outside the region falls back to the first block.
    void *outside = r.mem.data() + 4000;
    // The address lies 4000 bytes past the start of a 400-byte region, so following it would read
    // foreign memory.
    std::memcpy(r.mem.data() + 16, &outside, 8);
    void *q = brp_malloc(r.get(), 10);
    ASSERT_NE(q, nullptr);
    EXPECT_LT(r.off(q), 400u);
}

TEST(Region, AccountingInvariantAfterRandomOperations) {
    // The fixed seed makes each run repeat the same sequence, so a reported step number can be
    // reproduced.
    std::mt19937 rng(7);
    const uint64_t S = 8192;
    Region r(S);
    std::vector<void *> live;
    for (int step = 0; step < 3000; ++step) {
        const int op = static_cast<int>(rng() % 4);
        if (op < 2 || live.empty()) {
            // A null result just means that no block fits at the moment; it is not recorded and
            // the run goes on.
            if (void *p = brp_malloc(r.get(), rng() % 200)) live.push_back(p);
        } else if (op == 2) {
            const std::size_t i = rng() % live.size();
            brp_free(r.get(), live[i]);
            live.erase(live.begin() + static_cast<long>(i));
        } else {
            const std::size_t i = rng() % live.size();
            // On failure the old pointer stays in the list, which relies on a failed reallocation
            // leaving the old block in use.
            if (void *q = brp_realloc(r.get(), live[i], rng() % 300)) live[i] = q;
        }
        // The block count is the picture's length, so the buffer must not cut it short. At 11
        // bytes or more per block, 8192 bytes hold at most 739 blocks.
        const std::string pic = r.picture(S);
        const uint64_t blocks = pic.size();
        // Every byte belongs to a payload, a block header, the region header or the tail. For
        // blocks of 10, 20 and 181 bytes in a 300-byte region: 211 + 33 + 56 + 0 = 300.
        ASSERT_EQ(brp_get_free(r.get()) + brp_get_inuse(r.get()) + 11 * blocks + 56 + r.tail(), S)
            << "step " << step;
    }
    CaptureStdout();
    brp_return_allocation_stdout(r.get());
    const std::string out = GetCapturedStdout();
    // Only the closing line is compared. SIZE is the sum of all payloads, and DIRTY is everything
    // but the tail.
    const std::string last = out.substr(out.rfind("---->"));
    char expect[128];
    std::snprintf(expect, sizeof expect, "----> SIZE %lu DIRTY %lu\n",
                  static_cast<unsigned long>(brp_get_free(r.get()) + brp_get_inuse(r.get())),
                  static_cast<unsigned long>(S - r.tail()));
    EXPECT_EQ(last, expect);
}

TEST(Region, StdoutReportAndPicture) {
    Region r(300);
    void *a = brp_malloc(r.get(), 10);
    brp_malloc(r.get(), 20);
    brp_free(r.get(), a);
    CaptureStdout();
    brp_return_allocation_stdout(r.get());
    // The free rest is 300 - 56 - (11 + 10) - (11 + 20) - 11 = 181. The freed first block keeps
    // its place and size in the listing.
    EXPECT_EQ(GetCapturedStdout(),
              "1) STATUS F SIZE 10 ST 56 DC 11\n"
              "2) STATUS U SIZE 20 ST 56 DC 11\n"
              "3) STATUS F SIZE 181 ST 56 DC 11\n"
              "----> SIZE 211 DIRTY 300\n");
    EXPECT_EQ(r.picture(), "FUF");
    EXPECT_EQ(r.picture(2), "F");
    // A buffer of 3 still yields one letter, 4 yields two and 5 yields three: from 3 upwards the
    // text is two shorter than the buffer, while a buffer of 2 also yields one letter.
    EXPECT_EQ(r.picture(3), "F");
    EXPECT_EQ(r.picture(4), "FU");
    EXPECT_EQ(r.picture(5), "FUF");
    char one = 'x';
    brp_return_allocation_picture(r.get(), &one, 1);
    EXPECT_EQ(one, '\0');

    // Before the first allocation a region has no blocks. Both reports then print their complaint
    // to stdout, not stderr, and the caller's buffer keeps its contents.
    Region empty(300);
    CaptureStdout();
    brp_return_allocation_stdout(empty.get());
    char buf[4] = "abc";
    brp_return_allocation_picture(empty.get(), buf, sizeof buf);
    EXPECT_EQ(GetCapturedStdout(), "Incorrect data\nIncorrect data\n");
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(brp_get_free(empty.get()), 0u);
    EXPECT_EQ(brp_get_inuse(empty.get()), 0u);
}

TEST(Region, SummaryAllocationSize) {
    Region r(4096);
    // The summary counts one block header more than there were requests, so it starts at 11 + 56 =
    // 67. After the request for 5 bytes it is 5 + 22 + 56 = 83.
    EXPECT_EQ(brp_summary_allocation_size(r.get()), 11u + 56u);
    const uint64_t sizes[] = {5, 100, 0, 17, 9000};
    uint64_t total = 0, k = 0;
    for (uint64_t s : sizes) {
        brp_malloc(r.get(), s);  // the last one fails and still counts
        total += s;
        ++k;
        EXPECT_EQ(brp_summary_allocation_size(r.get()), total + 11 * (k + 1) + 56);
    }
}

TEST(Region, NextRegionInfoWalk) {
    Region r(300);
    void *hdr = nullptr;
    EXPECT_EQ(brp_get_next_region_info(r.get(), nullptr, &hdr), nullptr);
    // On failure the header output receives the address 1, not null, so callers must test the
    // returned pointer before using it.
    EXPECT_EQ(hdr, reinterpret_cast<void *>(1));
    void *a = brp_malloc(r.get(), 10);
    void *b = brp_malloc(r.get(), 20);
    EXPECT_EQ(brp_get_next_region_info(r.get(), nullptr, &hdr), a);
    EXPECT_EQ(r.off(hdr), 56u);
    EXPECT_EQ(brp_get_next_region_info(r.get(), a, &hdr), b);
    void *rest = brp_get_next_region_info(r.get(), b, &hdr);
    EXPECT_EQ(r.off(rest), 67u + 10 + 11 + 20 + 11);
    // The walk does not end with null after the last block but starts over, so a caller has to
    // notice the wrap itself, as tail() does by comparing offsets.
    EXPECT_EQ(brp_get_next_region_info(r.get(), rest, &hdr), a);  // wraps
    // Cleared so that the next check proves the failing call really wrote the value 1.
    hdr = nullptr;
    EXPECT_EQ(brp_get_next_region_info(r.get(), static_cast<char *>(a) + 1, &hdr), nullptr);
    EXPECT_EQ(hdr, reinterpret_cast<void *>(1));
    EXPECT_EQ(brp_get_next_region_info(r.get(), r.mem.data() + 60, &hdr), nullptr);
}

TEST(Region, PointerTable) {
    Region r(1024);
    EXPECT_EQ(brp_get_pointer_with_number(r.get(), 0), nullptr);  // no table
    ASSERT_EQ(brp_make_pointers_table(r.get(), 4), 0);
    // The header keeps the table's absolute address at offset 24. The table itself is an ordinary
    // block, here the first one.
    void *table = field<void *>(r.get(), 24);
    EXPECT_EQ(r.off(table), 67u);
    EXPECT_EQ(field<uint64_t>(r.get(), 48), 4u);
    // Success does not mean that nine slots exist: a second call returns 0 and leaves the table at
    // four.
    ASSERT_EQ(brp_make_pointers_table(r.get(), 9), 0);  // the first table stays
    EXPECT_EQ(field<void *>(r.get(), 24), table);
    EXPECT_EQ(field<uint64_t>(r.get(), 48), 4u);

    void *obj = brp_malloc(r.get(), 8);
    brp_set_pointer_to_number(r.get(), 0, obj);
    // A slot may hold any address, not just that of a block; here it is the region itself, in the
    // last valid slot.
    brp_set_pointer_to_number(r.get(), 3, r.get());
    brp_set_pointer_to_number(r.get(), 4, obj);  // ignored
    EXPECT_EQ(brp_get_pointer_with_number(r.get(), 0), obj);
    EXPECT_EQ(brp_get_pointer_with_number(r.get(), 1), nullptr);
    EXPECT_EQ(brp_get_pointer_with_number(r.get(), 3), r.get());
    EXPECT_EQ(brp_get_pointer_with_number(r.get(), 4), nullptr);
    // The number must be compared with the count before it is scaled by 8, as the product would
    // overflow.
    EXPECT_EQ(brp_get_pointer_with_number(r.get(), UINT64_MAX), nullptr);
    EXPECT_EQ(field<void *>(static_cast<char *>(table), 0), obj);  // unaligned slot 0
}

TEST(Region, OversizedProductsFail) {
    Region r(1024);
    const auto before = r.mem;
    struct Case {
        uint32_t count, elem;
    };
    // The products are 2^32, 2^31, 2^31 and 2^32 + 2. In 32-bit arithmetic the first would wrap to
    // 0 and the last to 2, and both would wrongly succeed.
    const Case cases[] = {{0x10000, 0x10000}, {0x80000000u, 1}, {2, 0x40000000u}, {3, 0x55555556u}};
    for (const auto &c : cases)
        EXPECT_EQ(brp_calloc(r.get(), c.count, c.elem), nullptr) << c.count << "x" << c.elem;
    // 2^29 slots of 8 bytes make 2^32, which would wrap to a zero-size table.
    EXPECT_EQ(brp_make_pointers_table(r.get(), 1u << 29), 1);
    EXPECT_EQ(brp_make_pointers_table(r.get(), 0x20000001u), 1);  // would wrap to 8 bytes
    EXPECT_EQ(field<void *>(r.get(), 24), nullptr);
    EXPECT_EQ(brp_get_next_elem(r.get()), nullptr);  // no block was laid out
    // The source is only two bytes long, so the refusal has to come before anything is copied.
    EXPECT_EQ(brp_dup(r.get(), "x", uint64_t{1} << 32), nullptr);
    // Only the statistics counted the refused requests.
    EXPECT_EQ(std::memcmp(r.mem.data() + 56, before.data() + 56, 1024 - 56), 0);
    void *z = brp_calloc(r.get(), 4, 8);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(z), 32), std::string(32, '\0'));
}

TEST(Region, StringAndByteCopies) {
    Region r(1024);
    char *s = brp_strdup(r.get(), "hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    // The block size lies at offset 2 of the 11-byte header, which is 9 bytes before the payload.
    EXPECT_EQ(field<uint64_t>(s - 9, 0), 6u);  // block size strlen + 1
    EXPECT_STREQ(brp_strndup(r.get(), "hello", 3), "hel");
    EXPECT_STREQ(brp_strndup(r.get(), "hi", 10), "hi");
    EXPECT_STREQ(brp_strndup(r.get(), "", 10), "");
    // The leading zero byte would end a string copy at once, so this shows that brp_dup goes by
    // length alone.
    const unsigned char raw[] = {0, 1, 2, 0xff};
    void *d = brp_dup(r.get(), raw, sizeof raw);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::memcmp(d, raw, sizeof raw), 0);
    EXPECT_EQ(brp_strdup(r.get(), nullptr), nullptr);
    // 80 - 67 leaves 13 payload bytes, fewer than the string needs.
    Region tiny(80);
    EXPECT_EQ(brp_strdup(tiny.get(), "a string too long for this region"), nullptr);
}

/* A map laid out inside a region as the rules compiler does: nodes and the
 * bucket array come from the region allocator, so nothing is aligned. */
string_map *build_map_in_region(void *region,
                                const std::vector<std::pair<std::string, uint64_t>> &kv) {
    // Build the same map on the heap first to get its exact chains.
    string_map heap{};
    // Copying finished chains puts each key in the right bucket without repeating the hash
    // computation here.
    for (const auto &[k, v] : kv) map_set_(&heap, k.c_str(), &v, sizeof v);
    auto *m = static_cast<string_map *>(brp_calloc(region, 1, sizeof(string_map)));
    auto *buckets = static_cast<unsigned char *>(brp_calloc(region, heap.nbuckets, 8));
    for (uint32_t i = 0; i < heap.nbuckets; ++i) {
        // Points to the link that the next copy must be stored in: first the bucket slot, then the
        // next field of the node just copied. This keeps the order of the chain.
        unsigned char *prev_link = buckets + 8 * i;
        unsigned char *n;
        std::memcpy(&n, static_cast<unsigned char *>(heap.buckets) + 8 * i, 8);
        for (; n != nullptr; std::memcpy(&n, n + 16, 8)) {
            // The key starts at offset 24 and is padded with its terminator to a multiple of 8. A
            // 15-character key takes 16 bytes and a 16-character key 24, which gives a node of 24
            // + 24 + 8 = 56 bytes.
            const std::size_t k = (std::strlen(reinterpret_cast<char *>(n + 24)) + 1 + 7) & ~7u;
            const std::size_t size = 24 + k + 8;
            // The byte copy still holds pointers into the heap map. The value pointer at 8 and the
            // next pointer at 16 are replaced below, before that map is released.
            auto *copy = static_cast<unsigned char *>(brp_dup(region, n, size));
            unsigned char *val = copy + 24 + k;
            unsigned char *null = nullptr;
            std::memcpy(copy + 8, &val, 8);
            // Ends the chain at this node until a later copy is linked in, so the last node is
            // left with null.
            std::memcpy(copy + 16, &null, 8);
            std::memcpy(prev_link, &copy, 8);
            prev_link = copy + 16;
        }
    }
    // The header is filled in an aligned local variable and copied as bytes, because the place
    // reserved in the region may be unaligned.
    string_map hdr{};
    hdr.buckets = buckets;
    hdr.nbuckets = heap.nbuckets;
    hdr.nnodes = heap.nnodes;
    std::memcpy(static_cast<void *>(m), &hdr, sizeof hdr);
    map_deinit_(&heap);
    return m;
}

TEST(Region, MapImageInsideRegionIsReadInPlace) {
    Region r(8192);
    std::vector<std::pair<std::string, uint64_t>> kv;
    // Numbers below 10 give 15-character keys and the others 16, so both padded key lengths occur.
    for (int i = 0; i < 40; ++i) kv.emplace_back("function_name_" + std::to_string(i), 1000 + i);
    string_map *m = build_map_in_region(r.get(), kv);
    for (const auto &[k, v] : kv) {
        const void *p = map_get_(m, k.c_str());
        ASSERT_NE(p, nullptr) << k;
        EXPECT_EQ(field<uint64_t>(p, 0), v);
    }
    EXPECT_EQ(map_get_(m, "function_name_40"), nullptr);
    int seen = 0;
    // Lookups alone would not reveal a duplicated or looping chain; the iteration must meet
    // exactly 40 nodes.
    map_iter it = map_iter_();
    while (map_next_(m, &it) != nullptr) ++seen;
    EXPECT_EQ(seen, 40);
}

}  // namespace
