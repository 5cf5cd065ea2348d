/*
 * Exercises the exported C path calls from plain text work to the file system: normalising first,
 * then joining to a base, which normalises both the base and the result, then resolving the joined
 * path through links. Tables of cases cover the ordinary spellings, and separate tests pin the
 * buffer limits at the last size that fits and the first that does not. Many output buffers are
 * exact heap blocks or filled with 'X', so a write outside the promised bytes shows up. The file
 * system tests build their own tree in a temporary directory, and the last one takes the C
 * library's realpath as its reference.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "vrex.h"

namespace {

// vrex_resolve_path is given no size, so its dst must have room for this many bytes, however short
// the path. An int, as the size arguments of the other calls are.
constexpr int kPath = VREX_PATH_MAX;

struct NormalCase {
    const char *src;
    const char *want;
    // GoogleTest finds this operator through the type and uses it to print the parameter of a
    // failing case.
    friend std::ostream &operator<<(std::ostream &os, const NormalCase &c) {
        return os << '"' << c.src << "\" -> \"" << c.want << '"';
    }
};

class ResolvePath : public testing::TestWithParam<NormalCase> {};

TEST_P(ResolvePath, NormalisesLexically) {
    const auto &c = GetParam();
    char dst[kPath];
    // Must stop the test on failure: a refused call can leave dst without a NUL, and the string
    // comparison would then read past what was written.
    ASSERT_EQ(vrex_resolve_path(c.src, dst), dst) << c.src;
    EXPECT_STREQ(dst, c.want) << c.src;
}

// Dots count just between two slashes, so "/a/.." and "/a/." keep their ends and "./a" its start.
// In "a/../b" the cut goes back to the start of the output and copying resumes at the '/' after
// the dots, which turns a relative path into "/b". "/a/./../b" first skips to the second '/',
// where "/../" then removes "/a".
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvePath,
    testing::Values(NormalCase{"//a//b/", "/a/b"}, NormalCase{"/a/./b", "/a/b"},
                    NormalCase{"/a/b/../c", "/a/c"}, NormalCase{"/a/b/../../../c", "/c"},
                    NormalCase{"/../a", "/a"}, NormalCase{"/a/..", "/a/.."},
                    NormalCase{"/a/.", "/a/."}, NormalCase{"/", "/"}, NormalCase{"/./", "/"},
                    NormalCase{"", ""}, NormalCase{"a/b/../c", "a/c"}, NormalCase{"a/../b", "/b"},
                    NormalCase{"///", "/"}, NormalCase{"a/", "a"}, NormalCase{"./a", "./a"},
                    NormalCase{"/a/./../b", "/b"}, NormalCase{"/a/.../b", "/a/.../b"},
                    NormalCase{"/a/..b/c", "/a/..b/c"},
                    NormalCase{"/var/www//a.php/", "/var/www/a.php"},
                    // already normal: given back as they are
                    NormalCase{"/var/www/a.php", "/var/www/a.php"}, NormalCase{"/a", "/a"},
                    NormalCase{"/.a/b.", "/.a/b."}, NormalCase{"/a/.../..b", "/a/.../..b"}));

TEST(ResolvePathLimits, LongestPathFitsOneMoreFails) {
    char dst[kPath];
    const std::string fits(kPath - 1, 'a');
    // With no leading '/' this text misses the shortcut for normal paths and is copied character
    // by character until just the NUL's place is left.
    ASSERT_EQ(vrex_resolve_path(fits.c_str(), dst), dst);
    EXPECT_EQ(std::strlen(dst), fits.size());
    const std::string too_long(kPath, 'a');
    EXPECT_EQ(vrex_resolve_path(too_long.c_str(), dst), nullptr);
    // The same for a path that is already normal.
    const std::string normal_fits = "/" + std::string(kPath - 2, 'a');
    // 4095 characters starting with '/', so the shortcut copies it whole. The 4097 characters
    // below are too long for the shortcut and fail in the character loop instead.
    ASSERT_EQ(vrex_resolve_path(normal_fits.c_str(), dst), dst);
    EXPECT_EQ(dst, normal_fits);
    EXPECT_EQ(vrex_resolve_path(("/" + too_long).c_str(), dst), nullptr);
    // Far longer inputs fail the same way, without writing past dst.
    const std::string huge(5 * kPath, 'b');
    auto *exact = static_cast<char *>(std::malloc(kPath));  // ASan guards its end
    EXPECT_EQ(vrex_resolve_path(huge.c_str(), exact), nullptr);
    // A long input whose normal form is short still succeeds.
    std::string dots;
    while (dots.size() < 3 * kPath) dots += "/./";
    // Nothing is written for the repeated "/./" until the last '/' before the x, so more than
    // 12288 bytes of input produce two characters. The limit is on the output, not on the input.
    dots += "x";
    ASSERT_EQ(vrex_resolve_path(dots.c_str(), exact), exact);
    EXPECT_STREQ(exact, "/x");
    // A trailing slash is never written, so 4095 characters plus '/' fit.
    const std::string slashed = std::string(kPath - 1, 'c') + "/";
    EXPECT_EQ(vrex_resolve_path(slashed.c_str(), exact), exact);
    std::free(exact);
}

TEST(ResolvePathLimits, NullArguments) {
    char dst[kPath];
    EXPECT_EQ(vrex_resolve_path(nullptr, dst), nullptr);
    EXPECT_EQ(vrex_resolve_path("/a", nullptr), nullptr);
}

// Source and destination may be the same buffer because the loop writes at most one character for
// each one it reads, so it does not overwrite text still to be read. Here "/c" is written after
// "/a/b", cut off again at "/../", and replaced by "/d".
TEST(ResolvePathLimits, InPlace) {
    char buf[kPath] = "/a//b/./c/../d/";
    ASSERT_EQ(vrex_resolve_path(buf, buf), buf);
    EXPECT_STREQ(buf, "/a/b/d");
}

struct JoinCase {
    const char *path;
    const char *base;
    const char *want;  // null: the call fails
    friend std::ostream &operator<<(std::ostream &os, const JoinCase &c) {
        // Streaming a null char pointer is undefined, and both path and base are null in some
        // cases.
        auto show = [](const char *s) { return s ? s : "(null)"; };
        return os << show(c.path) << " on " << show(c.base) << " -> " << show(c.want);
    }
};

class RealpathLocal : public testing::TestWithParam<JoinCase> {};

TEST_P(RealpathLocal, JoinsAndNormalises) {
    const auto &c = GetParam();
    char dst[kPath];
    char *r = vrex_realpath_local(c.path, c.base, dst, kPath);
    if (c.want == nullptr) {
        EXPECT_EQ(r, nullptr);
    } else {
        ASSERT_EQ(r, dst);
        EXPECT_STREQ(dst, c.want);
    }
}

// Joining puts a '/' after any base that is not empty and lets the second normalisation tidy up:
// "a" on "/" is first "//a", and "" on "/x" is first "/x/". A null base counts as an empty one,
// and an absolute path ignores its base.
INSTANTIATE_TEST_SUITE_P(Cases, RealpathLocal,
                         testing::Values(JoinCase{"b/../c", "/x//y", "/x/y/c"},
                                         JoinCase{"a.php", "/var/www", "/var/www/a.php"},
                                         JoinCase{"/abs//p/", "/ignored", "/abs/p"},
                                         JoinCase{"a", "", "a"}, JoinCase{"a", "/", "/a"},
                                         JoinCase{"../a", "/x/y", "/x/a"},
                                         JoinCase{"a", ".", "./a"}, JoinCase{"", "/x", "/x"},
                                         JoinCase{"a", nullptr, "a"},
                                         JoinCase{nullptr, "/x", nullptr}));

TEST(RealpathLocalLimits, UnnormalisableAbsolutePathIsCopiedWhenItFits) {
    // The normal form of this path is /b, but copying it overflows the work
    // buffer on the way.
    const std::string path = "/" + std::string(kPath, 'a') + "/../b";
    // path has 1 + 4096 + 5 = 4102 characters, so this buffer has ample room for it as written.
    // The fallback to the unchanged text exists for absolute paths alone; a relative one that
    // cannot be normalised fails.
    std::vector<char> big(2 * kPath);
    ASSERT_EQ(vrex_realpath_local(path.c_str(), "/", big.data(), static_cast<int>(big.size())),
              big.data());
    EXPECT_EQ(std::string(big.data()), path);
    // It cannot fit a path buffer: failure, not a cut path.
    auto *dst = static_cast<char *>(std::malloc(kPath));
    EXPECT_EQ(vrex_realpath_local(path.c_str(), "/", dst, kPath), nullptr);
    std::free(dst);
}

TEST(RealpathLocalLimits, JoinThatDoesNotFitFails) {
    char dst[kPath];
    const std::string base = "/" + std::string(kPath - 10, 'd');  // 4087 characters
    // 4087 + 1 for the '/' + 8 makes 4096, which leaves no byte for the NUL; with 7 characters the
    // total is 4095 and just fits.
    EXPECT_EQ(vrex_realpath_local("12345678", base.c_str(), dst, kPath), nullptr);
    EXPECT_EQ(vrex_realpath_local("1234567", base.c_str(), dst, kPath), dst);
    EXPECT_EQ(std::strlen(dst), static_cast<std::size_t>(kPath - 1));
    const std::string huge_base(2 * kPath, 'e');
    // An oversized base already fails when it is normalised, before any joining; the oversized
    // path below is refused by the length check on the sum.
    EXPECT_EQ(vrex_realpath_local("a", huge_base.c_str(), dst, kPath), nullptr);
    const std::string huge_path(2 * kPath, 'f');
    EXPECT_EQ(vrex_realpath_local(huge_path.c_str(), "/", dst, kPath), nullptr);
}

TEST(RealpathLocalLimits, SmallAndInvalidSizes) {
    // The normal form /a/bcd needs 7 bytes. Each size gets an exact heap
    // buffer, so ASan sees any write past it; a refused call leaves it alone.
    for (int size : {-1, 0, 1, 2, 6}) {
        // At least one byte even for sizes -1 and 0, so the pointer is valid and the refusal comes
        // from the size, not from a null dst.
        std::vector<char> buf(size > 0 ? size : 1, 'X');
        EXPECT_EQ(vrex_realpath_local("/a/./bcd", "/", buf.data(), size), nullptr) << size;
        EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(buf.size(), 'X')) << size;
        EXPECT_EQ(vrex_realpath_local("bcd", "/a/.", buf.data(), size), nullptr) << size;
    }
    std::vector<char> exact(7);
    ASSERT_EQ(vrex_realpath_local("/a/./bcd", "/", exact.data(), 7), exact.data());
    EXPECT_STREQ(exact.data(), "/a/bcd");
    // The base "/a/." keeps its final "/." when normalised alone. Once joined to "/a/./bcd" the
    // dot stands between slashes and goes.
    ASSERT_EQ(vrex_realpath_local("bcd", "/a/.", exact.data(), 7), exact.data());
    EXPECT_STREQ(exact.data(), "/a/bcd");
    std::vector<char> one(1, 'X');
    // An empty path on an empty base gets no '/', so the result is the empty string and needs one
    // byte.
    ASSERT_EQ(vrex_realpath_local("", "", one.data(), 1), one.data());
    EXPECT_EQ(one[0], '\0');
}

// The result and its NUL are written, and no byte after them: a 4 KiB
// buffer costs the length of the path.
TEST(RealpathLocalLimits, NothingIsWrittenAfterTheResult) {
    const JoinCase cases[] = {
        {"a.php", "/var/www", "/var/www/a.php"},
        {"/abs//p/", "/ignored", "/abs/p"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        // The longest result, "/var/www/a.php", takes 15 bytes with its NUL, so even size 16
        // leaves one 'X' to check. A copy that pads the rest with NULs would fail here.
        for (int size : {16, 40, kPath}) {
            std::vector<char> dst(size, 'X');
            ASSERT_EQ(vrex_realpath_local(c.path, c.base, dst.data(), size), dst.data()) << c;
            const std::size_t len = std::strlen(c.want);
            ASSERT_STREQ(dst.data(), c.want) << c;
            EXPECT_EQ(std::string(dst.data() + len + 1, size - 1 - len),
                      std::string(size - 1 - len, 'X'))
                << c << " size " << size;
        }
    }
}

// Owns a fresh directory for one test and removes it with all its contents at the end of the
// scope, also when an ASSERT leaves the test early.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = testing::TempDir() + "vrex-paths-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        // The temporary directory may itself be reached through a link. The tests compare resolved
        // paths with text built on this one, so it has to be resolved first.
        path_ = std::filesystem::canonical(tmpl).string();
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

TEST(TranslateToRealPath, ResolvesThroughTheFileSystem) {
    TempDir tmp;
    const std::string dir = tmp.path();
    std::filesystem::create_directories(dir + "/site/inc");
    {
        std::FILE *f = std::fopen((dir + "/site/inc/a.php").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // A relative target is read from the directory holding the link, so lnk leads to dir/site/inc
    // wherever the test runs from.
    std::filesystem::create_symlink("site/inc", dir + "/lnk");

    char out[kPath];
    ASSERT_EQ(vrex_translate_to_real_path("inc/./a.php", (dir + "/site").c_str(), out, kPath), 0);
    EXPECT_EQ(std::string(out), dir + "/site/inc/a.php");
    ASSERT_EQ(vrex_translate_to_real_path((dir + "/lnk//a.php").c_str(), "/", out, kPath), 0);
    EXPECT_EQ(std::string(out), dir + "/site/inc/a.php");

    // A missing file fails and leaves the joined text in out.
    EXPECT_EQ(vrex_translate_to_real_path("missing.php", (dir + "/site").c_str(), out, kPath), 1);
    EXPECT_EQ(std::string(out), dir + "/site/missing.php");

    // A resolved path longer than out fails rather than being cut.
    const std::string rel = "lnk/a.php";
    // The join adds '/', 9 characters and a NUL to dir, 11 bytes in all, and fits exactly. The
    // resolved path adds 16, so the failure comes from the final copy.
    std::vector<char> small(dir.size() + rel.size() + 2);  // fits the join, not the result
    EXPECT_EQ(vrex_translate_to_real_path(rel.c_str(), dir.c_str(), small.data(),
                                          static_cast<int>(small.size())),
              1);
    // "/a" needs 3 bytes, so these sizes fail at the join, before the file system is asked.
    for (int size : {-1, 0, 1}) EXPECT_EQ(vrex_translate_to_real_path("a", "/", out, size), 1);

    // The resolved path and its NUL are written, and nothing after them.
    const std::string want = dir + "/site/inc/a.php";
    for (int size :
         {static_cast<int>(want.size()) + 1, static_cast<int>(want.size()) + 30, kPath}) {
        std::vector<char> buf(size, 'X');
        ASSERT_EQ(vrex_translate_to_real_path("lnk/a.php", dir.c_str(), buf.data(), size), 0)
            << size;
        EXPECT_EQ(std::string(buf.data()), want);
        EXPECT_EQ(std::string(buf.data() + want.size() + 1, size - want.size() - 1),
                  std::string(size - want.size() - 1, 'X'))
            << size;
    }
    EXPECT_EQ(vrex_translate_to_real_path(nullptr, "/", out, kPath), 1);
}

// The kernel's name of an opened path stands in for realpath: on every kind
// of path the answer and the text are realpath's own.
TEST(TranslateToRealPath, AgreesWithRealpath) {
    namespace fs = std::filesystem;
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    fs::create_directories(dir / "site/inc/deep");
    // The last name is a real file that ends like the kernel's mark for a removed one. The
    // kernel's answer is not accepted for it, and realpath has to confirm the path.
    for (const char *name : {"site/inc/a.php", "site/inc/deep/b.php", "site/x (deleted)"}) {
        std::FILE *f = std::fopen((dir / name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    fs::create_directory_symlink("site/inc", dir / "lnk");                 // relative
    fs::create_directory_symlink(dir / "lnk/deep", dir / "site/deeplnk");  // to a link
    fs::create_symlink("inc/a.php", dir / "site/file-lnk");
    fs::create_symlink("nowhere.php", dir / "site/dangling");
    fs::create_symlink("loop2", dir / "site/loop1");
    fs::create_symlink("loop1", dir / "site/loop2");
    // Opening a FIFO for reading would wait for a writer; the O_PATH open used for resolving does
    // not, so the test would hang if that flag were lost.
    ASSERT_EQ(::mkfifo((dir / "site/fifo").c_str(), 0600), 0);
    const std::string d = dir.string();
    // ".." is removed from the text before links are followed: "/lnk/../inc/a.php" becomes
    // "/inc/a.php" under d, which does not exist, although following lnk first would reach
    // site/inc/a.php.
    const std::vector<std::string> paths = {
        d + "/site/inc/a.php",
        d + "/lnk/a.php",
        d + "/lnk/deep/b.php",
        d + "/site/deeplnk/b.php",
        d + "/site/file-lnk",
        d + "/site/dangling",
        d + "/site/loop1",
        d + "/site/loop1/a.php",
        d + "/site/missing.php",
        d + "/missing/a.php",
        d + "/site/inc/a.php/x",
        d + "/site/x (deleted)",
        d + "/site/fifo",
        d + "/lnk",
        d + "/lnk/../inc/a.php",
        d + "/site/inc/",
        "/",
        "/proc/self",
        d + "/site/deeplnk/../b.php",
    };
    for (const std::string &p : paths) {
        // realpath must be given the normalised text, as the call under test resolves that too; on
        // the raw path the two could differ where ".." follows a link.
        char normal[kPath];
        ASSERT_NE(vrex_realpath_local(p.c_str(), "/", normal, kPath), nullptr) << p;
        // With a null buffer realpath allocates its result, which is freed at the end of the loop;
        // after a failure that frees null, which does nothing.
        char *want = ::realpath(normal, nullptr);
        char out[kPath];
        const int got = vrex_translate_to_real_path(p.c_str(), "/", out, kPath);
        EXPECT_EQ(got, want != nullptr ? 0 : 1) << p;
        // After a failure out still holds the joined text and want is null, so the texts are
        // compared just when both succeeded.
        if (want != nullptr && got == 0) {
            EXPECT_EQ(std::string(out), want) << p;
        }
        std::free(want);
    }
}

}  // namespace
