/*
 * Exercises the loader end to end: the tests stage files in a temporary data root, load through
 * vrex_make_global_copy and read what was bound through the references of loader.h. The loaded
 * database is one per process, so the fixture resets it before and after each test. The signature
 * tells which staged database was taken, and the release function whether it came from an mmap
 * dump or a plain one. Later tests fork a process that holds the lock file, then turn to the
 * compiled pattern database, which goes before the region dumps.
 */
#include "database/loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "compiler/pd_builder.h"
#include "compiler/region_builder.h"
#include "database/pd_database.h"
#include "database/script_rules.h"
#include "database/whitelist.h"
#include "database_testutil.h"
#include "shared-storage/region.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace {

using vrex::build::region::Database;
using vrex::build::region::Forms;
using vrex::build::region::Location;
using vrex::build::region::Stage;

// Spelled out here, not taken from layout.h: a name changed there does not change these.
constexpr char kPlainA[] = "sigs/PA_RULES_VERSION/.rules";
constexpr char kMmapA[] = "sigs/PA_RULES_VERSION/.rulesdump";
constexpr char kPlainB[] = ".rules";
constexpr char kMmapB[] = ".rulesdump";

// A database with one entry for each map, set and list that BindsRootAndReferences looks into.
// Tests that stage several databases give each its own sig, to tell afterwards which one was
// loaded.
Database small_db(int64_t sig) {
    Database db;
    db.db_sig = sig;
    db.functions = {{"eval", 'E'}, {"system", 'X'}};
    db.mnemonics = {{"E", "EVAL"}};
    db.domains = {"evil.example"};
    db.aux_functions = {"assert"};
    db.targets = {"wp-config.php"};
    vrex::build::region::Rule r;
    r.id = 1001;
    r.name = "rule";
    r.pattern = vrex::build::region::Pattern::re("abc");
    db.rules.push_back(r);
    db.groups.push_back({.id = 1, .name = "core", .enabled = 1, .rules = {0}});
    return db;
}

// Overwrites n bytes at offset of a file.
void patch(const std::string &path, long offset, const void *bytes, size_t n) {
    // Mode r+b writes in place, so the bytes around the patch and the file's length stay. The
    // write also renews the modification time, which the loader compares; tests that depend on it
    // set it again afterwards. A failed ASSERT leaves only this helper, not the test that called
    // it.
    FILE *f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, offset, SEEK_SET);
    std::fwrite(bytes, 1, n, f);
    std::fclose(f);
}

void truncate_file(const std::string &path, off_t size) {
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// Covers the root, the region and the five derived references. The version and the chosen path are
// left out because a release keeps them.
bool nothing_bound() {
    return global_data == nullptr && db_region == nullptr && func_dict_ref == nullptr &&
           domain_map_ref == nullptr && aux_func_dict_ref == nullptr && fp_index_ref == nullptr &&
           target_set_ref == nullptr && vrex_get_global_data() == nullptr;
}

class Loader : public ::testing::Test {
  protected:
    void SetUp() override { vrex::test::reset_database_state(); }
    void TearDown() override { vrex::test::reset_database_state(); }

    // Writes db at loc (both forms, mmap dump not older) and the lock file.
    void stage_db(const Database &db, Location loc = Location::b, Forms forms = {}) {
        Stage stage(root_.dir());
        stage.create_lock_file();
        stage.write_database(db, loc, forms);
        // The address ranges reserved for the dumps pass to held_, so that nothing else in the
        // process settles there before the load maps the image at its recorded address.
        held_.adopt(stage.take_reservations());
    }

    // Gives the load's code, which the tests compare as a number: 0 bound, 1 no lock file for a
    // named image, 2 no usable database, 3 an image without a root, 4 a refused lock wait for a
    // named image.
    int load(const vrex_load_ctx *ctx = nullptr) { return vrex_make_global_copy(ctx); }

    // Releases the image and holds its recorded range again until the next
    // load maps it.
    void unload() {
        // The free comes first: until then the image itself occupies the range that hold is to
        // take.
        vrex_free_global_copy();
        held_.hold(root_.path(kMmapB));
    }

    void mtime(const char *rel, long sec, long nsec = 0) {
        vrex::test::set_mtime(root_.path(rel), sec, nsec);
    }

    // Offset of the root object inside the image of the staged mmap dump.
    uint64_t root_offset() {
        // EXPECT and not ASSERT, whose bare return does not compile in a function that returns a
        // value.
        EXPECT_EQ(load(), 0);
        EXPECT_EQ(db_region_release, &mmapdumpfile_free);
        // Taken while the image is still mapped. Tests add 32 to such an offset to reach the same
        // byte in the mmap dump file, where the image follows a header of 32 bytes.
        const uint64_t off =
            reinterpret_cast<uintptr_t>(global_data) - reinterpret_cast<uintptr_t>(db_region);
        unload();
        return off;
    }

    vrex::test::TempRoot root_;
    vrex::test::HeldUntilMapped held_;
};

TEST_F(Loader, NoDatabaseGivesTwo) {
    EXPECT_EQ(load(), 2);
    EXPECT_TRUE(nothing_bound());
    EXPECT_EQ(vrex_get_current_db_sig(), 0);
}

TEST_F(Loader, BindsRootAndReferences) {
    stage_db(small_db(-77));
    ASSERT_EQ(load(), 0);
    ASSERT_NE(global_data, nullptr);
    EXPECT_EQ(vrex_get_global_data(), global_data);
    EXPECT_EQ(global_data, brp_get_pointer_with_number(db_region, 0));
    EXPECT_EQ(vrex_get_database_version(), 0);
    EXPECT_EQ(func_dict_ref, &global_data->func_dict);
    EXPECT_EQ(domain_map_ref, &global_data->domain_map);
    EXPECT_EQ(aux_func_dict_ref, &global_data->aux_func_dict);
    EXPECT_EQ(fp_index_ref, &global_data->fp_index);
    EXPECT_EQ(target_set_ref, &global_data->target_set);
    EXPECT_EQ(vrex_get_current_db_sig(), -77);
    // The path is that of the plain dump even when the mmap dump was restored:
    // restore_region_image notes the location's plain dump before it picks the form.
    EXPECT_STREQ(current_db_path, root_.path(kPlainB).c_str());

    // The value stored for a function begins with its letter, here the E that small_db gave eval.
    const auto *info = static_cast<const unsigned char *>(map_get_(&func_dict_ref->map, "eval"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info[0], 'E');
    EXPECT_NE(map_get_(&domain_map_ref->map, "evil.example"), nullptr);
    EXPECT_NE(map_get_(&aux_func_dict_ref->map, "assert"), nullptr);
    EXPECT_EQ(vrex_rev_ordered_find(target_set_ref, "wp-config.php", 13), 0);
    ASSERT_NE(global_data->rules, nullptr);
    EXPECT_EQ(global_data->rules->id, 1001u);
    EXPECT_STREQ(global_data->groups->name, "core");

    vrex_free_global_copy();
    EXPECT_TRUE(nothing_bound());
    EXPECT_EQ(vrex_get_current_db_sig(), 0);
    vrex_free_global_copy();  // a second free does nothing
    EXPECT_TRUE(nothing_bound());
}

TEST_F(Loader, FreeBeforeAnyLoadIsHarmless) {
    vrex_free_global_copy();
    vrex_free_global_copy();
    EXPECT_TRUE(nothing_bound());
}

TEST_F(Loader, LocationChosenByModificationSeconds) {
    struct Case {
        bool has_a, has_b;
        long sec_a, nsec_a, sec_b, nsec_b;
        int64_t want_sig;  // 1 = location A, 2 = location B
    };
    // Only tv_sec is compared. In the second row 1000 < 1000 is false, so A stays although B is
    // almost a second newer; in the third 1000 < 1001 is true, so B wins although it is newer by a
    // single nanosecond. In the last two rows the only plain dump present decides.
    const Case cases[] = {
        {true, true, 1000, 0, 1000, 0, 1},          // equal seconds: A
        {true, true, 1000, 0, 1000, 999999999, 1},  // sub-second difference ignored
        {true, true, 1000, 999999999, 1001, 0, 2},  // B newer by a second
        {true, true, 1001, 0, 1000, 0, 1},          // A newer
        {true, false, 1000, 0, 0, 0, 1},           {false, true, 0, 0, 1000, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.sec_a << "." << c.nsec_a << " vs " << c.sec_b << "." << c.nsec_b);
        // Without this the dumps of an earlier case would still be there, and a case meant to have
        // one location would find two.
        std::filesystem::remove_all(root_.dir());
        if (c.has_a) stage_db(small_db(1), Location::a);
        if (c.has_b) stage_db(small_db(2), Location::b);
        if (c.has_a) {
            // Both dumps of a location get the same time, so the mmap dump is not older than its
            // plain dump and the choice of location is all that varies.
            mtime(kPlainA, c.sec_a, c.nsec_a);
            mtime(kMmapA, c.sec_a, c.nsec_a);
        }
        if (c.has_b) {
            mtime(kPlainB, c.sec_b, c.nsec_b);
            mtime(kMmapB, c.sec_b, c.nsec_b);
        }
        ASSERT_EQ(load(), 0);
        EXPECT_EQ(vrex_get_current_db_sig(), c.want_sig);
        EXPECT_STREQ(current_db_path, root_.path(c.want_sig == 1 ? kPlainA : kPlainB).c_str());
        vrex_free_global_copy();
    }
}

TEST_F(Loader, MmapDumpUsedWhenNotOlderThanPlainDump) {
    struct Case {
        bool has_mmap;
        long plain_sec, plain_nsec, mmap_sec, mmap_nsec;
        bool want_mmap;
    };
    // The test in the loader is mmap seconds >= plain seconds. Row two: 500 >= 500 holds, though
    // the mmap dump is 0.9 seconds older. Row four: 500 >= 501 fails, though the two are one
    // nanosecond apart.
    const Case cases[] = {
        {true, 500, 0, 500, 0, true},           // same second
        {true, 500, 900000000, 500, 0, true},   // same second, older nanoseconds
        {true, 500, 0, 501, 0, true},           // newer
        {true, 501, 0, 500, 999999999, false},  // older by a second: plain dump
        {false, 500, 0, 0, 0, false},           // missing: plain dump
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.plain_sec << " / " << c.mmap_sec);
        std::filesystem::remove_all(root_.dir());
        stage_db(small_db(5), Location::b, Forms{.plain = true, .mmap = c.has_mmap});
        mtime(kPlainB, c.plain_sec, c.plain_nsec);
        if (c.has_mmap) mtime(kMmapB, c.mmap_sec, c.mmap_nsec);
        ASSERT_EQ(load(), 0);
        // Both forms hold the same database, so the signature cannot tell them apart; the release
        // function does, being mmapdumpfile_free for a mapped image and free for a plain one.
        EXPECT_EQ(db_region_release == &mmapdumpfile_free, c.want_mmap);
        EXPECT_EQ(vrex_get_current_db_sig(), 5);
        vrex_free_global_copy();
    }
}

TEST_F(Loader, MmapDumpAtBusyAddressFallsBackToPlainDump) {
    stage_db(small_db(6));
    // The recorded address stays occupied through the load.
    const auto busy = held_.take(root_.path(kMmapB));
    ASSERT_TRUE(busy.holds(root_.path(kMmapB)));
    // The mmap dump is new enough to be tried, but restore_mmap_image gives null for an occupied
    // address, and restore_region_image goes on to the plain dump.
    EXPECT_EQ(load(), 0);
    EXPECT_EQ(db_region_release, &free);
    EXPECT_EQ(vrex_get_current_db_sig(), 6);
}

TEST_F(Loader, PlainDumpNeedsTheLockFile) {
    {
        Stage stage(root_.dir());
        // No mmap dump is staged, because restoring one does not open the lock file and the load
        // would succeed without it.
        stage.write_database(small_db(7), Location::b, Forms{.plain = true, .mmap = false});
    }
    // The result is 2 and not 1: for the standard locations restore_region_image turns a lock
    // failure into "nothing restored". Only an image named in the context reports the missing lock
    // file as 1.
    EXPECT_EQ(load(), 2);
    EXPECT_TRUE(nothing_bound());
    Stage(root_.dir()).create_lock_file();
    EXPECT_EQ(load(), 0);
}

TEST_F(Loader, BadImagesGiveTwo) {
    struct Case {
        const char *what;
        void (*spoil)(const std::string &plain);
    };
    const Case cases[] = {
        {"flipped byte",
         [](const std::string &p) {
             const unsigned char x = 0xA5;
             patch(p, 200, &x, 1);
         }},
        {"truncated", [](const std::string &p) { truncate_file(p, 300); }},
        {"empty", [](const std::string &p) { truncate_file(p, 0); }},
        {"bad marker",
         [](const std::string &p) {
             const unsigned char x = 0;
             patch(p, 0, &x, 1);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_.dir());
        // Without an mmap dump there is no other form to take, so a spoiled plain dump has to fail
        // the whole load.
        stage_db(small_db(8), Location::b, Forms{.plain = true, .mmap = false});
        c.spoil(root_.path(kPlainB));
        EXPECT_EQ(load(), 2);
        EXPECT_TRUE(nothing_bound());
    }
}

TEST_F(Loader, CorruptMmapDumpFallsBackToPlainDump) {
    struct Case {
        const char *what;
        void (*spoil)(const std::string &mmapped);
    };
    const Case cases[] = {
        {"bad magic",
         [](const std::string &p) {
             const uint32_t bad = 0;
             patch(p, 0, &bad, 4);
         }},
        {"no address",
         [](const std::string &p) {
             const uint64_t none = 0;
             patch(p, 8, &none, 8);
         }},
        {"short header", [](const std::string &p) { truncate_file(p, 20); }},
        {"truncated image",
         [](const std::string &p) {
             // One byte short is enough for the dump to be refused.
             truncate_file(p, static_cast<off_t>(std::filesystem::file_size(p) - 1));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_.dir());
        stage_db(small_db(9));
        c.spoil(root_.path(kMmapB));
        // Spoiling the mmap dump renewed its modification time. With equal times on both dumps it
        // still qualifies, so it is tried first and the plain dump is reached only because it
        // fails.
        mtime(kPlainB, 100);
        mtime(kMmapB, 100);
        ASSERT_EQ(load(), 0);
        EXPECT_EQ(db_region_release, &free);
        EXPECT_EQ(vrex_get_current_db_sig(), 9);
        vrex_free_global_copy();

        // Both forms bad: nothing is bound.
        truncate_file(root_.path(kPlainB), 10);
        // The truncation gave the plain dump a new modification time, so the mmap dump, still at
        // 100, now counts as older and is passed over. The ten bytes left of the plain dump cannot
        // be restored.
        EXPECT_EQ(load(), 2);
        EXPECT_TRUE(nothing_bound());
    }
}

TEST_F(Loader, ImageWithoutRootGivesThree) {
    // In both cases bound_root gets a null for pointer 0, which leaves inside true and so gives 3.
    // A pointer that is set but lies outside the image gives 2, as RootOutsideTheImageGivesTwo
    // shows.
    for (auto slot :
         {vrex::build::region::RootSlot::null, vrex::build::region::RootSlot::no_table}) {
        for (bool mmap : {true, false}) {
            std::filesystem::remove_all(root_.dir());
            Database db = small_db(10);
            db.root = slot;
            stage_db(db, Location::b, Forms{.plain = true, .mmap = mmap});
            EXPECT_EQ(load(), 3);
            EXPECT_TRUE(nothing_bound());
        }
    }
}

TEST_F(Loader, RecordsOutsideTheImageFailTheLoad) {
    stage_db(small_db(11), Location::b, Forms{.plain = false, .mmap = true});
    // The plain dump must exist for the mmap dump to be considered; keep an
    // older, unusable one.
    Stage(root_.dir()).write_file(kPlainB, "x");
    // 200 >= 100 makes the mmap dump the one to be tried; the one-byte plain dump only has to
    // exist.
    mtime(kPlainB, 100);
    mtime(kMmapB, 200);
    const uint64_t off = root_offset();

    // A rules chain that leaves the image.
    const uint64_t wild = 0x10;
    // Overwrites the root's rules pointer in the file: header, then the root's offset in the
    // image, then the field's offset in the root. The new value lies far below the mapping.
    patch(root_.path(kMmapB), 32 + off + offsetof(vrex_global_data, rules), &wild, 8);
    mtime(kMmapB, 200);
    // The image maps without trouble, so the plain dump is not tried again. The bad pointer is
    // found in bind_region, after the choice of file, and failed_load then releases the mapping
    // and whatever was already bound.
    EXPECT_EQ(load(), 2);
    EXPECT_TRUE(nothing_bound());
}

TEST_F(Loader, RuleChainCycleFailsTheLoad) {
    stage_db(small_db(12), Location::b, Forms{.plain = false, .mmap = true});
    Stage(root_.dir()).write_file(kPlainB, "x");
    mtime(kPlainB, 100);
    mtime(kMmapB, 200);
    ASSERT_EQ(load(), 0);
    // Kept past the unload as a number only. It is still the rule's address in the next load,
    // because an mmap dump is mapped at the address it records.
    vrex_rule *first = global_data->rules;
    const uint64_t rule_off =
        reinterpret_cast<uintptr_t>(first) - reinterpret_cast<uintptr_t>(db_region);
    // The offset must be worked out before this call, while the region is still mapped.
    unload();
    // The first rule's next points back at itself (an address of the image's
    // own mapping, which the file records).
    patch(root_.path(kMmapB), 32 + rule_off + offsetof(vrex_rule, next), &first, 8);
    mtime(kMmapB, 200);
    // The load has to end with a result: a walk that followed next without noticing the loop would
    // not return.
    EXPECT_EQ(load(), 2);
    EXPECT_TRUE(nothing_bound());
}

TEST_F(Loader, RootOutsideTheImageGivesTwo) {
    stage_db(small_db(13), Location::b, Forms{.plain = false, .mmap = true});
    Stage(root_.dir()).write_file(kPlainB, "x");
    mtime(kPlainB, 100);
    mtime(kMmapB, 200);
    ASSERT_EQ(load(), 0);
    auto *hdr = static_cast<brp_region_header *>(db_region);
    // The table's first entry is pointer 0, the root, so the patch below replaces the root's
    // address with one outside the image.
    const uint64_t table_off =
        reinterpret_cast<uintptr_t>(hdr->pointers_table) - reinterpret_cast<uintptr_t>(db_region);
    unload();
    const uint64_t wild = 0x1000;
    patch(root_.path(kMmapB), 32 + table_off, &wild, 8);
    mtime(kMmapB, 200);
    // A root that is set but out of bounds counts as a broken image, hence 2 and not the 3 of an
    // image without a root.
    EXPECT_EQ(load(), 2);
    EXPECT_TRUE(nothing_bound());
}

TEST_F(Loader, ExplicitImage) {
    {
        Stage stage(root_.dir());
        stage.write_image(
            [](vrex::build::region::Arena &a) -> void * { return build_database(a, small_db(21)); },
            "explicit.rules", "");
        stage.write_database(small_db(22));  // the standard location is not read
    }
    const std::string image = root_.path("explicit.rules");
    vrex_load_ctx ctx{image.c_str(), nullptr};
    // A marker for the checks below: a load of a named image does not call choose_path, so the
    // buffer must keep this text.
    std::strcpy(current_db_path, "unchanged");

    EXPECT_EQ(load(&ctx), 1);  // no lock file yet
    EXPECT_TRUE(nothing_bound());

    Stage(root_.dir()).create_lock_file();
    // Set to 1 so that the 0 seen after the load must come from the load itself.
    vrex_set_database_version(1);
    ASSERT_EQ(load(&ctx), 0);
    EXPECT_EQ(vrex_get_database_version(), 0);
    EXPECT_EQ(vrex_get_current_db_sig(), 21);
    EXPECT_EQ(db_region_release, &free);
    EXPECT_STREQ(current_db_path, "unchanged");
    vrex_free_global_copy();

    const std::string missing = root_.path("missing.rules");
    vrex_load_ctx bad{missing.c_str(), nullptr};
    // The lock file exists by now, so the lock is granted and only the restore fails. The region
    // stays null and bind_region gives 2, not the 1 of a missing lock file.
    EXPECT_EQ(load(&bad), 2);
    EXPECT_TRUE(nothing_bound());
}

TEST_F(Loader, WhitelistChosenByApplicationName) {
    stage_db(small_db(30));
    {
        Stage stage(root_.dir());
        stage.write_whitelist(3, {{"/default.php", {1}}});
        stage.write_whitelist(3, {{"/app.php", {2}}}, "shop");
        stage.write_whitelist(3, {{"/empty.php", {3}}}, "");
    }
    struct Case {
        const char *app;  // null: no context
        const char *script;
    };
    // Only the first two characters are compared with -1, so "-1shop" also means the default
    // whitelist. An empty name is still a name and leads to applications/_rules_whitelist. For
    // "nosuch" there is no file: the load succeeds and the whitelist stays empty.
    const Case cases[] = {{nullptr, "/default.php"},  {"-1", "/default.php"},
                          {"-1shop", "/default.php"}, {"shop", "/app.php"},
                          {"", "/empty.php"},         {"nosuch", nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.app ? c.app : "(none)");
        vrex_load_ctx ctx{nullptr, c.app};
        ASSERT_EQ(load(c.app ? &ctx : nullptr), 0);
        string_map *wl = &global_data->whitelist.map;
        EXPECT_EQ(wl->nnodes, c.script ? 1u : 0u);
        if (c.script) {
            EXPECT_NE(map_get_(wl, c.script), nullptr);
        }
        vrex_free_global_copy();
        EXPECT_EQ(wl_global_entry, nullptr);
    }
}

TEST_F(Loader, ImageWhitelistBytesAreIgnored) {
    // Whatever the image holds in the whitelist field is zeroed at binding.
    stage_db(small_db(31));
    const uint64_t off = root_offset();
    const unsigned char junk[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Done after root_offset has released the image. The next load must clear these bytes before
    // it reads a whitelist into the map, or they would be taken for its nodes and counts.
    patch(root_.path(kMmapB), 32 + off + offsetof(vrex_global_data, whitelist), junk, 32);
    mtime(kPlainB, 100);
    mtime(kMmapB, 100);
    ASSERT_EQ(load(), 0);
    const vrex_typed_map zero{};
    // No whitelist file is staged, so nothing is added after the clearing and the whole map can be
    // compared with zero bytes.
    EXPECT_EQ(std::memcmp(&global_data->whitelist, &zero, sizeof zero), 0);
}

TEST_F(Loader, DatabaseVersionAccessors) {
    vrex_set_database_version(1);
    EXPECT_EQ(vrex_get_database_version(), 1);
    vrex_free_global_copy();
    EXPECT_EQ(vrex_get_database_version(), 1);  // the free keeps it
    // The load sets the version to 0 before it looks for a file, so even a failed one changes it.
    EXPECT_EQ(load(), 2);
    EXPECT_EQ(vrex_get_database_version(), 0);
}

// A second process holding a write lock on the lock file keeps a plain-dump
// load waiting until it lets go.
TEST_F(Loader, PlainDumpLoadWaitsForWriteLock) {
    // Only a plain dump is staged, since a mapped one would be loaded without waiting.
    stage_db(small_db(40), Location::b, Forms{.plain = true, .mmap = false});
    const std::string lock = root_.path(".vrex-lock");

    // The first pipe carries the child's report that it holds the lock, the second the parent's
    // word to let go.
    int locked[2], release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    // The lock must be held by another process: fcntl locks belong to the process, so one held by
    // a thread of this process would not stop the load.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(lock.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const bool ok = fd >= 0 && ::fcntl(fd, F_SETLKW, &fl) == 0;
        const char c = ok ? 'L' : 'E';
        // _exit ends the child at once, without running the test framework's exit work a second
        // time.
        if (::write(locked[1], &c, 1) != 1) ::_exit(2);
        char r;
        if (::read(release[0], &r, 1) != 1) ::_exit(3);
        ::_exit(ok ? 0 : 1);  // exiting drops the lock
    }
    char c = 0;
    ASSERT_EQ(::read(locked[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    std::atomic<bool> done{false};
    int result = -1;
    std::thread loader([&] {
        result = vrex_make_global_copy(nullptr);
        done = true;
    });
    // Time for the load to reach the lock. A load that does not wait would be done well within it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load()) << "the load did not wait for the write lock";

    ASSERT_EQ(::write(release[1], "x", 1), 1);
    // result is a plain int written by the other thread; only after the join may it be read.
    loader.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(vrex_get_current_db_sig(), 40);
    for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
}

TEST_F(Loader, MmapDumpLoadTakesNoLock) {
    // Both forms are staged, and the mmap dump is the one chosen.
    stage_db(small_db(41));
    const std::string lock = root_.path(".vrex-lock");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(lock.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_SETLKW, &fl) != 0) ::_exit(1);
        ::sleep(5);
        ::_exit(0);
    }
    // Wait until the child holds the lock.
    const int fd = ::open(lock.c_str(), O_RDONLY);
    // At most 500 polls of 10 ms, about five seconds. F_GETLK sets no lock: it overwrites probe
    // with the lock that stands in the way, so F_WRLCK there means the child has its lock.
    for (int i = 0; i < 500; ++i) {
        struct flock probe {};
        probe.l_type = F_RDLCK;
        probe.l_whence = SEEK_SET;
        ASSERT_EQ(::fcntl(fd, F_GETLK, &probe), 0);
        if (probe.l_type == F_WRLCK) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    EXPECT_EQ(load(), 0);
    // Shows that the load did not go through restore_plain_locked, the one path that asks for the
    // lock.
    EXPECT_EQ(db_region_release, &mmapdumpfile_free);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// The kernel refuses a wait for the lock that would close a cycle of
// waiters: this process holds a lock on another file that the lock file's
// holder is waiting for. The load of a named image gives 4 and binds
// nothing.
TEST_F(Loader, RefusedLockWaitGivesFour) {
    stage_db(small_db(42), Location::b, Forms{.plain = true, .mmap = false});
    const std::string image = root_.path(kPlainB);
    // The image is named because only then is a refused lock told apart; from a standard location
    // the same refusal would give 2.
    const vrex_load_ctx ctx{image.c_str(), nullptr};
    const std::string lock = root_.path(".vrex-lock");
    const std::string other = root_.path("other");
    std::ofstream(other) << "x";
    const int other_fd = ::open(other.c_str(), O_RDWR);
    ASSERT_GE(other_fd, 0);
    struct flock wr {};
    wr.l_type = F_WRLCK;
    wr.l_whence = SEEK_SET;
    // Taken before the fork. A child does not inherit fcntl locks, so it will have to wait for
    // this one.
    ASSERT_EQ(::fcntl(other_fd, F_SETLK, &wr), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(lock.c_str(), O_RDWR);
        const int ofd = ::open(other.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // The child holds the lock file before it asks for the other file, which makes up its half
        // of the cycle.
        if (fd < 0 || ofd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(1);
        (void)::fcntl(ofd, F_SETLKW, &fl);  // waits for the parent
        ::_exit(0);
    }
    // Wait until the child is blocked on the other file: /proc/locks then
    // shows a waiter ("->") with its pid.
    bool waiting = false;
    const std::string pid = " " + std::to_string(child) + " ";
    for (int i = 0; i < 500 && !waiting; ++i) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find(pid) != std::string::npos)
                waiting = true;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child must be waiting first. The kernel refuses the request that closes the cycle, and
    // that has to be the load's, not the child's.
    ASSERT_TRUE(waiting);
    // fcntl fails with EDEADLK. lock_whole_file repeats a wait only after EINTR, so it reports the
    // failure, and load returns 4 before any image is read.
    EXPECT_EQ(load(&ctx), 4);
    EXPECT_TRUE(nothing_bound());
    ::close(other_fd);  // lets the child go on
    int status = 0;
    // Once the child has exited its lock on the lock file is gone, and the load below is granted
    // its own.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without the cycle the same image loads.
    EXPECT_EQ(load(&ctx), 0);
    EXPECT_EQ(vrex_get_current_db_sig(), 42);
}

// A compiled pattern database (.rules.v2) at the standard place.
void stage_pd(const std::string &root, int32_t sig) {
    // The parts refer to each other: rule 5 belongs to group 1 and uses the pattern eval, and the
    // function system names that pattern and rule 5.
    vrex::build::pd::Database pdb;
    pdb.sig = sig;
    pdb.patterns = {{"eval", "eval"}};
    pdb.groups = {{1, true}};
    pdb.rules = {{.id = 5, .group = 1, .name = "eval", .patterns = {"eval"}}};
    pdb.functions = {{.name = "system", .letter = 's', .param = {"eval"}, .rules = {5}}};
    // The name is appended directly, so root must end in a slash.
    vrex::build::pd::write_file(vrex::build::pd::build(pdb), root + ".rules.v2");
}

TEST_F(Loader, CompiledPatternDatabaseTakesPrecedence) {
    // A region database that could be loaded lies beside the compiled one. Signature 50 would mean
    // that it was taken, -5 that the compiled one was.
    stage_db(small_db(50));
    Stage(root_.dir()).write_whitelist(4, {{"/w.php", {3}}});
    stage_pd(root_.dir(), -5);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(vrex_get_database_version(), 1);
    // No region is restored, so the root is the static one inside the loaded database, and the
    // derived references stay null.
    EXPECT_EQ(global_data, &static_global_data);
    EXPECT_EQ(vrex_get_global_data(), &static_global_data);
    EXPECT_EQ(db_region, nullptr);
    EXPECT_EQ(func_dict_ref, nullptr);
    EXPECT_EQ(domain_map_ref, nullptr);
    EXPECT_EQ(aux_func_dict_ref, nullptr);
    EXPECT_EQ(fp_index_ref, nullptr);
    EXPECT_EQ(target_set_ref, nullptr);
    EXPECT_NE(pd_base, nullptr);
    EXPECT_EQ(vrex_get_current_db_sig(), -5);
    EXPECT_STREQ(current_db_path, root_.path(".rules.v2").c_str());
    // The whitelist has its home in the static root; the rest is empty.
    EXPECT_NE(map_get_(&static_global_data.whitelist.map, "/w.php"), nullptr);
    EXPECT_EQ(static_global_data.rules, nullptr);
    EXPECT_EQ(static_global_data.groups, nullptr);
    EXPECT_EQ(static_global_data.func_dict.map.nnodes, 0u);

    vrex_free_global_copy();
    EXPECT_TRUE(nothing_bound());
    EXPECT_EQ(pd_base, nullptr);
    EXPECT_EQ(pd_fd, -1);
    // The release clears the static root as a whole, so the next compiled load does not start with
    // old whitelist entries.
    EXPECT_EQ(static_global_data.whitelist.map.nnodes, 0u);
    EXPECT_EQ(vrex_get_database_version(), 1);  // the free keeps the version
}

TEST_F(Loader, ExplicitImageIgnoresCompiledPatternDatabase) {
    {
        Stage stage(root_.dir());
        stage.create_lock_file();
        stage.write_image(
            [](vrex::build::region::Arena &a) -> void * { return build_database(a, small_db(51)); },
            "explicit.rules", "");
    }
    // At the standard place and with its own signature, 9, so that taking it by mistake would
    // show.
    stage_pd(root_.dir(), 9);
    const std::string image = root_.path("explicit.rules");
    vrex_load_ctx ctx{image.c_str(), nullptr};
    std::strcpy(current_db_path, "unchanged");
    ASSERT_EQ(load(&ctx), 0);
    EXPECT_EQ(vrex_get_database_version(), 0);
    // With an image named, load does not call pd_database_map at all, so nothing is mapped.
    EXPECT_EQ(pd_base, nullptr);
    EXPECT_EQ(vrex_get_current_db_sig(), 51);
    EXPECT_STREQ(current_db_path, "unchanged");
}

// Compares addresses, not text: the accessor hands out the loader's own buffer, so a later load
// changes what an earlier caller's pointer shows.
TEST(DatabasePath, IsTheLoadersBuffer) { EXPECT_EQ(vrex_get_current_db_path(), current_db_path); }

}  // namespace
