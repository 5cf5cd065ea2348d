/*
 * Runs the parameter check through its exported call and reads the result from the case of one
 * mark byte: 'e' comes back as 'E' on a match. The fixture points the engine's global database,
 * domain map and function map at its own objects for each test and puts the old pointers back
 * afterwards. A test first adds patterns or domains, then fills the parameter slots, then calls
 * the check with a phase mask. The rce flag and the domain map's last_found serve as further
 * evidence of which steps ran.
 */
#include <gtest/gtest.h>
#include <pcre.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "context/params.h"
#include "database/loader.h"
#include "database/records.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace {

using namespace std::string_literals;

// Owns the map's storage: it starts zeroed and the destructor releases what map_set_ put in.
struct TypedMap {
    vrex_typed_map m{};
    ~TypedMap() { map_deinit_(&m.map); }
};

class ParamCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        vrex::params_reset_for_tests();
        saved_root = global_data;
        saved_domains = domain_map_ref;
        saved_funcs = func_dict_ref;
        global_data = root.get();
        domain_map_ref = &domains.m;
        func_dict_ref = &funcs.m;
    }
    // The globals are restored before the fixture's members are destroyed, so they do not keep
    // pointing at freed objects. The vector frees the records, but the PCRE code and study data
    // they point to must be released by hand.
    void TearDown() override {
        global_data = saved_root;
        domain_map_ref = saved_domains;
        func_dict_ref = saved_funcs;
        for (auto &p : patterns) {
            pcre_free(const_cast<void *>(p->code));
            if (p->extra) pcre_free_study(static_cast<pcre_extra *>(const_cast<void *>(p->extra)));
        }
        vrex::params_reset_for_tests();
    }

    // Appends a compiled pattern to the root's chain.
    void add_pattern(const char *re, uint32_t rce, int32_t pattern_len = 1) {
        // The default length of 1 need not be the real one, as the check only asks whether it is
        // above 0. The chain links raw pointers to separately allocated records, which stay put
        // when the vector grows.
        const char *err = nullptr;
        int off = 0;
        pcre *code = pcre_compile(re, 0, &err, &off, nullptr);
        ASSERT_NE(code, nullptr) << err;
        auto p = std::make_unique<vrex_param_pattern>();
        p->code = code;
        p->extra = pcre_study(code, 0, &err);
        p->pattern_len = pattern_len;
        p->rce = rce;
        if (patterns.empty())
            root->param_patterns = p.get();
        else
            patterns.back()->next = p.get();
        patterns.push_back(std::move(p));
    }
    void add_domain(const char *host) {
        // The stored value is arbitrary: the domain phase only asks whether the key is present.
        const uint64_t v = 1;
        ASSERT_EQ(map_set_(&domains.m.map, host, &v, sizeof v), 0);
    }
    // Replaces all slots, passing each length so that a NUL inside a value survives.
    static void params(std::initializer_list<std::string> values) {
        vrex_free_func_params_new();
        for (const auto &v : values) ASSERT_EQ(vrex_add_func_param_new(v.data(), v.size()), 0);
    }
    // Works on its own copy of the mark and returns it, so consecutive checks do not affect each
    // other.
    static char check(uint32_t mask, char mark = 'e') {
        vrex_param_check(&mark, nullptr, mask);
        return mark;
    }

    std::unique_ptr<vrex_global_data> root = std::make_unique<vrex_global_data>();
    std::vector<std::unique_ptr<vrex_param_pattern>> patterns;
    TypedMap domains;
    TypedMap funcs;
    vrex_global_data *saved_root = nullptr;
    vrex_typed_map *saved_domains = nullptr;
    vrex_typed_map *saved_funcs = nullptr;
};

TEST_F(ParamCheck, PatternPhase) {
    add_pattern("php://", 0);
    struct Case {
        std::string value;
        char expect;
    };
    const std::vector<Case> cases = {
        {"php://input", 'E'},
        {"x php://input", 'e'},  // anchored: a later match does not count
        {"p", 'e'},              // too short to be matched at all
        {"/etc/passwd", 'e'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        params({c.value});
        EXPECT_EQ(check(4), c.expect);
        EXPECT_EQ(vrex_is_rce_logger_log_mode(), 0);
    }
}

TEST_F(ParamCheck, OneByteSlotNeverReachesThePattern) {
    add_pattern(".", 1);  // would match any single byte
    // One byte is below the two-byte minimum, so the rce flag must stay clear until "xy" is
    // checked.
    params({"x"});
    EXPECT_EQ(check(4), 'e');
    params({"xy"});
    EXPECT_EQ(check(4), 'E');
    EXPECT_EQ(vrex_is_rce_logger_log_mode(), 1);
}

TEST_F(ParamCheck, PatternSeesBytesBehindANul) {
    add_pattern("a\\x00<\\?php", 0);
    // The s suffix keeps the bytes after the NUL; a plain literal would be cut to "a", which is
    // too short to be tried. The pattern spells its NUL as \x00 because pcre_compile reads a C
    // string.
    params({"a\0<?php echo 1;"s});
    EXPECT_EQ(check(4), 'E');
}

TEST_F(ParamCheck, PatternsWithoutLengthAreSkippedAndRceSetsTheFlag) {
    add_pattern("eval", 1, 0);  // pattern_len 0: not used
    add_pattern("system", 1);
    // "evaluate" would match the first pattern if that one were used, so the mark has to come from
    // the second parameter and the "system" pattern.
    params({"evaluate", "system('id')"});
    EXPECT_EQ(check(4), 'E');
    EXPECT_EQ(vrex_is_rce_logger_log_mode(), 1);
    // The flag outlasts a check, so it is cleared before the case that expects 0.
    vrex_reset_logger_rce();
    params({"evaluate"});
    EXPECT_EQ(check(4), 'e');
    EXPECT_EQ(vrex_is_rce_logger_log_mode(), 0);
}

TEST_F(ParamCheck, DomainPhase) {
    add_domain("evil.example");
    struct Case {
        std::string value;
        char expect;
    };
    const std::vector<Case> cases = {
        {"http://evil.example/x.php", 'E'},
        {"https://www.evil.example:8080/", 'E'},
        {"http://good.example/", 'e'},
        {"evil", 'e'},  // shorter than 5 bytes: never looked up
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // The first slot holds no listed domain, so a hit shows that the loop goes on to later
        // parameters.
        params({"/tmp/file", c.value});
        EXPECT_EQ(check(2), c.expect);
    }
    params({"http://good.example/"});
    // Any non-null pointer will do: a lookup that finds nothing resets the field to null, which
    // proves that one took place.
    domains.m.last_found = &domains;
    check(2);
    EXPECT_EQ(domains.m.last_found, nullptr);
}

TEST_F(ParamCheck, PatternMatchSkipsTheDomainPhase) {
    add_pattern("http://", 0);
    add_domain("evil.example");
    params({"http://evil.example/"});
    domains.m.last_found = &domains;
    // Mask 6 asks for both phases, and the pattern match must end the check before the map is
    // touched.
    EXPECT_EQ(check(6), 'E');
    EXPECT_EQ(domains.m.last_found, &domains);  // no lookup happened
    params({"ftp://evil.example/"});
    EXPECT_EQ(check(6), 'E');  // no pattern: the domain phase marks
}

TEST_F(ParamCheck, NothingRunsWithoutMaskSlotsOrData) {
    add_pattern("a", 1);
    add_domain("aaaaa");
    // This value matches both the pattern and the domain, so each 'e' below comes from the missing
    // mask bit, slots or data.
    params({"aaaaa"});
    EXPECT_EQ(check(0), 'e');
    EXPECT_EQ(check(1), 'e');
    vrex_free_func_params_new();
    EXPECT_EQ(check(6), 'e');
    params({"aaaaa"});
    global_data = nullptr;
    domain_map_ref = nullptr;
    EXPECT_EQ(check(6), 'e');
    EXPECT_EQ(vrex_is_rce_logger_log_mode(), 0);
    vrex_param_check(nullptr, nullptr, 6);
}

TEST_F(ParamCheck, MarkIsUpperCasedOnlyWhenItIsALetter) {
    add_pattern("ab", 0);
    params({"abc"});
    // The pattern matches every time; these bytes simply have no other upper-case form.
    for (char mark : {'E', '3', '_', '\0'}) EXPECT_EQ(check(4, mark), mark);
    EXPECT_EQ(check(4, 'z'), 'Z');
}

}  // namespace
