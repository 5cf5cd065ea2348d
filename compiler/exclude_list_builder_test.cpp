/*
 * Checks the exclude-list builder by running the bytes it produces through pcre_exec, both
 * straight from the compiler and after a round trip through a file. The fixture gives each file
 * test its own temporary directory, which lets a test count what was left behind.
 */
#include "compiler/exclude_list_builder.h"

#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "detection/exclude_list.h"

namespace vrex::build {
namespace {

namespace fs = std::filesystem;

class ExcludeListBuilderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vrex-exclude-XXXXXX").string();
        // mkdtemp fills in the X's in place, so dir_ is taken from tmpl only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

// Runs the bytes as a compiled pattern, in place. The 30 ints hold ten offset pairs, the whole
// match and nine groups; with more groups set pcre_exec returns 0, which counts as no match here.
bool matches(const std::vector<unsigned char> &bytes, const std::string &s) {
    int ov[30];
    return pcre_exec(reinterpret_cast<const pcre *>(bytes.data()), nullptr, s.data(),
                     static_cast<int>(s.size()), 0, PCRE_NO_START_OPTIMIZE, ov, 30) > 0;
}

TEST_F(ExcludeListBuilderTest, CompilesAndReportsErrors) {
    std::string error;
    EXPECT_TRUE(compile_pcre_bytes("(unclosed", 0, &error).empty());
    EXPECT_NE(error.find("pcre_compile"), std::string::npos);
    // The explicit length 3 keeps the NUL and the "b" in the view; from the bare literal it would
    // end at "a" and compile.
    EXPECT_TRUE(compile_pcre_bytes(std::string_view("a\0b", 3), 0, &error).empty());
    // The pattern is valid, so this failure comes from mkstemp in a directory that does not exist.
    EXPECT_FALSE(write_exclude_list((dir_ / "no/such/dir/list").string(), "x", 0, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(write_exclude_list_to_root(dir_.string(), "(", 0, &error));
    EXPECT_FALSE(fs::exists(dir_ / kExcludeListFileName));
}

TEST_F(ExcludeListBuilderTest, WritesTheCompiledBytesUnderTheRoot) {
    std::string error;
    ASSERT_TRUE(
        write_exclude_list_to_root(dir_.string(), "^/var/www/cache/", PCRE_CASELESS, &error))
        << error;
    const fs::path file = dir_ / kExcludeListFileName;
    std::ifstream in(file, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    // The compiled bytes, with the file's checksum in the fields PCRE leaves
    // zero; a changed byte anywhere fails it.
    std::vector<unsigned char> expected = compile_pcre_bytes("^/var/www/cache/", PCRE_CASELESS);
    vrex::detect::store_exclude_list_checksum(expected);
    EXPECT_EQ(bytes, expected);
    EXPECT_TRUE(vrex::detect::exclude_list_checksum_matches(bytes));
    for (std::size_t at : {std::size_t{0}, std::size_t{44}, bytes.size() - 1}) {
        // Flips one bit in a fresh copy each time, so each offset is tested alone.
        auto damaged = bytes;
        damaged[at] ^= 1;
        EXPECT_FALSE(vrex::detect::exclude_list_checksum_matches(damaged)) << at;
    }
    // Matches only because PCRE_CASELESS was compiled into the stored bytes; no such option is
    // given at match time.
    EXPECT_TRUE(matches(bytes, "/VAR/www/cache/x"));
    EXPECT_FALSE(matches(bytes, "/var/www/x"));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Only the file itself is left behind: the temporary was renamed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST(ExcludeListBuilder, PathListMatchesExactlyThePaths) {
    const std::vector<unsigned char> bytes =
        compile_pcre_bytes(exclude_pattern_for_paths({"/var/www/a.php", "/srv/c++/(x)[1].php"}));
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(matches(bytes, "/var/www/a.php"));
    EXPECT_TRUE(matches(bytes, "/srv/c++/(x)[1].php"));
    // An unescaped dot would accept the X.
    EXPECT_FALSE(matches(bytes, "/var/www/aXphp"));
    EXPECT_FALSE(matches(bytes, "/var/www/a.php.bak"));
    EXPECT_FALSE(matches(bytes, "x/var/www/a.php"));
    // Would match if the pattern ended in "$" instead of "\z".
    EXPECT_FALSE(matches(bytes, "/var/www/a.php\n"));
    EXPECT_FALSE(matches(compile_pcre_bytes(exclude_pattern_for_paths({})), "/x"));
}

}  // namespace
}  // namespace vrex::build
