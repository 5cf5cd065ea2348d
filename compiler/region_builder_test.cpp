// The region database builder: every field written reads back through the
// engine's loader, in both dump forms.
#include "compiler/region_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database/database_testutil.h"
#include "database/loader.h"
#include "shared-storage/region.h"
#include "shared-storage/rev_ordered_set.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace {

namespace rb = vrex::build::region;

// Gives the fields values that differ from zero and from one another where it can, so that a
// dropped or swapped field shows up in EveryFieldReadsBack. The expected values there are
// literals, so a change here needs the same change in that test.
rb::Database full_db() {
    rb::Database db;
    db.db_sig = 0x1122334455667788;
    // The first pattern is studied and the second is not, which lets the reader check both a
    // filled and a null extra pointer.
    db.param_patterns = {{.regex = "^http", .rce = 1}, {.regex = "cmd=", .study = false}};
    db.functions = {{"eval", 'E', 'd', 0x50}, {"system", 'X'}};
    db.mnemonics = {{"E", "EVAL"}};
    db.aux_functions = {"assert", "create_function"};
    db.domains = {"evil.example", "bad.test"};
    db.targets = {"wp-config.php", ".htaccess"};

    rb::Rule r;
    // Needs more than 32 bits: an id cut to 32 bits would read back as 7.
    r.id = 0x100000007;
    r.name = "full";
    r.pattern = rb::Pattern::re("sel(ect)", PCRE_CASELESS);
    r.mark_mode = 2;
    r.param_slot = rb::PatternSlot::text("http://");
    r.param0_slot = rb::PatternSlot::re("^/etc/");
    r.param1_slot.kind = 0;
    r.param_suffix = ".php";
    r.script_slot = rb::ScriptSlot::suffix("/upload.php");
    r.mail_heuristic = 1;
    r.level = -3;
    r.function_names = std::vector<std::string>{"include", "require"};
    r.use_function_names = 1;
    r.type = 4;
    r.danger_mode = 2;
    r.use_param_set = 1;
    r.param_set = {".ini", ".conf"};
    rb::Rule fp;
    fp.pattern = rb::Pattern::literal("A-special");
    // The scripts are listed against their sorted order, and "/a.php" has no patterns. This covers
    // both the reordering of the lists along with the set and the null head of an empty list.
    r.fp_set.entries = {{"/b.php", {fp}}, {"/a.php", {}}};
    r.flags = 9;
    r.first_byte = '<';
    r.prefix = "<?php";
    r.match_mode = 1;

    // The sparse second rule sets only an id and a script regex, so its other fields show what the
    // builder writes for defaults: null pointers and zero counts.
    rb::Rule s;
    s.id = 2;
    s.script_slot = rb::ScriptSlot::re("\\.phtml$");
    db.rules = {r, s};
    db.fp_index.entries = {{"/idx.php", {fp, fp}}};
    // The numbers are positions in db.rules, given in reverse, so the group's order can be told
    // from the order of the rule chain.
    db.groups = {{.id = 9, .name = "g", .enabled = 1, .rules = {1, 0}}};
    return db;
}

class RegionBuilder : public ::testing::TestWithParam<bool> {
  protected:
    // The stage is local and ends with SetUp, while the test maps the files later. Its
    // reservations therefore move to held_, which lives as long as the fixture.
    void SetUp() override {
        vrex::test::reset_database_state();
        rb::Stage stage(root_.dir());
        stage.create_lock_file();
        stage.write_database(full_db());
        held_.adopt(stage.take_reservations());
        // The loader goes by the file times: 200 against 100 makes .rules the newer file, so the
        // parameter false leads to the plain dump.
        if (!GetParam()) {  // plain dump: make the mmap dump older
            vrex::test::set_mtime(root_.path(".rules"), 200);
            vrex::test::set_mtime(root_.path(".rulesdump"), 100);
        }
    }
    void TearDown() override { vrex::test::reset_database_state(); }

    vrex::test::TempRoot root_;
    vrex::test::HeldUntilMapped held_;
};

// Reads slot i of the packed array of 8-byte list heads, so i = 1 takes bytes 8 to 15. The copy
// through memcpy needs no alignment or pointer type of the array. The index has to be a position
// in the set that belongs to the lists.
const vrex_rule *list_at(const vrex_fp_set &set, int i) {
    const vrex_rule *head;
    std::memcpy(&head, reinterpret_cast<const unsigned char *>(set.lists) + 8 * i, 8);
    return head;
}

TEST_P(RegionBuilder, EveryFieldReadsBack) {
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    // Proves which dump was loaded. Without it both parameter values could pass on the same file.
    EXPECT_EQ(db_region_release == &mmapdumpfile_free, GetParam());
    const vrex_global_data &g = *global_data;
    EXPECT_EQ(g.db_sig, 0x1122334455667788);

    const vrex_param_pattern *pp = g.param_patterns;
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp->rce, 1u);
    EXPECT_EQ(pp->pattern_len, 5);
    EXPECT_NE(pp->extra, nullptr);
    ASSERT_NE(pp->next, nullptr);
    EXPECT_EQ(pp->next->extra, nullptr);  // not studied
    EXPECT_EQ(pp->next->next, nullptr);
    int ov[30];
    // Runs the loaded code instead of only testing the pointer. A match gives a positive count
    // here because ov has room for ten pairs; no match or an unusable pattern gives a negative
    // result.
    EXPECT_GT(
        pcre_exec(static_cast<const pcre *>(pp->next->code), nullptr, "x cmd=ls", 8, 0, 0, ov, 30),
        0);

    const auto *info = static_cast<const unsigned char *>(map_get_(&func_dict_ref->map, "eval"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info[0], 'E');
    EXPECT_EQ(info[1], 'd');
    EXPECT_EQ(info[2], 0x50);
    // Only the letter was given for "system", so the other two bytes show the defaults: the
    // expected string is 'X', '0' and 0x30, which is '0' again.
    info = static_cast<const unsigned char *>(map_get_(&func_dict_ref->map, "system"));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info), 3), "X0\x30");
    EXPECT_STREQ(
        static_cast<const char *>(map_get_(const_cast<string_map *>(&g.mnemo_dict.map), "E")),
        "EVAL");
    EXPECT_EQ(g.aux_func_dict.map.nnodes, 2u);
    EXPECT_NE(map_get_(&domain_map_ref->map, "bad.test"), nullptr);
    // The path has 22 bytes, 9 for "/var/www/" and 13 for the stored target, so the lookup has to
    // find a target that is only the end of the path.
    EXPECT_GE(vrex_rev_ordered_find_partial(target_set_ref, "/var/www/wp-config.php", 22), 0);
    EXPECT_EQ(target_set_ref->region, db_region);

    const vrex_rule &r = *g.rules;
    EXPECT_EQ(r.id, 0x100000007u);
    EXPECT_STREQ(r.name, "full");
    EXPECT_STREQ(r.pattern.text, "sel(ect)");
    EXPECT_EQ(r.pattern.pattern_len, 8);
    // The upper-case subject matches "sel(ect)" only if PCRE_CASELESS was kept when the pattern
    // was compiled.
    EXPECT_GT(
        pcre_exec(static_cast<const pcre *>(r.pattern.code),
                  static_cast<const pcre_extra *>(r.pattern.extra), "SELECT", 6, 0, 0, ov, 30),
        0);
    EXPECT_EQ(r.mark_mode, 2u);
    // Slot kinds are 0 for none, 1 for a text and 2 for a regex. A text slot keeps its length in
    // text_len and leaves pattern_len at 0 and the code null.
    EXPECT_EQ(r.param_slot.kind, 1u);
    EXPECT_EQ(r.param_slot.text_len, 7);
    EXPECT_STREQ(r.param_slot.pattern.text, "http://");
    EXPECT_EQ(r.param_slot.pattern.pattern_len, 0);
    EXPECT_EQ(r.param_slot.pattern.code, nullptr);
    EXPECT_EQ(r.param0_slot.kind, 2u);
    EXPECT_GT(r.param0_slot.pattern.pattern_len, 0);
    EXPECT_GT(pcre_exec(static_cast<const pcre *>(r.param0_slot.pattern.code), nullptr,
                        "/etc/passwd", 11, 0, 0, ov, 30),
              0);
    EXPECT_EQ(r.param1_slot.kind, 0u);
    EXPECT_STREQ(r.param_suffix, ".php");
    EXPECT_EQ(r.param_suffix_length, 4u);
    EXPECT_EQ(r.script_slot.kind, 1u);
    EXPECT_STREQ(r.script_slot.text, "/upload.php");
    EXPECT_EQ(r.script_slot.text_len, 11u);
    EXPECT_EQ(r.script_slot.pattern_len, 0);
    EXPECT_EQ(r.mail_heuristic, 1u);
    EXPECT_EQ(r.level, -3);
    ASSERT_NE(r.function_names, nullptr);
    EXPECT_NE(map_get_(&r.function_names->map, "require"), nullptr);
    // "eval" is in the database's own function list but not in this rule's, so finding it here
    // would mean the two maps were mixed up.
    EXPECT_EQ(map_get_(&r.function_names->map, "eval"), nullptr);
    EXPECT_EQ(r.use_function_names, 1u);
    EXPECT_EQ(r.type, 4u);
    EXPECT_EQ(r.danger_mode, 2u);
    EXPECT_EQ(r.use_param_set, 1u);
    EXPECT_EQ(r.param_set.count, 2u);
    EXPECT_EQ(r.param_set.capacity, 2u);
    EXPECT_GE(vrex_rev_ordered_find_partial(&r.param_set, "/etc/php.ini", 12), 0);
    // fp lists follow the set's order: "/a.php" sorts before "/b.php" reversed.
    EXPECT_EQ(r.fp_set.count, 2);
    // The position in the set is also the index into the lists, so it has to be looked up and
    // cannot be taken from the order in full_db.
    const int ia = vrex_rev_ordered_find(&r.fp_set.set, "/a.php", 6);
    const int ib = vrex_rev_ordered_find(&r.fp_set.set, "/b.php", 6);
    ASSERT_GE(ia, 0);
    ASSERT_GE(ib, 0);
    EXPECT_EQ(list_at(r.fp_set, ia), nullptr);
    ASSERT_NE(list_at(r.fp_set, ib), nullptr);
    EXPECT_STREQ(list_at(r.fp_set, ib)->pattern.text, "A-special");
    EXPECT_EQ(r.flags, 9);
    EXPECT_EQ(r.first_byte, '<');
    EXPECT_STREQ(r.prefix, "<?php");
    EXPECT_EQ(r.prefix_length, 5u);
    EXPECT_EQ(r.match_mode, 1u);

    const vrex_rule &s = *r.next;
    EXPECT_EQ(s.id, 2u);
    EXPECT_EQ(s.name, nullptr);
    EXPECT_EQ(s.script_slot.kind, 2u);
    // Counts the bytes of the regex source \.phtml$, one backslash included.
    EXPECT_EQ(s.script_slot.pattern_len, 8);
    EXPECT_GT(pcre_exec(static_cast<const pcre *>(s.script_slot.code), nullptr, "/x.phtml", 8, 0, 0,
                        ov, 30),
              0);
    EXPECT_EQ(s.function_names, nullptr);
    EXPECT_EQ(s.fp_set.count, 0);
    EXPECT_EQ(s.next, nullptr);

    // One script with two patterns: the list must hold two records and then end.
    EXPECT_EQ(g.fp_index.count, 1);
    const vrex_rule *idx = list_at(g.fp_index, 0);
    ASSERT_NE(idx, nullptr);
    ASSERT_NE(idx->next, nullptr);
    EXPECT_EQ(idx->next->next, nullptr);

    const vrex_rule_group &grp = *g.groups;
    EXPECT_EQ(grp.id, 9);
    EXPECT_STREQ(grp.name, "g");
    ASSERT_NE(grp.rules, nullptr);
    EXPECT_EQ(grp.rules->rule, r.next);  // references the chain's records
    EXPECT_EQ(grp.rules->next->rule, g.rules);
    EXPECT_EQ(grp.next, nullptr);
}

// Bool() yields false and then true, which run as "plain" and "mmap".
INSTANTIATE_TEST_SUITE_P(BothForms, RegionBuilder, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "mmap" : "plain"; });

// Fills a heap map and an arena map with the same keys in the same order and compares the walks,
// so the arena's layout must give the order that string_map itself gives.
TEST(RegionBuilderMaps, IterationOrderIsTheStringMapsOwn) {
    std::vector<std::string> keys;
    // 37 and 1000 share no factor, so the 300 keys are distinct (i = 28 gives 1036 % 1000,
    // "key_36") and the node count at the end can be exactly 300.
    for (int i = 0; i < 300; ++i) keys.push_back("key_" + std::to_string(i * 37 % 1000));
    string_map heap{};
    for (const auto &k : keys) map_set_(&heap, k.c_str(), "", 1);
    std::vector<std::string> want;
    map_iter it = map_iter_();
    while (const char *k = map_next_(&heap, &it)) want.emplace_back(k);
    // The keys were copied into want, so the heap map can go before the comparison.
    map_deinit_(&heap);

    std::vector<unsigned char> region(1 << 20);
    // The buffer has to be set up as a heap before an Arena allocates from it, and it must outlive
    // the map built inside.
    ASSERT_EQ(brp_malloc_init2(region.data(), region.size()), 0);
    rb::Arena arena(region.data());
    std::vector<std::pair<std::string, std::vector<unsigned char>>> entries;
    // The value is stored as raw bytes, so its closing NUL has to be given for the string
    // comparison below.
    for (const auto &k : keys) entries.emplace_back(k, std::vector<unsigned char>{'v', 0});
    auto *map = arena.make<string_map>();
    arena.fill_map(map, entries);
    std::vector<std::string> got;
    it = map_iter_();
    while (const char *k = map_next_(map, &it)) {
        got.emplace_back(k);
        EXPECT_STREQ(static_cast<const char *>(map_value_(&it)), "v");
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(map->nnodes, 300u);
}

TEST(RegionBuilderErrors, BadInputThrows) {
    std::vector<unsigned char> region(1 << 16);
    ASSERT_EQ(brp_malloc_init2(region.data(), region.size()), 0);
    rb::Arena arena(region.data());
    rb::Rule bad;
    bad.pattern = rb::Pattern::re("(unclosed");
    EXPECT_THROW(arena.rule(bad), rb::BuildError);
    // The whole region is 64 KiB, so 1 MiB can never fit. Running out of space has its own
    // exception type, apart from BuildError.
    EXPECT_THROW(arena.alloc(1 << 20), rb::RegionFull);
    rb::FpSet twice;
    // Both lists are empty, so the repeated script name alone has to cause the error.
    twice.entries = {{"/a.php", {}}, {"/a.php", {}}};
    vrex_fp_set out;
    EXPECT_THROW(arena.fill_fp_set(&out, twice), rb::BuildError);
    // One id more than the 32 that a version 3 record has room for.
    EXPECT_THROW(rb::whitelist_bytes(3, {{"/x", std::vector<uint32_t>(33, 1)}}), rb::BuildError);
}

TEST(RegionBuilderWhitelist, FileLayouts) {
    const std::string v3 = rb::whitelist_bytes(3, {{"/a", {7, 8}}});
    // A 4-byte version, then one record of 4228 bytes: the name starts at byte 4 of the record and
    // the ids at byte 4100, which leaves 128 bytes for 32 ids of 4 bytes each.
    ASSERT_EQ(v3.size(), 4u + 4228);
    EXPECT_EQ(v3.substr(0, 4), std::string("\x03\0\0\0", 4));
    EXPECT_EQ(v3.substr(8, 3), std::string("/a\0", 3));
    EXPECT_EQ(v3.substr(4 + 4100, 8), std::string("\x07\0\0\0\x08\0\0\0", 8));
    // A version 4 record is a 2-byte name length, the name, a 1-byte id count and the ids. The
    // first takes 2 + 3 + 1 + 4 = 10 bytes, its length counting the NUL. The second overrides the
    // length with 1, so only "b" is written, and takes 2 + 1 + 1 = 4.
    const std::string v4 = rb::whitelist_bytes(4, {{"/a", {7}}, {"bc", {}, uint16_t{1}}});
    EXPECT_EQ(v4, std::string("\x04\0\0\0"
                              "\x03\0/a\0"
                              "\x01\x07\0\0\0"
                              "\x01\0b"
                              "\x00",
                              4 + 10 + 4));
}

TEST(RegionBuilderStage, ReplacesImagesUnderTheWriteLock) {
    vrex::test::TempRoot root;
    rb::Stage stage(root.dir());
    stage.create_lock_file();
    rb::Database db;
    db.db_sig = 1;
    stage.write_database(db);
    const std::string before = vrex::test::read_file(root.path(".rules"));
    struct stat lock_before {};
    ASSERT_EQ(::stat(root.path(".vrex-lock").c_str(), &lock_before), 0);

    // A loader (another process) holds the read lock.
    int locked[2], release[2];
    // The child reports through the first pipe that it has the lock and waits on the second for
    // leave to drop it.
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string lock = root.path(".vrex-lock");
    // Record locks belong to a process, so a reader in this process would not hold back the
    // writer. The fork also comes before the writer thread starts.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(lock.c_str(), O_RDONLY);
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        // Reports a failed lock as 'E', so the parent's check fails at once and does not go on
        // without a reader.
        const char c = fd >= 0 && ::fcntl(fd, F_SETLKW, &fl) == 0 ? 'L' : 'E';
        // _exit leaves the child without running destructors, which would otherwise act on the
        // parent's stage and directory. The end of the process also drops its lock.
        if (::write(locked[1], &c, 1) != 1) ::_exit(2);
        char r;
        if (::read(release[0], &r, 1) != 1) ::_exit(3);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(locked[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    std::atomic<bool> done{false};
    std::thread writer([&] {
        rb::Database next;
        next.db_sig = 2;
        next.functions = {{"eval", 'E'}};
        stage.write_database(next);
        done = true;
    });
    // Gives the writer time to reach the lock, so that a flag still false afterwards tells of
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load()) << "the images were replaced under a reader's lock";
    EXPECT_EQ(vrex::test::read_file(root.path(".rules")), before);
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    writer.join();
    ::waitpid(child, nullptr, 0);
    for (int fd : {locked[0], locked[1], release[0], release[1]}) ::close(fd);
    EXPECT_NE(vrex::test::read_file(root.path(".rules")), before);

    // No temporary file is left, and the lock file is the same file.
    for (const auto &e : std::filesystem::directory_iterator(root.dir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    // A second call has to keep the inode: processes that lock two different files under one name
    // would not exclude each other.
    stage.create_lock_file();
    struct stat lock_after {};
    ASSERT_EQ(::stat(lock.c_str(), &lock_after), 0);
    EXPECT_EQ(lock_after.st_ino, lock_before.st_ino);

    // The stage gives up its reservations before the load. Signature 2 then shows that the loader
    // sees the second write.
    stage.release_reservations();
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    EXPECT_EQ(vrex_get_current_db_sig(), 2);
}

}  // namespace
