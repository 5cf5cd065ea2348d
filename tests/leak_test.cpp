// Load, check and free, 10,000 times over, for each form of the database
// (plain dump, mmap dump, an explicit image, the compiled pattern database),
// with the whitelist, the script rules and the per-call checks in every
// cycle, and for the files re-read at run time (exclude list, internal
// configuration). The heap in use after 10,000 cycles must be what it was
// after 1,000, and so must the resident size (outside AddressSanitizer,
// whose quarantine keeps freed memory resident on purpose). Under
// LeakSanitizer (the sanitizer build) nothing may be left unreachable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "compiler/exclude_list_builder.h"
#include "compiler/pd_builder.h"
#include "compiler/region_builder.h"
#include "database/database_testutil.h"
#include "detection/checks.h"
#include "vrex.h"

#if defined(__SANITIZE_ADDRESS__)
#define VREX_LEAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__. The test is
// nested because a preprocessor without __has_feature could not parse it as part of the #elif
// above.
#define VREX_LEAK_ASAN 1
#endif
#endif

#ifdef VREX_LEAK_ASAN
// From the sanitizer runtime (declared here: not every compiler ships the
// allocator header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(void);
extern "C" int __lsan_do_recoverable_leak_check(void);
#else
#include <malloc.h>
#endif

namespace {

namespace rb = vrex::build::region;
namespace pdb = vrex::build::pd;

// Bytes of heap in use (live allocations only).
std::size_t heap_in_use() {
#ifdef VREX_LEAK_ASAN
    // With the sanitizer linked in, malloc belongs to its runtime, so glibc's own counters would
    // not follow these allocations.
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    // uordblks covers blocks carved from the arenas; hblkhd covers large blocks that malloc mapped
    // on their own. A leaked large buffer would be missed without the second term.
    return m.uordblks + m.hblkhd;
#endif
}

// Resident set size in bytes.
std::size_t resident() {
    long pages = 0, rss = 0;
    // The first two fields of statm are the total and the resident size, both in pages. If the
    // file cannot be opened or parsed, rss stays 0 and so does the result.
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(rss) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Region-form fixture. Its signature 5 is what the cycles pass to load_check_free, and the script
// /var/www/html/a.php is the one check_calls sets as current.
rb::Database database() {
    rb::Database db;
    db.db_sig = 5;
    db.param_patterns = {{.regex = "(?:system|exec)\\s*\\(", .rce = 1}};
    db.functions = {{"eval", 'E', 'd', 0x50}, {"fopen", 'F', '0', 0x30}};
    db.mnemonics = {{"E", "EVAL"}, {"F", "FILE"}};
    db.aux_functions = {"include"};
    db.domains = {"evil.example"};
    rb::Rule eval;
    eval.id = 1001;
    eval.name = "eval";
    eval.pattern = rb::Pattern::re("eval\\s*\\(");
    eval.fp_set.entries = {
        {"/var/www/html/a.php", {rb::Rule{.pattern = rb::Pattern::re("^safe")}}}};
    rb::Rule prefix;
    prefix.id = 1002;
    prefix.name = "prefix";
    prefix.match_mode = 1;
    prefix.prefix = "<?php";
    db.rules = {eval, prefix};
    // The group names its rules by position in db.rules, not by id: 0 is rule 1001 and 1 is rule
    // 1002. Reordering db.rules means changing these too.
    db.groups = {{.id = 1, .name = "core", .enabled = 1, .rules = {0, 1}}};
    db.fp_index.entries = {{"***", {rb::Rule{.pattern = rb::Pattern::re("^ok$")}}}};
    db.targets = {"wp-config.php"};
    return db;
}

// Signature 6 differs from the 5 of database(), so the signature check after a load also tells
// which of the two was picked up.
pdb::Image pattern_database() {
    pdb::Database db;
    db.sig = 6;
    db.study = true;
    db.patterns = {{"eval", "eval\\s*\\("}, {"sh", "(?s).*?sh\\s+-c", 0, pdb::Confirm::always}};
    db.groups = {{1, true}};
    db.rules = {{.id = 7, .group = 1, .name = "eval", .patterns = {"eval"}},
                {.id = 8, .group = 1, .name = "sh", .patterns = {"sh"}}};
    // The function refers to patterns by name and to rules by id, so both must agree with the
    // lists above.
    db.functions = {{.name = "eval", .letter = 'E', .data = {"eval", "sh"}, .rules = {7, 8}}};
    return pdb::build(db);
}

// Belongs to the database loaded at the moment; load_check_free clears it after every load so that
// no record of a freed database is used again.
const pd_func_record *g_record = nullptr;
// Keeps the first record of the enumeration and ignores the later ones.
int first_record(const char *, const unsigned char *, int, int, const pd_func_record *r) {
    if (g_record == nullptr) g_record = r;
    return 0;
}

// The per-call checks of one cycle: the parameter check, the check chains
// (which fall through to the script rules, restored lazily), the
// false-positive and whitelist checks, and the pattern database's check.
void check_calls() {
    static const char script[] = "/var/www/html/a.php";
    vrex_set_cur_php_fname(script, nullptr, 1);
    vrex_free_func_params_new();
    // Both lengths are given by hand and exclude the terminator: "system (id)" and "/etc/passwd"
    // are 11 bytes each. The first fits the parameter pattern of database(), the second the
    // exclude list of the reread_files case.
    vrex_add_func_param_new("system (id)", 11);
    vrex_add_func_param_new("/etc/passwd", 11);
    char mark = 'e';
    vrex_param_check(&mark, nullptr, 0xFFFFFFFFu);
    // One text with the eval construct, one that fits no rule, and one that starts with the prefix
    // of rule 1002, so matching and non-matching paths both run in every cycle.
    for (const char *text : {"eval (x)", "nothing to see", "<?php x"}) {
        std::string subject = text;
        vrex_check_result r{};
        vrex_check_chain(nullptr, &r, 0, "eval", subject.data(), subject.size(), 0, 0);
        (void)vrex_result_action(&r, 0);
        vrex_check_result p{};
        vrex_pd_database_check(&p, g_record, subject.data(), subject.size(), 0, 0, 0);
    }
    vrex_check_result r{};
    vrex_check_chain_rinit(&r, 0, 0, 0, script);
    (void)vrex_check_fp("ok", 2, 1);
    (void)vrex_is_file_white_listed(1001);
    (void)vrex_check_exclude_list();
    // Parameters, logger state and script name outlive a call. Left in place, the parameters would
    // pile up over the cycles and look like a leak.
    vrex_free_func_params_new();
    vrex_reset_logger_rce();
    vrex_set_cur_php_fname(nullptr, nullptr, 1);
}

// stage writes the files once per test; cycle is the part repeated 10,000 times.
struct leak_case {
    const char *name;
    std::function<void(rb::Stage &, vrex::test::TempRoot &)> stage;
    std::function<void(vrex::test::TempRoot &)> cycle;
};

// The order matters: records and checks need the loaded copy, and the queue is freed before the
// copy itself. An ASSERT here only leaves this function, so the test's loop looks for fatal
// failures after each cycle.
void load_check_free(const vrex_load_ctx *ctx, int64_t sig) {
    ASSERT_EQ(vrex_make_global_copy(ctx), 0);
    ASSERT_EQ(vrex_get_current_db_sig(), sig);
    g_record = nullptr;
    vrex_pd_database_func_foreach(first_record);
    check_calls();
    vrex_free_queue();
    vrex_free_global_copy();
}

// Each listed script maps to a name, "a" or "any", under which its rules are then written: the
// eval rule for a.php, the prefix rule for every script.
void stage_scripts_and_whitelist(rb::Stage &s, rb::Forms forms) {
    s.write_script_list({{"/var/www/html/a.php", std::string("a")}, {"*", std::string("any")}},
                        forms);
    s.write_script_rules("a", {database().rules[0]}, forms);
    s.write_script_rules("any", {database().rules[1]}, forms);
    s.write_whitelist(4, {{"/var/www/html/a.php", {1002}}, {"", {9}}});
}

const leak_case kCases[] = {
    {"plain_dump",
     [](rb::Stage &s, auto &) {
         s.write_database(database(), rb::Location::b, {true, false});
         stage_scripts_and_whitelist(s, {true, false});
     },
     [](auto &) { load_check_free(nullptr, 5); }},
    {"mmap_dump",
     [](rb::Stage &s, auto &) {
         s.write_database(database(), rb::Location::a);
         stage_scripts_and_whitelist(s, {true, true});
     },
     [](auto &) { load_check_free(nullptr, 5); }},
    {"explicit_image",
     [](rb::Stage &s, auto &root) {
         s.write_database(database(), rb::Location::b, {true, false});
         s.write_whitelist(3, {{"/var/www/html/a.php", {1001}}});
         (void)root;
     },
     [](auto &root) {
         static const std::string image = root.path(".rules");
         vrex_load_ctx ctx{image.c_str(), "shop"};
         load_check_free(&ctx, 5);
     }},
    {"pattern_database",
     [](rb::Stage &s, auto &root) {
         pdb::write_file(pattern_database(), root.path(".rules.v2"));
         stage_scripts_and_whitelist(s, {true, true});
     },
     [](auto &) { load_check_free(nullptr, 6); }},
    {"reread_files",
     [](rb::Stage &s, auto &root) {
         s.write_database(database(), rb::Location::b, {true, false});
         vrex::build::write_exclude_list_to_root(root.dir(), "^/etc/passwd$");
         // A line without an equals sign and a repeated key go through the parser as well; the
         // cycle only requires that key "a" exists afterwards.
         std::ofstream(root.path("config")) << "a = 1\nb=2\nnoequals\na=3\n";
     },
     [](auto &root) {
         // Each cycle sees a newer exclude list and reads the configuration.
         static long seconds = 1000;
         // The modification time moves on by one second per cycle (1001, 1002, ...), so the file
         // never looks unchanged since the previous read.
         ++seconds;
         const struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
         ::utimensat(AT_FDCWD, root.path("pd-combined-compiled").c_str(), ts, 0);
         vrex_load_exclude_list(nullptr);
         vrex_read_internal_config(root.path("config").c_str());
         ASSERT_NE(vrex_get_config_key("a"), nullptr);
         load_check_free(nullptr, 5);
         vrex_free_internal_config();
     }},
};

class Leaks : public ::testing::TestWithParam<leak_case> {
  protected:
    void SetUp() override { vrex::test::reset_database_state(); }
    void TearDown() override {
        vrex_free_exclude_list();
        vrex_reset_exclude_list();
        vrex_free_internal_config();
        vrex::test::reset_database_state();
    }
};

TEST_P(Leaks, TenThousandCyclesKeepMemoryFlat) {
    vrex::test::TempRoot root;
    {
        rb::Stage stage(root.dir());
        stage.create_lock_file();
        GetParam().stage(stage, root);
    }  // releases the mmap dumps' reserved addresses
    // A path in a directory that is not created here, so the region cases cannot pick up a pattern
    // database from elsewhere.
    const std::string none = root.path("none/.rules.v2");
    if (std::string(GetParam().name) != "pattern_database")
        vrex_pd_set_v2_database_paths(none.c_str(), none.c_str());

    // Warm-up: one-time allocations and the allocator's own pools settle before the baseline is
    // taken.
    for (int i = 0; i < 1000; ++i) {
        GetParam().cycle(root);
        if (::testing::Test::HasFatalFailure()) return;
    }
    const std::size_t heap_1000 = heap_in_use(), rss_1000 = resident();
    for (int i = 1000; i < 10000; ++i) {
        GetParam().cycle(root);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Both figures are read before RecordProperty, whose strings would otherwise count as growth.
    const std::size_t heap_10000 = heap_in_use(), rss_10000 = resident();
    RecordProperty("heap_1000", std::to_string(heap_1000));
    RecordProperty("heap_10000", std::to_string(heap_10000));
    RecordProperty("rss_1000", std::to_string(rss_1000));
    RecordProperty("rss_10000", std::to_string(rss_10000));
    // A leak of a single byte per cycle would show as 9,000 bytes.
    EXPECT_LE(heap_10000, heap_1000 + 4096)
        << "heap grew from " << heap_1000 << " to " << heap_10000;
#ifndef VREX_LEAK_ASAN
    // One MiB of slack over 9,000 cycles is about 116 bytes per cycle. The resident size moves in
    // whole pages and with fragmentation, so it gets a wider margin than the heap.
    EXPECT_LE(rss_10000, rss_1000 + (1u << 20))
        << "resident size grew from " << rss_1000 << " to " << rss_10000;
#else
    // Returns non-zero when unreachable blocks are found and, unlike the check at exit, lets the
    // process go on, so the failure is reported for this form.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(Forms, Leaks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<leak_case> &info) {
                             // Becomes the last part of the test's name, as in
                             // Forms/Leaks.TenThousandCyclesKeepMemoryFlat/plain_dump, so case
                             // names may hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
