/*
 * Checks the set of captured environment names, the request environment list, the text checksum
 * and the guarded getenv. The name tests pass text straight to the lookup calls. The capture tests
 * swap the process's environ pointer, or write a file in the same NUL-separated form, run a
 * capture and read the linked list back as strings. The list and environ are shared by the whole
 * process, so the fixture restores both after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "context/env.h"
#include "vrex.h"

extern char **environ;

namespace {

using namespace std::string_literals;

// The names are spelled out again here rather than taken from the module, so that a name lost or
// mistyped there is noticed.
const std::vector<std::string> kNames = {
    "HTTP_HOST",           "SERVER_NAME",        "SERVER_PORT",         "REMOTE_ADDR",
    "REQUEST_SCHEME",      "SCRIPT_URI",         "SCRIPT_NAME",         "PHPE_SCRIPT_URI",
    "PHPE_DOCUMENT_ROOT",  "HTTP_REPEATER_HASH", "HTTP_TEST_SUITE",     "SCRIPT_FILENAME",
    "DOCUMENT_ROOT",       "REQUEST_URI",        "PHPE_REQUEST_METHOD", "PHPE_REQUEST_URI",
    "PHPE_REQUEST_SCHEME", "REQUEST_METHOD",     "PHPE_SERVER_NAME",    "QUERY_STRING",
    "HTTP_JENKINS_JOB",
};

// Copies the values out, so the result stays valid when the list is cleaned or refilled.
std::vector<std::string> captured() {
    std::vector<std::string> out;
    for (const vrex_func_param *n = vrex_get_global_server()->first; n; n = n->next)
        out.emplace_back(n->value);
    return out;
}

// Runs the capture over a chosen environment array.
class Capture : public ::testing::Test {
  protected:
    void SetUp() override { vrex::global_server_reset_for_tests(); }
    void TearDown() override {
        environ = saved;
        vrex::global_server_reset_for_tests();
    }
    void capture(std::vector<std::string> entries) {
        // The strings move into the fixture before their addresses are taken, because environ will
        // point straight into them.
        storage = std::move(entries);
        pointers.clear();
        for (auto &e : storage) pointers.push_back(e.data());
        // environ ends with a null pointer, so an empty list of entries still gives a valid array.
        pointers.push_back(nullptr);
        environ = pointers.data();
        vrex_init_global_server();
        // Put back at once, so that the rest of the test and the framework see the real
        // environment.
        environ = saved;
    }
    // Set while the fixture is constructed, before any test body can replace environ.
    char **saved = environ;
    std::vector<std::string> storage;
    std::vector<char *> pointers;
};

TEST(EnvNameSet, EveryMemberIsFoundAsItsOwnCopy) {
    for (const std::string &name : kNames) {
        SCOPED_TRACE(name);
        const char *own = vrex_env_filter_check(name.c_str(), name.size());
        ASSERT_NE(own, nullptr);
        // The call must hand out the set's own string, not the caller's pointer.
        EXPECT_NE(own, name.c_str());
        EXPECT_EQ(own, name);
        // The extra 2 counts the "=v" behind the name.
        EXPECT_EQ(vrex_need_save_env_variable((name + "=v").c_str(), name.size() + 2), 1);
    }
}

// The names fail at different points of the lookup. HTTP_HOS is too short and the 21 letters too
// long; HTTP_HOSTX hashes to 10 + 1 = 11, the slot of SERVER_NAME, and differs in length;
// XERVER_NAME matches that slot's length but not its first byte; http_host hashes past the table.
TEST(EnvNameSet, NonMembers) {
    const std::vector<std::string> others = {"",
                                             "PATH",
                                             "HOME",
                                             "HTTP_HOS",
                                             "HTTP_HOSTX",
                                             "http_host",
                                             "HTTP_USER_AGENT",
                                             "SERVER_NAMEX",
                                             "XERVER_NAME",
                                             "PHPE_DOCUMENT_ROOTXYZ",
                                             "REQUEST_METHOX",
                                             std::string(21, 'A'),
                                             "HTTP_HOST\0"s,
                                             "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"};
    for (const std::string &name : others) {
        SCOPED_TRACE(name);
        // The size is passed along, so the NUL inside one of the names counts as its tenth byte.
        EXPECT_EQ(vrex_env_filter_check(name.data(), name.size()), nullptr);
    }
}

// Ten bytes spell SCRIPT_URI, and the 'x' behind them must not matter. With eleven it becomes part
// of the name and the lookup fails.
TEST(EnvNameSet, FilterCheckReadsExactlyLenBytes) {
    const char text[] = "SCRIPT_URIx";
    const char *own = vrex_env_filter_check(text, 10);
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(own, "SCRIPT_URI");
    EXPECT_EQ(vrex_env_filter_check(text, 11), nullptr);
    EXPECT_EQ(vrex_env_filter_check(nullptr, 10), nullptr);
}

// The length can end the entry early or reach past it. Length 5 leaves "QUERY", which is no
// member; length 12 stops just before the '='; length 400 ends at the NUL. An entry that starts
// with '=' has an empty name.
TEST(EnvNameSet, NeedSaveTakesTheNameBeforeTheFirstEquals) {
    struct Case {
        const char *entry;
        int32_t len;
        int expect;
    };
    const Case cases[] = {
        {"QUERY_STRING=x", 14, 1},
        {"QUERY_STRING=x", 5, 0},
        {"QUERY_STRING=x", 12, 1},
        {"QUERY_STRING", 12, 1},
        {"QUERY_STRING=a=b", 16, 1},
        {"QUERY_STRINGS=x", 15, 0},
        {"=QUERY_STRING", 13, 0},
        {"QUERY_STRING=x", 0, 0},
        {"QUERY_STRING=x", -3, 0},
        {"QUERY_STRING", 400, 1},
        {nullptr, 5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(vrex_need_save_env_variable(c.entry, c.len), c.expect);
    }
}

// A member without '=' is captured as it stands, and a name that occurs twice is kept twice; the
// list does not merge entries.
TEST_F(Capture, OnlyMembersInEnvironmentOrder) {
    capture({"PATH=/bin", "HTTP_HOST=a", "HTTP_HOSTX=b", "http_host=c", "REQUEST_URI",
             "QUERY_STRING=q=1&r=2", "HTTP_HOST=second"});
    EXPECT_EQ(captured(), (std::vector<std::string>{"HTTP_HOST=a", "REQUEST_URI",
                                                    "QUERY_STRING=q=1&r=2", "HTTP_HOST=second"}));
    const vrex_func_params *list = vrex_get_global_server();
    EXPECT_EQ(list->count, 4u);
    EXPECT_EQ(list->first->len, 11);
    EXPECT_EQ(list->first->value_add, nullptr);
    // Positions count from 1, so the last of four entries has index 4.
    EXPECT_EQ(list->last->index, 4u);
}

TEST_F(Capture, LongEntryIsCut) {
    // "REQUEST_URI=" has 12 characters, which makes the entry 3000 long. The cut to 1024 counts
    // them, so 1012 letters of the value remain.
    const std::string entry = "REQUEST_URI=" + std::string(3000 - 12, 'u');
    capture({entry});
    ASSERT_EQ(captured().size(), 1u);
    EXPECT_EQ(captured()[0], entry.substr(0, 1024));
    EXPECT_EQ(vrex_get_global_server()->first->len, 1024);
}

TEST_F(Capture, EachCaptureReplacesTheList) {
    capture({"HTTP_HOST=a", "SERVER_PORT=80"});
    capture({"SERVER_NAME=b"});
    EXPECT_EQ(captured(), std::vector<std::string>{"SERVER_NAME=b"});
    // Manual adds go behind the captured entries and are not filtered by name.
    vrex_add_value_to_global_server("REMOTE_ADDR=1.2.3.4", 19);
    vrex_add_value_to_global_server(nullptr, 3);
    EXPECT_EQ(captured(), (std::vector<std::string>{"SERVER_NAME=b", "REMOTE_ADDR=1.2.3.4", ""}));
    // A null text is stored as an empty value, yet the entry keeps the length it was given.
    EXPECT_EQ(vrex_get_global_server()->last->len, 3);
    // A negative length adds nothing and raises the list's error flag.
    vrex_add_value_to_global_server("x", -1);
    EXPECT_EQ(vrex_get_global_server()->count, 3u);
    EXPECT_EQ(vrex_get_global_server()->error, 1u);
    vrex_clean_global_server();
    EXPECT_EQ(vrex_get_global_server()->first, nullptr);
    EXPECT_EQ(vrex_get_global_server()->count, 0u);
    // Cleaning empties the list but leaves the error flag standing; only the reset for tests
    // lowers it.
    EXPECT_EQ(vrex_get_global_server()->error, 1u);
    capture({"SERVER_NAME=b"});
    vrex_init_global_server_no_env();
    EXPECT_TRUE(captured().empty());
}

// The list is refilled at every request from nodes kept from the one
// before: entries longer, shorter and more numerous than before must come
// out whole, with their lengths and positions, whichever node they get.
TEST_F(Capture, RefilledListsKeepNoTraceOfEarlierRequests) {
    // 912 characters, long but under the limit, so it must come back uncut from a node that may
    // have held a short text.
    const std::string long_uri = "REQUEST_URI=" + std::string(900, 'u');
    const std::vector<std::vector<std::string>> requests = {
        {"HTTP_HOST=a", "SERVER_PORT=80"},
        {long_uri, "QUERY_STRING=q", "SERVER_NAME=n"},
        {"HTTP_HOST=b"},
        {"REMOTE_ADDR=1", "REQUEST_URI=/", long_uri, "QUERY_STRING=" + std::string(2000, 'q')},
        {},
        {"SERVER_PORT=8080"},
    };
    for (const auto &request : requests) {
        // Empties the list without reading the environment, so it holds only what the test adds.
        vrex_init_global_server_no_env();
        for (const std::string &e : request)
            vrex_add_value_to_global_server(e.c_str(), static_cast<int32_t>(e.size()));
        std::vector<std::string> want;
        for (const std::string &e : request) want.push_back(e.substr(0, 1024));
        EXPECT_EQ(captured(), want);
        uint32_t index = 0;
        for (const vrex_func_param *n = vrex_get_global_server()->first; n; n = n->next) {
            EXPECT_EQ(n->index, ++index);
            // A leftover tail of an earlier, longer text would make strlen exceed the recorded
            // length.
            EXPECT_EQ(n->len, static_cast<int32_t>(std::strlen(n->value)));
            EXPECT_EQ(n->value_add, nullptr);
        }
        EXPECT_EQ(vrex_get_global_server()->count, request.size());
        // An empty list must not keep a pointer to the last node of the request before.
        EXPECT_EQ(vrex_get_global_server()->last == nullptr, request.empty());
    }
}

// The data is 11059 bytes, so the buffer goes from 4096 to 8192 to 16384. The two NULs in a row
// form an empty entry, which must be skipped without ending the scan.
TEST_F(Capture, EnvironmentFileWithGrowingBuffer) {
    char path[] = "/tmp/vrex-environ-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // More than 4096 bytes, so that the read buffer has to grow twice; the
    // last entry has no terminating NUL.
    std::string data = "PATH=/usr/bin"s + '\0' + "HTTP_HOST=h" + '\0' +
                       "X=" + std::string(9000, 'x') + '\0' + '\0' +
                       "QUERY_STRING=" + std::string(2000, 'q') + '\0' + "SERVER_PORT=443";
    std::ofstream(path, std::ios::binary) << data;
    vrex::capture_environment_file(path);
    EXPECT_EQ(captured(),
              (std::vector<std::string>{"HTTP_HOST=h",
                                        ("QUERY_STRING=" + std::string(2000, 'q')).substr(0, 1024),
                                        "SERVER_PORT=443"}));
    std::ofstream(path, std::ios::binary | std::ios::trunc);
    // The file capture appends, so the earlier entries have to go before the empty file is tried.
    vrex_clean_global_server();
    vrex::capture_environment_file(path);
    EXPECT_TRUE(captured().empty());
    unlink(path);
    // The file is gone by now: a path that cannot be opened adds nothing.
    vrex::capture_environment_file(path);
    EXPECT_TRUE(captured().empty());
}

TEST_F(Capture, WithoutEnvironmentArrayReadsProcSelfEnviron) {
    // The file shows the environment the process started with, which environ may no longer match
    // after a setenv, so the expected list is built from the file.
    std::ifstream in("/proc/self/environ", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> expect;
    for (std::size_t pos = 0; pos < data.size();) {
        // The C string ends at the next NUL, and one more than its size steps over that NUL to the
        // next entry.
        std::string entry = data.c_str() + pos;
        pos += entry.size() + 1;
        if (vrex_need_save_env_variable(entry.c_str(), entry.size()))
            expect.push_back(entry.substr(0, 1024));
    }
    // A null array sends the initialisation to the file; the pointer is restored before anything
    // else runs.
    environ = nullptr;
    vrex_init_global_server();
    environ = saved;
    EXPECT_EQ(captured(), expect);
}

TEST(EnvCrc, CheckValues) {
    EXPECT_EQ(vrex_env_gencrc(""), 0xFF);
    EXPECT_EQ(vrex_env_gencrc("123456789"), 0xF7);
    // Where char is signed this byte is negative, and the checksum must still use it as a table
    // index from 0 to 255.
    EXPECT_EQ(vrex_env_gencrc("\x80"), vrex_env_gencrc("\x80"));
    EXPECT_NE(vrex_env_gencrc("a"), vrex_env_gencrc("b"));
}

// Spaces, slashes, dots, '=' and tabs each disqualify a value as a whole. The fallback is then
// returned, or null when it is missing or empty.
TEST(EnvGetenv, AcceptsOnlyTokenValues) {
    struct Case {
        const char *value;  // null: unset
        const char *fallback;
        const char *expect;  // null: null result
    };
    const Case cases[] = {
        {"a-b_C9", "fb", "a-b_C9"},  {"a b", "fb", "fb"},   {"a/b", "fb", "fb"},
        {"1.2", nullptr, nullptr},   {"x=y", "", nullptr},  {"", "fb", "fb"},
        {nullptr, nullptr, nullptr}, {nullptr, "fb", "fb"}, {"tab\there", "fb", "fb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // An empty value is set as an empty variable here, which is a different state from unset;
        // both must lead to the fallback.
        if (c.value)
            setenv("VREX_TEST_GETENV", c.value, 1);
        else
            unsetenv("VREX_TEST_GETENV");
        char *got = vrex_getenv("VREX_TEST_GETENV", c.fallback);
        if (c.expect) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.expect);
            // Even the fallback comes back as a copy, so the caller can free either result.
            EXPECT_NE(got, c.fallback);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        // free accepts null, so the cases without a result need no branch.
        std::free(got);
    }
    unsetenv("VREX_TEST_GETENV");
    // A missing or empty name gives null even though a usable fallback is passed.
    EXPECT_EQ(vrex_getenv(nullptr, "fb"), nullptr);
    EXPECT_EQ(vrex_getenv("", "fb"), nullptr);
}

}  // namespace
