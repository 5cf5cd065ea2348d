// Exclude list, target detection, empty-file and inclusion checks, and the
// exclude-list builder.
#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "compiler/exclude_list_builder.h"
#include "database/loader.h"
#include "detection/checks.h"
#include "detection/detection_testutil.h"
#include "detection/exclude_list.h"

namespace vrex::testing {
namespace {

namespace fs = std::filesystem;

// Runs the exported calls on real files: a test writes an exclude list, loads it and asks about
// the parameters it has set. A load compares modification times, so tests that rewrite the list
// set the time themselves instead of trusting the clock. One table of damaged patterns is put both
// through the validator and through the loader. The fixtures further down cover target detection
// and file checks, which depend on the script's directory, a set of targets or danger marks rather
// than on a list.
class ExcludeListTest : public DetectionTest {
  protected:
    std::string list_path() const { return (tmp_.path() / build::kExcludeListFileName).string(); }

    void write_list(const std::string &pattern) {
        std::string error;
        ASSERT_TRUE(build::write_exclude_list_to_root(tmp_.str(), pattern, 0, &error)) << error;
    }

    // Bypasses the builder and replaces the file with the bytes as given, so damaged content can
    // reach the loader. An empty vector leaves a file of length zero.
    void write_raw(const std::vector<unsigned char> &bytes) {
        std::ofstream(list_path(), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    // Sets access and modification time alike, to the nanosecond, which NanosecondsCount needs.
    void set_mtime(const timespec &t) {
        const timespec times[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, list_path().c_str(), times, 0), 0);
    }
    timespec mtime() {
        struct stat st;
        EXPECT_EQ(::stat(list_path().c_str(), &st), 0);
        return st.st_mtim;
    }
    // Gives the list a modification time later than every one set before.
    void advance_mtime() {
        next_sec_ += 10;
        set_mtime({next_sec_, 0});
    }
    // Starts 1000 seconds ahead of the clock, so that the first advance (to 1010) is later than
    // the time a file written during the test gets by itself; the next gives 1020.
    time_t next_sec_ = time(nullptr) + 1000;

    // Makes path the only parameter. Tests of several parameters, or of a changed count or option,
    // call the check directly.
    int excluded(const std::string &path) {
        set_params({path});
        return vrex_check_exclude_list();
    }
};

TEST_F(ExcludeListTest, MissingFileExcludesNothing) {
    vrex_load_exclude_list(nullptr);
    EXPECT_EQ(excluded("/var/www/cache/x.php"), 0);
}

TEST_F(ExcludeListTest, MatchesParametersAgainstTheLoadedPattern) {
    write_list("^/var/www/cache/");
    // The argument does not choose the file: the list in the fixture's directory is loaded all the
    // same.
    vrex_load_exclude_list("/ignored");
    set_script("/var/www/index.php");
    EXPECT_EQ(excluded("/var/www/cache/x.php"), 1);
    EXPECT_EQ(excluded("/var/www/other/x.php"), 0);

    set_params({"/var/www/other/x.php", "", "/var/www/cache/y"});
    EXPECT_EQ(vrex_check_exclude_list(), 1);  // any parameter, empty ones skipped
    set_params({});
    EXPECT_EQ(vrex_check_exclude_list(), 0);
    set_params({"/var/www/cache/x.php"});
    // The matching path has just been set, so the 0 comes from the count alone: a negative one
    // means no parameters.
    set_param_count(-1);
    EXPECT_EQ(vrex_check_exclude_list(), 0);

    set_params({"/var/www/cache/x.php"});
    // Switching the check off keeps the pattern: after switching it on again the same parameter
    // matches without another load.
    vrex_set_exclude_list_opt(0);
    EXPECT_EQ(vrex_check_exclude_list(), 0);
    vrex_set_exclude_list_opt(1);
    EXPECT_EQ(vrex_check_exclude_list(), 1);

    vrex_free_exclude_list();
    EXPECT_EQ(vrex_check_exclude_list(), 0);
}

TEST_F(ExcludeListTest, RelativeParametersAreResolvedAgainstTheScriptDirectory) {
    // canonical() removes symlinks from the temporary directory's path, so the anchored pattern
    // spells it the way a resolved parameter does.
    const std::string site = fs::canonical(tmp_.path()).string() + "/site";
    tmp_.write("site/index.php", "<?php");
    tmp_.write("site/cache/page.php", "<?php");
    write_list("^" + site + "/cache/page\\.php$");
    vrex_load_exclude_list(nullptr);
    set_script(site + "/index.php");
    EXPECT_EQ(excluded("cache/page.php"), 1);
    // The pattern is anchored at both ends and has no place for "./cache/..", so this matches only
    // if those parts are folded away first.
    EXPECT_EQ(excluded("./cache/../cache/page.php"), 1);
    EXPECT_EQ(excluded("cache/missing.php"), 0);  // unresolved: matched as written
}

TEST_F(ExcludeListTest, ReloadsOnlyWhenTheModificationTimeAdvances) {
    write_list("^/a/");
    vrex_load_exclude_list(nullptr);
    const timespec first = mtime();
    ASSERT_EQ(excluded("/a/x"), 1);

    write_list("^/b/");
    set_mtime(first);  // same time: the loaded version counts as current
    vrex_load_exclude_list(nullptr);
    EXPECT_EQ(excluded("/a/x"), 1);
    EXPECT_EQ(excluded("/b/x"), 0);

    timespec earlier = first;
    earlier.tv_sec -= 100;
    // An older time is no reason to reload either: the file holds ^/b/ by now, yet ^/a/ stays in
    // force.
    set_mtime(earlier);
    vrex_load_exclude_list(nullptr);
    EXPECT_EQ(excluded("/a/x"), 1);

    advance_mtime();
    vrex_load_exclude_list(nullptr);
    EXPECT_EQ(excluded("/a/x"), 0);
    EXPECT_EQ(excluded("/b/x"), 1);
}

// A worker that frees the list (at unload) and loads again reads the same,
// unchanged file again.
TEST_F(ExcludeListTest, FreedListLoadsAgainFromTheSameFile) {
    write_list("^/var/www/cache/");
    vrex_load_exclude_list(nullptr);
    EXPECT_EQ(excluded("/var/www/cache/x.php"), 1);
    // Freeing has to forget the remembered time as well. If it were kept, the unchanged file would
    // count as current and the second load would leave the list empty.
    vrex_free_exclude_list();
    EXPECT_EQ(excluded("/var/www/cache/x.php"), 0);
    vrex_load_exclude_list(nullptr);
    EXPECT_EQ(excluded("/var/www/cache/x.php"), 1);
}

TEST_F(ExcludeListTest, NanosecondsCount) {
    write_list("^/a/");
    // Both versions fall in the same second, at 100 and 101 nanoseconds, so comparing whole
    // seconds would miss the second one. The file system must store nanoseconds for this to hold.
    timespec t{1700000000, 100};
    set_mtime(t);
    vrex_load_exclude_list(nullptr);
    write_list("^/b/");
    t.tv_nsec = 101;
    set_mtime(t);
    vrex_load_exclude_list(nullptr);
    EXPECT_EQ(excluded("/b/x"), 1);
}

TEST_F(ExcludeListTest, VanishedOrEmptyFileKeepsTheLoadedPattern) {
    write_list("^/a/");
    vrex_load_exclude_list(nullptr);
    fs::remove(list_path());
    vrex_load_exclude_list(nullptr);
    EXPECT_EQ(excluded("/a/x"), 1);
    write_raw({});
    // The newer time makes the empty file count as changed, so it is its emptiness that keeps the
    // old pattern, not the time comparison.
    advance_mtime();
    vrex_load_exclude_list(nullptr);
    EXPECT_EQ(excluded("/a/x"), 1);
}

// Unlike a missing or empty file, one that is present but fails to read leaves no pattern loaded.
TEST_F(ExcludeListTest, UnreadableFileDropsThePattern) {
    write_list("^/a/");
    vrex_load_exclude_list(nullptr);
    fs::remove(list_path());
    fs::create_directory(list_path());  // stat works, reading does not
    // Without a newer time the load could stop at the time comparison and never try to read.
    advance_mtime();
    vrex_load_exclude_list(nullptr);
    EXPECT_EQ(excluded("/a/x"), 0);
}

// Uses EXPECT because ASSERT needs a void function; after a failed compilation the caller goes on
// with an empty vector.
std::vector<unsigned char> compiled(const std::string &pattern) {
    std::string error;
    std::vector<unsigned char> bytes = build::compile_pcre_bytes(pattern, 0, &error);
    EXPECT_FALSE(bytes.empty()) << error;
    return bytes;
}

// T is named at each call so that the write has the width of the header field. The field must lie
// wholly inside bytes, as nothing here checks it.
template <typename T>
void poke(std::vector<unsigned char> &bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// One way to damage a compiled pattern; what names it in failure messages.
struct Corruption {
    const char *what;
    std::function<void(std::vector<unsigned char> &)> apply;
};

// Built once and shared by the validator and loader tests. An entry edits the bytes it is given in
// place, so callers compile a new pattern for each one.
const std::vector<Corruption> &corruptions() {
    using H = regex::CompiledHeader;
    static const std::vector<Corruption> list = {
        {"text",
         [](auto &b) {
             b.assign({'h', 'e', 'l', 'l', 'o', '\n'});
         }},
        {"header only, cut", [](auto &b) { b.resize(40); }},
        {"truncated", [](auto &b) { b.resize(b.size() - 3); }},
        {"trailing bytes", [](auto &b) { b.push_back(0); }},
        {"zero magic", [](auto &b) { poke<uint32_t>(b, offsetof(H, magic_number), 0); }},
        {"other byte order",
         [](auto &b) { poke<uint32_t>(b, offsetof(H, magic_number), 0x45524350u); }},
        {"size larger", [](auto &b) { poke<uint32_t>(b, offsetof(H, size), 1u << 30); }},
        {"16-bit mode", [](auto &b) { poke<uint32_t>(b, offsetof(H, flags), 0x2); }},
        {"no mode", [](auto &b) { poke<uint32_t>(b, offsetof(H, flags), 0x0); }},
        {"foreign tables",
         [](auto &b) { poke<uint64_t>(b, offsetof(H, tables), 0xdeadbeef000ull); }},
        {"name table outside", [](auto &b) { poke<uint16_t>(b, offsetof(H, name_count), 0xffff); }},
        {"name table offset",
         [](auto &b) { poke<uint16_t>(b, offsetof(H, name_table_offset), 9); }},
    };
    return list;
}

TEST(CompiledPatternValidation, AcceptsCompilerOutputOnly) {
    // Covers a pattern without names, one with a filled name table, and one with an inline option.
    for (const char *p : {"^/a/", "(?<name>x)|y", "(?i)wp-(admin|includes)/.*\\.php$"}) {
        const std::vector<unsigned char> bytes = compiled(p);
        EXPECT_TRUE(detect::valid_compiled_pattern(bytes)) << p;
    }
    for (const Corruption &c : corruptions()) {
        // The named group matters: it makes name_entry_size nonzero, so a name_count of 0xffff
        // reaches past the end. With an entry size of 0 the product would be 0 and that damage
        // would go unnoticed.
        std::vector<unsigned char> bytes = compiled("(?<n>ab)c|/var/www/");
        c.apply(bytes);
        EXPECT_FALSE(detect::valid_compiled_pattern(bytes)) << c.what;
    }
    // An empty span has no header to copy, so the size test must come first.
    EXPECT_FALSE(detect::valid_compiled_pattern({}));
}

TEST_F(ExcludeListTest, GarbageFilesAreRefused) {
    for (const Corruption &c : corruptions()) {
        // A good list is loaded before each damaged one; otherwise a 0 afterwards could just mean
        // that nothing had been loaded yet.
        write_list("^/a/");
        advance_mtime();
        vrex_load_exclude_list(nullptr);
        ASSERT_EQ(excluded("/a/x"), 1);

        // Undamaged, this pattern matches "/a/x" too, so the 0 below shows that neither it nor the
        // earlier list is in use.
        std::vector<unsigned char> bytes = compiled("(?<n>ab)c|^/a/");
        c.apply(bytes);
        write_raw(bytes);
        advance_mtime();
        vrex_load_exclude_list(nullptr);
        EXPECT_EQ(excluded("/a/x"), 0) << c.what;  // refused, and the old version is gone
        EXPECT_EQ(excluded("ab"), 0) << c.what;
    }
}

TEST_F(ExcludeListTest, AbsurdlyLargeFileIsRefusedWithoutReading) {
    { std::ofstream(list_path(), std::ios::binary) << "x"; }
    // 67108865 bytes, the smallest size over the limit.
    fs::resize_file(list_path(), detect::kExcludeListMaxSize + 1);  // sparse
    vrex_load_exclude_list(nullptr);
    EXPECT_EQ(excluded("/a/x"), 0);
}

class TargetTest : public DetectionTest {};

TEST_F(TargetTest, SuffixOfThePathOrOfItsDirectory) {
    HeapSet set({"wp-config.php", "/etc"});
    set_script("/var/www/index.php");
    // The path itself ends in "wp-config.php". In the next case "/etc/passwd" ends in neither
    // entry, but its directory "/etc" does.
    EXPECT_EQ(vrex_target_detection_by_map_reverse("/var/www/wp-config.php", set.get()), 1);
    EXPECT_EQ(vrex_target_detection_by_map_reverse("/etc/passwd", set.get()), 1);  // directory
    EXPECT_EQ(vrex_target_detection_by_map_reverse("/var/www/x.php", set.get()), 0);
    EXPECT_EQ(vrex_target_detection_by_map_reverse("nodir", set.get()), 0);
    EXPECT_EQ(vrex_target_detection_by_map_reverse(nullptr, set.get()), 0);
    EXPECT_EQ(vrex_target_detection_by_map_reverse("/etc/passwd", nullptr), 0);

    // At 5015 bytes this is longer than Linux's PATH_MAX of 4096, yet its end must still be
    // compared.
    const std::string huge = "/" + std::string(5000, 'a') + "/wp-config.php";
    EXPECT_EQ(vrex_target_detection_by_map_reverse(huge.c_str(), set.get()), 1);
    const std::string huge_miss = "/" + std::string(5000, 'a') + "/b";
    EXPECT_EQ(vrex_target_detection_by_map_reverse(huge_miss.c_str(), set.get()), 0);
}

TEST_F(TargetTest, RelativePathsResolveAgainstTheScriptDirectory) {
    const std::string site = fs::canonical(tmp_.path()).string() + "/site";
    tmp_.write("site/conf/db.php", "<?php");
    // The entry is an absolute path, longer than the parameters below, so they can match only
    // after being resolved.
    HeapSet set({site + "/conf/db.php"});
    set_script(site + "/index.php");
    EXPECT_EQ(vrex_target_detection_by_map_reverse("conf/db.php", set.get()), 1);
    EXPECT_EQ(vrex_target_detection_by_map_reverse("conf/../conf/db.php", set.get()), 1);
    set_script("index.php");  // no directory: "/" is the base
    EXPECT_EQ(vrex_target_detection_by_map_reverse("conf/db.php", set.get()), 0);
}

TEST_F(TargetTest, ScriptInTheRootDirectoryResolvesAgainstTheRoot) {
    HeapSet set({"/etc"});
    set_script("/index.php");
    // The script's directory is "/" itself, giving "/etc/passwd", whose directory is in the set.
    EXPECT_EQ(vrex_target_detection_by_map_reverse("etc/passwd", set.get()), 1);
    set_script("/srv/index.php");
    // Relies on /srv/etc/passwd not existing: a resolved path would have a directory ending in
    // "/etc", while "etc/passwd" as written does not.
    EXPECT_EQ(vrex_target_detection_by_map_reverse("etc/passwd", set.get()), 0);
}

TEST_F(TargetTest, PositiveWhenSomeLongParameterIsATarget) {
    HeapSet set({"conf", "/x/conf"});
    set_script("/var/www/index.php");
    set_params({"/x/conf"});
    EXPECT_EQ(vrex_target_fpa_postivie_detection_by_map_reverse(), 0);  // no set bound
    target_set_ref = set.get();
    EXPECT_EQ(vrex_target_fpa_postivie_detection_by_map_reverse(), 1);
    // "conf" equals an entry of the set, so only the length rule makes the answer 0.
    set_params({"conf", "abc"});  // four bytes or less are not looked at
    EXPECT_EQ(vrex_target_fpa_postivie_detection_by_map_reverse(), 0);
    // The first three are too short to be looked at and must not end the search; "/var/conf" then
    // matches by its ending.
    set_params({"a", "b", "/y/z", "/var/conf"});
    EXPECT_EQ(vrex_target_fpa_postivie_detection_by_map_reverse(), 1);
    set_params({});
    EXPECT_EQ(vrex_target_fpa_postivie_detection_by_map_reverse(), 0);
}

class FileChecksTest : public DetectionTest {};

TEST_F(FileChecksTest, NullFileSize) {
    const std::string empty = tmp_.write("site/empty.php", "");
    const std::string full = tmp_.write("site/full.php", "<?php echo 1;");
    EXPECT_EQ(vrex_check_null_file_size(empty.c_str()), 1);
    EXPECT_EQ(vrex_check_null_file_size(full.c_str()), 0);
    // Whatever has no size to report counts as empty. Null and "" return at once; a missing file
    // and the 5000-byte name below come out through the failing stat.
    EXPECT_EQ(vrex_check_null_file_size((tmp_.str() + "/site/missing.php").c_str()), 1);
    EXPECT_EQ(vrex_check_null_file_size(nullptr), 1);
    EXPECT_EQ(vrex_check_null_file_size(""), 1);
    const std::string huge = tmp_.str() + "/" + std::string(5000, 'a');
    EXPECT_EQ(vrex_check_null_file_size(huge.c_str()), 1);

    // The names below are relative, so "full.php" gives 0 only when it is looked up beside this
    // script.
    set_script(tmp_.str() + "/site/index.php");
    EXPECT_EQ(vrex_check_null_file_size("full.php"), 0);
    EXPECT_EQ(vrex_check_null_file_size("empty.php"), 1);
}

TEST_F(FileChecksTest, InclusionPrecheck) {
    const std::string target = tmp_.str() + "/site/evil.php";
    const std::string index = tmp_.str() + "/site/index.php";
    EXPECT_EQ(vrex_precheck_params_for_inclusion_rinit(target.c_str()), 0);  // no directory
    set_malware_dir(tmp_.str() + "/malware");
    // Both files are marked, so their different answers come from the "index.php" name test and
    // not from the marks.
    mark_danger(target);
    mark_danger(index);
    EXPECT_EQ(vrex_precheck_params_for_inclusion_rinit(target.c_str()), 1);
    EXPECT_EQ(vrex_precheck_params_for_inclusion_rinit(index.c_str()), 0);  // never looked at
    EXPECT_EQ(vrex_precheck_params_for_inclusion_rinit((tmp_.str() + "/site/ok.php").c_str()), 0);
    EXPECT_EQ(vrex_precheck_params_for_inclusion_rinit(nullptr), 0);
    // An overlong path is answered like an unmarked file, with 0 and no error.
    const std::string huge = "/" + std::string(5000, 'a') + ".php";
    EXPECT_EQ(vrex_precheck_params_for_inclusion_rinit(huge.c_str()), 0);
}

}  // namespace
}  // namespace vrex::testing
