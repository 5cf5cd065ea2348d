/*
 * Checks the test flag and the key=value configuration through the exported calls. Each
 * configuration test writes a temporary file, has it read into the global map and looks keys up
 * again. The map is shared by the whole process, so the fixture frees it on both sides of a test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "context/settings.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace {

TEST(TestFlag, StaysZero) {
    vrex_test_env = 1;
    EXPECT_EQ(vrex_is_test_env_enabled(), 1);
    vrex_check_test_enabled();
    EXPECT_EQ(vrex_is_test_env_enabled(), 0);
}

class InternalConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        vrex_free_internal_config();
        // mkstemp writes the chosen name into this array, so it cannot be a pointer to a literal.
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
        // The stream is a temporary and closes at the end of this statement, so the text is on
        // disk before it is read.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        vrex_read_internal_config(path.c_str());
    }
    static std::string get(const char *key) {
        const char *v = vrex_get_config_key(key);
        // A marker for a missing key keeps it apart from a key with an empty value.
        return v ? v : "<none>";
    }
    std::string path;
};

TEST_F(InternalConfig, LinesAndReplacement) {
    write("a = 1\nb=2\nnoequals\na=3\n");
    EXPECT_EQ(get("a"), "3");
    EXPECT_EQ(get("b"), "2");
    EXPECT_EQ(get("noequals"), "<none>");
    // The second "a" replaced the first, so there are two nodes, not three.
    EXPECT_EQ(vrex_internal_config.map.nnodes, 2u);
}

TEST_F(InternalConfig, TrimmingAndEdgeLines) {
    // An empty key is accepted, '#' does not start a comment, and spaces inside a key or value
    // survive the trimming.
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
    // Every byte must be zero, because the release decides by comparing the whole struct.
    EXPECT_EQ(std::memcmp(&vrex_internal_config, &zero, sizeof zero), 0);
    EXPECT_EQ(get("b"), "<none>");
    // Freeing twice in a row must do no harm.
    vrex_free_internal_config();
    vrex_read_internal_config((path + ".missing").c_str());
    EXPECT_EQ(vrex_internal_config.map.nnodes, 0u);
    vrex_read_internal_config(nullptr);
    EXPECT_EQ(vrex_internal_config.map.nnodes, 0u);
}

}  // namespace
