#include "util/danger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "compiler/markers.h"
#include "vrex.h"

namespace {

namespace fs = std::filesystem;

// A scratch tree: <root>/www (the site) and <root>/malware (the markers),
// with the marker directory open.
class DangerCheck : public testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "vrex-danger-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = fs::canonical(tmpl).string();
        www_ = root_ + "/www";
        malware_ = root_ + "/malware";
        fs::create_directories(www_ + "/sub");
        fs::create_directories(malware_);
        touch(www_ + "/a.php");
        touch(www_ + "/index.php");
        fd_ = open(malware_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
        index_ = www_ + "/index.php";
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        fs::remove_all(root_);
    }

    static void touch(const std::string &path) {
        std::FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fclose(f);
    }
    void mark(const std::string &path) {
        ASSERT_TRUE(vrex::build::mark_file_as_danger(malware_, path));
    }
    int check(const std::string &path, const std::string &base) const {
        return vrex_check_if_file_marked_as_danger(path.c_str(), base.c_str(), fd_);
    }

    std::string root_, www_, malware_, index_;
    int fd_ = -1;
};

TEST_F(DangerCheck, NoDirectoryAnswersZero) {
    mark(www_ + "/a.php");
    EXPECT_EQ(vrex_check_if_file_marked_as_danger((www_ + "/a.php").c_str(), index_.c_str(), -1),
              0);
    EXPECT_EQ(vrex_check_if_file_marked_as_danger(nullptr, index_.c_str(), fd_), 0);
}

TEST_F(DangerCheck, PathsAreJoinedAndNormalisedBeforeHashing) {
    mark(www_ + "/a.php");
    const struct {
        std::string path;
        int want;
    } cases[] = {
        {"a.php", 1},
        {"./a.php", 1},
        {"sub/../a.php", 1},
        {www_ + "/a.php", 1},
        {www_ + "/x/../a.php", 1},
        {www_ + "//a.php/", 1},
        {www_ + "/./a.php", 1},
        {"b.php", 0},
        {"index.php", 0},
        {www_ + "/a.php/..", 0},  // a final ".." stays in the text
    };
    for (const auto &c : cases) EXPECT_EQ(check(c.path, index_), c.want) << c.path;
}

TEST_F(DangerCheck, MarkerAloneDecides) {
    // No file behind the name, but a marker: marked.
    mark(www_ + "/gone.php");
    EXPECT_EQ(check("gone.php", index_), 1);
    // A FIFO under test would block an open(); the check only looks at names.
    ASSERT_EQ(mkfifo((www_ + "/pipe.php").c_str(), 0600), 0);
    EXPECT_EQ(check("pipe.php", index_), 0);
    mark(www_ + "/pipe.php");
    EXPECT_EQ(check("pipe.php", index_), 1);
}

TEST_F(DangerCheck, SymbolicLinkTargets) {
    mark(www_ + "/a.php");
    fs::create_symlink("a.php", www_ + "/rel.php");
    fs::create_symlink("../a.php", www_ + "/sub/up.php");
    fs::create_symlink(www_ + "/a.php", www_ + "/abs.php");
    fs::create_symlink(www_ + "/./a.php", www_ + "/dot.php");  // looked up as read
    fs::create_symlink("rel.php", www_ + "/chain.php");        // one level only
    fs::create_symlink("missing.php", www_ + "/dangling.php");
    EXPECT_EQ(check("rel.php", index_), 1);
    EXPECT_EQ(check("sub/up.php", index_), 1);
    EXPECT_EQ(check("abs.php", index_), 1);
    EXPECT_EQ(check("dot.php", index_), 0);
    EXPECT_EQ(check("chain.php", index_), 0);
    EXPECT_EQ(check("dangling.php", index_), 0);
    mark(www_ + "/./a.php");
    EXPECT_EQ(check("dot.php", index_), 1);
    // A marker of the link path marks it without its target.
    mark(www_ + "/dangling.php");
    EXPECT_EQ(check("dangling.php", index_), 1);
}

TEST_F(DangerCheck, DirectoryLinksDoNotChangeTheHashedText) {
    mark(www_ + "/a.php");
    fs::create_directory_symlink("www", root_ + "/alias");
    EXPECT_EQ(check(root_ + "/alias/a.php", index_), 0);
    EXPECT_EQ(check("a.php", root_ + "/alias/index.php"), 0);
}

TEST_F(DangerCheck, MarkerEntriesAreFollowed) {
    // A marker that is a symbolic link counts only when its target exists.
    fs::create_symlink(malware_ + "/nowhere",
                       malware_ + "/" + vrex::build::marker_name(www_ + "/a.php"));
    EXPECT_EQ(check("a.php", index_), 0);
    touch(malware_ + "/nowhere");
    EXPECT_EQ(check("a.php", index_), 1);
}

// A base without a directory anchors at ".", so the path is looked up and
// hashed relative to the current directory.
TEST_F(DangerCheck, RelativeBase) {
    struct Cwd {
        std::string saved = fs::current_path().string();
        ~Cwd() { fs::current_path(saved); }
    } cwd;
    fs::current_path(www_);
    fs::create_symlink("a.php", www_ + "/rel.php");
    mark("./a.php");
    EXPECT_EQ(check("a.php", "index.php"), 1);
    EXPECT_EQ(check("rel.php", "index.php"), 1);
    EXPECT_EQ(check("a.php", ""), 1);
    EXPECT_EQ(vrex_check_if_file_marked_as_danger("a.php", nullptr, fd_), 1);
    EXPECT_EQ(check(www_ + "/a.php", "index.php"), 0);
}

TEST_F(DangerCheck, OversizePaths) {
    mark(www_ + "/a.php");
    const std::string huge = www_ + "/" + std::string(2 * VREX_PATH_MAX, 'x') + "/../../a.php";
    EXPECT_EQ(check(huge, index_), 0);
    const std::string long_name(VREX_PATH_MAX - 20, 'y');
    EXPECT_EQ(check(long_name, index_), 0);  // the join does not fit
    const std::string huge_base = www_ + "/" + std::string(2 * VREX_PATH_MAX, 'z');
    EXPECT_EQ(check("a.php", huge_base), 0);          // a relative path needs its anchor
    EXPECT_EQ(check(www_ + "/a.php", huge_base), 1);  // an absolute one does not
}

// Between checks the malware directory's marker names are kept, and read
// again when the directory changes; a name they list is still looked up.
// Every answer is the one a fresh look-up gives, right after a change (the
// directory's times not yet settled: no listing is trusted) and once the
// times are settled (the listing answers): marks added and removed, links
// retargeted, a marker that is a link whose target appears elsewhere, "..",
// and names relative to the current directory after a change of it.
TEST_F(DangerCheck, KeptMarkerNamesFollowEveryChange) {
    struct Settle {
        Settle() { vrex::set_danger_listing_settle_time(0); }
        ~Settle() { vrex::set_danger_listing_settle_time(int64_t{2} * 1000000000); }
    } settle;
    struct Cwd {
        std::string saved = fs::current_path().string();
        ~Cwd() { fs::current_path(saved); }
    } cwd;
    struct timespec res;
    ASSERT_EQ(clock_getres(CLOCK_REALTIME_COARSE, &res), 0);
    const auto past_a_tick = [&] {
        struct timespec wait = {0, 2 * res.tv_nsec + 1000000};
        nanosleep(&wait, nullptr);
    };
    const std::string elsewhere = root_ + "/elsewhere";
    const std::string marker_link = malware_ + "/" + vrex::build::marker_name(www_ + "/c.php");
    const struct Step {
        const char *what;
        std::function<void()> change;
        std::vector<std::pair<std::string, int>> checks;  // path (base index.php), answer
    } steps[] = {
        {"empty directory", [] {}, {{"a.php", 0}, {www_ + "/a.php", 0}}},
        {"a.php marked", [&] { mark(www_ + "/a.php"); }, {{"a.php", 1}, {"sub/../a.php", 1}}},
        {"a link to it",
         [&] { fs::create_symlink("a.php", www_ + "/rel.php"); },
         {{"rel.php", 1}, {"b.php", 0}}},
        {"a.php unmarked",
         [&] { fs::remove(malware_ + "/" + vrex::build::marker_name(www_ + "/a.php")); },
         {{"a.php", 0}, {"rel.php", 0}}},
        {"b.php marked", [&] { mark(www_ + "/b.php"); }, {{"rel.php", 0}, {"b.php", 1}}},
        {"the link retargeted",
         [&] {
             fs::remove(www_ + "/rel.php");
             fs::create_symlink("sub/../b.php", www_ + "/rel.php");
         },
         {{"rel.php", 1}, {"a.php", 0}}},
        {"a marker that links nowhere",
         [&] {
             fs::create_directories(elsewhere);
             fs::create_symlink(elsewhere + "/t", marker_link);
         },
         {{"c.php", 0}, {"b.php", 1}}},
        {"its target appears outside the directory",
         [&] { touch(elsewhere + "/t"); },
         {{"c.php", 1}}},
        {"and goes", [&] { fs::remove(elsewhere + "/t"); }, {{"c.php", 0}}},
    };
    for (const Step &step : steps) {
        step.change();
        for (int settled = 0; settled < 2; ++settled) {
            if (settled) past_a_tick();
            for (const auto &[path, want] : step.checks)
                EXPECT_EQ(check(path, index_), want)
                    << step.what << ": " << path << (settled ? " (settled)" : "");
        }
    }
    // Relative to the current directory: the hashed text stays "./name",
    // the link is looked up where the process is.
    fs::create_symlink("b.php", www_ + "/rel2.php");
    mark("./b.php");
    past_a_tick();
    for (const auto &[dir, want] : {std::pair{www_, 1}, {www_ + "/sub", 0}, {www_, 1}}) {
        fs::current_path(dir);
        EXPECT_EQ(check("rel2.php", "index.php"), want) << dir;
        EXPECT_EQ(check("b.php", "index.php"), 1) << dir;
    }

    // A settled directory is read once for any number of checks.
    check("a.php", index_);
    const uint64_t reads = vrex::danger_listing_reads();
    for (int i = 0; i < 20; ++i) check(i % 2 ? "b.php" : "rel.php", index_);
    EXPECT_EQ(vrex::danger_listing_reads(), reads);
}

TEST(LinkTargetText, Cases) {
    const struct {
        const char *link;
        const char *text;
        const char *want;
    } cases[] = {
        {"/var/www/l.php", "a.php", "/var/www/a.php"},
        {"/var/www/l.php", "../up/./b.php", "/var/up/b.php"},
        {"/var/www/l.php", "/var/www/./a.php", "/var/www/./a.php"},
        {"/l.php", "a.php", "/a.php"},  // a link in the root directory
        {"l.php", "a.php", "/a.php"},   // a name without any '/'
        {"./l.php", "a.php", "./a.php"},
        {"/x/y/l", "../../../t", "/t"},
    };
    for (const auto &c : cases) {
        char out[VREX_PATH_MAX];
        ASSERT_EQ(vrex::link_target_text(c.link, c.text, out), out) << c.link << " -> " << c.text;
        EXPECT_STREQ(out, c.want) << c.link << " -> " << c.text;
    }
    char out[VREX_PATH_MAX];
    const std::string long_text(VREX_PATH_MAX - 8, 't');
    EXPECT_EQ(vrex::link_target_text("/var/www/l.php", long_text.c_str(), out), nullptr);
}

}  // namespace
