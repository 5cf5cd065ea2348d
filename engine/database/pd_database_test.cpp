/*
 * Checks how a compiled pattern database file is chosen, mapped, validated and released, and what
 * can then be read through it. Most tests build a small database in memory, write it to a
 * temporary directory, run init and look at the process-wide mapping state or at what the
 * accessors and enumerations return. Damaged copies are made by patching single fields of the
 * built bytes. Since the mapping and the candidate paths are shared by the whole process, the
 * fixture resets them around every test. The last test maps no file and enumerates region
 * dictionaries that it binds itself.
 */
#include "database/pd_database.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "compiler/pd_builder.h"
#include "compiler/pd_testing.h"
#include "database/loader.h"
#include "vrex.h"

namespace {

using namespace vrex::build::pd;
using vrex::build::pd::testing::LoadedDb;
using vrex::build::pd::testing::patch;
using vrex::build::pd::testing::set_mtime;
using vrex::build::pd::testing::TempDir;
using vrex::build::pd::testing::write_bytes;

// The functions differ on purpose: system has a letter and a rule, mb_send_mail has flag bit 0
// (the second set) and no letter, and noletter has neither. With the open function that makes four
// records, the count the enumeration tests expect.
Database sample_db() {
    Database db;
    db.sig = 42;
    db.patterns = {{"eval", R"(eval\s*\()"}, {"sh", "/bin/sh"}};
    db.exclude_list = {{"^/var/www/safe/"}};
    db.groups = {{1, true}};
    db.rules = {{.id = 10, .group = 1, .name = "eval", .patterns = {"eval"}}};
    db.functions = {{.name = "system", .letter = 's', .param = {"eval", "sh"}, .rules = {10}},
                    {.name = "mb_send_mail", .flags = 1, .param0 = {"sh"}},
                    {.name = "noletter", .derive_flags = false}};
    db.open_function = Function{.name = "fopen", .letter = 'f', .param1 = {"sh"}};
    return db;
}

// Built once and shared, so a test that patches bytes must work on a copy. Tests that need offsets
// call build again and use its Image with these bytes, which relies on equal input giving an equal
// layout.
const std::vector<unsigned char> &sample_bytes() {
    static const std::vector<unsigned char> bytes = build(sample_db()).bytes;
    return bytes;
}

class PdDatabase : public ::testing::Test {
  protected:
    // The reset comes before the test as well, so that a database or path left by earlier code in
    // the process cannot decide the result.
    void SetUp() override { pd_database_reset_for_tests(); }
    void TearDown() override {
        pd_database_reset_for_tests();
        vrex_set_data_root(nullptr);
    }
    // The strings are kept in the fixture because the engine holds the pointers it is given, not
    // copies; they must live until the paths are set again or reset.
    void use(const std::string &primary, const std::string &secondary) {
        primary_ = primary;
        secondary_ = secondary;
        vrex_pd_set_v2_database_paths(primary_.c_str(), secondary_.c_str());
    }
    void expect_closed() {
        EXPECT_EQ(pd_base, nullptr);
        EXPECT_EQ(pd_size, 0u);
        EXPECT_EQ(pd_fd, -1);
        EXPECT_EQ(pd_scratch, nullptr);
    }
    // Loads bytes as the only file; returns the init result.
    int load(const std::vector<unsigned char> &bytes) {
        // Nothing is written under s/, so the secondary candidate does not exist and the result
        // depends on these bytes alone.
        write_bytes(dir_.file("p/.rules.v2"), bytes);
        use(dir_.file("p/.rules.v2"), dir_.file("s/.rules.v2"));
        return vrex_pd_database_init();
    }
    // TearDown runs before the members are destroyed, so the paths are reset while the strings
    // they point to still exist.
    TempDir dir_;
    std::string primary_, secondary_;
};

TEST_F(PdDatabase, NeitherFileExists) {
    use(dir_.file("a/.rules.v2"), dir_.file("b/.rules.v2"));
    EXPECT_EQ(vrex_pd_database_init(), 0);
    expect_closed();
}

// Modification times count in whole seconds and the primary wins a tie: 999 against 1000 picks the
// secondary, 1000 against 1000 the primary. A candidate that does not exist loses whatever its
// time.
TEST_F(PdDatabase, ChoosesByModificationSecond) {
    const std::string a = dir_.file("a/.rules.v2"), b = dir_.file("b/.rules.v2");
    struct Case {
        bool has_a, has_b;
        time_t mtime_a, mtime_b;
        long nsec_a;
        bool expect_a;
    };
    const Case cases[] = {
        {true, false, 1000, 0, 0, true},           {false, true, 0, 1000, 0, false},
        {true, true, 999, 1000, 0, false},          // primary one second older
        {true, true, 1000, 1000, 900000000, true},  // same second
        {true, true, 1001, 1000, 0, true},
    };
    for (const Case &c : cases) {
        // Both directories go before each case, or a file from the case before would still be a
        // candidate where has_a or has_b is false.
        std::filesystem::remove_all(dir_.file("a"));
        std::filesystem::remove_all(dir_.file("b"));
        // The time is set after the write, because writing the file renews its modification time.
        if (c.has_a) write_bytes(a, sample_bytes()), set_mtime(a, c.mtime_a, c.nsec_a);
        if (c.has_b) write_bytes(b, sample_bytes()), set_mtime(b, c.mtime_b);
        use(a, b);
        ASSERT_EQ(vrex_pd_database_init(), 1);
        EXPECT_STREQ(current_db_path, (c.expect_a ? a : b).c_str());
        EXPECT_NE(pd_base, nullptr);
        EXPECT_NE(pd_fd, -1);
        EXPECT_NE(pd_scratch, nullptr);
        EXPECT_EQ(pd_size, sample_bytes().size());
    }
}

TEST_F(PdDatabase, DefaultPathsFollowTheDataRoot) {
    vrex_set_data_root(dir_.path().c_str());
    write_bytes(dir_.file(".rules.v2"), sample_bytes());
    EXPECT_EQ(vrex_pd_database_init(), 1);
    EXPECT_EQ(std::string(current_db_path), dir_.file(".rules.v2"));

    write_bytes(dir_.file("sigs/PA_RULES_VERSION/.rules.v2"), sample_bytes());
    // Equal times make a tie, so the file under sigs/ is chosen for being the primary and not for
    // having been written last.
    set_mtime(dir_.file(".rules.v2"), 1000);
    set_mtime(dir_.file("sigs/PA_RULES_VERSION/.rules.v2"), 1000);
    EXPECT_EQ(vrex_pd_database_init(), 1);
    EXPECT_EQ(std::string(current_db_path), dir_.file("sigs/PA_RULES_VERSION/.rules.v2"));

    // A null primary keeps the default primary.
    const std::string other = dir_.file("other/.rules.v2");
    write_bytes(other, sample_bytes());
    // 900 is older than the default primary's 1000, so the default primary must win even though
    // the secondary path was just set.
    set_mtime(other, 900);
    vrex_pd_set_v2_database_paths(nullptr, other.c_str());
    EXPECT_EQ(pd_primary_path, nullptr);
    // Compares pointers, not text: the engine keeps the caller's pointer.
    EXPECT_EQ(pd_secondary_path, other.c_str());
    EXPECT_EQ(vrex_pd_database_init(), 1);
    EXPECT_EQ(std::string(current_db_path), dir_.file("sigs/PA_RULES_VERSION/.rules.v2"));
}

TEST_F(PdDatabase, SecondInitReleasesTheFirst) {
    ASSERT_EQ(load(sample_bytes()), 1);
    // POSIX open returns the lowest free descriptor number, so getting the same number again shows
    // that the first one had been closed.
    const int first_fd = pd_fd;
    ASSERT_EQ(vrex_pd_database_init(), 1);
    // The first descriptor was closed before the second open took a number.
    EXPECT_EQ(pd_fd, first_fd);
    vrex_pd_database_deinit();
    expect_closed();
    // Releasing with nothing mapped must leave the closed state as it is.
    vrex_pd_database_deinit();
    expect_closed();
}

// The signature is data for the reader, not a condition for loading: a negative value is accepted
// and comes back unchanged.
TEST_F(PdDatabase, HeaderSignature) {
    std::vector<unsigned char> bytes = sample_bytes();
    patch<int32_t>(bytes, offsetof(pd_header, sig), -1);
    ASSERT_EQ(load(bytes), 1);
    EXPECT_EQ(pd_get_header()->sig, -1);
}

// Files the engine must refuse: the loader then falls back.
TEST_F(PdDatabase, RefusesMalformedFiles) {
    const std::vector<unsigned char> &good = sample_bytes();
    const Image img = build(sample_db());
    pd_header h;
    std::memcpy(&h, good.data(), sizeof h);
    const uint64_t db0 = img.hs_db_offsets[0];

    struct Case {
        const char *what;
        // A plain function pointer takes lambdas without captures, so the header and the first
        // database's offset are passed as arguments.
        void (*mutate)(std::vector<unsigned char> &, const pd_header &, uint64_t db0);
    };
    // Each row breaks one thing in an otherwise good file. For example, version 1793 is one above
    // kPdVersion, and db0 + 4 lies inside the file but is not 8-byte aligned as Hyperscan needs.
    const Case cases[] = {
        {"version 1793", [](auto &b, auto &, uint64_t) { patch<uint64_t>(b, 8, 1793); }},
        {"wrong magic",
         [](auto &b, auto &, uint64_t) { patch<uint64_t>(b, 0, 0x3600360036003601); }},
        {"empty file", [](auto &b, auto &, uint64_t) { b.clear(); }},
        {"only the header", [](auto &b, auto &, uint64_t) { b.resize(sizeof(pd_header)); }},
        {"half the file", [](auto &b, auto &, uint64_t) { b.resize(b.size() / 2); }},
        {"last byte missing", [](auto &b, auto &, uint64_t) { b.pop_back(); }},
        {"bit set larger than the file",
         [](auto &b, auto &, uint64_t) {
             // One word more than the file could hold: for a file of 1000 bytes this gives 126
             // words, or 1008 bytes.
             patch<int32_t>(b, offsetof(pd_header, bitset_words),
                            static_cast<int32_t>(b.size() / 8 + 1));
         }},
        {"template outside",
         [](auto &b, auto &, uint64_t) {
             // The template starts inside the file, but the 4 bytes left there cannot hold one
             // 8-byte word.
             patch<uint64_t>(b, offsetof(pd_header, bitset_template), b.size() - 4);
         }},
        {"database table outside",
         [](auto &b, auto &, uint64_t) {
             patch<uint64_t>(b, offsetof(pd_header, hs_db_table), b.size() + 64);
         }},
        {"database outside",
         [](auto &b, auto &h, uint64_t) { patch<uint64_t>(b, h.hs_db_table, b.size() - 64); }},
        {"database misaligned",
         [](auto &b, auto &h, uint64_t db0) { patch<uint64_t>(b, h.hs_db_table, db0 + 4); }},
        {"database damaged", [](auto &b, auto &, uint64_t db0) { b[db0 + 200] ^= 0x5A; }},
        {"database magic damaged", [](auto &b, auto &, uint64_t db0) { b[db0] ^= 1; }},
        {"database length beyond the file",
         [](auto &b, auto &, uint64_t db0) { patch<uint32_t>(b, db0 + 8, 0x7FFFFFF0); }},
        {"function outside",
         [](auto &b, auto &, uint64_t) { patch<uint64_t>(b, sizeof(pd_header), b.size() - 8); }},
        {"open function outside",
         [](auto &b, auto &, uint64_t) {
             patch<uint64_t>(b, offsetof(pd_header, open_func), uint64_t{1} << 40);
         }},
        {"rinit function outside",
         [](auto &b, auto &, uint64_t) {
             // An offset equal to the file size passes a bare start check, yet no byte of the
             // 64-byte record lies inside.
             patch<uint64_t>(b, offsetof(pd_header, rinit_func), b.size());
         }},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> bytes = good;
        c.mutate(bytes, h, db0);
        EXPECT_EQ(load(bytes), 0) << c.what;
        // A refusal must also undo what init had already opened or mapped.
        expect_closed();
    }
}

TEST_F(PdDatabase, FuncsTableWithoutTerminator) {
    // A header followed by nothing: the funcs table has no terminator.
    std::vector<unsigned char> bytes(sizeof(pd_header), 0);
    patch<uint64_t>(bytes, 0, kPdMagic);
    patch<uint64_t>(bytes, 8, kPdVersion);
    EXPECT_EQ(load(bytes), 0);
    // The 8 zero bytes at offset 96 are the first entry of the funcs table. Its value 0 means none
    // and ends the table, so the file is now complete. pd_table_entry gives none for a missing
    // entry too, so init has to tell the two apart.
    bytes.resize(bytes.size() + 8, 0);
    EXPECT_EQ(load(bytes), 1);  // empty database: no table, no functions
    // With no Hyperscan database there is nothing to make a scratch for, so a null scratch does
    // not mean that init failed.
    EXPECT_EQ(pd_scratch, nullptr);
}

TEST_F(PdDatabase, MakeInfo) {
    struct Case {
        int8_t letter;
        uint64_t flags;
        unsigned char info1, info2;
    };
    // The third byte is (3 + aux + marks) * 16. Flags 0x9 have bit 0 and a bit of kPdMarkMask,
    // giving 5 * 16 = 0x50; 0x4 is outside that mask, so it stays at 0x30 although the second byte
    // is 'd'.
    const Case cases[] = {{0, 0, '0', 0x30},     {0, 1, 'd', 0x40},     {'s', 0x8, 'd', 0x40},
                          {'s', 0x9, 'd', 0x50}, {'x', 0x4, 'd', 0x30}, {'x', 0x4000, 'd', 0x40}};
    for (const Case &c : cases) {
        pd_func_record rec{};
        rec.letter = c.letter;
        rec.flags = c.flags;
        // The filler equals no expected value, so a byte left unwritten fails the test.
        unsigned char info[3] = {0xEE, 0xEE, 0xEE};
        vrex_pd_database_make_info(&rec, info);
        EXPECT_EQ(info[0], static_cast<unsigned char>(c.letter)) << c.flags;
        EXPECT_EQ(info[1], c.info1) << c.flags;
        EXPECT_EQ(info[2], c.info2) << c.flags;
    }
}

struct Seen {
    std::string name;
    bool info_null;
    std::string info;
    int has_letter, in_aux;
    const pd_func_record *record;
};
// The callback takes no context argument, so results go through this global; a test clears it
// before it enumerates.
std::vector<Seen> g_seen;
int collect(const char *name, const unsigned char *info, int has_letter, int in_aux,
            const pd_func_record *record) {
    g_seen.push_back({name ? name : "(null)", info == nullptr,
                      info ? std::string(reinterpret_cast<const char *>(info), 3) : "", has_letter,
                      in_aux, record});
    return 0;
}

TEST_F(PdDatabase, FunctionEnumeration) {
    g_seen.clear();
    EXPECT_EQ(vrex_pd_database_func_foreach(collect), 0);
    EXPECT_TRUE(g_seen.empty());

    ASSERT_EQ(load(sample_bytes()), 1);
    EXPECT_EQ(vrex_pd_database_func_foreach(collect), 1);
    ASSERT_EQ(g_seen.size(), 4u);
    EXPECT_EQ(g_seen[0].name, "fopen");  // open_func first
    EXPECT_EQ(g_seen[1].name, "system");
    EXPECT_EQ(g_seen[2].name, "mb_send_mail");
    EXPECT_EQ(g_seen[3].name, "noletter");
    EXPECT_EQ(g_seen[1].has_letter, 1);
    EXPECT_EQ(g_seen[2].has_letter, 0);
    EXPECT_EQ(g_seen[2].in_aux, 1);
    EXPECT_EQ(g_seen[1].in_aux, 0);
    for (const Seen &s : g_seen) {
        EXPECT_TRUE(s.info_null);
        EXPECT_EQ(pd_string(s.record->name), s.name);
    }

    g_seen.clear();
    EXPECT_EQ(vrex_func_foreach(collect), 1);
    EXPECT_EQ(g_seen.size(), 4u);
}

TEST_F(PdDatabase, EmptyEnumeration) {
    Database db;
    ASSERT_EQ(load(build(db).bytes), 1);
    g_seen.clear();
    EXPECT_EQ(vrex_pd_database_func_foreach(collect), 1);
    EXPECT_TRUE(g_seen.empty());
}

TEST_F(PdDatabase, UnterminatedNameIsNull) {
    std::vector<unsigned char> bytes = sample_bytes();
    // The file's last byte is not NUL: a text there has no end inside the
    // mapping.
    const Image img = build(sample_db());
    const uint64_t rec = img.function_offsets.at("system");
    bytes.push_back('x');
    ASSERT_EQ(load(bytes), 1);
    EXPECT_EQ(pd_string(pd_size - 1), nullptr);
    EXPECT_NE(pd_string(pd_size - 2), nullptr);
    vrex_pd_database_deinit();
    // A function record whose name is that text is refused when the file is
    // opened.
    patch<uint64_t>(bytes, rec, bytes.size() - 1);
    EXPECT_EQ(load(bytes), 0);
}

TEST_F(PdDatabase, CheckedDatabasesOnly) {
    const Image img = build(sample_db());
    ASSERT_EQ(load(img.bytes), 1);
    for (uint64_t off : img.hs_db_offsets) EXPECT_NE(pd_hs_database(off), nullptr);
    EXPECT_EQ(pd_hs_database(img.hs_db_offsets[0] + 64), nullptr);
    EXPECT_EQ(pd_hs_database(0), nullptr);
    EXPECT_EQ(pd_hs_database(kPdNone), nullptr);
    vrex_pd_database_deinit();
    EXPECT_EQ(pd_hs_database(img.hs_db_offsets[0]), nullptr);
}

TEST_F(PdDatabase, BoundedAccess) {
    ASSERT_EQ(load(sample_bytes()), 1);
    EXPECT_EQ(pd_at(0, 8), nullptr);
    EXPECT_EQ(pd_at(kPdNone, 1), nullptr);
    EXPECT_EQ(pd_at(pd_size - 8, 8), pd_base + pd_size - 8);
    EXPECT_EQ(pd_at(pd_size - 8, 9), nullptr);
    EXPECT_EQ(pd_at(pd_size + 1, 0), nullptr);
    EXPECT_EQ(pd_at(8, ~uint64_t{0}), nullptr);
    EXPECT_EQ(pd_table_entry(kPdNone - 8, 1), kPdNone);
    EXPECT_EQ(pd_table_entry(8, pd_size), kPdNone);
    EXPECT_EQ(pd_offset_of(pd_base + 8, 8), 8u);
    EXPECT_EQ(pd_offset_of(pd_base + pd_size - 4, 8), kPdNone);
}

// Without a mapped file the region database's dictionaries are enumerated.
TEST_F(PdDatabase, RegionDictionaryEnumeration) {
    vrex_typed_map dict{}, aux{};
    const unsigned char info_system[3] = {'s', 'd', 0x40};
    const unsigned char info_exec[3] = {'e', '0', 0x30};
    ASSERT_EQ(map_set_(&dict.map, "system", info_system, 3), 0);
    ASSERT_EQ(map_set_(&dict.map, "exec", info_exec, 3), 0);
    const uint64_t unused = 0;
    ASSERT_EQ(map_set_(&aux.map, "exec", &unused, 8), 0);
    ASSERT_EQ(map_set_(&aux.map, "mail", &unused, 8), 0);

    struct Restore {
        ~Restore() {
            func_dict_ref = nullptr;
            aux_func_dict_ref = nullptr;
        }
    } restore;
    func_dict_ref = &dict;
    aux_func_dict_ref = &aux;
    g_seen.clear();
    EXPECT_EQ(vrex_func_foreach(collect), 0);
    ASSERT_EQ(g_seen.size(), 3u);
    // Dictionary entries first, in map order, then the auxiliary-only names.
    std::map<std::string, Seen> by_name;
    for (const Seen &e : g_seen) by_name[e.name] = e;
    EXPECT_EQ(g_seen[2].name, "mail");
    EXPECT_EQ(by_name["system"].in_aux, 0);
    EXPECT_EQ(by_name["system"].has_letter, 1);
    EXPECT_EQ(by_name["system"].info, "sd\x40");
    EXPECT_EQ(by_name["exec"].info, "e0\x30");
    EXPECT_EQ(by_name["exec"].in_aux, 1);
    EXPECT_EQ(by_name["mail"].has_letter, 0);
    EXPECT_EQ(by_name["mail"].in_aux, 1);
    EXPECT_TRUE(by_name["mail"].info_null);
    for (const Seen &e : g_seen) EXPECT_EQ(e.record, nullptr);
    // The last lookup of each map is kept in its last_found.
    const char *last_aux = nullptr;
    map_iter it = map_iter_();
    while (const char *n = map_next_(&aux.map, &it)) last_aux = n;
    EXPECT_EQ(dict.last_found, map_get_(&dict.map, last_aux));
    EXPECT_EQ(aux.last_found != nullptr, g_seen[1].in_aux == 1);  // the last name looked up

    // A dictionary that is not bound is skipped.
    aux_func_dict_ref = nullptr;
    g_seen.clear();
    EXPECT_EQ(vrex_func_foreach(collect), 0);
    EXPECT_EQ(g_seen.size(), 2u);
    for (const Seen &e : g_seen) EXPECT_EQ(e.in_aux, 0);

    map_deinit_(&dict.map);
    map_deinit_(&aux.map);
}

}  // namespace
