/*
 * Checks the info bytes of hooked functions: the third byte read as a number, and the copy made by
 * a lookup in a function dictionary that the fixture binds in place of the process's own.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "database/loader.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace {

TEST(ParamsFlags, ThirdInfoByteAsDigit) {
    const unsigned char six[3] = {'E', '1', '6'};
    // No range check applies: 'A' is 65 and '0' is 48, hence 17.
    const unsigned char letter[3] = {'E', '1', 'A'};
    EXPECT_EQ(vrex_get_params_flags(six), 6);
    EXPECT_EQ(vrex_get_params_flags(letter), 17);
    EXPECT_EQ(vrex_get_params_flags(nullptr), 0);
}

class HookedFunctions : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_funcs = func_dict_ref;
        func_dict_ref = &funcs;
    }
    // Unbinds the map before freeing it, also after the test that sets func_dict_ref to null.
    void TearDown() override {
        func_dict_ref = saved_funcs;
        map_deinit_(&funcs.map);
    }
    vrex_typed_map funcs{};
    vrex_typed_map *saved_funcs = nullptr;
};

TEST_F(HookedFunctions, FunctionHookedCopiesTheInfo) {
    const unsigned char info[3] = {'F', '2', '6'};
    ASSERT_EQ(map_set_(&funcs.map, "fopen", info, 3), 0);
    unsigned char out[3] = {};
    EXPECT_EQ(vrex_is_function_hooked("fopen", out), out);
    EXPECT_EQ(std::memcmp(out, info, 3), 0);
    EXPECT_NE(funcs.last_found, nullptr);
    // A miss returns null and also resets last_found.
    EXPECT_EQ(vrex_is_function_hooked("strlen", out), nullptr);
    EXPECT_EQ(funcs.last_found, nullptr);
    func_dict_ref = nullptr;
    EXPECT_EQ(vrex_is_function_hooked("fopen", out), nullptr);
}

}  // namespace
