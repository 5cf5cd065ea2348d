/*
 * Stores a call's parameters in the shared parameter slots, then checks the read-only verdict that
 * the exported call derives from those slots, the function name, the action and the rule id.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "context/params.h"
#include "vrex.h"

namespace {

class OpenRead : public ::testing::Test {
  protected:
    void SetUp() override { vrex::params_reset_for_tests(); }
    void TearDown() override { vrex::params_reset_for_tests(); }
    // Frees the previous slots first, so a loop can call this once per case and slot 1 holds that
    // case's mode. A failed ASSERT_EQ leaves only this helper, not the test that called it.
    static void params(std::initializer_list<std::string> values) {
        vrex_free_func_params_new();
        for (const auto &v : values) ASSERT_EQ(vrex_add_func_param_new(v.data(), v.size()), 0);
    }
};

TEST_F(OpenRead, FopenModes) {
    struct Case {
        std::string mode;
        int expect;
    };
    using namespace std::string_literals;
    // Length decides before content: "rb+" has three bytes and is refused without its '+' being
    // looked at, while "r\0"s keeps its NUL, counts as two bytes and passes because the second is
    // not '+'.
    const std::vector<Case> cases = {
        {"r", 1},   {"R", 1}, {"rb", 1}, {"rt", 1}, {"r+", 0},   {"w", 0},
        {"rb+", 0}, {"", 0},  {"a", 0},  {"x+", 0}, {"r\0"s, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        params({"/etc/x", c.mode});
        EXPECT_EQ(vrex_check_open_read("fopen", nullptr, 4, 80000), c.expect);
    }
}

TEST_F(OpenRead, ActionRuleAndFunction) {
    params({"/etc/x", "rb"});
    struct Case {
        const char *fn;
        int32_t action;
        int32_t rule;
        int expect;
    };
    // The accepted rule ids include both ends, 80000 and 119999; names match exactly, case
    // included.
    const Case cases[] = {
        {"fopen", 4, 80000, 1},
        {"fopen", 4, 119999, 1},
        {"fopen", 4, 120000, 0},
        {"fopen", 4, 79999, 0},
        {"fopen", 3, 80000, 0},
        {"file_get_contents", 4, 119999, 1},
        {"file_get_contents", 2, 90000, 0},
        {"FOPEN", 4, 90000, 0},
        {"fopen64", 4, 90000, 0},
        {nullptr, 4, 90000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fn ? c.fn : "(null)");
        EXPECT_EQ(vrex_check_open_read(c.fn, nullptr, c.action, c.rule), c.expect);
    }
    // Without a mode slot fopen gives 0, but file_get_contents is answered before the parameters
    // are counted.
    params({"/etc/x"});
    EXPECT_EQ(vrex_check_open_read("fopen", nullptr, 4, 90000), 0);
    EXPECT_EQ(vrex_check_open_read("file_get_contents", nullptr, 4, 90000), 1);
}

}  // namespace
