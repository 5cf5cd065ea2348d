/*
 * Exercises the ten fixed parameter slots and the per-thread RCE logger flag, partly through the
 * exported calls and partly through the internal functions and variables. The slot tests describe
 * a call by appending values, then compare what the slot holds (at most 1024 bytes) with the whole
 * text that the checks read. The slots, their count and the regex limit flag outlive a single
 * test, so the fixture resets the slots around each one, and a new call has to start with
 * vrex_free_func_params_new.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "context/params.h"
#include "util/regex.h"
#include "vrex.h"

namespace {

using namespace std::string_literals;

class FixedSlots : public ::testing::Test {
  protected:
    void SetUp() override { vrex::params_reset_for_tests(); }
    void TearDown() override { vrex::params_reset_for_tests(); }

    static void add(const std::string &v) {
        // Passing size() keeps embedded NULs in the value. A failed ASSERT here returns from this
        // helper only, so the calling test carries on.
        ASSERT_EQ(vrex_add_func_param_new(v.data(), v.size()), 0);
    }
};

TEST_F(FixedSlots, PrefixesAreInPlaceFromTheStart) {
    for (int i = 0; i < VREX_PARAM_MAX; ++i) {
        const std::string prefix = "PHPFP_"s + static_cast<char>('A' + i) + "=";
        EXPECT_EQ(std::string(vrex_params_new[i], kParamPrefixSize), prefix);
    }
    // The eleventh entry is not a slot: its name takes ten characters, so the eight-byte prefix
    // does not apply to it.
    EXPECT_STREQ(vrex_params_new[10], "PHPFP_NAM=");
}

TEST_F(FixedSlots, TenAreAcceptedTheEleventhIsRefused) {
    for (int i = 0; i < VREX_PARAM_MAX; ++i) add("v" + std::to_string(i));
    // With the count at 10 the append returns before it writes anything, so slot 9 and the entry
    // behind it keep their text.
    EXPECT_EQ(vrex_add_func_param_new("x", 1), -1);
    EXPECT_EQ(vrex_add_func_param_value_new("x", 1), -1);
    EXPECT_EQ(vrex_add_func_param_value_add_new("x", 1), -1);
    EXPECT_EQ(vrex_get_params_new_numb(), 10);
    EXPECT_STREQ(vrex_param_value(9), "v9");
    EXPECT_STREQ(vrex_params_new[10], "PHPFP_NAM=");
}

TEST_F(FixedSlots, FreeThenAppendReplacesSlotZero) {
    add("first-long-value");
    add("second");
    // Freeing sets the count to 0 but leaves the old bytes in place. The next append ends its
    // value with a NUL, which is what hides the rest of "first-long-value" behind "new".
    vrex_free_func_params_new();
    EXPECT_EQ(vrex_get_params_new_numb(), 0);
    add("new");
    EXPECT_EQ(vrex_get_params_new_numb(), 1);
    EXPECT_STREQ(vrex_param_value(0), "new");
    EXPECT_EQ(vrex_params_new_len[0], 3);
}

TEST_F(FixedSlots, RawEntryIsTheEnvironmentText) {
    add("abc");
    // The raw accessor points at the start of the entry, so the name comes with the value.
    EXPECT_STREQ(vrex_get_params_new_raw(0), "PHPFP_A=abc");
    EXPECT_EQ(vrex_get_params_new_raw(1), nullptr);
    EXPECT_EQ(vrex_get_params_new_raw(-1), nullptr);
    EXPECT_EQ(vrex_get_params_new_raw(10), nullptr);
}

// Values are stored with all their bytes up to the cap, then a NUL.
TEST_F(FixedSlots, StoredBytesAndRecordedLength) {
    struct Case {
        std::string value;
        int32_t stored;
    };
    // 1024 and 1025 lie on either side of the cap. In the value of 1 << 20 spaces the slot holds
    // spaces alone, and only the whole text still has the tail. The s suffix on the last literal
    // keeps the bytes after its NUL: 1 + 1 + 26 = 28.
    const std::vector<Case> cases = {
        {"", 0},
        {"rb", 2},
        {std::string(1024, 'x'), 1024},
        {std::string(1025, 'y'), 1024},
        {std::string(5000, 'z'), 1024},
        {std::string(1 << 20, ' ') + "true;id", 1024},
        {"a\0<?php system($_GET[c]); ?>"s, 28},  // a payload behind a NUL
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.size());
        vrex_free_func_params_new();
        add(c.value);
        EXPECT_EQ(vrex_params_new_len[0], c.stored);
        const char *v = vrex_param_value(0);
        EXPECT_EQ(std::string(v, c.stored), c.value.substr(0, c.stored));
        EXPECT_EQ(v[c.stored], '\0');
        // The checks judge the whole value, NUL-terminated after it.
        const std::string_view whole = vrex_param_text(0);
        EXPECT_EQ(whole, c.value);
        // Holds for both sources of the text: a short value ends in the slot's own NUL, a long one
        // in that of the std::string copy.
        EXPECT_EQ(whole.data()[whole.size()], '\0');
    }
    // A short value in a slot that held a long one is seen alone.
    vrex_free_func_params_new();
    add("short");
    EXPECT_EQ(vrex_param_text(0), "short");
    EXPECT_EQ(vrex_param_text(1), "");  // not in use
    EXPECT_EQ(vrex_param_text(-1), "");
    EXPECT_EQ(vrex_param_text(VREX_PARAM_MAX), "");
}

// A judged call's long values are read where the caller holds them, short
// ones are in their slots as always; once the call is over a borrowed value
// is gone (its slot's bytes are left, and reading it reports a limit), while
// a copied one stays.
TEST_F(FixedSlots, BorrowedLongValuesAreReadInPlaceUntilTheCallEnds) {
    const std::string long_value = std::string(5000, 'z') + "tail";
    // Exactly as long as the cap, so it is not a long value: it is copied into its slot even when
    // borrowing is asked for.
    const std::string exact(VREX_PARAM_VALUE_MAX, 'e');
    // The fixture's reset does not touch the regex limit flag. This call clears it, and the
    // limit_reached checks below depend on that.
    vrex_free_func_params_new();
    ASSERT_EQ(vrex::append_param_borrowed(long_value.data(), long_value.size()), 0);
    ASSERT_EQ(vrex::append_param_borrowed("short", 5), 0);
    ASSERT_EQ(vrex::append_param_borrowed(exact.data(), exact.size()), 0);
    ASSERT_EQ(vrex::append_param(long_value.data(), long_value.size()), 0);
    EXPECT_EQ(vrex_param_text(0).data(), long_value.data());  // no copy
    EXPECT_EQ(vrex_param_text(0), long_value);
    EXPECT_EQ(vrex_param_text(1), "short");
    EXPECT_NE(vrex_param_text(1).data(), static_cast<const void *>("short"));
    EXPECT_EQ(vrex_param_text(2), exact);  // fits its slot: copied there
    EXPECT_NE(vrex_param_text(3).data(), long_value.data());
    EXPECT_EQ(vrex_params_new_len[0], VREX_PARAM_VALUE_MAX);
    EXPECT_FALSE(vrex::regex::limit_reached());

    vrex::end_borrowed_params();
    EXPECT_EQ(vrex_param_text(1), "short");
    EXPECT_EQ(vrex_param_text(2), exact);
    EXPECT_EQ(vrex_param_text(3), long_value);
    EXPECT_FALSE(vrex::regex::limit_reached());
    // Slot 0 is read last on purpose: reading a value that is gone raises the limit flag, which
    // the check just above needs to find unset.
    EXPECT_EQ(vrex_param_text(0), long_value.substr(0, VREX_PARAM_VALUE_MAX));
    EXPECT_TRUE(vrex::regex::limit_reached());

    // The next call describes its values afresh.
    vrex_free_func_params_new();
    EXPECT_FALSE(vrex::regex::limit_reached());
    ASSERT_EQ(vrex::append_param_borrowed(long_value.data(), long_value.size()), 0);
    EXPECT_EQ(vrex_param_text(0), long_value);
    vrex::end_borrowed_params();
    vrex_free_func_params_new();
    add(long_value);
    EXPECT_EQ(vrex_param_text(0), long_value);
    // The earlier end already cleared the borrowing mark and this value was copied, so the call
    // returns at once.
    vrex::end_borrowed_params();  // nothing borrowed: nothing changes
    EXPECT_EQ(vrex_param_text(0), long_value);
    EXPECT_FALSE(vrex::regex::limit_reached());
}

TEST_F(FixedSlots, NullSourceIsAnEmptyValue) {
    // The length 7 is ignored for a null source and 0 is recorded, unlike the lists, which record
    // the requested length.
    ASSERT_EQ(vrex_add_func_param_new(nullptr, 7), 0);
    EXPECT_EQ(vrex_params_new_len[0], 0);
    EXPECT_STREQ(vrex_param_value(0), "");
}

TEST_F(FixedSlots, IteratingVisitsEverySlotThenEnds) {
    add("one");
    add("two");
    add("three");
    int index = 0;
    uint32_t length = 99;
    std::vector<std::string> seen;
    // Each hit moves index on by one. At index 3, equal to the count, the call returns null and
    // sets index to -1 and length to 0; -1 is no slot either, so calling again does not restart
    // the walk.
    while (const char *v = vrex_get_params_new(&index, &length)) {
        EXPECT_EQ(length, std::strlen(v));
        seen.emplace_back(v);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(index, -1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(vrex_get_params_new(&index, &length), nullptr);
    EXPECT_EQ(index, -1);
}

TEST_F(FixedSlots, IndexAccessorDoesNotAdvance) {
    add("one");
    add("four");
    int index = 1;
    uint32_t length = 0;
    EXPECT_STREQ(vrex_get_params_index_new(&index, &length), "four");
    EXPECT_EQ(index, 1);
    EXPECT_EQ(length, 4u);
    // Two slots are filled, so 2 is the first index past the count, while 10 and 11 lie beyond the
    // slots altogether.
    for (int bad : {-5, 2, 10, 11}) {
        index = bad;
        length = 7;
        EXPECT_EQ(vrex_get_params_index_new(&index, &length), nullptr);
        EXPECT_EQ(index, -1);
        EXPECT_EQ(length, 0u);
    }
    EXPECT_EQ(vrex_get_params_new(nullptr, &length), nullptr);
}

// ------------------------------------------------------------ RCE logger flag

TEST(RceLoggerFlag, IsPerThread) {
    // Set here before the other thread starts, so that a flag shared between threads would show up
    // there as 1 instead of 0.
    vrex_set_logger_rce();
    EXPECT_EQ(vrex_is_rce_logger_log_mode(), 1);
    int seen_fresh = -1;
    int seen_after_set = -1;
    std::thread other([&] {
        seen_fresh = vrex_is_rce_logger_log_mode();
        vrex_set_logger_rce();
        seen_after_set = vrex_is_rce_logger_log_mode();
    });
    other.join();
    EXPECT_EQ(seen_fresh, 0);
    EXPECT_EQ(seen_after_set, 1);
    // Also leaves the flag of this thread cleared for tests that run later on it.
    vrex_reset_logger_rce();
    EXPECT_EQ(vrex_is_rce_logger_log_mode(), 0);
}

TEST(RceLoggerFlag, ThreadsSetAndResetIndependently) {
    constexpr int kThreads = 4;
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &results] {
            int ok = 1;
            for (int round = 0; round < 1000; ++round) {
                // Threads with odd and even t do the opposite in the same round: in round 0,
                // threads 1 and 3 set the flag while 0 and 2 reset it. A shared flag could then be
                // changed between a thread's write and its read.
                if ((round + t) % 2)
                    vrex_set_logger_rce();
                else
                    vrex_reset_logger_rce();
                ok &= vrex_is_rce_logger_log_mode() == (round + t) % 2;
            }
            // Each thread writes only its own element of a vector that is never resized, and the
            // results are read after all joins, so no lock is needed.
            results[t] = ok;
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(results, std::vector<int>(kThreads, 1));
}

}  // namespace
