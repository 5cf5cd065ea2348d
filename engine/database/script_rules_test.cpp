#include "database/script_rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "compiler/region_builder.h"
#include "database/loader.h"
#include "database_testutil.h"
#include "shared-storage/region.h"
#include "vrex.h"

namespace {

using vrex::build::region::Forms;
using vrex::build::region::Rule;
using vrex::build::region::Stage;

constexpr char kDir[] = "phpkestrel.compiled.rules/";

std::vector<Rule> rules_with_ids(std::initializer_list<uint64_t> ids) {
    std::vector<Rule> out;
    for (uint64_t id : ids) {
        Rule r;
        r.id = id;
        r.name = "script rule " + std::to_string(id);
        r.pattern = vrex::build::region::Pattern::re("x" + std::to_string(id));
        out.push_back(r);
    }
    return out;
}

// Keeps the range an mmap dump records mapped (PROT_NONE) from hold() until
// release(), so that nothing else of this process is placed there before the
// dump is restored. A finished stage frees the ranges it held, and the
// process's next mapping tends to land in such a hole (under the sanitizers
// the allocator maps at moments of its own): the restore then falls back to
// the plain dump. hold() therefore allocates nothing between the stage's
// release and its own mapping.
class HeldRange {
  public:
    explicit HeldRange(std::string mmap_dump) : path_(std::move(mmap_dump)) {}
    ~HeldRange() { release(); }
    HeldRange(const HeldRange &) = delete;
    HeldRange &operator=(const HeldRange &) = delete;

    void hold() {
        unsigned char header[32] = {};
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const bool read_all = ::pread(fd, header, sizeof header, 0) == sizeof header;
        ::close(fd);
        if (!read_all) return;
        void *at;
        uint64_t size, offset;
        std::memcpy(&at, header + 8, 8);
        std::memcpy(&offset, header + 16, 8);
        std::memcpy(&size, header + 24, 8);
        len_ = static_cast<std::size_t>(size + offset);
        void *p =
            ::mmap(at, len_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == at)
            p_ = p;
        else if (p != MAP_FAILED)
            ::munmap(p, len_);
    }
    bool held() const { return p_ != nullptr; }
    void release() {
        if (p_ != nullptr) ::munmap(p_, len_);
        p_ = nullptr;
    }

  private:
    std::string path_;
    void *p_ = nullptr;
    std::size_t len_ = 0;
};

class ScriptRules : public ::testing::Test {
  protected:
    void SetUp() override { vrex::test::reset_database_state(); }
    void TearDown() override { vrex::test::reset_database_state(); }

    // A list naming "*", /s.php (rules 1, 2), /plain.php (only a plain dump),
    // /gone.php (no files) and /nobase.php (null base name).
    // The ranges in take are held from the moment the stage lets them go.
    void stage_all(Forms list_forms = {}, std::initializer_list<HeldRange *> take = {}) {
        Stage stage(root_.dir());
        stage.write_script_list({{"*", "any"},
                                 {"/s.php", "s"},
                                 {"/plain.php", "plain"},
                                 {"/gone.php", "gone"},
                                 {"/nobase.php", std::nullopt}},
                                list_forms);
        stage.write_script_rules("any", rules_with_ids({900}));
        stage.write_script_rules("s", rules_with_ids({1, 2}));
        stage.write_script_rules("plain", rules_with_ids({3}), Forms{.plain = true, .mmap = false});
        stage.release_reservations();
        for (HeldRange *range : take) range->hold();
    }

    std::string rel(const std::string &file) const { return root_.path(kDir + file); }

    vrex::test::TempRoot root_;
};

TEST_F(ScriptRules, NoScriptListAnswersNull) {
    vrex_load_script_rules();
    EXPECT_EQ(slist_root, nullptr);
    for (uint64_t t : {1u, 2u, 99u}) EXPECT_EQ(vrex_get_script_rules("*", t), nullptr);
    EXPECT_EQ(vrex_get_script_rules("/s.php", 5), nullptr);
}

TEST_F(ScriptRules, RestoresRuleImagesOnDemand) {
    HeldRange list_range(rel("autorules.slistdump")), s_range(rel("s.sruledump"));
    stage_all({}, {&list_range, &s_range});
    ASSERT_TRUE(list_range.held());
    ASSERT_TRUE(s_range.held());
    list_range.release();
    vrex_load_script_rules();
    ASSERT_NE(slist_root, nullptr);
    EXPECT_EQ(slist_release, &mmapdumpfile_free);

    s_range.release();
    vrex_script_rules *s = vrex_get_script_rules("/s.php", 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->release, &mmapdumpfile_free);
    ASSERT_NE(s->first_rule, nullptr);
    EXPECT_EQ(s->first_rule->id, 1u);
    ASSERT_NE(s->first_rule->next, nullptr);
    EXPECT_EQ(s->first_rule->next->id, 2u);
    EXPECT_EQ(s->first_rule->next->next, nullptr);
    EXPECT_EQ(s->first_rule, brp_get_pointer_with_number(s->region, 0));

    vrex_script_rules *any = vrex_get_script_rules("*", 1);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->first_rule->id, 900u);

    // Only the plain dump: restored from it, released with free.
    vrex_script_rules *plain = vrex_get_script_rules("/plain.php", 2);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->release, &free);
    EXPECT_EQ(plain->first_rule->id, 3u);

    // No files, null base name, not listed: no rules.
    EXPECT_EQ(vrex_get_script_rules("/gone.php", 3), nullptr);
    EXPECT_EQ(vrex_get_script_rules("/nobase.php", 4), nullptr);
    EXPECT_EQ(vrex_get_script_rules("/unlisted.php", 5), nullptr);
    EXPECT_EQ(vrex_get_script_rules("/s.php", 0), nullptr);  // token 0
    vrex_reset_script_rules();
}

TEST_F(ScriptRules, UnmappableRuleImageFallsBackToPlainDump) {
    // Occupy the address that /s.php's mmap dump records.
    HeldRange busy(rel("s.sruledump"));
    stage_all({}, {&busy});
    ASSERT_TRUE(busy.held());
    vrex_load_script_rules();
    vrex_script_rules *s = vrex_get_script_rules("/s.php", 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->release, &free);
    EXPECT_EQ(s->first_rule->id, 1u);
    vrex_reset_script_rules();
}

TEST_F(ScriptRules, CorruptRuleImagesMeanNoRules) {
    stage_all();
    // Both forms of /s.php spoiled.
    std::filesystem::resize_file(rel("s.sruledump"), 10);
    std::filesystem::resize_file(rel("s.srule"), 30);
    vrex_load_script_rules();
    EXPECT_EQ(vrex_get_script_rules("/s.php", 1), nullptr);
}

TEST_F(ScriptRules, EmptyRuleImageMeansNoRules) {
    {
        Stage stage(root_.dir());
        stage.write_script_list({{"/e.php", "e"}});
        stage.write_script_rules("e", {});  // slot 0 null
    }
    vrex_load_script_rules();
    EXPECT_EQ(vrex_get_script_rules("/e.php", 1), nullptr);
}

TEST_F(ScriptRules, NoRulesIsCachedUntilReset) {
    stage_all();
    vrex_load_script_rules();
    EXPECT_EQ(vrex_get_script_rules("/gone.php", 1), nullptr);
    // The files appear; a new token is still answered from the cache.
    Stage(root_.dir()).write_script_rules("gone", rules_with_ids({7}));
    EXPECT_EQ(vrex_get_script_rules("/gone.php", 2), nullptr);
    // After the queue is freed, even a token used before looks again.
    vrex_free_queue();
    vrex_script_rules *g = vrex_get_script_rules("/gone.php", 2);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->first_rule->id, 7u);
    vrex_reset_script_rules();
}

TEST_F(ScriptRules, MemoSlotsAnswerPerToken) {
    stage_all();
    vrex_load_script_rules();
    vrex_script_rules *s = vrex_get_script_rules("/s.php", 10);
    ASSERT_NE(s, nullptr);
    // Same token, another name: the slot's answer, whatever the name.
    EXPECT_EQ(vrex_get_script_rules("/gone.php", 10), s);
    // "*" has its own slot.
    vrex_script_rules *any = vrex_get_script_rules("*", 10);
    ASSERT_NE(any, nullptr);
    EXPECT_NE(any, s);
    EXPECT_EQ(vrex_get_script_rules("*", 10), any);
    // A new token looks up the name it is asked with.
    EXPECT_EQ(vrex_get_script_rules("/gone.php", 11), nullptr);
    EXPECT_EQ(vrex_get_script_rules("/s.php", 11), nullptr);  // still the slot's answer
    EXPECT_EQ(vrex_get_script_rules("/s.php", 12), s);        // from the cache
    vrex_reset_script_rules();
    EXPECT_NE(vrex_get_script_rules("/s.php", 12), nullptr);  // restored again
    vrex_reset_script_rules();
}

TEST_F(ScriptRules, ListFallsBackToPlainDump) {
    stage_all(Forms{.plain = true, .mmap = false});
    vrex_load_script_rules();
    ASSERT_NE(slist_root, nullptr);
    EXPECT_EQ(slist_release, &free);
    EXPECT_NE(vrex_get_script_rules("/s.php", 1), nullptr);
    vrex_free_global_copy();
    EXPECT_EQ(slist_region, nullptr);
    EXPECT_EQ(slist_root, nullptr);

    // A corrupt mmap dump of the list: the plain dump serves.
    stage_all();
    const uint32_t bad = 0;
    std::fstream f(rel("autorules.slistdump"), std::ios::in | std::ios::out | std::ios::binary);
    f.write(reinterpret_cast<const char *>(&bad), 4);
    f.close();
    vrex_load_script_rules();
    ASSERT_NE(slist_root, nullptr);
    EXPECT_EQ(slist_release, &free);
}

TEST_F(ScriptRules, ListWithoutRootIsNoList) {
    {
        Stage stage(root_.dir());
        stage.write_image([](vrex::build::region::Arena &) -> void * { return nullptr; },
                          std::string(kDir) + "autorules.slist",
                          std::string(kDir) + "autorules.slistdump");
    }
    vrex_load_script_rules();
    EXPECT_EQ(slist_root, nullptr);
    EXPECT_EQ(slist_region, nullptr);
    EXPECT_EQ(vrex_get_script_rules("*", 1), nullptr);
}

TEST_F(ScriptRules, LoadedAndReleasedWithTheDatabase) {
    stage_all();
    {
        Stage stage(root_.dir());
        stage.create_lock_file();
        stage.write_database(vrex::build::region::Database{});
    }
    ASSERT_EQ(vrex_make_global_copy(nullptr), 0);
    ASSERT_NE(slist_root, nullptr);
    ASSERT_NE(vrex_get_script_rules("/s.php", 1), nullptr);
    vrex_free_global_copy();
    EXPECT_EQ(slist_root, nullptr);
    EXPECT_EQ(slist_region, nullptr);
    EXPECT_EQ(vrex_get_script_rules("/s.php", 2), nullptr);
}

}  // namespace
