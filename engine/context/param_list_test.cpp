/*
 * Exercises the exported parameter-list calls on one zero-initialised list that the fixture owns
 * and empties after each test. The tests append values and then read the nodes directly, comparing
 * stored text, recorded length, numbering and the error flag. Freeing leaves the error flag alone,
 * so once raised it stays set for the rest of that test.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "vrex.h"

namespace {

class ParamList : public ::testing::Test {
  protected:
    void TearDown() override { vrex_free_func_params(&list); }
    vrex_func_params list{};
};

TEST_F(ParamList, AppendCases) {
    struct Case {
        const char *value;
        int32_t len;
        std::string stored;
        int32_t recorded;
    };
    const std::string big(5000, 'q');
    // The recorded length is the requested one capped at 1024, not the number of bytes copied:
    // "ab" with length 10 stores 2 bytes but records 10, and 5000 is cut to 1024.
    const std::vector<Case> cases = {
        {nullptr, 5, "", 5},
        {"abcdef", 3, "abc", 3},
        {"ab", 10, "ab", 10},
        {big.c_str(), 5000, std::string(1024, 'q'), 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        // Emptied first, so that list.first below is the node of this case.
        vrex_free_func_params(&list);
        ASSERT_EQ(vrex_add_func_param(&list, c.value, c.len), 0);
        ASSERT_NE(list.first, nullptr);
        EXPECT_EQ(list.first->value, c.stored);
        EXPECT_EQ(list.first->len, c.recorded);
        EXPECT_EQ(list.first->value_add, nullptr);
    }
}

TEST_F(ParamList, NodesAreLinkedAndNumberedInOrder) {
    int ctx = 0;
    ASSERT_EQ(vrex_add_func_param(&list, "a", 1), 0);
    ASSERT_EQ(vrex_add_func_param_value(&list, "b", &ctx, 1), 0);
    ASSERT_EQ(vrex_add_func_param_value_add(&list, "c", "extra text", 1), 0);
    ASSERT_EQ(vrex_add_func_param_value_add(&list, "d", nullptr, 1), 0);
    EXPECT_EQ(list.count, 4u);
    std::string values;
    uint32_t expect_index = 1;
    for (const vrex_func_param *n = list.first; n; n = n->next, ++expect_index) {
        values += n->value;
        EXPECT_EQ(n->index, expect_index);
    }
    EXPECT_EQ(values, "abcd");
    EXPECT_EQ(list.last->index, 4u);
    EXPECT_STREQ(list.first->next->next->value_add, "extra text");
    EXPECT_EQ(list.last->value_add, nullptr);
    EXPECT_EQ(list.error, 0u);
}

TEST_F(ParamList, NegativeLengthIsRefused) {
    ASSERT_EQ(vrex_add_func_param(&list, "keep", 4), 0);
    // A negative length is refused before a node is made, so count and last still describe "keep"
    // after all six calls.
    for (int32_t len : {-1, -1024, INT32_MIN}) {
        EXPECT_EQ(vrex_add_func_param(&list, "abc", len), -1);
        EXPECT_EQ(vrex_add_func_param_value_add(&list, "abc", "x", len), -1);
    }
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(list.first, list.last);
    EXPECT_EQ(list.error, 1u);
    // The list stays usable.
    EXPECT_EQ(vrex_add_func_param(&list, "next", 4), 0);
    // Refused appends use up no number: the new index is that of the last node, 1, plus one.
    EXPECT_EQ(list.last->index, 2u);
    EXPECT_EQ(vrex_add_func_param(nullptr, "x", 1), -1);
}

TEST_F(ParamList, FreeEmptiesButKeepsTheErrorFlag) {
    ASSERT_EQ(vrex_add_func_param(&list, "a", 1), 0);
    list.error = 1;
    vrex_free_func_params(&list);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.error, 1u);
    ASSERT_EQ(vrex_add_func_param(&list, "b", 1), 0);
    // Numbering restarts because a node appended to an empty list gets index 1.
    EXPECT_EQ(list.first->index, 1u);
    vrex_free_func_params(nullptr);
}

}  // namespace
