/*
 * Writes debug logs into a fresh temporary directory and compares the resulting files byte for
 * byte. Each test runs with a settable clock, so that time stamps are known in advance, and the
 * expected file name is built from the process id in the same way as the writer builds it. Where
 * nothing should be written, the check is that the file does not exist. Parameter slots are
 * process-wide and are reset around each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "context/params.h"
#include "diagnostics/debug_log.h"
#include "vrex.h"

namespace {

timeval g_now{};
void fixed_clock(timeval *tv) { *tv = g_now; }

class DebugLog : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in dir itself, so the paths below can be built only
        // after it.
        ASSERT_NE(mkdtemp(dir), nullptr);
        prefix = std::string(dir) + "/log";
        file = prefix + "." + std::to_string(getpid());
        vrex::debug_log_set_clock(fixed_clock);
        at(1700000000, 12345);
        vrex::params_reset_for_tests();
    }
    void TearDown() override {
        vrex::debug_log_set_clock(nullptr);
        vrex::params_reset_for_tests();
        // rmdir removes only an empty directory, so the log goes first.
        std::remove(file.c_str());
        rmdir(dir);
    }
    static void at(long sec, long usec) {
        g_now.tv_sec = sec;
        g_now.tv_usec = usec;
    }
    // A file that cannot be opened reads as an empty string; exists() tells a missing file from an
    // empty one.
    std::string contents() const {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool exists() const {
        struct stat st;
        return stat(file.c_str(), &st) == 0;
    }
    char dir[32] = "/tmp/vrex-log-XXXXXX";
    std::string prefix;
    std::string file;
};

TEST_F(DebugLog, ModesByteForByte) {
    struct Case {
        int mode;
        long usec;
        const char *expect;
    };
    // Milliseconds are tv_usec / 1000 without padding: 12345 gives 12 and 999999 gives 999.
    const Case cases[] = {
        {VREX_LOG_LINE, 12345, "[1700000000.12] hi\n"},
        {VREX_LOG_LINE, 5999, "[1700000000.5] hi\n"},  // no leading zeros
        {VREX_LOG_LINE, 0, "[1700000000.0] hi\n"},
        {VREX_LOG_LINE, 999999, "[1700000000.999] hi\n"},
        {VREX_LOG_START, 100000, "[1700000000.100] hi"},
        {VREX_LOG_PLAIN, 12345, "hi"},
        {3, 12345, "hi\n"},
        {7, 12345, "hi\n"},
        {-1, 12345, "hi\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // The writer appends, so text from the case before would otherwise stay in front.
        std::remove(file.c_str());
        at(1700000000, c.usec);
        EXPECT_EQ(vrex_write_debug_log(prefix.c_str(), c.mode, "%s", "hi"), 0);
        EXPECT_EQ(contents(), c.expect);
    }
}

// It holds call arguments: readable by its owner alone, whatever the umask.
TEST_F(DebugLog, CreatedForItsOwnerOnly) {
    // With a umask of 0 the mode bits come from the open call alone.
    const mode_t old = umask(0);
    vrex_write_debug_log(prefix.c_str(), VREX_LOG_LINE, "x");
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugLog, FragmentsAppendToOneLine) {
    at(42, 7000);
    vrex_write_debug_log(prefix.c_str(), VREX_LOG_START, "n=%d", 5);
    vrex_write_debug_log(prefix.c_str(), VREX_LOG_PLAIN, " %s", "more");
    vrex_write_debug_log(prefix.c_str(), 3, "%s", "");
    vrex_write_debug_log(prefix.c_str(), VREX_LOG_LINE, "%u%%", 100u);
    EXPECT_EQ(contents(), "[42.7] n=5 more\n[42.7] 100%\n");
}

TEST_F(DebugLog, LongMessageIsCut) {
    const std::string message(20000, 'm');
    vrex_write_debug_log(prefix.c_str(), VREX_LOG_PLAIN, "%s", message.c_str());
    // The 16000-byte message buffer keeps one byte for the NUL. Stamp and newline are added
    // outside it, so a cut line is still complete at both ends.
    EXPECT_EQ(contents(), std::string(15999, 'm'));
    std::remove(file.c_str());
    vrex_write_debug_log(prefix.c_str(), VREX_LOG_LINE, "%s", message.c_str());
    EXPECT_EQ(contents(), "[1700000000.12] " + std::string(15999, 'm') + "\n");
}

TEST_F(DebugLog, UnwritablePlacesWriteNothing) {
    // The log file is created when needed, its directories are not; failure still returns 0, so
    // callers cannot detect it from the result.
    EXPECT_EQ(vrex_write_debug_log((std::string(dir) + "/no/such/dir/log").c_str(), VREX_LOG_LINE,
                                   "%s", "x"),
              0);
    // A name that does not fit 4096 bytes is not cut down to some other file.
    const std::string long_prefix = std::string(dir) + "/" + std::string(4100, 'l');
    EXPECT_EQ(vrex_write_debug_log(long_prefix.c_str(), VREX_LOG_LINE, "%s", "x"), 0);
    EXPECT_EQ(vrex_write_debug_log(nullptr, VREX_LOG_LINE, "%s", "x"), 0);
    EXPECT_FALSE(exists());
}

TEST_F(DebugLog, PrintParamsList) {
    vrex_func_params list{};
    // An empty list still prints its heading and line end.
    vrex_print_params(&list, "mail", prefix.c_str());
    EXPECT_EQ(contents(), "[1700000000.12] FUNC PARAMS mail:\n");
    std::remove(file.c_str());
    ASSERT_EQ(vrex_add_func_param(&list, "/etc/x", 6), 0);
    ASSERT_EQ(vrex_add_func_param(&list, "rb", 2), 0);
    vrex_print_params(&list, "fopen", prefix.c_str());
    EXPECT_EQ(contents(), "[1700000000.12] FUNC PARAMS fopen:/etc/x,rb,\n");
    std::remove(file.c_str());
    vrex_print_params(nullptr, "fopen", prefix.c_str());
    vrex_print_params(&list, "fopen", nullptr);
    EXPECT_FALSE(exists());
    vrex_free_func_params(&list);
}

TEST_F(DebugLog, PrintFixedSlots) {
    // With no slot filled the call returns before it opens the log, unlike the list form with an
    // empty list.
    vrex_print_params_new("fopen", prefix.c_str());
    EXPECT_FALSE(exists());
    ASSERT_EQ(vrex_add_func_param_new("/etc/x", 6), 0);
    ASSERT_EQ(vrex_add_func_param_new("rb", 2), 0);
    vrex_print_params_new("fopen", prefix.c_str());
    EXPECT_EQ(contents(), "[1700000000.12] FUNC PARAMS fopen:/etc/x,rb,\n");
    std::remove(file.c_str());
    vrex_print_params_new("fopen", nullptr);
    EXPECT_FALSE(exists());
}

}  // namespace
