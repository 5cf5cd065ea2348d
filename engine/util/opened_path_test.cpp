// The path PHP opens for a file name, from its text alone.
#include "util/opened_path.h"

#include <gtest/gtest.h>

#include <string>

namespace vrex {
namespace {

std::string opened(std::string_view name, std::string_view cwd = "/srv/www") {
    char out[4096];
    const std::size_t n = opened_path(name, cwd, out);
    return n == 0 ? "<none>" : std::string(out, n);
}

TEST(OpenedPath, SpellingsOfOneFile) {
    const struct {
        const char *name;
        const char *want;
    } cases[] = {
        {"/tmp/x.php", "/tmp/x.php"},
        {"//tmp/x.php", "/tmp/x.php"},
        {"/tmp//x.php", "/tmp/x.php"},
        {"/./tmp/x.php", "/tmp/x.php"},
        {"/tmp/./x.php", "/tmp/x.php"},
        {"/tmp/../tmp/x.php", "/tmp/x.php"},
        {"/../../tmp/x.php", "/tmp/x.php"},  // the root's parent is the root
        {"/tmp/x.php/", "/tmp/x.php"},
        {"/tmp/a/..", "/tmp"},
        {"/tmp/.", "/tmp"},
        {"/..", "/"},
        {"/", "/"},
        {"file:///tmp/x.php", "/tmp/x.php"},
        {"FILE:///tmp/x.php", "/tmp/x.php"},
        {"file://localhost/tmp/x.php", "/tmp/x.php"},
        {"file:////tmp/./x.php", "/tmp/x.php"},
        {"/proc/self/root/tmp/x.php", "/tmp/x.php"},
        {"/proc/self/root/proc/self/root/tmp/x.php", "/tmp/x.php"},
        {"/proc/thread-self/root/tmp/x.php", "/tmp/x.php"},
        {"/proc/1234/root/tmp/x.php", "/tmp/x.php"},
        {"/proc/self/root", "/"},
        {"//proc/./self/root//tmp/x.php", "/tmp/x.php"},
        {"/proc/self/rootx/tmp", "/proc/self/rootx/tmp"},
        {"/proc/selfish/root/tmp", "/proc/selfish/root/tmp"},
        {"/proc/self/cwd/x.php", "/srv/www/x.php"},
        {"/proc/self/root/../etc/passwd", "/etc/passwd"},  // the link leads to the root
        {"/proc/self/cwd/../x.php", "/srv/x.php"},
        {"/proc/self/root/proc/self/cwd/x.php", "/srv/www/x.php"},
        // relative to the working directory
        {"x.php", "/srv/www/x.php"},
        {"./x.php", "/srv/www/x.php"},
        {"../x.php", "/srv/x.php"},
        {"../../../../tmp/x.php", "/tmp/x.php"},
        {"a//b/../x.php", "/srv/www/a/x.php"},
        // the local file a wrapper reads
        {"compress.zlib:///etc/./passwd", "/etc/passwd"},
        {"COMPRESS.ZLIB://file:///etc/passwd", "/etc/passwd"},
        {"compress.bzip2://../../etc/passwd", "/etc/passwd"},
        {"php://filter/read=string.rot13/resource=/etc//passwd", "/etc/passwd"},
        {"PHP://FILTER/resource=compress.zlib:///etc/passwd", "/etc/passwd"},
        {"php://filter/resource=a/resource=/etc/passwd", "/srv/www/a/resource=/etc/passwd"},
        {"zip:///tmp/./a.zip#shell.php", "/tmp/a.zip"},
        {"php://filter/read=x", "<none>"},
        {"php://filter/RESOURCE=/etc/passwd", "<none>"},
        // not local files
        {"http://example.org/x.php", "<none>"},
        {"php://input", "<none>"},
        {"php://filter/resource=http://example.org/x", "<none>"},
        {"phar:///tmp/x.phar/a.php", "<none>"},
        {"data:text/plain,x", "<none>"},
        {"file://example.org/tmp/x.php", "<none>"},  // PHP refuses remote hosts
        {"", "<none>"},
    };
    for (const auto &c : cases) EXPECT_EQ(opened(c.name), c.want) << c.name;
}

TEST(OpenedPath, NeedsAUsableWorkingDirectoryForRelativeNames) {
    EXPECT_EQ(opened("x.php", ""), "<none>");
    EXPECT_EQ(opened("x.php", "relative/dir"), "<none>");
    EXPECT_EQ(opened("x.php", "/a/./b/../c"), "/a/c/x.php");
    EXPECT_EQ(opened("/proc/self/cwd/x.php", ""), "/proc/self/cwd/x.php");  // left as it is
    EXPECT_EQ(opened("/tmp/x.php", ""), "/tmp/x.php");
}

TEST(OpenedPath, RefusesWhatPhpDoesNotOpenAndWhatDoesNotFit) {
    EXPECT_EQ(opened(std::string("/tmp/x.php\0.txt", 15)), "<none>");
    // Long spellings of a short path are fine; a long result is not.
    EXPECT_EQ(opened(std::string(100000, '/') + "etc/passwd"), "/etc/passwd");
    EXPECT_EQ(opened("/" + std::string(5000, 'a')), "<none>");
    std::string dots;
    for (int i = 0; i < 3000; ++i) dots += "a/../";
    EXPECT_EQ(opened("/" + dots + "etc/passwd"), "/etc/passwd");
    char small[8];
    EXPECT_EQ(opened_path("/tmp/x.php", "", small), 0u);
    EXPECT_EQ(opened_path("/tmp/x", "", small), 6u);
    EXPECT_STREQ(small, "/tmp/x");
}

// The quick look says yes only where the full walk gives the name back, for
// either working directory.
TEST(OpenedPath, OpensAsWrittenOnlyWhereTheWalkAgrees) {
    const struct {
        std::string name;
        bool quick;
    } cases[] = {
        {"/tmp/x.php", true},
        {"/var/www/html/wp-includes/version.php", true},
        {"/a", true},
        {"/tmp/x.php.", true},
        {"/tmp/a..b", true},
        {"/", false},
        {"", false},
        {"x.php", false},
        {"./x.php", false},
        {"//tmp/x.php", false},
        {"/tmp//x.php", false},
        {"/tmp/./x.php", false},
        {"/tmp/../x.php", false},
        {"/tmp/.hidden", false},  // the full walk, which gives it back
        {"/tmp/x/", false},
        {"/tmp/.", false},
        {"/proc/self/root/tmp/x", false},
        {"/proc/self/cwd", false},
        {"/procfs/x", true},
        {"file:///tmp/x", false},
        {"php://filter/resource=/etc/passwd", false},
        {std::string("/tmp/x\0y", 8), false},
        {"/" + std::string(4094, 'a'), true},
        {"/" + std::string(4095, 'a'), false},  // no room for the NUL
    };
    for (const auto &c : cases) {
        EXPECT_EQ(opens_as_written(c.name, 4096), c.quick) << c.name.substr(0, 60);
        if (!c.quick) continue;
        for (std::string_view cwd : {"", "/srv/www"}) {
            char out[4096];
            const std::size_t n = opened_path(c.name, cwd, out);
            EXPECT_EQ(std::string_view(out, n), c.name) << c.name.substr(0, 60);
        }
    }
}

}  // namespace
}  // namespace vrex
