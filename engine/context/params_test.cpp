#include <gtest/gtest.h>
#include <pcre.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "context/param_list.h"
#include "context/params.h"
#include "database/loader.h"
#include "database/records.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace {

using namespace std::string_literals;

class FixedSlots : public ::testing::Test {
  protected:
    void SetUp() override { vrex::params_reset_for_tests(); }
    void TearDown() override { vrex::params_reset_for_tests(); }

    static void add(const std::string &v) {
        ASSERT_EQ(vrex_add_func_param_new(v.data(), v.size()), 0);
    }
};

TEST_F(FixedSlots, PrefixesAreInPlaceFromTheStart) {
    for (int i = 0; i < VREX_PARAM_MAX; ++i) {
        const std::string prefix = "PHPFP_"s + static_cast<char>('A' + i) + "=";
        EXPECT_EQ(std::string(vrex_params_new[i], kParamPrefixSize), prefix);
    }
    EXPECT_STREQ(vrex_params_new[10], "PHPFP_NAM=");
}

TEST_F(FixedSlots, TenAreAcceptedTheEleventhIsRefused) {
    for (int i = 0; i < VREX_PARAM_MAX; ++i) add("v" + std::to_string(i));
    EXPECT_EQ(vrex_add_func_param_new("x", 1), -1);
    EXPECT_EQ(vrex_add_func_param_value_new("x", 1), -1);
    EXPECT_EQ(vrex_add_func_param_value_add_new("x", 1), -1);
    EXPECT_EQ(vrex_get_params_new_numb(), 10);
    EXPECT_STREQ(vrex_param_value(9), "v9");
    EXPECT_STREQ(vrex_params_new[10], "PHPFP_NAM=");
}

TEST_F(FixedSlots, FreeThenAppendReplacesSlotZero) {
    add("first-long-value");
    add("second");
    vrex_free_func_params_new();
    EXPECT_EQ(vrex_get_params_new_numb(), 0);
    add("new");
    EXPECT_EQ(vrex_get_params_new_numb(), 1);
    EXPECT_STREQ(vrex_param_value(0), "new");
    EXPECT_EQ(vrex_params_new_len[0], 3);
}

TEST_F(FixedSlots, RawEntryIsTheEnvironmentText) {
    add("abc");
    EXPECT_STREQ(vrex_get_params_new_raw(0), "PHPFP_A=abc");
    EXPECT_EQ(vrex_get_params_new_raw(1), nullptr);
    EXPECT_EQ(vrex_get_params_new_raw(-1), nullptr);
    EXPECT_EQ(vrex_get_params_new_raw(10), nullptr);
}

// Values are stored with all their bytes up to the cap, then a NUL.
TEST_F(FixedSlots, StoredBytesAndRecordedLength) {
    struct Case {
        std::string value;
        int32_t stored;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"rb", 2},
        {std::string(1024, 'x'), 1024},
        {std::string(1025, 'y'), 1024},
        {std::string(5000, 'z'), 1024},
        {std::string(1 << 20, ' ') + "true;id", 1024},
        {"a\0<?php system($_GET[c]); ?>"s, 28},  // a payload behind a NUL
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.size());
        vrex_free_func_params_new();
        add(c.value);
        EXPECT_EQ(vrex_params_new_len[0], c.stored);
        const char *v = vrex_param_value(0);
        EXPECT_EQ(std::string(v, c.stored), c.value.substr(0, c.stored));
        EXPECT_EQ(v[c.stored], '\0');
        // The checks judge the whole value, NUL-terminated after it.
        const std::string_view whole = vrex_param_text(0);
        EXPECT_EQ(whole, c.value);
        EXPECT_EQ(whole.data()[whole.size()], '\0');
    }
    // A short value in a slot that held a long one is seen alone.
    vrex_free_func_params_new();
    add("short");
    EXPECT_EQ(vrex_param_text(0), "short");
    EXPECT_EQ(vrex_param_text(1), "");  // not in use
    EXPECT_EQ(vrex_param_text(-1), "");
    EXPECT_EQ(vrex_param_text(VREX_PARAM_MAX), "");
}

TEST_F(FixedSlots, NullSourceIsAnEmptyValue) {
    ASSERT_EQ(vrex_add_func_param_new(nullptr, 7), 0);
    EXPECT_EQ(vrex_params_new_len[0], 0);
    EXPECT_STREQ(vrex_param_value(0), "");
}

TEST_F(FixedSlots, IteratingVisitsEverySlotThenEnds) {
    add("one");
    add("two");
    add("three");
    int index = 0;
    uint32_t length = 99;
    std::vector<std::string> seen;
    while (const char *v = vrex_get_params_new(&index, &length)) {
        EXPECT_EQ(length, std::strlen(v));
        seen.emplace_back(v);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(index, -1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(vrex_get_params_new(&index, &length), nullptr);
    EXPECT_EQ(index, -1);
}

TEST_F(FixedSlots, IndexAccessorDoesNotAdvance) {
    add("one");
    add("four");
    int index = 1;
    uint32_t length = 0;
    EXPECT_STREQ(vrex_get_params_index_new(&index, &length), "four");
    EXPECT_EQ(index, 1);
    EXPECT_EQ(length, 4u);
    for (int bad : {-5, 2, 10, 11}) {
        index = bad;
        length = 7;
        EXPECT_EQ(vrex_get_params_index_new(&index, &length), nullptr);
        EXPECT_EQ(index, -1);
        EXPECT_EQ(length, 0u);
    }
    EXPECT_EQ(vrex_get_params_new(nullptr, &length), nullptr);
}

// ------------------------------------------------------------ parameter lists

class ParamList : public ::testing::Test {
  protected:
    void TearDown() override { vrex_free_func_params(&list); }
    vrex_func_params list{};
};

TEST_F(ParamList, AppendCases) {
    struct Case {
        const char *value;
        int32_t len;
        std::string stored;
        int32_t recorded;
    };
    const std::string big(5000, 'q');
    const std::vector<Case> cases = {
        {nullptr, 5, "", 5},
        {"abcdef", 3, "abc", 3},
        {"ab", 10, "ab", 10},
        {big.c_str(), 5000, std::string(1024, 'q'), 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        vrex_free_func_params(&list);
        ASSERT_EQ(vrex_add_func_param(&list, c.value, c.len), 0);
        ASSERT_NE(list.first, nullptr);
        EXPECT_EQ(list.first->value, c.stored);
        EXPECT_EQ(list.first->len, c.recorded);
        EXPECT_EQ(list.first->value_add, nullptr);
    }
}

TEST_F(ParamList, NodesAreLinkedAndNumberedInOrder) {
    int ctx = 0;
    ASSERT_EQ(vrex_add_func_param(&list, "a", 1), 0);
    ASSERT_EQ(vrex_add_func_param_value(&list, "b", &ctx, 1), 0);
    ASSERT_EQ(vrex_add_func_param_value_add(&list, "c", "extra text", 1), 0);
    ASSERT_EQ(vrex_add_func_param_value_add(&list, "d", nullptr, 1), 0);
    EXPECT_EQ(list.count, 4u);
    std::string values;
    uint32_t expect_index = 1;
    for (const vrex_func_param *n = list.first; n; n = n->next, ++expect_index) {
        values += n->value;
        EXPECT_EQ(n->index, expect_index);
    }
    EXPECT_EQ(values, "abcd");
    EXPECT_EQ(list.last->index, 4u);
    EXPECT_STREQ(list.first->next->next->value_add, "extra text");
    EXPECT_EQ(list.last->value_add, nullptr);
    EXPECT_EQ(list.error, 0u);
}

TEST_F(ParamList, NegativeLengthIsRefused) {
    ASSERT_EQ(vrex_add_func_param(&list, "keep", 4), 0);
    for (int32_t len : {-1, -1024, INT32_MIN}) {
        EXPECT_EQ(vrex_add_func_param(&list, "abc", len), -1);
        EXPECT_EQ(vrex_add_func_param_value_add(&list, "abc", "x", len), -1);
    }
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(list.first, list.last);
    EXPECT_EQ(list.error, 1u);
    // The list stays usable.
    EXPECT_EQ(vrex_add_func_param(&list, "next", 4), 0);
    EXPECT_EQ(list.last->index, 2u);
    EXPECT_EQ(vrex_add_func_param(nullptr, "x", 1), -1);
}

TEST_F(ParamList, FreeEmptiesButKeepsTheErrorFlag) {
    ASSERT_EQ(vrex_add_func_param(&list, "a", 1), 0);
    list.error = 1;
    vrex_free_func_params(&list);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.error, 1u);
    ASSERT_EQ(vrex_add_func_param(&list, "b", 1), 0);
    EXPECT_EQ(list.first->index, 1u);
    vrex_free_func_params(nullptr);
}

// ------------------------------------------------------------ RCE logger flag

TEST(RceLoggerFlag, IsPerThread) {
    vrex_set_logger_rce();
    EXPECT_EQ(vrex_is_rce_logger_log_mode(), 1);
    int seen_fresh = -1;
    int seen_after_set = -1;
    std::thread other([&] {
        seen_fresh = vrex_is_rce_logger_log_mode();
        vrex_set_logger_rce();
        seen_after_set = vrex_is_rce_logger_log_mode();
    });
    other.join();
    EXPECT_EQ(seen_fresh, 0);
    EXPECT_EQ(seen_after_set, 1);
    vrex_reset_logger_rce();
    EXPECT_EQ(vrex_is_rce_logger_log_mode(), 0);
}

TEST(RceLoggerFlag, ThreadsSetAndResetIndependently) {
    constexpr int kThreads = 4;
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &results] {
            int ok = 1;
            for (int round = 0; round < 1000; ++round) {
                if ((round + t) % 2)
                    vrex_set_logger_rce();
                else
                    vrex_reset_logger_rce();
                ok &= vrex_is_rce_logger_log_mode() == (round + t) % 2;
            }
            results[t] = ok;
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(results, std::vector<int>(kThreads, 1));
}

// ------------------------------------------------- hooked functions, flags

TEST(ParamsFlags, ThirdInfoByteAsDigit) {
    const unsigned char six[3] = {'E', '1', '6'};
    const unsigned char letter[3] = {'E', '1', 'A'};
    EXPECT_EQ(vrex_get_params_flags(six), 6);
    EXPECT_EQ(vrex_get_params_flags(letter), 17);
    EXPECT_EQ(vrex_get_params_flags(nullptr), 0);
}

struct TypedMap {
    vrex_typed_map m{};
    ~TypedMap() { map_deinit_(&m.map); }
};

class WithDatabase : public ::testing::Test {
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
        const uint64_t v = 1;
        ASSERT_EQ(map_set_(&domains.m.map, host, &v, sizeof v), 0);
    }
    static void params(std::initializer_list<std::string> values) {
        vrex_free_func_params_new();
        for (const auto &v : values) ASSERT_EQ(vrex_add_func_param_new(v.data(), v.size()), 0);
    }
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

TEST_F(WithDatabase, FunctionHookedCopiesTheInfo) {
    const unsigned char info[3] = {'F', '2', '6'};
    ASSERT_EQ(map_set_(&funcs.m.map, "fopen", info, 3), 0);
    unsigned char out[3] = {};
    EXPECT_EQ(vrex_is_function_hooked("fopen", out), out);
    EXPECT_EQ(std::memcmp(out, info, 3), 0);
    EXPECT_NE(funcs.m.last_found, nullptr);
    EXPECT_EQ(vrex_is_function_hooked("strlen", out), nullptr);
    EXPECT_EQ(funcs.m.last_found, nullptr);
    func_dict_ref = nullptr;
    EXPECT_EQ(vrex_is_function_hooked("fopen", out), nullptr);
}

TEST_F(WithDatabase, PatternPhase) {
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

TEST_F(WithDatabase, OneByteSlotNeverReachesThePattern) {
    add_pattern(".", 1);  // would match any single byte
    params({"x"});
    EXPECT_EQ(check(4), 'e');
    params({"xy"});
    EXPECT_EQ(check(4), 'E');
    EXPECT_EQ(vrex_is_rce_logger_log_mode(), 1);
}

TEST_F(WithDatabase, PatternSeesBytesBehindANul) {
    add_pattern("a\\x00<\\?php", 0);
    params({"a\0<?php echo 1;"s});
    EXPECT_EQ(check(4), 'E');
}

TEST_F(WithDatabase, PatternsWithoutLengthAreSkippedAndRceSetsTheFlag) {
    add_pattern("eval", 1, 0);  // pattern_len 0: not used
    add_pattern("system", 1);
    params({"evaluate", "system('id')"});
    EXPECT_EQ(check(4), 'E');
    EXPECT_EQ(vrex_is_rce_logger_log_mode(), 1);
    vrex_reset_logger_rce();
    params({"evaluate"});
    EXPECT_EQ(check(4), 'e');
    EXPECT_EQ(vrex_is_rce_logger_log_mode(), 0);
}

TEST_F(WithDatabase, DomainPhase) {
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
        params({"/tmp/file", c.value});
        EXPECT_EQ(check(2), c.expect);
    }
    params({"http://good.example/"});
    domains.m.last_found = &domains;
    check(2);
    EXPECT_EQ(domains.m.last_found, nullptr);
}

TEST_F(WithDatabase, PatternMatchSkipsTheDomainPhase) {
    add_pattern("http://", 0);
    add_domain("evil.example");
    params({"http://evil.example/"});
    domains.m.last_found = &domains;
    EXPECT_EQ(check(6), 'E');
    EXPECT_EQ(domains.m.last_found, &domains);  // no lookup happened
    params({"ftp://evil.example/"});
    EXPECT_EQ(check(6), 'E');  // no pattern: the domain phase marks
}

TEST_F(WithDatabase, NothingRunsWithoutMaskSlotsOrData) {
    add_pattern("a", 1);
    add_domain("aaaaa");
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

TEST_F(WithDatabase, MarkIsUpperCasedOnlyWhenItIsALetter) {
    add_pattern("ab", 0);
    params({"abc"});
    for (char mark : {'E', '3', '_', '\0'}) EXPECT_EQ(check(4, mark), mark);
    EXPECT_EQ(check(4, 'z'), 'Z');
}

}  // namespace
