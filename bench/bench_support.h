// Shared by the comparison benchmarks (verdict_bench, startup_bench,
// scale_bench): the real-world inputs under bench/data/, the rules sources
// made from them, the data roots that vrex-rulec compiles from those sources,
// and a process's memory.
//
// A data root is compiled once into the work directory and reused while its
// sources stay the same: <work>/<name>/ is the data root, <work>/<name>.yaml
// its source. The work directory is $VREX_BENCH_WORK, or work/ beside the
// benchmark program; vrex-rulec is $VREX_RULEC, or ../bin/vrex-rulec from
// the benchmark program.
#pragma once

#include <pcre.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/attack_payloads.h"
#include "vrex.h"

extern char **environ;

namespace vrex_bench {

namespace fs = std::filesystem;

inline std::string data_file(const std::string &rel) {
    return std::string(VREX_SOURCE_DIR) + "/bench/data/" + rel;
}

inline std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

// A rule of the public rule set's PHP attack rules: its id, the pattern as it
// is compiled, and whether it applies to every hooked function (the two
// rules that judge uploaded file names apply to move_uploaded_file only: on
// any other function they flag every PHP path).
struct CrsRule {
    std::string id;
    std::string regex;
    bool every_function = true;
    uint32_t num = 0;  // its rule id in the compiled pattern database: 1000 + position
};

inline bool pcre8_compiles(const std::string &re) {
    const char *err = nullptr;
    int off = 0;
    pcre *code = pcre_compile(re.c_str(), 0, &err, &off, nullptr);
    if (code == nullptr) return false;
    pcre_free(code);
    return true;
}

// Every byte that is not a letter or a digit as \xHH.
inline std::string regex_literal(const std::string &s) {
    std::string out;
    char buf[8];
    for (unsigned char c : s) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// The @pm word lists as the case-insensitive alternation a simple engine
// would compile.
inline std::string word_alternation(const std::vector<std::string> &words) {
    std::string re = "(?i)(?:";
    for (std::size_t i = 0; i < words.size(); ++i) re += (i ? "|" : "") + regex_literal(words[i]);
    return re + ")";
}

// The 18 @rx rules (those PCRE 8 compiles) and the two word-list rules
// 933150 (function names) and 933130 (variables).
inline const std::vector<CrsRule> &crs_rules() {
    static const std::vector<CrsRule> rules = [] {
        std::vector<CrsRule> out;
        std::vector<std::string> lines = read_lines(data_file("crs/php-rules-rx.tsv"));
        for (std::size_t i = 1; i < lines.size(); ++i) {  // 0: header
            const std::size_t tab = lines[i].find('\t');
            if (tab == std::string::npos) continue;
            CrsRule r{lines[i].substr(0, tab), lines[i].substr(tab + 1)};
            r.every_function = r.id != "933110" && r.id != "933111";
            if (pcre8_compiles(r.regex))
                out.push_back(r);
            else
                std::fprintf(stderr, "rule %s: PCRE 8 refuses its pattern, left out\n",
                             r.id.c_str());
        }
        out.push_back({"933150", word_alternation(
                                     read_lines(data_file("crs/php-function-names-933150.data")))});
        out.push_back(
            {"933130", word_alternation(read_lines(data_file("crs/php-variables.data")))});
        for (std::size_t i = 0; i < out.size(); ++i) out[i].num = 1000 + static_cast<uint32_t>(i);
        return out;
    }();
    return rules;
}

// The rules that apply to the benchmarked function (all but the upload ones).
inline std::vector<CrsRule> call_rules() {
    std::vector<CrsRule> out;
    for (const CrsRule &r : crs_rules())
        if (r.every_function) out.push_back(r);
    return out;
}

using Payload = vrex::test::AttackPayload;

inline const std::vector<Payload> &attack_payloads() {
    static const std::vector<Payload> list =
        vrex::test::read_attack_payloads(data_file("payloads/php-attacks.tsv"));
    return list;
}

inline const std::vector<std::string> &wordpress_paths() {
    static const std::vector<std::string> list =
        read_lines(data_file("benign/wordpress-paths.txt"));
    return list;
}

inline const std::vector<std::string> &php_functions() {
    static const std::vector<std::string> list = read_lines(data_file("php-functions.txt"));
    return list;
}

// The hooked function whose calls the per-call benchmarks make.
inline constexpr const char *kCallFunction = "file_get_contents";

// ------------------------------------------------------------ rules sources

inline std::string yaml_quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Every internal PHP function is hooked (mnemonic letter F).
inline void write_dictionary(std::ostream &y) {
    y << "mnemonics:\n  F: php-function\n";
    y << "functions:\n";
    for (const std::string &f : php_functions()) y << "  " << yaml_quote(f) << ": F\n";
}

// The compiled pattern database: every rule of crs_rules(), each a subject
// regex, in one enabled group.
inline std::string pd_source() {
    std::ostringstream y;
    // One form per database: vrex-rulec then checks each regex for that form
    // only (a rule of both forms costs it a Hyperscan compile even in a
    // region database).
    y << "version: 1\nform: pd\n";
    write_dictionary(y);
    y << "groups:\n  - {id: 1, name: crs-php, enabled: true}\n";
    y << "rules:\n";
    for (const CrsRule &r : crs_rules()) {
        y << "  - id: " << r.num << "\n    name: " << yaml_quote("CRS " + r.id) << "\n"
          << "    group: crs-php\n";
        if (!r.every_function) y << "    functions: [move_uploaded_file]\n";
        y << "    match:\n      subject: {regex: " << yaml_quote(r.regex) << "}\n";
    }
    return y.str();
}

// A region database of n rules, rule i testing the subject with pattern
// i mod P of call_rules() (ids 10000 + i), in one enabled group.
inline std::string region_source(int n) {
    const std::vector<CrsRule> rules = call_rules();
    std::ostringstream y;
    y << "version: 1\nform: region\n";
    write_dictionary(y);
    y << "groups:\n  - {id: 1, name: crs-php, enabled: true}\n";
    y << "rules:\n";
    for (int i = 0; i < n; ++i) {
        const CrsRule &r = rules[static_cast<std::size_t>(i) % rules.size()];
        y << "  - id: " << 10000 + i << "\n    name: " << yaml_quote("CRS " + r.id) << "\n"
          << "    group: crs-php\n"
          << "    match:\n      subject: {regex: " << yaml_quote(r.regex) << "}\n";
    }
    return y.str();
}

// ------------------------------------------------------------ memory

// A process's memory as /proc/self/smaps_rollup gives it, in KiB.
struct Smaps {
    long rss = 0, pss = 0, private_dirty = 0;
};

inline Smaps read_smaps() {
    Smaps s;
    std::ifstream in("/proc/self/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        long v = 0;
        if (std::sscanf(line.c_str(), "Rss: %ld", &v) == 1)
            s.rss = v;
        else if (std::sscanf(line.c_str(), "Pss: %ld", &v) == 1)
            s.pss = v;
        else if (std::sscanf(line.c_str(), "Private_Dirty: %ld", &v) == 1)
            s.private_dirty = v;
    }
    return s;
}

namespace detail {
inline void must(bool ok, const char *what) {
    if (!ok) {
        std::perror(what);
        std::_Exit(2);
    }
}
}  // namespace detail

// procs forked processes each run step() (a load, say; false when it went
// wrong) and then, all of them alive, read their memory. Returns the sums
// of the growth of each process's memory from before step(), and whether
// every step() returned true.
template <class Step>
std::pair<Smaps, bool> process_memory(int procs, Step step) {
    using detail::must;
    int to_parent[2];
    must(::pipe(to_parent) == 0, "pipe");
    std::vector<pid_t> kids;
    std::vector<int> go;  // one pipe per process: the parent's signal for its next step
    for (int i = 0; i < procs; ++i) {
        int g[2];
        must(::pipe(g) == 0, "pipe");
        const pid_t pid = ::fork();
        must(pid >= 0, "fork");
        if (pid == 0) {
            ::close(to_parent[0]);
            ::close(g[1]);
            for (int fd : go) ::close(fd);
            char c;
            auto wait_go = [&] { must(::read(g[0], &c, 1) == 1, "read"); };
            auto tell = [&](const void *p, std::size_t n) {
                must(::write(to_parent[1], p, n) == static_cast<ssize_t>(n), "write");
            };
            wait_go();  // all forked
            const Smaps before = read_smaps();
            const int ok = step() ? 1 : 0;
            tell(&ok, sizeof ok);
            wait_go();  // all done
            const Smaps after = read_smaps();
            const Smaps d{after.rss - before.rss, after.pss - before.pss,
                          after.private_dirty - before.private_dirty};
            tell(&d, sizeof d);
            wait_go();  // all measured
            std::_Exit(0);
        }
        ::close(g[0]);
        go.push_back(g[1]);
        kids.push_back(pid);
    }
    ::close(to_parent[1]);
    auto release = [&] {
        for (int fd : go) must(::write(fd, "g", 1) == 1, "write");
    };
    auto receive = [&](void *p, std::size_t n) {
        must(::read(to_parent[0], p, n) == static_cast<ssize_t>(n), "read");
    };
    release();
    bool all_ok = true;
    for (int i = 0; i < procs; ++i) {
        int ok = 0;
        receive(&ok, sizeof ok);
        all_ok = all_ok && ok;
    }
    release();
    Smaps sum;
    for (int i = 0; i < procs; ++i) {
        Smaps d;
        receive(&d, sizeof d);
        sum.rss += d.rss;
        sum.pss += d.pss;
        sum.private_dirty += d.private_dirty;
    }
    release();
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    ::close(to_parent[0]);
    for (int fd : go) ::close(fd);
    return {sum, all_ok};
}

// ------------------------------------------------------------ calls

// The measured call's function in the loaded database, as the extension
// finds it (vrex_func_foreach / vrex_pd_database_func_foreach).
struct CallFunction {
    const unsigned char *info = nullptr;     // region database
    const pd_func_record *record = nullptr;  // compiled pattern database
};

namespace detail {
inline CallFunction g_found;
inline int find_call_function(const char *name, const unsigned char *info, int, int,
                              const pd_func_record *record) {
    if (name != nullptr && std::strcmp(name, kCallFunction) == 0) g_found = {info, record};
    return 0;
}
}  // namespace detail

inline CallFunction find_call_function(bool pattern_database) {
    detail::g_found = {};
    if (pattern_database)
        vrex_pd_database_func_foreach(detail::find_call_function);
    else
        vrex_func_foreach(detail::find_call_function);
    return detail::g_found;
}

// One call as the extension makes it: the verdict call with the function as
// the enumeration reported it, no parameters, and s as the subject.
inline vrex_check_result judge_call(const CallFunction &f, const std::string &s) {
    vrex_call call{};
    call.size = sizeof call;
    call.function_name = kCallFunction;
    call.function_info = f.info;
    call.function_record = f.record;
    call.subject = s.data();
    call.subject_len = s.size();
    vrex_check_result r;
    vrex_judge_call(&call, &r);
    return r;
}

// ------------------------------------------------------------ data roots

inline std::string exe_dir() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : p.parent_path().string();
}

inline std::string work_dir() {
    if (const char *w = std::getenv("VREX_BENCH_WORK"); w != nullptr && *w != '\0') return w;
    return exe_dir() + "/work";
}

inline std::string rulec_path() {
    if (const char *r = std::getenv("VREX_RULEC"); r != nullptr && *r != '\0') return r;
    return exe_dir() + "/../bin/vrex-rulec";
}

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a program and waits for it; its exit status, or -1.
inline int run_program(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The data root <work>/<name>/ compiled by vrex-rulec from source (extra
// options before the source), compiled again only when the source changed.
inline std::string data_root(const std::string &name, const std::string &source,
                             const std::vector<std::string> &options = {}) {
    const std::string work = work_dir();
    fs::create_directories(work);
    const std::string yaml = work + "/" + name + ".yaml";
    const std::string root = work + "/" + name;
    // Kept from an earlier run when the source is the same and the compiler
    // is not newer than it: a rebuilt compiler may write other files.
    std::error_code ec;
    if (fs::exists(root + "/.vrex-lock") && slurp(yaml) == source &&
        fs::last_write_time(rulec_path(), ec) <= fs::last_write_time(yaml, ec))
        return root + "/";
    fs::remove_all(root, ec);
    {
        std::ofstream out(yaml, std::ios::binary | std::ios::trunc);
        out << source;
    }
    std::vector<std::string> argv = {rulec_path(), "-q", "--location", "b"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-o", root, yaml});
    if (run_program(argv) != 0) {
        fs::remove(yaml, ec);
        throw std::runtime_error("vrex-rulec failed on " + yaml + " (" + rulec_path() + ")");
    }
    return root + "/";
}

}  // namespace vrex_bench
