/*
 * Calls the exported text helpers with tables of inputs and compares the results with fixed texts
 * and codes. No state passes between the tests, but within the append sequence each call depends
 * on the count left by the one before. Several destination buffers start filled with X, so a
 * missing terminator or a write outside the expected span shows up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vrex.h"

namespace {

// The trimmed copy is released with free(); unique_ptr's default deleter would use delete, which
// does not match.
struct Freer {
    void operator()(char *p) const { std::free(p); }
};
using Owned = std::unique_ptr<char, Freer>;

TEST(StrTrim, Cases) {
    const struct {
        const char *in;
        const char *want;
    } cases[] = {
        {"  a b \n", "a b"},
        {"   ", ""},
        {"", ""},
        {"x", "x"},
        {"\t\r\v\fkey=v\f\n", "key=v"},
        {" \xc3\xa9 ", "\xc3\xa9"},  // bytes above 0x7f are not blank in the C locale
    };
    for (const auto &c : cases) {
        Owned out(vrex_my_strtrim(c.in));
        ASSERT_NE(out, nullptr) << c.in;
        EXPECT_STREQ(out.get(), c.want) << c.in;
        // The copy is exactly as long as its text (ASan checks the bound).
        EXPECT_EQ(out.get()[std::strlen(c.want)], '\0');
    }
    // Null stays null, whereas blank or empty text yields an owned empty string.
    EXPECT_EQ(vrex_my_strtrim(nullptr), nullptr);
}

TEST(StrnAdd, SequenceOfAppendsFillsWithoutOverrun) {
    // The write position is the buffer size minus left: with 8 bytes, left goes 8, 5, 2, 0 and the
    // appends start at 0, 3 and 6. The third has room for only "fg" of its five bytes.
    char buf[8] = {};
    uint64_t left = sizeof buf;
    vrex_strnadd(buf, "abc", 3, sizeof buf, &left);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(left, 5u);
    vrex_strnadd(buf, "/de", 3, sizeof buf, &left);
    EXPECT_STREQ(buf, "abc/de");
    EXPECT_EQ(left, 2u);
    vrex_strnadd(buf, "fghij", 5, sizeof buf, &left);  // fills exactly: no NUL
    // Compares by length, since a full buffer has no NUL and a string comparison would read past
    // its end.
    EXPECT_EQ(std::string(buf, sizeof buf), "abc/defg");
    EXPECT_EQ(left, 0u);
    vrex_strnadd(buf, "z", 1, sizeof buf, &left);  // nothing more fits
    EXPECT_EQ(std::string(buf, sizeof buf), "abc/defg");
    EXPECT_EQ(left, 0u);
}

TEST(StrnAdd, CopiesOnlyTheRoomLeft) {
    char buf[16];
    std::memset(buf, 'X', sizeof buf);
    // Four bytes left of 16 put the write at offset 12; the first twelve bytes must stay X.
    uint64_t left = 4;
    vrex_strnadd(buf, "0123456789", 10, sizeof buf, &left);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(std::string(buf, sizeof buf), "XXXXXXXXXXXX0123");
}

TEST(StrnAdd, RefusesBadCounts) {
    char buf[8];
    std::memset(buf, 'X', sizeof buf);
    uint64_t left = 9;  // larger than the buffer: the write position would lie before it
    vrex_strnadd(buf, "ab", 2, sizeof buf, &left);
    EXPECT_EQ(left, 9u);
    EXPECT_EQ(std::string(buf, sizeof buf), "XXXXXXXX");
    left = 8;
    vrex_strnadd(buf, nullptr, 5, sizeof buf, &left);  // no source: an empty append
    EXPECT_EQ(left, 8u);
    EXPECT_EQ(buf[0], '\0');
    vrex_strnadd(buf, "ab", 2, sizeof buf, nullptr);
    vrex_strnadd(nullptr, "ab", 2, sizeof buf, &left);
    EXPECT_EQ(left, 8u);
}

TEST(HasPrefix, Cases) {
    EXPECT_EQ(vrex_has_prefix("abc", ""), 1);
    EXPECT_EQ(vrex_has_prefix("abc", "ab"), 1);
    EXPECT_EQ(vrex_has_prefix("abc", "abc"), 1);
    EXPECT_EQ(vrex_has_prefix("abc", "abcd"), 0);
    EXPECT_EQ(vrex_has_prefix("abc", "b"), 0);
    EXPECT_EQ(vrex_has_prefix("", ""), 1);
    // Null gives -1, which is also nonzero, so callers must compare with 1 rather than test for
    // truth.
    EXPECT_EQ(vrex_has_prefix(nullptr, "a"), -1);
    EXPECT_EQ(vrex_has_prefix("a", nullptr), -1);
}

TEST(NameHasCi, Cases) {
    // "aaab" with "aab" needs the search to restart one byte after a partial match, at offset 1.
    // The pairs [ and {, @ and ` differ only in bit 0x20, as letter cases do, so folding must
    // check for a letter first. An empty needle is not found, although an empty prefix matches.
    const struct {
        const char *haystack;
        const char *needle;
        int want;
    } cases[] = {
        {"Hello", "LLO", 1},
        {"Hello", "", 0},
        {"", "a", 0},
        {"Hello", "hello", 1},
        {"Hello", "helloo", 0},
        {"aaab", "aab", 1},
        {"xyz", "Z", 1},
        {"x[z", "x{z", 0},
        {"caf\xc3\x89", "caf\xc3\xa9", 0},  // only ASCII letters fold
        {"EVAL(", "eval(", 1},
        {"@", "`", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vrex_name_has_ci(c.haystack, c.needle), c.want)
            << c.haystack << " / " << c.needle;
    EXPECT_EQ(vrex_name_has_ci(nullptr, "a"), 0);
    EXPECT_EQ(vrex_name_has_ci("a", nullptr), 0);
}

TEST(ExtractDomainName, Cases) {
    const struct {
        const char *url;
        const char *want;
    } cases[] = {
        {"https://www.example.com:8080/path", "example.com"},
        {"https://WWW.example.com:8080/path", "WWW.example.com"},
        {"s://a.b", "a.b"},
        {"ab", "ab"},
        {"s://host?q=1", "host?q=1"},
        {"host/path", "host"},
        {"", ""},
        {"http://user:pw@host/", "user"},
        {"http://a:1", "a:1"},
        {"www.x.org/index", "x.org"},
        {"ftp://h#frag", "h#frag"},
        {"http://", ""},
    };
    for (const auto &c : cases) {
        char dst[VREX_HOST_MAX];
        std::memset(dst, 'X', sizeof dst);
        vrex_extract_domain_name(c.url, dst);
        EXPECT_STREQ(dst, c.want) << c.url;
    }
}

// A text that is copied unchanged (three characters or fewer, the whole
// URL or what follows ://) is a string copy limited to 255 bytes: the rest of
// those 255 bytes is NULs. An extracted host is only terminated.
TEST(ExtractDomainName, UnchangedCopiesArePaddedWithNuls) {
    const struct {
        const char *url;
        const char *want;
        bool padded;
    } cases[] = {
        {"ab", "ab", true},
        {"abc", "abc", true},
        {"", "", true},
        {"s://a.b", "a.b", true},
        {"http://", "", true},
        {"host/path", "host", false},
        {"s://host?q=1", "host?q=1", false},
    };
    for (const auto &c : cases) {
        char dst[VREX_HOST_MAX];
        std::memset(dst, 'X', sizeof dst);
        vrex_extract_domain_name(c.url, dst);
        const std::size_t len = std::strlen(c.want);
        ASSERT_STREQ(dst, c.want) << c.url;
        // First byte that must still be X. For "ab" it is 255, with NULs in bytes 2 to 254; for
        // "host/path" it is 5, with a single NUL at byte 4.
        const std::size_t end = c.padded ? VREX_HOST_MAX - 1 : len + 1;
        EXPECT_EQ(std::string(dst + len, end - len), std::string(end - len, '\0')) << c.url;
        EXPECT_EQ(std::string(dst + end, VREX_HOST_MAX - end),
                  std::string(VREX_HOST_MAX - end, 'X'))
            << c.url;
    }
}

TEST(ExtractDomainName, LongHostIsCutTo255) {
    const std::string host(1000, 'h');
    // Covers a long host ended by a slash and one that runs to the end of the text.
    for (const std::string &url : {"http://" + host + "/x", host}) {
        auto *dst = static_cast<char *>(std::malloc(VREX_HOST_MAX));  // exact: ASan guards the end
        vrex_extract_domain_name(url.c_str(), dst);
        EXPECT_EQ(std::string(dst), std::string(VREX_HOST_MAX - 1, 'h'));
        std::free(dst);
    }
    // The old text shows that a null URL empties dst instead of leaving it alone.
    char dst[VREX_HOST_MAX] = "keep";
    vrex_extract_domain_name(nullptr, dst);
    EXPECT_STREQ(dst, "");
}

}  // namespace
