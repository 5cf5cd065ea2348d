/*
 * Checks the mapped-page query against memory whose layout the tests control, mostly anonymous
 * mappings. The query remembers one process-wide range of pages, so earlier answers can change
 * later ones. The fixture therefore clears that range around each test, and the order of queries
 * within a test matters.
 */
#include "util/valid_ptr.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "vrex.h"

namespace {

class ValidPtr : public testing::Test {
  protected:
    void SetUp() override {
        vrex::reset_valid_ptr_cache();
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    }
    void TearDown() override { vrex::reset_valid_ptr_cache(); }

    // Three pages with the middle one unmapped.
    char *map_with_hole() {
        // One mapping of three pages guarantees that they are adjacent; the hole stays unmapped
        // only while nothing else is mapped there.
        void *p =
            mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        auto *base = static_cast<char *>(p);
        munmap(base + page_, page_);
        return base;
    }
    // Frees the outer pages separately, so anything mapped into the hole since then is left alone.
    void unmap(char *base) {
        munmap(base, page_);
        munmap(base + 2 * page_, page_);
    }

    std::size_t page_ = 0;
};

TEST_F(ValidPtr, MappedAndUnmappedAddresses) {
    int on_stack = 0;
    auto heap = std::make_unique<int>(1);
    EXPECT_EQ(vrex_is_valid_ptr(&on_stack), 1);
    vrex::reset_valid_ptr_cache();
    EXPECT_EQ(vrex_is_valid_ptr(heap.get()), 1);
    EXPECT_EQ(vrex_is_valid_ptr(nullptr), 0);
    EXPECT_EQ(vrex_is_valid_ptr(reinterpret_cast<void *>(uintptr_t{0x10})), 0);  // page 0

    // A range left from the earlier queries could span the new mapping and make the hole answer 1.
    vrex::reset_valid_ptr_cache();
    char *base = map_with_hole();
    ASSERT_NE(base, nullptr);
    // The hole is asked first; once both neighbours are known it would answer 1.
    EXPECT_EQ(vrex_is_valid_ptr(base + page_ + 5), 0);
    EXPECT_EQ(vrex_is_valid_ptr(base + page_ - 1), 1);
    EXPECT_EQ(vrex_is_valid_ptr(base + 2 * page_), 1);
    unmap(base);
}

// The cache holds one range of pages: once the pages on both sides of a
// hole were found mapped, the hole answers from the range.
TEST_F(ValidPtr, PagesBetweenKnownPagesAnswerFromTheRange) {
    char *base = map_with_hole();
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(vrex_is_valid_ptr(base), 1);
    ASSERT_EQ(vrex_is_valid_ptr(base + 2 * page_), 1);
    EXPECT_EQ(vrex_is_valid_ptr(base + page_), 1);
    vrex::reset_valid_ptr_cache();
    // Same address and mapping as before: only the reset turns the answer from 1 to 0.
    EXPECT_EQ(vrex_is_valid_ptr(base + page_), 0);
    unmap(base);
}

TEST_F(ValidPtr, ConcurrentCallersAgree) {
    constexpr int kThreads = 8;
    constexpr int kPages = 64;
    void *p = mmap(nullptr, kPages * page_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto *base = static_cast<char *>(p);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (int i = 0; i < kPages; ++i) {
                    // 7 and 64 share no factor, so each thread visits all 64 pages once per round,
                    // in its own order: thread 1 starts 13, 20, 27.
                    const int page = (i * 7 + t * 13) % kPages;
                    if (vrex_is_valid_ptr(base + page * page_ + 1) != 1) ++wrong;
                    if (vrex_is_valid_ptr(nullptr) != 0) ++wrong;
                }
        });
    }
    // Joining comes before the count is read and the pages are unmapped, as the threads use both.
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    munmap(base, kPages * page_);
}

}  // namespace
