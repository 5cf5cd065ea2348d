// The paths a call opens are given to the rules after the call's parameters.
#include "detection/opened_paths.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "detection/detection_testutil.h"

namespace vrex::testing {
namespace {

class OpenedPathsTest : public DetectionTest {};

// Reads the slots back through the exported getters. The getter takes its index by pointer, so it
// is handed a copy and the loop counter stays the loop's own; building each string from pointer
// and length keeps bytes behind a NUL.
std::vector<std::string> slots() {
    std::vector<std::string> out;
    for (int i = 0; i < vrex_get_params_new_numb(); ++i) {
        int index = i;
        uint32_t len = 0;
        const char *v = vrex_get_params_index_new(&index, &len);
        out.emplace_back(v, len);
    }
    return out;
}

// Which parameters of a function name files, whatever the name's case; a
// name that only shares a first letter or a length with one is none.
TEST(PathParams, FunctionsThatNameFiles) {
    const struct {
        const char *name;
        // Bit i stands for parameter i: 3 for "Copy" is bits 0 and 1, so both names are paths,
        // while 2 for "move_uploaded_file" is bit 1 alone, the second parameter.
        uint32_t params;
    } cases[] = {
        {"fopen", 1},
        {"FOPEN", 1},
        {"Copy", 3},
        {"move_uploaded_file", 2},
        {"finfo_file", 2},
        {"recursivedirectoryiterator::__construct", 1},
        {"ZipArchive::open", 1},
        {"base64_decode", 0},
        {"fope", 0},
        {"fopenx", 0},
        {"gopen", 0},
        {"_fopen", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vrex::detect::path_params_of(c.name), c.params) << (c.name ? c.name : "null");
}

TEST_F(OpenedPathsTest, PathParametersGetTheirOpenedPath) {
    using V = std::vector<std::string>;
    const struct {
        const char *function;
        V params;
        // The whole slot list after the call, so a row also fails when an original parameter is
        // altered or an extra slot appears. Appended paths follow in parameter order: copy with
        // "/a/../b" and "//c" gains "/b", then "/c". In the move_uploaded_file row the first name
        // is spelled oddly too, but its bit is not set, so only "/v/shell.php" is added.
        V want;
    } cases[] = {
        {"include", {"//tmp/x.php"}, {"//tmp/x.php", "/tmp/x.php"}},
        {"require_once", {"file:///tmp/x.php"}, {"file:///tmp/x.php", "/tmp/x.php"}},
        {"fopen",
         {"/proc/self/root/etc/passwd", "r"},
         {"/proc/self/root/etc/passwd", "r", "/etc/passwd"}},
        {"FOPEN", {"/./etc/passwd", "r"}, {"/./etc/passwd", "r", "/etc/passwd"}},
        {"file_get_contents", {"x.php"}, {"x.php", "/work/dir/x.php"}},
        {"copy", {"/a/../b", "//c"}, {"/a/../b", "//c", "/b", "/c"}},
        {"move_uploaded_file",
         {"/tmp/../tmp/up", "/v/./shell.php"},
         {"/tmp/../tmp/up", "/v/./shell.php", "/v/shell.php"}},
        {"SplFileObject::__construct", {"/etc//passwd"}, {"/etc//passwd", "/etc/passwd"}},
        // already as PHP opens it, or no local path: nothing is added
        {"include", {"/tmp/x.php"}, {"/tmp/x.php"}},
        {"include", {"http://example.org/x"}, {"http://example.org/x"}},
        {"fopen", {"", "r"}, {"", "r"}},
        // not a path function, or not a path parameter
        {"system", {"//bin/sh"}, {"//bin/sh"}},
        {"fopen", {"/x", "//r"}, {"/x", "//r"}},
    };
    for (const auto &c : cases) {
        set_params(std::vector<std::string>(c.params));
        // A fixed directory keeps the relative row independent of where the test runs: "x.php"
        // becomes "/work/dir/x.php".
        vrex::detect::add_opened_paths(c.function, "/work/dir");
        EXPECT_EQ(slots(), c.want) << c.function << " " << c.params[0];
    }
}

TEST_F(OpenedPathsTest, RelativeNamesUseTheProcessDirectoryWithoutAGivenOne) {
    char cwd[4096];
    // The expected path is built from this buffer, so the test stops here if the directory cannot
    // be read.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    set_params({"x.php"});
    vrex::detect::add_opened_paths("include", nullptr);
    EXPECT_EQ(slots(), (std::vector<std::string>{"x.php", std::string(cwd) + "/x.php"}));
}

TEST_F(OpenedPathsTest, TheSlotsAreNeverOverfilled) {
    // Both parameters of copy would yield "/a/b", but ten slots leave no room, so the list must
    // come back unchanged.
    std::vector<std::string> ten(10, "/a/./b");
    set_params(ten);
    vrex::detect::add_opened_paths("copy", "/");
    EXPECT_EQ(slots(), ten);
    // Nine values leave one free slot for two candidates, "//a" and "//b". The first parameter's
    // path takes it as slot 9 and the second is dropped.
    std::vector<std::string> nine(9, "x");
    nine[0] = "//a";
    nine[1] = "//b";
    set_params(nine);
    vrex::detect::add_opened_paths("copy", "/");
    EXPECT_EQ(slots().size(), 10u);
    EXPECT_EQ(slots()[9], "/a");
}

}  // namespace
}  // namespace vrex::testing
