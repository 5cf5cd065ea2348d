// The path PHP opens for a file name, from its text alone.
#include "util/opened_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/paths.h"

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

// A usable cwd is an absolute one. It need not be normal: /a/./b/../c counts as /a/c.
TEST(OpenedPath, NeedsAUsableWorkingDirectoryForRelativeNames) {
    EXPECT_EQ(opened("x.php", ""), "<none>");
    EXPECT_EQ(opened("x.php", "relative/dir"), "<none>");
    EXPECT_EQ(opened("x.php", "/a/./b/../c"), "/a/c/x.php");
    EXPECT_EQ(opened("/proc/self/cwd/x.php", ""), "/proc/self/cwd/x.php");  // left as it is
    EXPECT_EQ(opened("/tmp/x.php", ""), "/tmp/x.php");
}

TEST(OpenedPath, RefusesWhatPhpDoesNotOpenAndWhatDoesNotFit) {
    // The explicit length, 10 + 1 + 4 = 15, keeps the NUL and the bytes after it. Without it the
    // string would end at the NUL and name a plain /tmp/x.php.
    EXPECT_EQ(opened(std::string("/tmp/x.php\0.txt", 15)), "<none>");
    // Long spellings of a short path are fine; a long result is not.
    EXPECT_EQ(opened(std::string(100000, '/') + "etc/passwd"), "/etc/passwd");
    EXPECT_EQ(opened("/" + std::string(5000, 'a')), "<none>");
    // 15000 bytes in which each "a/" is undone by the "../" after it, so the path kept at any
    // moment stays tiny. This fails if the name is copied whole before it is shortened.
    std::string dots;
    for (int i = 0; i < 3000; ++i) dots += "a/../";
    EXPECT_EQ(opened("/" + dots + "etc/passwd"), "/etc/passwd");
    // "/tmp/x.php" needs 11 bytes with its NUL and is refused; "/tmp/x" needs 7 and fits in 8. The
    // string comparison also proves the NUL is written.
    char small[8];
    EXPECT_EQ(opened_path("/tmp/x.php", "", small), 0u);
    EXPECT_EQ(opened_path("/tmp/x", "", small), 6u);
    EXPECT_STREQ(small, "/tmp/x");
}

// The quick look says yes only where the full walk gives the name back, for
// either working directory.
TEST(OpenedPath, OpensAsWrittenOnlyWhereTheWalkAgrees) {
    // The name is a std::string, not a pointer, because one case holds a NUL that must count as
    // part of the name.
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
        // A false promises nothing, as "/tmp/.hidden" shows, so the comparison with the full walk
        // is made for the true cases alone.
        if (!c.quick) continue;
        for (std::string_view cwd : {"", "/srv/www"}) {
            char out[4096];
            const std::size_t n = opened_path(c.name, cwd, out);
            EXPECT_EQ(std::string_view(out, n), c.name) << c.name.substr(0, 60);
        }
    }
}

// Both quick tests against their definitions, component by component, over
// every name of up to 7 bytes made of '/', '.', 'a' and NUL.
TEST(OpenedPath, QuickTestsAgreeWithTheirDefinitions) {
    // Splits what follows the leading '/'. The end of the path closes a component just as a '/'
    // does, so "/a/" gives "a" and an empty one, and "/" gives a single empty one.
    auto components = [](std::string_view path) {
        std::vector<std::string_view> out;
        std::size_t start = 1;
        for (std::size_t i = 1; i <= path.size(); ++i) {
            if (i == path.size() || path[i] == '/') {
                out.push_back(path.substr(start, i - start));
                start = i + 1;
            }
        }
        return out;
    };
    auto normal = [&](std::string_view path) {
        if (path.empty() || path[0] != '/') return false;
        // The root is accepted before the split, whose one empty component would refuse it.
        if (path == "/") return true;
        if (path.find('\0') != std::string_view::npos) return false;
        for (std::string_view c : components(path))
            if (c.empty() || c == "." || c == "..") return false;
        return true;
    };
    // Reading c[0] below relies on the order here: normal() has refused empty components, except
    // for "/", which the size test excludes.
    auto as_written = [&](std::string_view path) {
        if (path.size() < 2 || path.starts_with("/proc/") || !normal(path)) return false;
        for (std::string_view c : components(path))
            if (c[0] == '.') return false;
        return true;
    };
    // The length 4 is needed to include the NUL; taken as a C string the literal would give three
    // bytes.
    const std::string bytes("/.a\0", 4);
    std::string name;
    // Indexes into bytes, one for each character of the name, counted up like a number in base 4
    // with its lowest digit first. Lengths 0 to 7 give 21845 names in all.
    std::vector<std::size_t> digits;
    for (int len = 0; len <= 7; ++len) {
        digits.assign(static_cast<std::size_t>(len), 0);
        for (bool more = true; more;) {
            name.clear();
            for (std::size_t d : digits) name += bytes[d];
            EXPECT_EQ(is_normal_absolute(name), normal(name)) << name;
            EXPECT_EQ(opens_as_written(name, 4096), as_written(name)) << name;
            // Adds one with carry: {3, 0} becomes {0, 1}. When every digit wraps to 0 the length
            // is used up and more stays false, which for length 0 happens after the single empty
            // name.
            more = false;
            for (std::size_t i = 0; i < digits.size() && !more; ++i) {
                if (++digits[i] < bytes.size())
                    more = true;
                else
                    digits[i] = 0;
            }
        }
    }
}

}  // namespace
}  // namespace vrex
