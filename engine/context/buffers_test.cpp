/*
 * Checks two text buffers through their exported C calls: a prepared table of fixed-size entries,
 * split into a request part and a dynamic part, and a queue buffer that keeps a trail of letters
 * with the newest in front. Both live in module-wide state that outlasts a test, so each fixture
 * puts its buffer back to a known state before and after every test. The prepared tests follow the
 * cycle of add, fix, add dynamic, restore and clear. The queue tests set a threshold first, then
 * add letters and compare the joined text, its length and its place in the storage.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "context/buffers.h"
#include "vrex.h"

namespace {

// ------------------------------------------------------------ prepared buffer

class PreparedBuffer : public ::testing::Test {
  protected:
    void SetUp() override { vrex_clear_prepared_buffer(); }
    void TearDown() override { vrex_clear_prepared_buffer(); }
};

// The request part takes 80 entries and the whole table 100, so after a full request part exactly
// 20 dynamic entries still fit.
TEST_F(PreparedBuffer, RequestPartThenDynamicPart) {
    for (int i = 0; i < 80; ++i)
        ASSERT_EQ(vrex_add_prepared_buffer_req_data(("req" + std::to_string(i)).c_str()), 1);
    // A refused add returns -1 and leaves the length as it was.
    EXPECT_EQ(vrex_add_prepared_buffer_req_data("one too many"), -1);
    EXPECT_EQ(vrex_prepared_buffer_length(), 80);
    EXPECT_EQ(vrex_is_prepared_buffer_fixed(), 0);
    vrex_fix_prepared_buffer();
    // The call returns the number of fixed entries, not a plain 1, and 0 as long as nothing is
    // fixed.
    EXPECT_EQ(vrex_is_prepared_buffer_fixed(), 80);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(vrex_add_prepared_buffer_dyn_data(("dyn" + std::to_string(i)).c_str()), 1);
    EXPECT_EQ(vrex_add_prepared_buffer_dyn_data("one too many"), -1);
    EXPECT_EQ(vrex_prepared_buffer_length(), 100);
    // Dynamic entries continue the numbering of the request part: dyn19 is at 80 + 19 = 99.
    EXPECT_STREQ(vrex_prepared_buffer_get(99), "dyn19");
    // Restoring drops the length back to the fixed 80, so only the dynamic entries go.
    vrex_restore_buffer_for_dynamic();
    EXPECT_EQ(vrex_prepared_buffer_length(), 80);
    // Index 80 held dyn0 a moment ago; reads are bounded by the current length, not by what was
    // once written.
    EXPECT_EQ(vrex_prepared_buffer_get(80), nullptr);
    EXPECT_EQ(vrex_add_prepared_buffer_dyn_data("next call"), 1);
    EXPECT_STREQ(vrex_prepared_buffer_get(80), "next call");
    EXPECT_STREQ(vrex_prepared_buffer_get(0), "req0");
    vrex_clear_prepared_buffer();
    EXPECT_EQ(vrex_prepared_buffer_length(), 0);
    // Clearing also lifts the fixed mark, so the next request starts from nothing.
    EXPECT_EQ(vrex_is_prepared_buffer_fixed(), 0);
}

// Null text returns 0 and adds nothing, which keeps it apart from -1 for a full table.
TEST_F(PreparedBuffer, NullTextAndBadIndexes) {
    EXPECT_EQ(vrex_add_prepared_buffer_req_data(nullptr), 0);
    EXPECT_EQ(vrex_add_prepared_buffer_dyn_data(nullptr), 0);
    EXPECT_EQ(vrex_prepared_buffer_length(), 0);
    ASSERT_EQ(vrex_add_prepared_buffer_req_data("a"), 1);
    // With one entry only index 0 is valid. The value 1 is the first index past the end, and 1 <<
    // 30 would overflow an int if it were scaled by the entry size before the range check.
    for (int i : {-1, 1, 100, 1 << 30}) EXPECT_EQ(vrex_prepared_buffer_get(i), nullptr);
}

TEST_F(PreparedBuffer, LongTextIsCutAndOverwritesCleanly) {
    const std::string long_text(5000, 'L');
    ASSERT_EQ(vrex_add_prepared_buffer_dyn_data(long_text.c_str()), 1);
    // An entry has 4096 bytes and the last one is kept for the NUL, so 4095 of the 5000 characters
    // remain.
    EXPECT_EQ(std::strlen(vrex_prepared_buffer_get(0)), 4095u);
    // Nothing was fixed, so the restore goes back to length 0 and the next add lands on the long
    // entry.
    vrex_restore_buffer_for_dynamic();
    ASSERT_EQ(vrex_add_prepared_buffer_dyn_data("short"), 1);
    EXPECT_STREQ(vrex_prepared_buffer_get(0), "short");
}

// Whatever was written before, an entry holds its text and NULs up to its
// last byte, as a copy into a cleared table gives it.
TEST_F(PreparedBuffer, EveryByteAfterTheTextIsNul) {
    auto expect_entry = [](int i, const std::string &text) {
        const char *entry = vrex_prepared_buffer_get(i);
        ASSERT_NE(entry, nullptr);
        // The compare takes a set number of bytes, and the loop after it reads on to the end of
        // the entry, where a string compare would stop at the first NUL.
        EXPECT_EQ(std::string(entry, text.size()), text);
        for (std::size_t b = text.size(); b < 4096; ++b)
            ASSERT_EQ(entry[b], '\0') << "entry " << i << " byte " << b;
    };
    const std::string long_text(5000, 'L');
    ASSERT_EQ(vrex_add_prepared_buffer_req_data("request text"), 1);
    // Fixing one entry makes the long text and "mid" share index 1, so the short text has 4095 old
    // characters to hide.
    vrex_fix_prepared_buffer();
    ASSERT_EQ(vrex_add_prepared_buffer_dyn_data(long_text.c_str()), 1);
    vrex_restore_buffer_for_dynamic();
    ASSERT_EQ(vrex_add_prepared_buffer_dyn_data("mid"), 1);
    expect_entry(1, "mid");
    vrex_clear_prepared_buffer();
    ASSERT_EQ(vrex_add_prepared_buffer_req_data("r"), 1);
    ASSERT_EQ(vrex_add_prepared_buffer_req_data(""), 1);
    expect_entry(0, "r");
    expect_entry(1, "");
    vrex_clear_prepared_buffer();
    // Index 0 last held "r" and index 1 an empty text, while index 2 is new to this test; all must
    // read as empty.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(vrex_add_prepared_buffer_dyn_data(""), 1);
    for (int i = 0; i < 3; ++i) expect_entry(i, "");
}

// Entries are read whenever the caller wants: after later entries were
// added, in any order, or through a pointer handed out before the entry was
// replaced (it shows the entry's text, as a table written at every add
// would). Every entry read holds its text and NULs up to its last byte.
TEST_F(PreparedBuffer, EntriesReadLateOrThroughEarlierPointers) {
    // Lengths vary with index and round so that a refill is sometimes longer and sometimes shorter
    // than the text before it. For entry 58 in round 0 the length is 2146 % 300 = 46 letters 'g',
    // then "58"; in round 1 it is 57 letters, then "158".
    auto text_of = [](int i, int round) {
        return std::string(static_cast<std::size_t>((i * 37 + round * 11) % 300),
                           static_cast<char>('a' + i % 26)) +
               std::to_string(round * 100 + i);
    };
    auto expect_entry = [](const char *entry, const std::string &text) {
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(std::string(entry, text.size()), text);
        for (std::size_t b = text.size(); b < 4096; ++b) {
            ASSERT_EQ(entry[b], '\0') << b;
        }
    };
    // Keeps a pointer to entry 58 across rounds, over a clear and a complete refill.
    const char *held = nullptr;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 60; ++i)
            ASSERT_EQ(vrex_add_prepared_buffer_req_data(text_of(i, round).c_str()), 1);
        vrex_fix_prepared_buffer();
        // From the second round on, the old pointer must show the new text before anything asks
        // for entry 58 again.
        if (held != nullptr) {
            EXPECT_EQ(std::string(held), text_of(58, round));
        }
        // Every other entry, newest first, only after all were added.
        for (int i = 59 - round; i >= 0; i -= 2)
            expect_entry(vrex_prepared_buffer_get(i), text_of(i, round));
        // In rounds 0 and 2 the loop above visits odd indexes only, so this is the first time
        // entry 58 is asked for in that round.
        held = vrex_prepared_buffer_get(58);
        // This text is replaced before anyone reads it, so the later read must show "second"
        // alone.
        ASSERT_EQ(vrex_add_prepared_buffer_dyn_data("dynamic, first"), 1);
        vrex_restore_buffer_for_dynamic();
        ASSERT_EQ(vrex_add_prepared_buffer_dyn_data("second"), 1);
        const char *dynamic = vrex_prepared_buffer_get(60);
        expect_entry(dynamic, "second");
        vrex_restore_buffer_for_dynamic();
        ASSERT_EQ(vrex_add_prepared_buffer_dyn_data("third, the longest"), 1);
        // The pointer was fetched while the entry said "second" and is not fetched again after the
        // replacement.
        expect_entry(dynamic, "third, the longest");
        for (int i = 0; i < 61; ++i)
            expect_entry(vrex_prepared_buffer_get(i),
                         i < 60 ? text_of(i, round) : std::string("third, the longest"));
        vrex_clear_prepared_buffer();
        // After a clear the index is out of range, but the pointer handed out earlier still reads
        // as an empty entry.
        expect_entry(held, "");
    }
}

// ------------------------------------------------------------ queue buffer

class QueueBuffer : public ::testing::Test {
  protected:
    void SetUp() override { vrex::queue_buffer_reset_for_tests(); }
    void TearDown() override { vrex::queue_buffer_reset_for_tests(); }

    static std::string text() { return vrex_queue_buffer_string(); }

    // The text lies inside the storage, and its recorded length ends at its NUL.
    static void expect_inside_storage() {
        const auto storage = vrex::queue_buffer_storage();
        const char *s = vrex_queue_buffer_string();
        const uint64_t len = vrex_queue_buffer_string_len();
        ASSERT_GE(s, storage.data());
        // The bound is strict because the NUL at s + len must lie inside the storage too.
        ASSERT_LT(s + len, storage.data() + storage.size());
        EXPECT_EQ(s[len], '\0');
        EXPECT_EQ(std::strlen(s), len);
    }
};

// Without an initialisation, adding and uppercasing have no effect, and the text is an empty
// string rather than null.
TEST_F(QueueBuffer, BeforeInitialisation) {
    EXPECT_EQ(vrex_queue_buffer_string_len(), 0u);
    EXPECT_STREQ(vrex_queue_buffer_string(), "");
    vrex_queue_buffer_add('a');
    vrex_queue_buffer_uppercase_last();
    EXPECT_STREQ(vrex_queue_buffer_string(), "");
}

TEST_F(QueueBuffer, NewestFirst) {
    vrex_queue_buffer_init(2);
    EXPECT_EQ(text(), "");
    for (char c : {'a', 'b', 'c'}) vrex_queue_buffer_add(c);
    EXPECT_EQ(text(), "c|b|a|");
    // Each letter takes two characters, itself and its '|', so three letters give 6.
    EXPECT_EQ(vrex_queue_buffer_string_len(), 6u);
    expect_inside_storage();
}

// A letter equal to the newest one is dropped when fewer operations than the threshold were
// counted since that letter was last added or folded. With threshold 2, "a+a" counts one and
// folds, while "a++a" counts two and records the second letter.
TEST_F(QueueBuffer, Folding) {
    struct Case {
        uint64_t threshold;
        const char *steps;  // letters are added, '+' counts an operation
        const char *expect;
    };
    const Case cases[] = {
        {2, "aa", "a|"},       {2, "a++a", "a|a|"},
        {2, "a+a", "a|"},      {2, "a+a+a", "a|"},    // a fold resets the operation count
        {2, "a+a++a", "a|a|"}, {2, "aba", "a|b|a|"},  // only the newest letter folds
        {0, "aaa", "a|a|a|"},                         // threshold 0 never folds
        {1, "aa", "a|"},       {1, "a+a", "a|a|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.steps);
        // The fixture resets once for the whole table of cases, so the initialisation itself must
        // empty the trail and the operation count.
        vrex_queue_buffer_init(c.threshold);
        for (const char *p = c.steps; *p; ++p) {
            if (*p == '+')
                vrex_queue_buffer_anyop();
            else
                vrex_queue_buffer_add(*p);
        }
        EXPECT_EQ(text(), c.expect);
    }
}

TEST_F(QueueBuffer, UppercaseLast) {
    vrex_queue_buffer_init(2);
    vrex_queue_buffer_uppercase_last();
    EXPECT_EQ(text(), "");
    vrex_queue_buffer_add('y');
    vrex_queue_buffer_add('x');
    vrex_queue_buffer_uppercase_last();
    EXPECT_EQ(text(), "X|y|");
    vrex_queue_buffer_add('1');
    // A digit has no upper case and stays as it is; the older letters are not touched either.
    vrex_queue_buffer_uppercase_last();
    EXPECT_EQ(text(), "1|X|y|");
}

TEST_F(QueueBuffer, NulLetterIsNotRecorded) {
    vrex_queue_buffer_init(0);
    vrex_queue_buffer_add('a');
    // A stored NUL would end the C string ahead of the older letters.
    vrex_queue_buffer_add('\0');
    EXPECT_EQ(text(), "a|");
    EXPECT_EQ(vrex_queue_buffer_string_len(), 2u);
}

// The expected trail of n additions of alternating letters, newest first.
std::string alternating(int n, int keep) {
    std::string s;
    // The size counts characters, two per letter, so the loop stops after keep letters. For 513
    // and 512 it runs from i = 512 down to 1 and leaves out the oldest.
    for (int i = n - 1; i >= 0 && static_cast<int>(s.size()) < 2 * keep; --i) {
        s += (i % 2) ? 'b' : 'a';
        s += '|';
    }
    return s;
}

// The letters alternate so that none folds, and 512 letters of two characters make the 1024
// expected below.
TEST_F(QueueBuffer, FiveHundredThirteenKeepsTheNewest512) {
    vrex_queue_buffer_init(2);
    for (int i = 0; i < 513; ++i) vrex_queue_buffer_add((i % 2) ? 'b' : 'a');
    EXPECT_EQ(vrex_queue_buffer_string_len(), 1024u);
    EXPECT_EQ(text(), alternating(513, 512));
    EXPECT_EQ(text().front(), 'a');
    EXPECT_EQ(text().back(), '|');
    expect_inside_storage();
}

TEST_F(QueueBuffer, ThreeThousandStayInsideTheStorage) {
    vrex_queue_buffer_init(2);
    const auto storage = vrex::queue_buffer_storage();
    bool moved = false;
    const char *previous = vrex_queue_buffer_string();
    for (int i = 0; i < 3000; ++i) {
        vrex_queue_buffer_add((i % 2) ? 'b' : 'a');
        const char *now = vrex_queue_buffer_string();
        // A start address higher than the one before shows that the text was moved back up inside
        // the storage; the test must reach that case to mean anything.
        moved |= now > previous;
        previous = now;
        expect_inside_storage();
        ASSERT_LE(vrex_queue_buffer_string_len(), 1024u);
    }
    EXPECT_TRUE(moved);
    EXPECT_EQ(vrex_queue_buffer_string_len(), 1024u);
    EXPECT_EQ(text(), alternating(3000, 512));
    EXPECT_EQ(text().back(), '|');
    EXPECT_EQ(storage.back(), '\0');
}

}  // namespace
