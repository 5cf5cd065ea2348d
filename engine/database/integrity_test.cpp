// Database files checked against the data root's manifest before use: what
// loads (intact files, files the manifest does not list, data roots without
// a manifest) and what is refused, with its result code and message (files
// that differ from their entry, a damaged manifest, FIFOs and directories in
// place of a file, which must not block the load either).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Databases that differ only in sig are all valid, so a file swapped between two of them can be
// refused only for not matching the manifest.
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

namespace vm = vrex::manifest;

TEST(Manifest, FormatAndParseTable) {
    // A SHA-256 digest is 64 hex digits and an XXH3-128 digest 32, so the length alone can show a
    // digest under the wrong algorithm.
    const std::string d(64, 'a'), x(32, 'b');
    // Version 1 (SHA-256 only, no algorithm field) is what older compilers
    // wrote and what the writer still writes when every entry is SHA-256.
    const std::string v1 = "vrex-manifest 1\n" + d + " 12 .rules\n" + d + " 0 dir/a b\n";
    // The name is the rest of the line after the size, so it may hold a blank, as "dir/a b" does.
    const std::string v2 =
        "vrex-manifest 2\nsha256 " + d + " 12 .rules\nxxh128 " + x + " 0 dir/a b\n";
    for (const std::string *good : {&v1, &v2}) {
        const auto entries = vm::parse(*good);
        ASSERT_TRUE(entries) << *good;
        ASSERT_EQ(entries->size(), 2u);
        EXPECT_EQ(vm::find(*entries, ".rules")->algo, vm::algorithm::sha256);
        EXPECT_EQ(vm::find(*entries, "dir/a b")->size, 0u);
        // Formatting must give back the exact text. That covers the choice of version too: the
        // SHA-256 entries of v1 yield version 1, while the one xxh128 entry in v2 calls for
        // version 2.
        EXPECT_EQ(vm::format(*entries), *good);
    }
    // The parsed entries are a temporary here, so what find returns has to be read within the same
    // statement.
    EXPECT_EQ(vm::find(*vm::parse(v2), "dir/a b")->algo, vm::algorithm::xxh128);
    EXPECT_EQ(vm::find(*vm::parse(v2), "dir/a b")->digest, x);
    // Each row breaks one rule of the format. The short digest, for instance, has 63 digits, and
    // the repeated names carry different sizes, so a name may not occur twice even when its
    // entries disagree.
    const struct {
        const char *what;
        std::string text;
    } bad[] = {
        {"no header", d + " 12 .rules\n"},
        {"other version", "vrex-manifest 3\n"},
        {"short digest", "vrex-manifest 1\n" + d.substr(1) + " 12 .rules\n"},
        {"upper-case digest", "vrex-manifest 1\n" + std::string(64, 'A') + " 12 .rules\n"},
        {"size not a number", "vrex-manifest 1\n" + d + " 1x .rules\n"},
        {"no name", "vrex-manifest 1\n" + d + " 12 \n"},
        {"a dot-dot name", "vrex-manifest 1\n" + d + " 12 ../etc/passwd\n"},
        {"an absolute name", "vrex-manifest 1\n" + d + " 12 /etc/passwd\n"},
        {"a name twice", "vrex-manifest 1\n" + d + " 1 a\n" + d + " 2 a\n"},
        {"last line unended", "vrex-manifest 1\n" + d + " 12 .rules"},
        {"an algorithm in version 1", "vrex-manifest 1\nsha256 " + d + " 12 .rules\n"},
        {"no algorithm in version 2", "vrex-manifest 2\n" + d + " 12 .rules\n"},
        {"an unknown algorithm", "vrex-manifest 2\nmd5 " + x + " 12 .rules\n"},
        {"an XXH3-128 digest as SHA-256", "vrex-manifest 2\nsha256 " + x + " 12 .rules\n"},
        {"a SHA-256 digest as XXH3-128", "vrex-manifest 2\nxxh128 " + d + " 12 .rules\n"},
        {"a version 2 name twice", "vrex-manifest 2\nxxh128 " + x + " 1 a\nsha256 " + d + " 2 a\n"},
    };
    for (const auto &c : bad) {
        // Declared anew for each row, so a message left by an earlier row cannot pass for this
        // one's.
        std::string error;
        EXPECT_FALSE(vm::parse(c.text, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

// The digests as the command-line tools print them (xxh128sum, sha256sum),
// whether the bytes come in one piece or in many (a mapping is hashed whole,
// a file read in 1 MiB pieces).
TEST(Manifest, DigestsOfKnownInputs) {
    const struct {
        vm::algorithm algo;
        std::string data;
        const char *hex;
    } cases[] = {
        {vm::algorithm::xxh128, "", "99aa06d3014798d86001c324468d497f"},
        {vm::algorithm::sha256, "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {vm::algorithm::sha256, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto &c : cases) {
        vm::digest_stream s(c.algo);
        s.update(c.data.data(), c.data.size());
        EXPECT_EQ(s.hex(), c.hex) << vm::algorithm_name(c.algo) << " of \"" << c.data << "\"";
    }
    // The 17 extra bytes keep the size from being a multiple of 1 MiB, so the end of the data is a
    // partial block.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The product alone repeats every 256 bytes. The shifted term adds one every 512 bytes, so
    // neighbouring blocks differ and a block that is lost or hashed out of order changes the
    // digest.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
    for (const vm::algorithm algo : {vm::algorithm::xxh128, vm::algorithm::sha256}) {
        vm::digest_stream whole(algo), pieces(algo);
        whole.update(big.data(), big.size());
        // The pieces are 1, 10, 73, 514, 3601 bytes and so on, with the last one cut to what
        // remains. The offset must advance by the old n before n grows, or bytes would be skipped.
        for (std::size_t at = 0, n = 1; at < big.size(); at += n, n = n * 7 + 3)
            pieces.update(big.data() + at, std::min(n, big.size() - at));
        EXPECT_EQ(whole.hex(), pieces.hex()) << vm::algorithm_name(algo);
    }
}

// The members are public because the change functions of the case table work on the fixture from
// outside the class.
class Integrity : public ::testing::Test {
  public:
    // Builds a complete data root without a manifest. The table test also calls this by hand
    // before each case, so it must work on a directory that was just emptied as well as on one
    // already filled.
    void SetUp() override {
        vrex::test::reset_database_state();
        vrex::forget_manifest();
        rb::Stage stage(root_.dir());
        stage.create_lock_file();
        stage.write_database(small_db(7));
        stage.write_whitelist(4, {{"/w.php", {1001}}});
        // The stage holds the address ranges its mmap dump records. They must be free before a
        // load, or the dump could not be mapped there and the plain dump would be used instead.
        stage.release_reservations();
    }
    void TearDown() override { vrex::test::reset_database_state(); }

    // Records the files as they are at the time of the call. It has to run after the staging and
    // before a case's change, so that the change departs from the recorded entries.
    void manifest(vm::algorithm algo = vm::kDefaultAlgorithm) {
        std::string error;
        ASSERT_TRUE(vrex::build::write_manifest(root_.dir(), &error, algo)) << error;
    }

    // Replaces rel by a file of other, valid contents (newer than the rest).
    void replace_database_form(const char *rel) {
        // The other database is staged in a directory of its own, so only the one form named by
        // rel changes in the data root and the rest still match their entries.
        const std::string other = root_.dir() + "other/";
        {
            rb::Stage stage(other);
            stage.write_database(small_db(8));
            stage.release_reservations();
        }
        fs::rename(other + rel, root_.path(rel));
    }

    // Outlives SetUp and TearDown: its directory exists before the first staging and is removed
    // after the last reset.
    vrex::test::TempRoot root_;
};

TEST_F(Integrity, WhatLoadsAndWhatIsRefused) {
    struct Case {
        const char *what;
        bool with_manifest;
        std::function<void(Integrity &)> change;
        // Result and message are checked separately, since a load can succeed and still report a
        // file it refused, as when the plain dump serves in place of the mmap dump.
        int result;
        const char *error;  // a part of the message, or "" for none
    };
    const Case cases[] = {
        {"intact", true, [](Integrity &) {}, VREX_LOAD_OK, ""},
        {"no manifest", false, [](Integrity &) {}, VREX_LOAD_OK, ""},
        {"a file the manifest does not list", true,
         [](Integrity &t) {
             // Written after the manifest, so it has no entry there.
             rb::Stage(t.root_.dir()).write_whitelist(4, {{"/a.php", {1}}}, "app");
         },
         VREX_LOAD_OK, ""},
        {"whitelist replaced", true,
         [](Integrity &t) {
             rb::Stage(t.root_.dir()).write_whitelist(4, {{"/w.php", {9}}});
         },
         VREX_LOAD_REFUSED, "rules_whitelist: its"},
        {"one bit of the whitelist flipped (same size, same time)", true,
         [](Integrity &t) {
             const std::string p = t.root_.path("rules_whitelist");
             // Taken before the write and put back after it, so neither size nor time gives the
             // change away and only the digest can.
             const auto when = fs::last_write_time(p);
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(9);
             const char c = static_cast<char>(f.get() ^ 0x10);
             // Reading the byte moved the position to 10; the seek returns to 9, and a file stream
             // also needs one between a read and a write.
             f.seekp(9);
             f.put(c);
             f.close();
             // Must follow the close, because the buffered byte reaches the file only then and
             // would set a new time.
             fs::last_write_time(p, when);
         },
         VREX_LOAD_REFUSED, "rules_whitelist: its %s digest differs"},
        {"plain dump replaced, no mmap dump", true,
         [](Integrity &t) {
             // While an intact mmap dump is there it serves the load, and the replaced plain dump
             // would not be put to the test.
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
             // Without the mmap dump the load has to turn to the plain one. That file must go as
             // well, since mkfifo fails on a name that exists.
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
    // Each case with a manifest under either algorithm; "%s" in a message
    // stands for the algorithm's name.
    for (const vm::algorithm algo : {vm::algorithm::xxh128, vm::algorithm::sha256}) {
        for (const Case &c : cases) {
            // Without a manifest the algorithm makes no difference, so those cases run once, under
            // the default. The seven with a manifest run under both.
            if (!c.with_manifest && algo != vm::kDefaultAlgorithm) continue;
            SCOPED_TRACE(std::string(c.what) + ", " + std::string(vm::algorithm_name(algo)));
            SetUp();
            if (c.with_manifest) manifest(algo);
            c.change(*this);
            // SetUp forgot the manifest before this case wrote or damaged its own; forgetting it
            // again makes the load read the file as it is now.
            vrex::forget_manifest();
            EXPECT_EQ(vrex_make_global_copy(nullptr), c.result);
            std::string error = c.error;
            if (const auto at = error.find("%s"); at != std::string::npos)
                error.replace(at, 2, vm::algorithm_title(algo));
            // An empty string is found in any text, so the search below would accept every
            // message; a case that expects none needs the exact comparison.
            if (error.empty())
                EXPECT_STREQ(vrex_get_db_error(), "");
            else
                EXPECT_NE(std::string(vrex_get_db_error()).find(error), std::string::npos)
                    << vrex_get_db_error();
            // The loaded copy and the database state go before the files they came from.
            vrex_free_global_copy();
            TearDown();
            fs::remove_all(root_.dir());
            // The removal took the root directory itself, and TempRoot creates it only once, so it
            // is made again under the same path for the next case.
            fs::create_directories(root_.dir());
        }
    }
}

// The manifest's entries are what the compiler wrote: a data root compiled
// by it loads verified, and the whitelist it read is in force, whichever
// algorithm the manifest names; a SHA-256 manifest is written as version 1,
// the text older compilers wrote, and still verifies.
TEST_F(Integrity, VerifiedLoadUsesTheCheckedFiles) {
    for (const vm::algorithm algo : {vm::algorithm::xxh128, vm::algorithm::sha256}) {
        SCOPED_TRACE(vm::algorithm_name(algo));
        // Both rounds use the files staged by SetUp; only the manifest is rewritten, so the state
        // loaded under the first algorithm has to go.
        vrex::test::reset_database_state();
        manifest(algo);
        vrex::forget_manifest();
        std::ifstream in(root_.path(".vrex-manifest"));
        std::string header, first;
        std::getline(in, header);
        std::getline(in, first);
        EXPECT_EQ(header, algo == vm::algorithm::sha256 ? "vrex-manifest 1" : "vrex-manifest 2");
        // The first entry begins with the algorithm's name exactly when the manifest is version 2;
        // a version 1 line begins with the digest.
        EXPECT_EQ(first.rfind(std::string(vm::algorithm_name(algo)) + " ", 0) == 0,
                  algo != vm::algorithm::sha256)
            << first;
        ASSERT_EQ(vrex_make_global_copy(nullptr), VREX_LOAD_OK);
        EXPECT_STREQ(vrex_get_db_error(), "");
        // Static because the current script keeps the caller's pointer as its source, beyond the
        // call.
        static const char script[] = "/w.php";
        // The null map selects the whitelist of the copy just loaded, whose entry for "/w.php"
        // lists rule 1001. The next check thus shows that the verified file is the one in use.
        vrex_set_cur_php_fname(script, nullptr, 1);
        EXPECT_EQ(vrex_is_file_white_listed(1001), 1);
        // Drops the selected entry before the copy is freed, so it does not outlast the whitelist
        // it was found in.
        vrex_set_cur_php_fname(nullptr, nullptr, 1);
        vrex_free_global_copy();
    }
}

}  // namespace
