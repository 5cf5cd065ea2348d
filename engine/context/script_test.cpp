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
    vrex_set_cur_php_fname(name, &wl.m, 0);
    EXPECT_STREQ(vrex_get_cur_php_fname(), "/s/a.php");
    EXPECT_EQ(vrex_get_cur_php_fname(), vrex_cur_php_fname);
    EXPECT_EQ(vrex_cur_php_fname_len, 8u);
    EXPECT_EQ(vrex_cur_php_fname_src, name);
    EXPECT_EQ(wl_script_entry, entry_a);
    EXPECT_NE(wl.m.last_found, nullptr);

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
    global_data = nullptr;
    vrex_set_cur_php_fname("/s/b.php", nullptr, 1);
    EXPECT_STREQ(vrex_get_cur_php_fname(), "/s/b.php");
    EXPECT_EQ(wl_script_entry, nullptr);
}

TEST_F(CurrentScript, SameNameIsLookedUpOnceUnlessForced) {
    const std::string first = "/s/a.php";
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
    vrex_set_cur_php_fname(vrex_get_cur_php_fname(), nullptr, 1);
    EXPECT_STREQ(vrex_get_cur_php_fname(), "/s/a.php");
}

// ------------------------------------------------------------ malware directory

class MalwareDir : public ::testing::Test {
  protected:
    void SetUp() override {
        vrex::script_reset_for_tests();
        ASSERT_NE(mkdtemp(dir), nullptr);
        file = std::string(dir) + "/plain";
        std::ofstream(file) << "x";
    }
    void TearDown() override {
        vrex::script_reset_for_tests();
        unlink(file.c_str());
        rmdir(dir);
    }
    static bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
    char dir[32] = "/tmp/vrex-malware-XXXXXX";
    std::string file;
};

TEST_F(MalwareDir, OpenReplaceAndClose) {
    vrex_set_malware_directory_config(dir);
    EXPECT_EQ(vrex_malware_dir, dir);
    const int fd = vrex_malware_dir_fd;
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    vrex_set_malware_directory_config("");
    EXPECT_FALSE(fd_open(fd));
    EXPECT_EQ(vrex_malware_dir_fd, -1);
    EXPECT_STREQ(vrex_malware_dir, "");

    vrex_set_malware_directory_config(dir);
    const int fd2 = vrex_malware_dir_fd;
    ASSERT_GE(fd2, 0);
    vrex_set_malware_directory_config(nullptr);
    EXPECT_FALSE(fd_open(fd2));
    EXPECT_EQ(vrex_malware_dir_fd, -1);
    EXPECT_EQ(vrex_malware_dir, nullptr);
}

TEST_F(MalwareDir, UnopenablePathKeepsThePath) {
    for (const std::string &path : {file, std::string(dir) + "/missing"}) {
        vrex_set_malware_directory_config(path.c_str());
        EXPECT_EQ(vrex_malware_dir_fd, -1);
        EXPECT_EQ(vrex_malware_dir, path.c_str());
    }
}

TEST(TestFlag, StaysZero) {
    vrex_test_env = 1;
    EXPECT_EQ(vrex_is_test_env_enabled(), 1);
    vrex_check_test_enabled();
    EXPECT_EQ(vrex_is_test_env_enabled(), 0);
}

TEST(DatabasePath, IsTheLoadersBuffer) { EXPECT_EQ(vrex_get_current_db_path(), current_db_path); }

// ------------------------------------------------------------ read-only open

class OpenRead : public ::testing::Test {
  protected:
    void SetUp() override { vrex::params_reset_for_tests(); }
    void TearDown() override { vrex::params_reset_for_tests(); }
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
    params({"/etc/x"});
    EXPECT_EQ(vrex_check_open_read("fopen", nullptr, 4, 90000), 0);
    EXPECT_EQ(vrex_check_open_read("file_get_contents", nullptr, 4, 90000), 1);
}

// ------------------------------------------------------------ internal configuration

class InternalConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        vrex_free_internal_config();
        char tmpl[] = "/tmp/vrex-config-XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override {
        vrex_free_internal_config();
        unlink(path.c_str());
    }
    void write(const std::string &text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        vrex_read_internal_config(path.c_str());
    }
    static std::string get(const char *key) {
        const char *v = vrex_get_config_key(key);
        return v ? v : "<none>";
    }
    std::string path;
};

TEST_F(InternalConfig, LinesAndReplacement) {
    write("a = 1\nb=2\nnoequals\na=3\n");
    EXPECT_EQ(get("a"), "3");
    EXPECT_EQ(get("b"), "2");
    EXPECT_EQ(get("noequals"), "<none>");
    EXPECT_EQ(vrex_internal_config.map.nnodes, 2u);
}

TEST_F(InternalConfig, TrimmingAndEdgeLines) {
    write("  key one \t=   three  word value \t\n=x\nk=\n# c = d\n\n\nlast=no newline");
    EXPECT_EQ(get("key one"), "three  word value");
    EXPECT_EQ(get(""), "x");
    EXPECT_EQ(get("k"), "");
    EXPECT_EQ(get("# c"), "d");
    EXPECT_EQ(get("last"), "no newline");
    EXPECT_EQ(get("missing"), "<none>");
    EXPECT_EQ(vrex_internal_config.last_found, nullptr);
    EXPECT_EQ(vrex_get_config_key(nullptr), nullptr);
}

TEST_F(InternalConfig, LaterValueMayBeLonger) {
    const std::string long_value(500, 'v');
    write("k=1\nk=" + long_value + "\nk2=" + long_value + "\nk2=s\n");
    EXPECT_EQ(get("k"), long_value);
    EXPECT_EQ(get("k2"), "s");
}

TEST_F(InternalConfig, OverlongLineIsReadInPieces) {
    // 29999 characters fit one read; the rest of the line is a line of its own.
    const std::string first = "a=" + std::string(29997, 'x');
    write(first + "b=2\nc=3\n");
    EXPECT_EQ(get("a"), std::string(29997, 'x'));
    EXPECT_EQ(get("b"), "2");
    EXPECT_EQ(get("c"), "3");
}

TEST_F(InternalConfig, RereadAndFree) {
    write("a=1\n");
    write("b=2\n");  // the earlier map is released, not leaked
    EXPECT_EQ(get("a"), "<none>");
    EXPECT_EQ(get("b"), "2");
    vrex_free_internal_config();
    const vrex_typed_map zero{};
    EXPECT_EQ(std::memcmp(&vrex_internal_config, &zero, sizeof zero), 0);
    EXPECT_EQ(get("b"), "<none>");
    vrex_free_internal_config();
    vrex_read_internal_config((path + ".missing").c_str());
    EXPECT_EQ(vrex_internal_config.map.nnodes, 0u);
    vrex_read_internal_config(nullptr);
    EXPECT_EQ(vrex_internal_config.map.nnodes, 0u);
}

}  // namespace
