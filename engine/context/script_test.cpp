/*
 * Checks how a decorated script name is cleaned and what the current-script calls leave behind:
 * the name buffer, its length, the caller's source pointer and the selected whitelist entry. The
 * cleaning tests work on plain strings, while the others share process-wide state. Their fixture
 * therefore resets that state around each test and puts its own empty data root in global_data, so
 * a null map argument searches a whitelist the test controls.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "context/param_list.h"
#include "context/params.h"
#include "context/script.h"
#include "context/settings.h"
#include "database/loader.h"
#include "database/records.h"
#include "database/whitelist.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace {

// ------------------------------------------------------------ cleaning

TEST(ScriptName, Cleaning) {
    struct Case {
        const char *raw;
        const char *clean;
    };
    // In the first row the first ':' is at index 19. The cut there leaves "/var/www/a.php(12) ",
    // and the run of blanks, digits and parentheses reaches back to index 14, a '(', where the
    // name ends.
    const Case cases[] = {
        {"/var/www/a.php(12) : eval()'d code", "/var/www/a.php"},
        {"/var/www/a.php", "/var/www/a.php"},
        {"/x/a.php:12", "/x/a.php"},
        {"/x/a 1:", "/x/a 1"},
        {"/x/a.php(3) : regexp code(7) : x", "/x/a.php"},
        {"(12):", "(12)"},  // the run reaches the start: kept
        {":abc", ""},
        {"/x/a(b) :", "/x/a(b) "},          // the run does not start with '('
        {"/x/a.php (5):", "/x/a.php (5)"},  // the run starts with a blank
        {"/x/a.php(5):", "/x/a.php"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        // The cleaning writes NULs into the text it is given, so each row works on its own copy.
        // The string's size stays as it was, hence the comparison as C strings.
        std::string buf = c.raw;
        vrex_extract_correct_php_script_name(buf.data());
        EXPECT_STREQ(buf.c_str(), c.clean);
    }
    vrex_extract_correct_php_script_name(nullptr);
}

// ------------------------------------------------------------ current script

struct TypedMap {
    vrex_typed_map m{};
    ~TypedMap() { map_deinit_(&m.map); }
    // Stores the address of entry, not its bytes, so the tests can compare wl_script_entry with
    // the array itself. The array must outlive the map; the fixture's members do.
    void put(const char *name, const unsigned char *entry) {
        std::memcpy(m.staged, &entry, sizeof entry);
        ASSERT_EQ(map_set_(&m.map, name, m.staged, sizeof entry), 0);
    }
};

class CurrentScript : public ::testing::Test {
  protected:
    void SetUp() override {
        vrex::script_reset_for_tests();
        saved_root = global_data;
        global_data = root.get();
    }
    void TearDown() override {
        // The old root goes back first, so global_data no longer leads to the map freed next. The
        // reset then drops a selected entry before the fixture's arrays go away.
        global_data = saved_root;
        map_deinit_(&root->whitelist.map);
        vrex::script_reset_for_tests();
    }
    std::unique_ptr<vrex_global_data> root = std::make_unique<vrex_global_data>();
    vrex_global_data *saved_root = nullptr;
    const unsigned char entry_a[4] = {1, 0, 0, 0};
    const unsigned char entry_b[4] = {2, 0, 0, 0};
};

TEST_F(CurrentScript, SetCleansAndFindsTheWhitelistEntry) {
    TypedMap wl;
    wl.put("/s/a.php", entry_a);
    const char *name = "/s/a.php(3) : eval()'d code";
    // The ':' is at index 12 and the run goes back to the '(' at index 8, which gives the length
    // 8. The source pointer still refers to the whole decorated text.
    vrex_set_cur_php_fname(name, &wl.m, 0);
    EXPECT_STREQ(vrex_get_cur_php_fname(), "/s/a.php");
    EXPECT_EQ(vrex_get_cur_php_fname(), vrex_cur_php_fname);
    EXPECT_EQ(vrex_cur_php_fname_len, 8u);
    EXPECT_EQ(vrex_cur_php_fname_src, name);
    EXPECT_EQ(wl_script_entry, entry_a);
    EXPECT_NE(wl.m.last_found, nullptr);

    // A lookup that misses must also clear the entry and last_found of the hit before it.
    vrex_set_cur_php_fname("/s/other.php", &wl.m, 0);
    EXPECT_STREQ(vrex_get_cur_php_fname(), "/s/other.php");
    EXPECT_EQ(wl_script_entry, nullptr);
    EXPECT_EQ(wl.m.last_found, nullptr);
}

TEST_F(CurrentScript, NullMapMeansTheRootWhitelist) {
    const unsigned char *e = entry_b;
    ASSERT_EQ(map_set_(&root->whitelist.map, "/s/b.php", &e, sizeof e), 0);
    vrex_set_cur_php_fname("/s/b.php", nullptr, 0);
    EXPECT_EQ(wl_script_entry, entry_b);
    // With no root either, the name is still set but no entry is selected. The call is forced
    // because the unchanged name would otherwise return early and keep entry_b.
    global_data = nullptr;
    vrex_set_cur_php_fname("/s/b.php", nullptr, 1);
    EXPECT_STREQ(vrex_get_cur_php_fname(), "/s/b.php");
    EXPECT_EQ(wl_script_entry, nullptr);
}

TEST_F(CurrentScript, SameNameIsLookedUpOnceUnlessForced) {
    const std::string first = "/s/a.php";
    // The source pointer tells which of the two calls was processed, since the name itself is the
    // same after both.
    const std::string second = "/s/a.php";  // same text, another address
    vrex_set_cur_php_fname(first.c_str(), nullptr, 0);
    EXPECT_EQ(wl_script_entry, nullptr);
    const unsigned char *e = entry_a;
    ASSERT_EQ(map_set_(&root->whitelist.map, "/s/a.php", &e, sizeof e), 0);
    vrex_set_cur_php_fname(second.c_str(), nullptr, 0);
    EXPECT_EQ(wl_script_entry, nullptr);  // no new lookup
    EXPECT_EQ(vrex_cur_php_fname_src, first.c_str());
    vrex_set_cur_php_fname(second.c_str(), nullptr, 1);
    EXPECT_EQ(wl_script_entry, entry_a);
    EXPECT_EQ(vrex_cur_php_fname_src, second.c_str());
}

// The shortcut compares the raw name with the cleaned one in the buffer. "/s/a.php:1" never equals
// "/s/a.php", so the second call does the full work even without force.
TEST_F(CurrentScript, DecoratedNameIsProcessedEveryTime) {
    const std::string first = "/s/a.php:1";
    const std::string second = "/s/a.php:1";
    vrex_set_cur_php_fname(first.c_str(), nullptr, 0);
    vrex_set_cur_php_fname(second.c_str(), nullptr, 0);
    EXPECT_EQ(vrex_cur_php_fname_src, second.c_str());
}

TEST_F(CurrentScript, BracketedNames) {
    TypedMap wl;
    wl.put("/s/a.php", entry_a);
    const char *name = "/s/a.php";
    vrex_set_cur_php_fname(name, &wl.m, 0);
    // Unforced, a name starting with '[' leaves the whole state alone; forced, it clears the
    // current script and is not stored itself.
    vrex_set_cur_php_fname("[x]", &wl.m, 0);
    EXPECT_STREQ(vrex_get_cur_php_fname(), "/s/a.php");
    EXPECT_EQ(vrex_cur_php_fname_src, name);
    EXPECT_EQ(wl_script_entry, entry_a);
    vrex_set_cur_php_fname("[x]", &wl.m, 1);
    EXPECT_STREQ(vrex_get_cur_php_fname(), "");
    EXPECT_EQ(vrex_cur_php_fname_len, 0u);
    EXPECT_EQ(vrex_cur_php_fname_src, nullptr);
    EXPECT_EQ(wl_script_entry, nullptr);
}

TEST_F(CurrentScript, NullNameAndFree) {
    TypedMap wl;
    wl.put("/s/a.php", entry_a);
    vrex_set_cur_php_fname("/s/a.php", &wl.m, 0);
    vrex_free_cur_php_fname();
    EXPECT_STREQ(vrex_get_cur_php_fname(), "");
    EXPECT_EQ(vrex_cur_php_fname_len, 0u);
    EXPECT_EQ(vrex_cur_php_fname_src, nullptr);
    EXPECT_EQ(wl_script_entry, entry_a);  // the free keeps the whitelist entry
    // The free emptied the buffer, so the same name no longer counts as current and is processed
    // again without force.
    vrex_set_cur_php_fname("/s/a.php", &wl.m, 0);
    vrex_set_cur_php_fname(nullptr, &wl.m, 0);
    EXPECT_STREQ(vrex_get_cur_php_fname(), "");
    EXPECT_EQ(vrex_cur_php_fname_src, nullptr);
    EXPECT_EQ(wl_script_entry, nullptr);
}

TEST_F(CurrentScript, OverlongNamesAreRefused) {
    TypedMap wl;
    wl.put("/s/a.php", entry_a);
    struct Case {
        std::string name;
        bool accepted;
        std::string clean;
    };
    // One '/' and 4094 letters make 4095 bytes, which with the NUL just fill the buffer. The limit
    // applies to the part before the first ':', so the last row keeps 12 bytes for the copy and 8
    // after cleaning.
    const std::string longest = "/" + std::string(4094, 'p');
    const std::vector<Case> cases = {
        {longest, true, longest},  // 4095 bytes: fits
        {longest + ":7", true, longest},
        {"/" + std::string(4095, 'p'), false, ""},  // 4096 bytes
        {"/" + std::string(9000, 'p') + ":1", false, ""},
        {"/s/x.php(2) : " + std::string(9000, 'c'), true, "/s/x.php"},  // cleaned text fits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.size());
        // Each row starts from a script with an entry, so a refusal is seen to clear the state and
        // not merely to find it empty.
        vrex_set_cur_php_fname("/s/a.php", &wl.m, 1);
        ASSERT_EQ(wl_script_entry, entry_a);
        vrex_set_cur_php_fname(c.name.c_str(), &wl.m, 0);
        const std::size_t len = std::strlen(vrex_cur_php_fname);
        EXPECT_LT(len, sizeof vrex_cur_php_fname);
        EXPECT_EQ(vrex_cur_php_fname_len, len);
        if (c.accepted) {
            EXPECT_EQ(vrex_cur_php_fname_src, c.name.c_str());
            EXPECT_EQ(std::string(vrex_cur_php_fname), c.clean);
        } else {
            EXPECT_EQ(len, 0u);
            EXPECT_EQ(vrex_cur_php_fname_src, nullptr);
            EXPECT_EQ(wl_script_entry, nullptr);
        }
    }
}

TEST_F(CurrentScript, OwnBufferAsName) {
    vrex_set_cur_php_fname("/s/a.php", nullptr, 0);
    // Source and destination of the copy are the same buffer here, which memmove allows. Force is
    // needed to get past the equal-name shortcut.
    vrex_set_cur_php_fname(vrex_get_cur_php_fname(), nullptr, 1);
    EXPECT_STREQ(vrex_get_cur_php_fname(), "/s/a.php");
}

}  // namespace
