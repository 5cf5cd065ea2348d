// The engine among other processes: loaders waiting on the lock file while a
// writer holds its write lock and replaces the database, and loaders that
// load, check and free in a loop while another process keeps replacing
// every database file by rename (valid, damaged and missing in turn).
//
// Every process here is a real one (fork); results come back through pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "compiler/pd_builder.h"
#include "compiler/region_builder.h"
#include "database/database_testutil.h"
#include "vrex.h"

namespace {

namespace fs = std::filesystem;
namespace rb = vrex::build::region;
namespace pdb = vrex::build::pd;

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Puts bytes at path the way a database writer does: a new file renamed
// over the old one.
void replace_file(const std::string &path, const std::string &bytes) {
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    fs::rename(tmp, path);
}

rb::Database region_db(int64_t sig) {
    rb::Database db;
    db.db_sig = sig;
    db.functions = {{"eval", 'E', 'd', 0x50}, {"system", 'X', 'd', 0x50}};
    db.mnemonics = {{"E", "EVAL"}};
    rb::Rule r;
    r.id = 1000 + static_cast<uint64_t>(sig);
    r.name = "eval";
    r.pattern = rb::Pattern::re("eval\\s*\\(");
    db.rules = {r};
    db.groups = {{.id = 1, .name = "core", .enabled = 1, .rules = {0}}};
    db.fp_index.entries = {{"***", {rb::Rule{.pattern = rb::Pattern::re("^ok$")}}}};
    return db;
}

std::string pd_bytes(int32_t sig) {
    pdb::Database db;
    db.sig = sig;
    db.patterns = {{"eval", "eval\\s*\\("}};
    db.groups = {{1, true}};
    db.rules = {{.id = 7, .group = 1, .name = "eval", .patterns = {"eval"}}};
    db.functions = {{.name = "eval", .letter = 'E', .data = {"eval"}, .rules = {7}}};
    const auto img = pdb::build(db);
    return std::string(img.bytes.begin(), img.bytes.end());
}

// Writes one byte (or fails the child).
void send(int fd, char c) {
    if (::write(fd, &c, 1) != 1) ::_exit(90);
}

// Waits up to ms for fd to become readable.
bool readable(int fd, int ms) {
    struct pollfd p {
        fd, POLLIN, 0
    };
    return ::poll(&p, 1, ms) == 1;
}

struct loader_result {
    int32_t code;
    int64_t sig;
};

class Processes : public ::testing::Test {
  protected:
    void SetUp() override { vrex::test::reset_database_state(); }
    void TearDown() override { vrex::test::reset_database_state(); }

    vrex::test::TempRoot root_;
};

// A writer takes the write lock, the loaders (standard locations and an
// explicit image) start and must wait; the writer replaces the plain dump
// and lets go; every loader then loads the new database.
TEST_F(Processes, LoadersWaitForTheWriterAndLoadWhatItWrote) {
    rb::Stage stage(root_.dir());
    stage.create_lock_file();
    stage.write_database(region_db(1), rb::Location::b, {true, false});
    stage.write_database(region_db(2), rb::Location::a, {true, false});
    stage.release_reservations();
    // The new database waits beside the directory for the writer.
    const std::string fresh = read_all(root_.path("sigs/PA_RULES_VERSION/.rules"));
    fs::remove_all(root_.path("sigs"));
    const std::string plain = root_.path(".rules");
    const std::string lock = root_.path(".vrex-lock");

    int locked[2], go[2], results[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);

    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int fd = ::open(lock.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_SETLKW, &fl) != 0) ::_exit(1);
        send(locked[1], 'L');
        char c;
        if (::read(go[0], &c, 1) != 1) ::_exit(2);
        replace_file(plain, fresh);
        ::_exit(0);  // exiting lets go of the lock
    }
    char c = 0;
    ASSERT_EQ(::read(locked[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    constexpr int kLoaders = 4;
    std::vector<pid_t> loaders;
    for (int i = 0; i < kLoaders; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            vrex_load_ctx ctx{plain.c_str(), nullptr};
            loader_result r{};
            r.code = vrex_make_global_copy(i == 0 ? &ctx : nullptr);
            r.sig = vrex_get_current_db_sig();
            vrex_free_global_copy();
            if (::write(results[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(91);
            ::_exit(0);
        }
        loaders.push_back(pid);
    }
    EXPECT_FALSE(readable(results[0], 400)) << "a load did not wait for the write lock";

    send(go[1], 'R');
    for (int i = 0; i < kLoaders; ++i) {
        ASSERT_TRUE(readable(results[0], 20000)) << "a loader never finished";
        loader_result r{};
        ASSERT_EQ(::read(results[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.sig, 2) << "a loader read the database the writer was replacing";
    }
    int status = 0;
    for (pid_t pid : loaders) {
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {locked[0], locked[1], go[0], go[1], results[0], results[1]}) ::close(fd);
}

// One variant of every file a load reads; empty bytes: the file is removed.
struct variant {
    std::string plain, mmap, pd, whitelist, slist, srule;
};

// Replaces the files of the data root with variants chosen at random until
// the deadline; each replacement is a rename, as database writers do.
[[noreturn]] void replace_until(const std::string &root, const std::vector<variant> &variants,
                                std::chrono::steady_clock::time_point deadline, unsigned seed) {
    std::mt19937 rng(seed);
    auto put = [&](const std::string &rel, const std::string &bytes) {
        const std::string path = root + rel;
        if (bytes.empty()) {
            ::unlink(path.c_str());
            return;
        }
        replace_file(path, bytes);
    };
    long n = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const variant &v = variants[rng() % variants.size()];
        switch (rng() % 6) {
            case 0:
                put(".rules", v.plain);
                break;
            case 1:
                put(".rulesdump", v.mmap);
                break;
            case 2:
                put(".rules.v2", v.pd);
                break;
            case 3:
                put("rules_whitelist", v.whitelist);
                break;
            case 4:
                put("phpkestrel.compiled.rules/autorules.slist", v.slist);
                break;
            default:
                put("phpkestrel.compiled.rules/s.srule", v.srule);
                break;
        }
        if (++n % 64 == 0) ::usleep(200);
    }
    ::_exit(0);
}

// Loads, checks and frees until the deadline. Exit 0 when every load gave 0
// or a refusal and every loaded database was one of the valid ones.
[[noreturn]] void load_until(std::chrono::steady_clock::time_point deadline, int result_fd) {
    long loads = 0, loaded = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const int rc = vrex_make_global_copy(nullptr);
        ++loads;
        if (rc != 0 && rc != 2 && rc != 3) ::_exit(10);
        if (rc == 0) {
            ++loaded;
            const int64_t sig = vrex_get_current_db_sig();
            if (sig != 11 && sig != 12 && sig != 21 && sig != 22) ::_exit(11);
            static const char script[] = "/var/www/html/a.php";
            vrex_set_cur_php_fname(script, nullptr, 1);
            vrex_free_func_params_new();
            vrex_add_func_param_new("eval (1)", 8);
            char subject[] = "eval (base64_decode($x))";
            vrex_check_result r{};
            vrex_check_chain(nullptr, &r, 0, "eval", subject, sizeof subject - 1, 0, 0);
            vrex_check_chain_rinit(&r, 0, 0, 0, script);
            (void)vrex_check_fp("ok", 2, 1);
            (void)vrex_is_file_white_listed(1011);
            vrex_set_cur_php_fname(nullptr, nullptr, 1);
        }
        vrex_free_global_copy();
    }
    const long counts[2] = {loads, loaded};
    if (::write(result_fd, counts, sizeof counts) != static_cast<ssize_t>(sizeof counts))
        ::_exit(12);
    ::_exit(0);
}

TEST_F(Processes, LoadsSurviveDatabaseFilesReplacedByRename) {
    // The variants: two valid region databases (both dump forms), two valid
    // compiled pattern databases, and damaged and missing forms of each.
    std::vector<variant> variants;
    for (int64_t sig : {11, 12}) {
        const std::string dir = root_.path("stage" + std::to_string(sig) + "/");
        rb::Stage stage(dir);
        stage.write_database(region_db(sig));
        stage.write_whitelist(static_cast<uint32_t>(sig % 2 ? 3 : 4),
                              {{"/var/www/html/a.php", {1011}}});
        stage.write_script_list(
            {{"/var/www/html/a.php", std::string("s")}, {"*", std::string("s")}}, {true, false});
        stage.write_script_rules("s", region_db(sig).rules, {true, false});
        stage.release_reservations();
        variant v{read_all(dir + ".rules"),
                  read_all(dir + ".rulesdump"),
                  pd_bytes(static_cast<int32_t>(sig + 10)),
                  read_all(dir + "rules_whitelist"),
                  read_all(dir + "phpkestrel.compiled.rules/autorules.slist"),
                  read_all(dir + "phpkestrel.compiled.rules/s.srule")};
        variants.push_back(v);
        // Damaged: every file cut in half, and every file with one byte
        // flipped three quarters in (past the root object, whose signature
        // the loaders check).
        variant cut = v, flipped = v;
        for (auto [from, to] : {std::pair{&v.plain, &cut.plain},
                                {&v.mmap, &cut.mmap},
                                {&v.pd, &cut.pd},
                                {&v.whitelist, &cut.whitelist},
                                {&v.slist, &cut.slist},
                                {&v.srule, &cut.srule}})
            *to = from->substr(0, from->size() / 2);
        for (std::string *s : {&flipped.plain, &flipped.mmap, &flipped.pd, &flipped.whitelist,
                               &flipped.slist, &flipped.srule})
            (*s)[s->size() * 3 / 4] = static_cast<char>((*s)[s->size() * 3 / 4] ^ 0x5A);
        variants.push_back(cut);
        variants.push_back(flipped);
    }
    variants.push_back(variant{});  // every file missing
    // The compiled pattern database would hide the region images whenever it
    // is valid: half of the variants have none.
    for (std::size_t i = 0; i < variants.size(); i += 2) variants[i].pd.clear();

    rb::Stage stage(root_.dir());
    stage.create_lock_file();
    stage.release_reservations();
    fs::create_directories(root_.path("phpkestrel.compiled.rules"));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) replace_until(root_.dir(), variants, deadline, 12345);
    constexpr int kLoaders = 3;
    std::vector<pid_t> loaders;
    for (int i = 0; i < kLoaders; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) load_until(deadline, results[1]);
        loaders.push_back(pid);
    }

    long loads = 0, loaded = 0;
    for (pid_t pid : loaders) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "a loader died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "10: bad result code, 11: unknown database";
        long counts[2] = {};
        if (readable(results[0], 1000) &&
            ::read(results[0], counts, sizeof counts) == static_cast<ssize_t>(sizeof counts)) {
            loads += counts[0];
            loaded += counts[1];
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(results[0]);
    ::close(results[1]);
    EXPECT_GT(loads, 100);
    EXPECT_GT(loaded, 0);
    EXPECT_LT(loaded, loads);  // some loads met a damaged or missing database
    RecordProperty("loads", std::to_string(loads));
    RecordProperty("loaded", std::to_string(loaded));
}

}  // namespace
