/*
 * Tests the listing through the public vrex_data_root_files: which paths come, in what order and
 * with which kind, the returned count and the early stop. The data root is process-wide, so the
 * fixture unsets it after each test. Paths are compared as strings and no file is created.
 */
#include "database/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "database/pd_database.h"
#include "vrex.h"

namespace {

using Listed = std::vector<std::pair<std::string, int>>;

int collect(const char *path, int kind, void *ctx) {
    // emplace_back builds a std::string, so the path outlives the buffer it came in.
    static_cast<Listed *>(ctx)->emplace_back(path, kind);
    return 0;
}

class DataRootFiles : public ::testing::Test {
  protected:
    void TearDown() override {
        vrex_set_data_root(nullptr);
        pd_database_reset_for_tests();
    }
};

TEST_F(DataRootFiles, EveryFileUnderTheRootDatabasesFirst) {
    vrex_set_data_root("/srv/rules");
    Listed got;
    // Two compiled database candidates and the nine entries of the table in list_files.
    EXPECT_EQ(vrex_data_root_files(collect, &got), 11);
    const Listed want = {
        {"/srv/rules/sigs/PA_RULES_VERSION/.rules.v2", VREX_FILE_DATABASE},
        {"/srv/rules/.rules.v2", VREX_FILE_DATABASE},
        {"/srv/rules/sigs/PA_RULES_VERSION/.rules", VREX_FILE_DATABASE},
        {"/srv/rules/sigs/PA_RULES_VERSION/.rulesdump", VREX_FILE_DATABASE},
        {"/srv/rules/.rules", VREX_FILE_DATABASE},
        {"/srv/rules/.rulesdump", VREX_FILE_DATABASE},
        {"/srv/rules/.vrex-lock", VREX_FILE_LOCK},
        {"/srv/rules/rules_whitelist", VREX_FILE_WHITELIST},
        {"/srv/rules/pd-combined-compiled", VREX_FILE_EXCLUDE_LIST},
        {"/srv/rules/phpkestrel.compiled.rules/autorules.slistdump", VREX_FILE_SCRIPT_RULES},
        {"/srv/rules/phpkestrel.compiled.rules/autorules.slist", VREX_FILE_SCRIPT_RULES},
    };
    EXPECT_EQ(got, want);
}

TEST_F(DataRootFiles, CompiledDatabasePathsInForceAndStopping) {
    // With the trailing slash the root still gives /srv/rules/.rules.v2, without a double slash.
    vrex_set_data_root("/srv/rules/");
    // The null leaves the secondary path at its default under the data root.
    vrex_pd_set_v2_database_paths("/opt/a.v2", nullptr);
    Listed got;
    vrex_data_root_files(collect, &got);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].first, "/opt/a.v2");
    EXPECT_EQ(got[1].first, "/srv/rules/.rules.v2");

    int seen = 0;
    auto stop_at_third = [](const char *, int, void *ctx) -> int {
        return ++*static_cast<int *>(ctx) == 3 ? 1 : 0;
    };
    // The third call counts although it ends the listing.
    EXPECT_EQ(vrex_data_root_files(stop_at_third, &seen), 3);
    EXPECT_EQ(vrex_data_root_files(nullptr, nullptr), 0);
}

}  // namespace
