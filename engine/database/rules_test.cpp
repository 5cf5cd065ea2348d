// The loader's pattern walk: which stored patterns are converted to host
// byte order, and in which order.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pcre.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "compiler/region_builder.h"
#include "database/loader.h"
#include "database/region_span.h"
#include "database_testutil.h"
#include "vrex.h"

namespace {

// Logs every conversion request made while a staged database loads, then compares the log with the
// patterns the walk is expected to reach. A replacement pcre_pattern_to_host_byte_order appends to
// g_converted and forwards to the PCRE library. The fixture writes the image, a test loads it with
// vrex_make_global_copy, and Labels turns the logged code addresses back into readable names. The
// log is global and outlives each test, so a test that reads it must clear it right before the
// load.
std::vector<std::pair<const void *, const void *>> g_converted;  // (code, extra)

}  // namespace

// Records every conversion the engine asks for, then does it.
extern "C" int pcre_pattern_to_host_byte_order(pcre *code, pcre_extra *extra,
                                               const unsigned char *tables) {
    g_converted.emplace_back(code, extra);
    using Fn = int (*)(pcre *, pcre_extra *, const unsigned char *);
    // RTLD_NEXT searches past this object and so finds the library's function; a lookup that
    // started here would return this replacement and recurse.
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "pcre_pattern_to_host_byte_order"));
    return real != nullptr ? real(code, extra, tables) : 0;
}

namespace {

using vrex::build::region::Pattern;
using vrex::build::region::PatternSlot;
using vrex::build::region::Rule;

// Patterns compiled with the builder's own character tables: their stored
// tables pointer must be reset by the conversion, so each one is converted.
Pattern own(Pattern p) {
    p.custom_tables = true;
    return p;
}

PatternSlot own_slot(const std::string &src) {
    PatternSlot s = PatternSlot::re(src);
    s.pattern.custom_tables = true;
    return s;
}

Rule rule_re(const std::string &src) {
    Rule r;
    r.pattern = own(Pattern::re(src));
    return r;
}

const unsigned char *tables_of(const void *code) {
    const unsigned char *t;
    // Copied bytewise, so the read does not depend on the type or alignment of the stored pattern.
    std::memcpy(&t, static_cast<const unsigned char *>(code) + 48, sizeof t);
    return t;
}

vrex::build::region::Database walk_db() {
    vrex::build::region::Database db;
    // p2 has compiled code but length 0, and the walk tests the length, so only p1 and p3 are
    // converted.
    db.param_patterns = {{.regex = "p1", .custom_tables = true},
                         {.regex = "p2", .custom_tables = true, .pattern_len = 0},
                         {.regex = "p3", .custom_tables = true}};

    Rule r1 = rule_re("r1");
    r1.param_slot = own_slot("r1s");
    r1.param0_slot = own_slot("r1t");
    r1.param0_slot.kind = 1;  // a text test keeps its compiled bytes untouched
    r1.param1_slot = own_slot("r1s1");
    // The walk does not visit script slots, so this pattern must not show up in the log.
    r1.script_slot = vrex::build::region::ScriptSlot::re("r1script");
    Rule fb2 = rule_re("fb2");
    fb2.param_slot = own_slot("fbslot");  // slots of list-only rules stay
    // b.php is given before a.php, yet fa1 is expected ahead of fb1: the walk follows the stored
    // index, not the order written here.
    r1.fp_set.entries = {{"/x/b.php", {rule_re("fb1"), fb2}}, {"/x/a.php", {rule_re("fa1")}}};

    Rule r2 = rule_re("r2");
    r2.pattern.pattern_len = 0;

    Rule r3;
    r3.pattern = Pattern::literal("r3");
    r3.param_slot = own_slot("r3x");
    // Only a slot of kind kSlotPattern is converted, so r3x keeps its tables pointer.
    r3.param_slot.kind = 3;
    r3.fp_set.entries = {{"/y.php", {rule_re("r3fp")}}};
    // With a count of 0 the walk returns before it reads the lists, so r3fp is not converted.
    r3.fp_set.count = 0;

    db.rules = {r1, r2, r3};
    db.fp_index.entries = {{"/idx.php", {rule_re("i1"), rule_re("i2")}}};
    // The walk does not follow root->groups. g1 hangs only from this group and stays unconverted,
    // while rule 0 is converted through root->rules.
    db.groups = {{.id = 1, .name = "g", .enabled = 1, .rules = {0}, .own_rules = {rule_re("g1")}}};
    return db;
}

// Labels of every compiled pattern of the bound database, by code address.
class Labels {
  public:
    explicit Labels(const vrex_global_data *root) {
        int i = 1;
        // The number is the position in the chain and advances for skipped patterns too, so the
        // third record is p3 even though p2 is not converted.
        for (auto *p = root->param_patterns; p; p = p->next)
            add(p->code, "p" + std::to_string(i++));
        for (auto *r = root->rules; r; r = r->next) rule(r);
        fp(root->fp_index);
        for (auto *g = root->groups; g; g = g->next)
            for (auto *ref = g->rules; ref; ref = ref->next) rule(ref->rule);
    }
    const std::map<const void *, std::string> &all() const { return labels_; }
    std::string operator()(const void *code) const {
        auto it = labels_.find(code);
        // An unknown address becomes "?" instead of being dropped, so an unexpected conversion
        // still breaks the comparison.
        return it == labels_.end() ? "?" : it->second;
    }

  private:
    void add(const void *code, std::string label) {
        // emplace keeps the first label, so r1, reached from root->rules and again through the
        // group, counts once.
        if (code) labels_.emplace(code, std::move(label));
    }
    void pattern(const vrex_pcre_pattern &p) {
        if (p.code) add(p.code, p.text ? p.text : "?");
    }
    // Takes slots of every kind and patterns of length 0, which the walk passes over, so that
    // tests can also check what was left alone.
    void rule(const vrex_rule *r) {
        pattern(r->pattern);
        pattern(r->param_slot.pattern);
        pattern(r->param0_slot.pattern);
        pattern(r->param1_slot.pattern);
        if (r->script_slot.code) add(r->script_slot.code, "script");
        fp(r->fp_set);
    }
    void fp(const vrex_fp_set &set) {
        const auto *lists = reinterpret_cast<const unsigned char *>(set.lists);
        for (uint32_t i = 0; lists && i < set.set.count; ++i) {
            const vrex_rule *head;
            std::memcpy(&head, lists + 8 * i, 8);
            for (; head; head = head->next) rule(head);
        }
    }
    std::map<const void *, std::string> labels_;
};

// The load is left to each test, which can then clear the log between staging and loading.
class PatternWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        vrex::test::reset_database_state();
        vrex::build::region::Stage stage(root_.dir());
        stage.create_lock_file();
        stage.write_database(walk_db());
    }
    void TearDown() override { vrex::test::reset_database_state(); }

    // Labels are rebuilt from global_data on each call, so the database whose load was logged must
    // still be bound.
    std::vector<std::string> converted() const {
        Labels labels(global_data);
        std::vector<std::string> out;
        for (auto [code, extra] : g_converted) out.push_back(labels(code));
        return out;
    }

    vrex::test::TempRoot root_;
};

TEST_F(PatternWalk, ConvertsExactlyTheListedPatternsInOrder) {
    g_converted.clear();
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    // Parameter patterns come first, then for each rule its main pattern, slots and false-positive
    // lists, and last the global index. r2 (length 0) and r3 add nothing between fb2 and i1.
    const std::vector<std::string> want = {"p1",  "p3",  "r1",  "r1s", "r1s1",
                                           "fa1", "fb1", "fb2", "i1",  "i2"};
    EXPECT_EQ(converted(), want);

    // Study data travels with the main patterns; every pattern was studied.
    for (auto [code, extra] : g_converted) EXPECT_NE(extra, nullptr);

    // A second pass finds every pattern in host order already.
    g_converted.clear();
    vrex_rules_to_host_byte_order(global_data);
    EXPECT_TRUE(converted().empty());
}

TEST_F(PatternWalk, ConvertedPatternsGetTheBuiltInTables) {
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    const std::set<std::string> converted = {"p1",  "p3",  "r1",  "r1s", "r1s1",
                                             "fa1", "fb1", "fb2", "i1",  "i2"};
    const Labels labels(global_data);
    EXPECT_EQ(labels.all().size(), 18u);
    for (const auto &[code, label] : labels.all()) {
        if (label == "script") continue;  // compiled with the built-in tables
        // Checks both directions: a converted pattern must have a null tables pointer, and one
        // that was passed over must still have its own.
        EXPECT_EQ(tables_of(code) == nullptr, converted.count(label) == 1) << label;
    }
}

TEST(PatternWalkNative, PatternsInHostOrderAreLeftAlone) {
    // Built-in tables, host byte order: converting would change no byte, so
    // the pages of the image are not written at all.
    vrex::test::TempRoot root;
    vrex::build::region::Database db;
    db.param_patterns = {{.regex = "p"}};
    db.rules = {rule_re("a"), rule_re("b")};
    // rule_re asks for custom tables; undoing that gives the null tables pointer which, with the
    // magic in host order, makes the walk skip the call.
    db.rules[0].pattern.custom_tables = false;
    db.rules[1].pattern.custom_tables = false;
    {
        vrex::build::region::Stage stage(root.dir());
        stage.create_lock_file();
        stage.write_database(db);
    }
    g_converted.clear();
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    EXPECT_TRUE(g_converted.empty());
    // PCRE returns offsets in the first two thirds of this array and uses the rest as workspace,
    // so the size is a multiple of 3.
    int ov[30];
    // The second rule's pattern, "b", matches "xb" at offset 1. A result above 0 means a match; a
    // negative one means no match or an error.
    const vrex_pcre_pattern &p = global_data->rules->next->pattern;
    EXPECT_GT(pcre_exec(static_cast<const pcre *>(p.code), static_cast<const pcre_extra *>(p.extra),
                        "xb", 2, 0, PCRE_NO_START_OPTIMIZE, ov, 30),
              0);
}

TEST_F(PatternWalk, StoredPatternsRunAfterLoading) {
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    const vrex_pcre_pattern &p = global_data->rules->pattern;
    ASSERT_GT(p.pattern_len, 0);
    // PCRE reads both blocks in place from the image, so their alignment there matters.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.code) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.extra) % 8, 0u);
    int ov[30];
    const char subject[] = "xxr1yy";
    // The pattern r1 is unanchored and matches at offsets 2 to 4 of the subject.
    EXPECT_GT(pcre_exec(static_cast<const pcre *>(p.code), static_cast<const pcre_extra *>(p.extra),
                        subject, 6, 0, PCRE_NO_START_OPTIMIZE, ov, 30),
              0);
    EXPECT_LT(pcre_exec(static_cast<const pcre *>(p.code), static_cast<const pcre_extra *>(p.extra),
                        "r2", 2, 0, PCRE_NO_START_OPTIMIZE, ov, 30),
              0);
    const auto *study = static_cast<const pcre_extra *>(p.extra);
    // Equality, not a bit test: no other extra field may be marked as in use.
    EXPECT_EQ(study->flags, static_cast<unsigned long>(PCRE_EXTRA_STUDY_DATA));
    const vrex::RegionSpan span = vrex::region_span(db_region);
    // The study pointer must lead into the loaded region. An unbounded span accepts any address,
    // so this check relies on db_region being set.
    EXPECT_TRUE(span.contains(study->study_data, 1));
}

}  // namespace
