/*
 * Checks the dictionary and group listings by writing a small database to a temporary root,
 * loading it through the engine and comparing captured standard output with the expected text. The
 * string map decides the order of the lines, so expectations are built by walking a second map
 * filled with the same keys in the same order. The engine's state is global, hence the fixture
 * resets it before and after each of its tests. The packing test at the end needs no database and
 * stands outside the fixture.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "compiler/region_builder.h"
#include "database/database_testutil.h"
#include "database/loader.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace {

using vrex::build::region::Database;

// Keys in the string map's own iteration order for this insertion order.
std::vector<std::string> map_order(const std::vector<std::string> &keys) {
    string_map m{};
    for (const auto &k : keys) map_set_(&m, k.c_str(), "", 1);
    std::vector<std::string> out;
    map_iter it = map_iter_();
    while (const char *k = map_next_(&m, &it)) out.emplace_back(k);
    map_deinit_(&m);
    return out;
}

class DictPrint : public ::testing::Test {
  protected:
    void SetUp() override { vrex::test::reset_database_state(); }
    void TearDown() override { vrex::test::reset_database_state(); }

    // The inner scope ends the Stage before the engine loads, so whatever its destructor does is
    // finished by then. A failed ASSERT leaves only this function; the calling test goes on.
    void load(const Database &db) {
        {
            vrex::build::region::Stage stage(root_.dir());
            stage.create_lock_file();
            stage.write_database(db);
        }
        ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    }

    template <typename F>
    static std::string output_of(F f) {
        // Capturing redirects the process's standard output, so f's buffered printf text has to be
        // flushed before the capture is collected.
        testing::internal::CaptureStdout();
        f();
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    vrex::test::TempRoot root_;
};

TEST_F(DictPrint, OneLinePerLetter) {
    Database db;
    db.functions = {{"eval", 'E'}, {"assert", 'E'}, {"system", 'X'}, {"exec", 'X'}};
    db.mnemonics = {{"E", "EVAL"}};
    load(db);
    // E has a mnemonic; X shows the first function met with that letter.
    std::set<char> seen;
    std::string want;
    for (const auto &name : map_order({"eval", "assert", "system", "exec"})) {
        const char letter = (name == "eval" || name == "assert") ? 'E' : 'X';
        // insert reports true only for a letter not seen before, which mirrors the
        // one-line-per-letter rule. If exec comes before system in map order, the X line names
        // exec.
        if (seen.insert(letter).second) want += letter == 'E' ? "E\tEVAL\n" : "X\t" + name + "\n";
    }
    EXPECT_EQ(output_of(vrex_print_func_dict), want);
}

TEST_F(DictPrint, FunctionNamesThenMnemonicsThatAreNoFunction) {
    Database db;
    db.functions = {{"eval", 'E'}, {"system", 'X'}};
    db.mnemonics = {{"E", "EVAL"}, {"X", "system"}, {"Q", "QUERY"}};
    load(db);
    std::string want;
    for (const auto &name : map_order({"eval", "system"}))
        want += std::string(1, name == "eval" ? 'E' : 'X') + "\t" + name + "\n";
    // X gets no line in this part: its mnemonic "system" is a function and was listed above.
    for (const auto &key : map_order({"E", "X", "Q"})) {
        if (key == "E") want += "E\tEVAL\n";
        if (key == "Q") want += "Q\tQUERY\n";
    }
    EXPECT_EQ(output_of(vrex_print_func_dict_letter), want);
    // The lookups leave their results in last_found.
    EXPECT_NE(global_data->mnemo_dict.last_found, nullptr);
}

TEST_F(DictPrint, EnabledGroupsInChainOrder) {
    Database db;
    // The value 5 shows that any nonzero enabled counts, and the negative id belongs to the group
    // that must be left out.
    db.groups = {{.id = 7, .name = "first", .enabled = 1},
                 {.id = -2, .name = "off", .enabled = 0},
                 {.id = 12, .name = "third", .enabled = 5}};
    load(db);
    EXPECT_EQ(output_of(vrex_print_groups_dict), "7\tfirst\n12\tthird\n");
}

TEST_F(DictPrint, NothingLoadedPrintsNothing) {
    EXPECT_EQ(output_of(vrex_print_func_dict), "");
    EXPECT_EQ(output_of(vrex_print_func_dict_letter), "");
    EXPECT_EQ(output_of(vrex_print_groups_dict), "");
    EXPECT_EQ(vrex_is_eval_in_func_list(), 1);
}

TEST_F(DictPrint, EvalInFunctionList) {
    Database db;
    db.functions = {{"system", 'X'}};
    load(db);
    EXPECT_EQ(vrex_is_eval_in_func_list(), 0);
    // A failed lookup leaves last_found null, while the successful one further down sets it.
    EXPECT_EQ(func_dict_ref->last_found, nullptr);
    // The first database is released before the second load, so the second answer comes from the
    // new dictionary.
    vrex_free_global_copy();

    db.functions.push_back({"eval", 'E'});
    load(db);
    EXPECT_EQ(vrex_is_eval_in_func_list(), 1);
    EXPECT_NE(func_dict_ref->last_found, nullptr);
}

TEST(AnyopOld, PacksTheLowBytes) {
    EXPECT_EQ(vrex_make_anyop_old(0x1FF, 0x102), 0x02FF0001u);
    EXPECT_EQ(vrex_make_anyop_old(0, 0), 1u);
    EXPECT_EQ(vrex_make_anyop_old(0xFFFFFFFF, 0xFFFFFFFF), 0xFFFF0001u);
}

}  // namespace
