// The dictionary tool as a program: output and exit status, byte for byte,
// on databases made by the region builder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "compiler/pd_builder.h"
#include "compiler/region_builder.h"
#include "database/database_testutil.h"
#include "shared-storage/string_map.h"

// POSIX leaves this declaration to the program; run_tool copies the environment from it.
extern char **environ;

namespace {

using vrex::build::region::Database;
using vrex::build::region::Forms;

// A status of -1 means that the tool did not start or did not exit normally, for example because a
// signal ended it.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs build/bin/vrex-dict with args and VREX_DATA_ROOT=root.
ToolRun run_tool(const std::string &root, const std::vector<std::string> &args) {
    const std::string tool = std::string(VREX_BINARY_DIR) + "/bin/vrex-dict";
    // Must be writable arrays: mkstemp replaces the X's in place, and the resulting names are used
    // again below to read and remove the files.
    char out_tmpl[] = "/tmp/vrex-dict-out-XXXXXX";
    char err_tmpl[] = "/tmp/vrex-dict-err-XXXXXX";
    const int out_fd = ::mkstemp(out_tmpl);
    const int err_fd = ::mkstemp(err_tmpl);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output goes to files and not to pipes, so the child cannot block on a full pipe while the
    // parent sits in waitpid.
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);

    std::vector<std::string> env_s;
    // An inherited VREX_DATA_ROOT is left out, so the entry added below is the only one the tool
    // can find. 15 is the length of the name with its equals sign.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "VREX_DATA_ROOT=", 15) != 0) env_s.emplace_back(*e);
    env_s.push_back("VREX_DATA_ROOT=" + root);
    // Pointers are taken only once env_s is complete, because growing the vector could move the
    // strings and leave them dangling. The same holds for argv_s and argv; both lists end in a
    // null pointer, as posix_spawn requires.
    std::vector<char *> env;
    for (auto &s : env_s) env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> argv_s = {tool};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    ToolRun r;
    pid_t pid;
    if (posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), env.data()) == 0) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_fd);
    ::close(err_fd);
    r.out = vrex::test::read_file(out_tmpl);
    r.err = vrex::test::read_file(err_tmpl);
    ::unlink(out_tmpl);
    ::unlink(err_tmpl);
    return r;
}

// Puts the keys through a real string_map and reads them back, so the expected rows follow that
// map's iteration order without the test having to know it. Both callers pass distinct keys.
std::vector<std::string> map_order(const std::vector<std::string> &keys) {
    string_map m{};
    for (const auto &k : keys) map_set_(&m, k.c_str(), "", 1);
    std::vector<std::string> out;
    map_iter it = map_iter_();
    while (const char *k = map_next_(&m, &it)) out.emplace_back(k);
    map_deinit_(&m);
    return out;
}

// The three listings of db, computed from its description.
struct Listings {
    std::string mnemo, funcs, groups;
};

// Builds the complete expected output, version line and header included, from the description
// alone. In small_db, eval and assert share the letter E: both get a row in funcs, but mnemo gets
// the single row "E EVAL".
Listings expected(const Database &db) {
    std::map<std::string, char> letter;
    std::vector<std::string> names;
    for (const auto &f : db.functions) {
        // A repeated name is kept once, but its last letter wins. Mnemonic keys below are treated
        // the same way.
        if (!letter.count(f.name)) names.push_back(f.name);
        letter[f.name] = f.letter;
    }
    std::map<std::string, std::string> mnemo;
    std::vector<std::string> keys;
    for (const auto &m : db.mnemonics) {
        if (!mnemo.count(m.key)) keys.push_back(m.key);
        mnemo[m.key] = m.name;
    }
    const auto fn_order = map_order(names);
    Listings l;
    l.mnemo = l.funcs = l.groups = "Dictionary ver: 3\n";
    l.mnemo += "ID\tMnemo\n";
    l.funcs += "ID\tFuncName\n";
    l.groups += "ID\tGroupName\n";
    std::set<char> seen;
    for (const auto &n : fn_order) {
        const char c = letter[n];
        l.funcs += std::string(1, c) + "\t" + n + "\n";
        // Only the first function of a letter, in map order, makes a mnemonic row. Without a
        // mnemonic for the letter, the function's own name is shown, as for F and fopen.
        if (!seen.insert(c).second) continue;
        auto it = mnemo.find(std::string(1, c));
        l.mnemo += std::string(1, c) + "\t" + (it != mnemo.end() ? it->second : n) + "\n";
    }
    // Mnemonics whose name is not a function follow the functions, under the first character of
    // their key: Z adds "Z ZIP", while M adds nothing because mail is already listed.
    for (const auto &k : map_order(keys))
        if (!letter.count(mnemo[k])) l.funcs += std::string(1, k[0]) + "\t" + mnemo[k] + "\n";
    // Any nonzero enabled value counts, so the group with 5 is listed.
    for (const auto &g : db.groups)
        if (g.enabled) l.groups += std::to_string(g.id) + "\t" + g.name.value_or("") + "\n";
    return l;
}

class DictTool : public ::testing::Test {
  protected:
    // Can be called again on the same root, as the test of both dump forms does.
    void stage(const Database &db, Forms forms = {}) {
        vrex::build::region::Stage s(root_.dir());
        s.create_lock_file();
        s.write_database(db, vrex::build::region::Location::b, forms);
    }

    vrex::test::TempRoot root_;
};

// Each entry serves a case: shared letters (E, X), a letter without a mnemonic (F), a mnemonic
// equal to a function name (M), one without a function (Z), a disabled group and a negative group
// id.
Database small_db() {
    Database db;
    db.functions = {{"eval", 'E'}, {"assert", 'E'}, {"system", 'X'},
                    {"exec", 'X'}, {"fopen", 'F'},  {"mail", 'M'}};
    db.mnemonics = {{"E", "EVAL"}, {"X", "EXEC"}, {"M", "mail"}, {"Z", "ZIP"}};
    db.groups = {{.id = 3, .name = "core", .enabled = 1},
                 {.id = 4, .name = "extra", .enabled = 0},
                 {.id = -9, .name = "neg", .enabled = 5}};
    return db;
}

// Nothing is staged. The exit status is zero even here, so the message on standard error is what
// tells failure from success.
TEST_F(DictTool, NoDatabaseReportsAndExitsZero) {
    const ToolRun r = run_tool(root_.dir(), {"-g"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: reading of binary file\n");
    EXPECT_EQ(r.err.size(), 30u);
}

TEST_F(DictTool, ThreeListingsByteForByte) {
    const Database db = small_db();
    stage(db);
    const Listings want = expected(db);
    // Spot-check the computed expectation against hand-known facts.
    EXPECT_NE(want.mnemo.find("E\tEVAL\n"), std::string::npos);
    EXPECT_NE(want.mnemo.find("F\tfopen\n"), std::string::npos);
    EXPECT_NE(want.funcs.find("Z\tZIP\n"), std::string::npos);
    EXPECT_EQ(want.funcs.find("M\tmail\nM\tmail\n"), std::string::npos);
    EXPECT_EQ(want.groups, "Dictionary ver: 3\nID\tGroupName\n3\tcore\n-9\tneg\n");

    struct Case {
        std::vector<std::string> args;
        const std::string *want;
    };
    // The tool looks at the first two characters of its first argument only: "-groups" acts as
    // "-g", and "-q -g" falls back to mnemonics.
    const Case cases[] = {
        {{}, &want.mnemo},      {{"-m"}, &want.mnemo},    {{"x"}, &want.mnemo},
        {{""}, &want.mnemo},    {{"-"}, &want.mnemo},     {{"-q", "-g"}, &want.mnemo},
        {{"-f"}, &want.funcs},  {{"-fxyz"}, &want.funcs}, {{"-f", "-g"}, &want.funcs},
        {{"-g"}, &want.groups}, {{"-gf"}, &want.groups},  {{"-groups"}, &want.groups},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const auto &a : c.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        const ToolRun r = run_tool(root_.dir(), c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, *c.want);
    }
}

TEST_F(DictTool, ThousandFunctionsInBothDumpForms) {
    std::ifstream in(std::string(VREX_TEST_DATA_DIR) + "/php-functions.txt");
    Database db;
    std::string name;
    for (int i = 0; i < 1000 && std::getline(in, name); ++i)
        db.functions.push_back({name, static_cast<char>('A' + i % 26)});
    ASSERT_EQ(db.functions.size(), 1000u);
    // Gives every second letter, A to Y, a mnemonic: 13 in all. The other 13 letters must fall
    // back to a function name.
    for (char c = 'A'; c <= 'Z'; c += 2)
        db.mnemonics.push_back({std::string(1, c), "MN" + std::string(1, c)});
    db.mnemonics.push_back({"e", "abs"});  // a mnemonic named like a function
    const Listings want = expected(db);

    const std::string plain = root_.path(".rules"), mmapped = root_.path(".rulesdump");
    for (bool use_mmap : {true, false}) {
        SCOPED_TRACE(use_mmap ? "mmap dump" : "plain dump");
        stage(db);
        // The times are set after stage, since writing the files would renew them. Equal times
        // stand for the mmap case; a dump one second older than the plain file stands for the
        // plain case.
        vrex::test::set_mtime(plain, 1000);
        vrex::test::set_mtime(mmapped, use_mmap ? 1000 : 999);
        for (auto [arg, w] : {std::pair{"", &want.mnemo}, std::pair{"-f", &want.funcs},
                              std::pair{"-g", &want.groups}}) {
            const ToolRun r = run_tool(root_.dir(), {arg});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, *w);
        }
    }
    // Two heading lines, 1000 functions and 13 mnemonics give 1015 lines. This holds only if the
    // names read are distinct and abs is among them, so that the "e" entry adds no row.
    EXPECT_EQ(std::count(want.funcs.begin(), want.funcs.end(), '\n'),
              2 + 1000 + 13);  // 13 MN names
}

TEST_F(DictTool, DatabaseWithoutRootIsAnError) {
    Database db = small_db();
    // The database file exists here but has a null root, and must give the same result as a
    // missing one.
    db.root = vrex::build::region::RootSlot::null;
    stage(db);
    const ToolRun r = run_tool(root_.dir(), {"-f"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: reading of binary file\n");
}

TEST_F(DictTool, CompiledPatternDatabaseListsNothing) {
    // An ordinary database with content is staged first, so listings of headers alone show that
    // its entries are not printed once .rules.v2 is present.
    stage(small_db());
    vrex::build::pd::Database pdb;
    pdb.patterns = {{"eval", "eval"}};
    pdb.groups = {{1, true}};
    pdb.rules = {{.id = 5, .group = 1, .name = "eval", .patterns = {"eval"}}};
    // The pattern database has a function and a group of its own, so the bare headers do not come
    // from an empty input.
    pdb.functions = {{.name = "system", .letter = 's', .param = {"eval"}, .rules = {5}}};
    vrex::build::pd::write_file(vrex::build::pd::build(pdb), root_.path(".rules.v2"));
    for (auto [arg, header] : {std::pair{"", "ID\tMnemo\n"}, std::pair{"-f", "ID\tFuncName\n"},
                               std::pair{"-g", "ID\tGroupName\n"}}) {
        const ToolRun r = run_tool(root_.dir(), {arg});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, std::string("Dictionary ver: 3\n") + header);
    }
}

}  // namespace
