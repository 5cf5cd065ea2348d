/*
 * Walks the process-wide root through set, replace and reset by null, so the steps depend on their
 * order and the reset puts the default back.
 */
#include "util/data_root.h"

#include <gtest/gtest.h>

#include "vrex.h"

TEST(DataRoot, DefaultSetAndRestore) {
    char buf[64];
    EXPECT_STREQ(vrex_get_data_root(), VREX_DEFAULT_DATA_ROOT);
    vrex_set_data_root("/tmp/stage");
    EXPECT_STREQ(vrex_get_data_root(), "/tmp/stage/");
    EXPECT_STREQ(vrex::data_path(buf, sizeof buf, ".rules"), "/tmp/stage/.rules");
    vrex_set_data_root("/tmp/other/");
    EXPECT_STREQ(vrex_get_data_root(), "/tmp/other/");
    vrex_set_data_root(nullptr);
    EXPECT_STREQ(vrex_get_data_root(), VREX_DEFAULT_DATA_ROOT);
    char small[8];
    vrex::data_path(small, sizeof small, "sigs/PA_RULES_VERSION/.rules");
    // Seven characters and the NUL fill small.
    EXPECT_EQ(std::string(small).size(), 7u);
}
