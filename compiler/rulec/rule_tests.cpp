/*
 * Runs the test cases that rules carry through the real engine and reports those whose verdict
 * differs from the expected one. run_rule_tests collects the cases, writes one data root per form
 * and calls run_form, which forks a child for it. The child loads the root, judges the cases in
 * order and sends fixed-size Verdict records through a pipe; the parent assigns them to cases by
 * position alone. The list of cases must therefore not change between the fork and the evaluation,
 * and its pointers need the RuleSet to stay in place. A case passes when each form that holds its
 * rule agrees.
 */
#include "compiler/rulec/rule_tests.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "compiler/rulec/backends.h"
#include "tool/judge_call.h"
#include "vrex.h"

namespace fs = std::filesystem;

namespace vrex::rulec {

namespace {

// A child that takes longer than this for all cases of one form is stopped;
// its cases are reported as not judged.
constexpr unsigned kChildSeconds = 300;

struct Case {
    const Rule *rule;
    const RuleTest *test;
    int32_t group_id;  // the rule's group takes part even when it is disabled
};

// What a child reports per case.
struct Verdict {
    // Verdicts cross the pipe as raw bytes and are copied with memcpy, so the struct must stay
    // free of strings and pointers. The zero defaults make a record that never arrived read as not
    // judged.
    uint32_t judged = 0;  // 0: the child died before it got here
    uint32_t hooked = 0;  // 0: the form has no record of the function
    uint32_t action = 0;
    uint32_t rule_id = 0;
};

// Only actions 4 and 5 credit a rule with the verdict. Another rule answering first counts as no
// match for this one: a match test of rule 12 fails when rule 7 answers.
bool names(const Verdict &v, uint32_t id) {
    return v.judged && (v.action == 4 || v.action == 5) && v.rule_id == id;
}

// One case as the extension judges it: a request to the case's script, then
// the engine's one verdict call (parameter slots, parameter check, queue
// step, the loaded form's check), or the request-start check.
Verdict judge(const Case &c) {
    const RuleTest &t = *c.test;
    // The engine keeps the script name by address; the case's text stays put.
    const char *script = t.script ? t.script->c_str() : nullptr;
    vrex_set_cur_php_fname(script, nullptr, 1);
    vrex::tool::start_request();
    // A request-start case is judged on its script; otherwise the explicit subject wins over the
    // first parameter, and with neither the subject is empty. The expression yields a temporary,
    // whose life the reference extends to the end of the function.
    const std::string &subject = t.request_start    ? (t.script ? *t.script : std::string())
                                 : t.subject        ? *t.subject
                                 : t.params.empty() ? std::string()
                                                    : t.params[0];
    vrex::tool::JudgeSettings settings;
    settings.options = t.request_start ? VREX_CALL_REQUEST_START : 0;
    settings.group_id = c.group_id;
    // Zeroed, so that action and rule_id read as no verdict if the call leaves them alone.
    vrex_check_result r{};
    Verdict v;
    v.judged = 1;
    v.hooked =
        vrex::tool::judge_call(t.function, t.params, subject, r, settings) != VREX_NOT_HOOKED;
    v.action = r.action;
    v.rule_id = r.rule_id;
    return v;
}

// write may take fewer bytes than offered, so the remainder is offered again, and a call
// interrupted by a signal is simply repeated.
bool write_all(int fd, const void *data, std::size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The child: loads root, judges every case, writes one Verdict per case.
[[noreturn]] void child_main(const std::string &root, int expect_version,
                             const std::vector<Case> &cases, int fd) {
    ::alarm(kChildSeconds);
    vrex_set_data_root(root.c_str());
    vrex_load_ctx ctx{nullptr, nullptr};
    // The version tells which form was really loaded: 0 for the region image, 1 for the pattern
    // database. Exit status 3 is the code that run_form translates into a load failure.
    if (vrex_make_global_copy(&ctx) != 0 || vrex_get_database_version() != expect_version)
        ::_exit(3);
    vrex_load_exclude_list(nullptr);
    // root must end in '/', as run_rule_tests builds it, or this would name a sibling of the root.
    const std::string malware = root + "malware";
    vrex_set_malware_directory_config(malware.c_str());
    for (const auto &c : cases) {
        const Verdict v = judge(c);
        // Each verdict is sent as soon as it is known, so those judged before a crash or the alarm
        // still reach the parent. _exit skips the exit handlers and destructors inherited from the
        // parent.
        if (!write_all(fd, &v, sizeof v)) ::_exit(4);
    }
    ::_exit(0);
}

struct FormRun {
    std::vector<Verdict> verdicts;  // one per case; judged 0 where none came
    std::string failure;            // why the form gave no verdicts, or ""
};

FormRun run_form(const std::string &root, int expect_version, const std::vector<Case> &cases) {
    FormRun run;
    // Sized up front, so that a case index stays valid even when the pipe or the fork fails.
    run.verdicts.resize(cases.size());
    int fds[2];
    if (::pipe(fds) != 0) {
        run.failure = std::string("cannot make a pipe: ") + std::strerror(errno);
        return run;
    }
    // fork copies unflushed stdio buffers; emptying them first leaves nothing that the child could
    // print a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        run.failure = std::string("cannot start a process: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return run;
    }
    if (pid == 0) {
        ::close(fds[0]);
        child_main(root, expect_version, cases, fds[1]);
    }
    ::close(fds[1]);
    // The parent's copy of the write end is closed by now, without which read would never see the
    // end of the data. The pipe is drained before waitpid because a child blocked on a full pipe
    // would not exit.
    std::vector<char> bytes;
    char buf[1 << 14];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The division drops a record that was cut off: a Verdict has 16 bytes, so 40 bytes give 2
    // verdicts. The minimum keeps the copy inside the vector.
    const std::size_t got = std::min(bytes.size() / sizeof(Verdict), cases.size());
    if (got) std::memcpy(run.verdicts.data(), bytes.data(), got * sizeof(Verdict));
    // Verdicts that did arrive are kept beside the failure text. SIGALRM has to be tested before
    // the general signal branch, which would also accept it.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        run.failure = "the engine does not load it";
    else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        run.failure = "the checks took longer than " + std::to_string(kChildSeconds) + " s";
    else if (WIFSIGNALED(status))
        run.failure = std::string("the check process died of signal ") +
                      std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        run.failure = "the check process failed";
    return run;
}

std::string describe(const RuleTest &t) {
    if (t.request_start) return "a request to " + quoted_text(t.script ? *t.script : "");
    std::string out = t.function + "(";
    for (std::size_t i = 0; i < t.params.size(); ++i)
        out += (i ? ", " : "") + quoted_text(t.params[i]);
    out += ")";
    if (t.subject) out += " with subject " + quoted_text(*t.subject);
    if (t.script) out += " in " + quoted_text(*t.script);
    return out;
}

// Ordinary rules are searched before per-script ones, and an id found in neither is shown as a
// bare number.
std::string rule_text(const RuleSet &set, uint32_t id) {
    auto label = [&](const Rule &r) { return "rule " + std::to_string(id) + " '" + r.name + "'"; };
    for (const auto &r : set.rules)
        if (r.id == id) return label(r);
    for (const auto &sr : set.scripts)
        for (const auto &r : sr.rules)
            if (r.id == id) return label(r);
    return "rule " + std::to_string(id);
}

// judged and hooked are tested before action, because action is also 0 in a record that never
// arrived.
std::string verdict_text(const RuleSet &set, const Verdict &v, const std::string &failure) {
    if (!v.judged) return "not judged (" + (failure.empty() ? "no verdict" : failure) + ")";
    if (!v.hooked) return "no check (the form has no record of the function)";
    if (v.action == 4) return rule_text(set, v.rule_id) + " matched";
    if (v.action == 5) return rule_text(set, v.rule_id) + " answered (internal)";
    if (v.action == 2) return "the log recognizer answered";
    return "no rule matched";
}

// Owns the directory and deletes it with its contents at the end of the scope. path_ is set only
// after mkdtemp succeeded, so a failed create deletes nothing.
class TempDir {
  public:
    bool create(std::string &error) {
        std::error_code ec;
        std::string templ = (fs::temp_directory_path(ec) / "vrex-rulec-tests-XXXXXX").string();
        if (ec) templ = "/tmp/vrex-rulec-tests-XXXXXX";
        // mkdtemp overwrites the X's in place and therefore needs a writable buffer that ends in
        // NUL.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) {
            error = "cannot create a temporary directory: " + std::string(std::strerror(errno));
            return false;
        }
        path_ = buf.data();
        return true;
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ec;
        // The error_code overload does not throw on a failed removal, which matters in a
        // destructor.
        fs::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace

bool has_rule_tests(const RuleSet &set) {
    for (const auto &r : set.rules)
        if (!r.tests.empty()) return true;
    for (const auto &sr : set.scripts)
        for (const auto &r : sr.rules)
            if (!r.tests.empty()) return true;
    return false;
}

bool run_rule_tests(const RuleSet &set, const Plan &plan, const CompileOptions &options,
                    Diagnostics &diag, TestSummary &summary) {
    std::vector<Case> cases;
    for (const auto &r : set.rules) {
        // r.group is an index into set.groups, while the engine is given the group's own id; a
        // negative index means no group and gives 0.
        const int32_t group = r.group >= 0 ? set.groups[static_cast<std::size_t>(r.group)].id : 0;
        for (const auto &t : r.tests) cases.push_back({&r, &t, group});
    }
    for (const auto &sr : set.scripts)
        for (const auto &r : sr.rules)
            for (const auto &t : r.tests) cases.push_back({&r, &t, 0});
    summary.cases = cases.size();
    if (cases.empty()) return true;

    TempDir tmp;
    std::string error;
    if (!tmp.create(error)) {
        diag.error({}, "tests: " + error);
        return false;
    }
    struct Form {
        unsigned bit;
        const char *name;
        int version;
        FormRun run;
    };
    Form forms[] = {{kFormRegion, "region image", 0, {}}, {kFormPd, "pattern database", 1, {}}};
    for (auto &f : forms) {
        // Works on a copy, so the caller's choice of forms, location and markers has no influence
        // on the tests. One root holds one form.
        CompileOptions o = options;
        o.write_forms = f.bit;
        o.location_top = true;
        o.write_markers = true;
        const std::string root = tmp.path() + (f.bit == kFormRegion ? "/region/" : "/pd/");
        std::error_code ec;
        fs::create_directories(root, ec);
        // The writer gets its own Diagnostics, whose messages are passed on with a prefix, and
        // only when writing fails.
        Diagnostics write_diag;
        if (ec || !write_data_root(set, plan, o, root, write_diag)) {
            for (const auto &d : write_diag.all()) diag.error(d.pos, "tests: " + d.message);
            if (ec) diag.error({}, "tests: cannot create " + root + ": " + ec.message());
            return false;
        }
        // A form that fails to run does not stop the loop: the other form is still tried, and the
        // missing verdicts fail the cases below.
        f.run = run_form(root, f.version, cases);
        if (!f.run.failure.empty())
            diag.error({}, std::string("tests: the ") + f.name + ": " + f.run.failure);
    }

    bool ok = true;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const Rule &r = *c.rule;
        bool failed = false;
        std::string verdicts;
        for (const auto &f : forms) {
            // Per-script rules count as present in both forms, whatever their forms bits say.
            const bool present = r.per_script || (r.forms & f.bit);
            std::string text;
            if (!present) {
                text = "not in this form";
            } else {
                const Verdict &v = f.run.verdicts[i];
                // The judged test is needed on its own: names() is false for a missing verdict,
                // which would let a no_match case pass without having run.
                failed = failed || !v.judged || names(v, r.id) != c.test->expect_match;
                text = verdict_text(set, v, f.run.failure);
            }
            // The text of an agreeing form is collected too, so a failure shows whether the two
            // forms differ.
            verdicts += std::string("; ") + f.name + ": " + text;
        }
        if (!failed) continue;
        ok = false;
        ++summary.failed;
        const RuleTest &t = *c.test;
        diag.error(t.pos, std::string(r.per_script ? "per-script rule " : "rule ") +
                              std::to_string(r.id) + " '" + r.name + "': test " +
                              (t.expect_match ? "match " : "no_match ") +
                              std::to_string(t.index + 1) + " fails: " + describe(t) +
                              (t.expect_match ? " must match" : " must not match") + verdicts);
    }
    return ok;
}

}  // namespace vrex::rulec
