/*
 * Checks that marker names follow the literal path text, and that marking creates an empty file,
 * leaves existing contents alone and fails without the directory.
 */
#include "compiler/markers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(Markers, NameIsTheDigestOfThePathText) {
    EXPECT_EQ(vrex::build::marker_name("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The doubled slash names the same file but hashes differently.
    EXPECT_NE(vrex::build::marker_name("/var/www/a.php"),
              vrex::build::marker_name("/var/www//a.php"));
}

TEST(Markers, CreatesAnEmptyEntryAndKeepsAnExistingOne) {
    std::string tmpl = testing::TempDir() + "vrex-markers-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so dir is copied afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    const fs::path entry = fs::path(dir) / vrex::build::marker_name("/var/www/a.php");

    ASSERT_TRUE(vrex::build::mark_file_as_danger(dir, "/var/www/a.php"));
    ASSERT_TRUE(fs::is_regular_file(entry));
    EXPECT_EQ(fs::file_size(entry), 0u);
    // These four bytes would vanish if a second marking truncated the entry.
    std::ofstream(entry) << "kept";
    EXPECT_TRUE(vrex::build::mark_file_as_danger(dir, "/var/www/a.php"));
    EXPECT_EQ(fs::file_size(entry), 4u);

    EXPECT_FALSE(vrex::build::mark_file_as_danger(dir + "/missing", "/var/www/a.php"));
    fs::remove_all(dir);
}

}  // namespace
