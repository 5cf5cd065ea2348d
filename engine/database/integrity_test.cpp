// Database files checked against the data root's manifest before use: what
// loads (intact files, files the manifest does not list, data roots without
// a manifest) and what is refused, with its result code and message (files
// that differ from their entry, a damaged manifest, FIFOs and directories in
// place of a file, which must not block the load either).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "compiler/manifest_writer.h"
#include "compiler/region_builder.h"
#include "database/database_testutil.h"
#include "database/layout.h"
#include "util/db_file.h"
#include "util/manifest.h"
#include "vrex.h"

namespace {

namespace rb = vrex::build::region;
namespace fs = std::filesystem;

rb::Database small_db(int64_t sig) {
    rb::Database db;
    db.db_sig = sig;
    db.functions = {{"eval", 'E'}};
    rb::Rule r;
    r.id = 1001;
    r.pattern = rb::Pattern::re("abc");
    db.rules.push_back(r);
    db.groups.push_back({.id = 1, .name = "core", .enabled = 1, .rules = {0}});
    return db;
}

TEST(Manifest, FormatAndParseTable) {
    const std::string d(64, 'a');
    const std::string good = "vrex-manifest 1\n" + d + " 12 .rules\n" + d + " 0 dir/a b\n";
    const auto entries = vrex::manifest::parse(good);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ(vrex::manifest::find(*entries, "dir/a b")->size, 0u);
    EXPECT_EQ(vrex::manifest::format(*entries), good);
    const struct {
        const char *what;
        std::string text;
    } bad[] = {
        {"no header", d + " 12 .rules\n"},
        {"other version", "vrex-manifest 2\n"},
        {"short digest", "vrex-manifest 1\n" + d.substr(1) + " 12 .rules\n"},
        {"upper-case digest", "vrex-manifest 1\n" + std::string(64, 'A') + " 12 .rules\n"},
        {"size not a number", "vrex-manifest 1\n" + d + " 1x .rules\n"},
        {"no name", "vrex-manifest 1\n" + d + " 12 \n"},
        {"a dot-dot name", "vrex-manifest 1\n" + d + " 12 ../etc/passwd\n"},
        {"an absolute name", "vrex-manifest 1\n" + d + " 12 /etc/passwd\n"},
        {"a name twice", "vrex-manifest 1\n" + d + " 1 a\n" + d + " 2 a\n"},
        {"last line unended", "vrex-manifest 1\n" + d + " 12 .rules"},
    };
    for (const auto &c : bad) {
        std::string error;
        EXPECT_FALSE(vrex::manifest::parse(c.text, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

class Integrity : public ::testing::Test {
  public:
    void SetUp() override {
        vrex::test::reset_database_state();
        vrex::forget_manifest();
        rb::Stage stage(root_.dir());
        stage.create_lock_file();
        stage.write_database(small_db(7));
        stage.write_whitelist(4, {{"/w.php", {1001}}});
        stage.release_reservations();
    }
    void TearDown() override { vrex::test::reset_database_state(); }

    void manifest() {
        std::string error;
        ASSERT_TRUE(vrex::build::write_manifest(root_.dir(), &error)) << error;
    }

    // Replaces rel by a file of other, valid contents (newer than the rest).
    void replace_database_form(const char *rel) {
        const std::string other = root_.dir() + "other/";
        {
            rb::Stage stage(other);
            stage.write_database(small_db(8));
            stage.release_reservations();
        }
        fs::rename(other + rel, root_.path(rel));
    }

    vrex::test::TempRoot root_;
};

TEST_F(Integrity, WhatLoadsAndWhatIsRefused) {
    struct Case {
        const char *what;
        bool with_manifest;
        std::function<void(Integrity &)> change;
        int result;
        const char *error;  // a part of the message, or "" for none
    };
    const Case cases[] = {
        {"intact", true, [](Integrity &) {}, VREX_LOAD_OK, ""},
        {"no manifest", false, [](Integrity &) {}, VREX_LOAD_OK, ""},
        {"a file the manifest does not list", true,
         [](Integrity &t) {
             rb::Stage(t.root_.dir()).write_whitelist(4, {{"/a.php", {1}}}, "app");
         },
         VREX_LOAD_OK, ""},
        {"whitelist replaced", true,
         [](Integrity &t) {
             rb::Stage(t.root_.dir()).write_whitelist(4, {{"/w.php", {9}}});
         },
         VREX_LOAD_REFUSED, "rules_whitelist: its"},
        {"plain dump replaced, no mmap dump", true,
         [](Integrity &t) {
             fs::remove(t.root_.path(".rulesdump"));
             t.replace_database_form(".rules");
         },
         VREX_LOAD_REFUSED, ".rules: its"},
        {"mmap dump replaced: the plain dump serves", true,
         [](Integrity &t) { t.replace_database_form(".rulesdump"); }, VREX_LOAD_OK,
         ".rulesdump: its"},
        {"manifest damaged", true,
         [](Integrity &t) { std::ofstream(t.root_.path(".vrex-manifest")) << "garbage\n"; },
         VREX_LOAD_REFUSED, "is no manifest"},
        {"manifest is a directory", false,
         [](Integrity &t) { fs::create_directory(t.root_.path(".vrex-manifest")); },
         VREX_LOAD_REFUSED, "not a regular file"},
        {"FIFO in place of the plain dump", false,
         [](Integrity &t) {
             fs::remove(t.root_.path(".rulesdump"));
             fs::remove(t.root_.path(".rules"));
             ASSERT_EQ(::mkfifo(t.root_.path(".rules").c_str(), 0600), 0);
         },
         VREX_LOAD_REFUSED, ".rules: not a regular file"},
        {"FIFO in place of the whitelist", false,
         [](Integrity &t) {
             fs::remove(t.root_.path("rules_whitelist"));
             ASSERT_EQ(::mkfifo(t.root_.path("rules_whitelist").c_str(), 0600), 0);
         },
         VREX_LOAD_REFUSED, "rules_whitelist: not a regular file"},
        {"FIFO in place of the compiled pattern database", false,
         [](Integrity &t) { ASSERT_EQ(::mkfifo(t.root_.path(".rules.v2").c_str(), 0600), 0); },
         VREX_LOAD_OK, ".rules.v2: not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.with_manifest) manifest();
        c.change(*this);
        vrex::forget_manifest();
        EXPECT_EQ(vrex_make_global_copy(nullptr), c.result);
        if (*c.error == '\0')
            EXPECT_STREQ(vrex_get_db_error(), "");
        else
            EXPECT_NE(std::string(vrex_get_db_error()).find(c.error), std::string::npos)
                << vrex_get_db_error();
        vrex_free_global_copy();
        TearDown();
        fs::remove_all(root_.dir());
        fs::create_directories(root_.dir());
    }
}

// The manifest's entries are what the compiler wrote: a data root compiled
// by it loads verified, and the whitelist it read is in force.
TEST_F(Integrity, VerifiedLoadUsesTheCheckedFiles) {
    manifest();
    ASSERT_EQ(vrex_make_global_copy(nullptr), VREX_LOAD_OK);
    EXPECT_STREQ(vrex_get_db_error(), "");
    static const char script[] = "/w.php";
    vrex_set_cur_php_fname(script, nullptr, 1);
    EXPECT_EQ(vrex_is_file_white_listed(1001), 1);
    vrex_set_cur_php_fname(nullptr, nullptr, 1);
}

}  // namespace
