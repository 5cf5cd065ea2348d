// vrex-check: asks the engine for the verdict on hooked calls, the way the
// extension does, using the engine's public API only.
//
//   vrex-check [options] FUNCTION [PARAM...]
//   vrex-check [options] --rinit --script PATH
//   vrex-check [options] --batch FILE        (JSON Lines; "-" reads stdin)
//
// Each verdict is one JSON object on standard output. Exit status: 0 no rule
// matched, 1 a rule matched (in batch mode: some call), 2 usage or load error
// (also when a database file was refused: its reason goes to stderr)
// (in batch mode also: a line that is no call).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tool/judge_call.h"
#include "vrex.h"

namespace {

using json = nlohmann::ordered_json;

// Printed on standard output for --help and on standard error after a usage mistake, so a wrong
// command line puts no text among the JSON verdicts.
constexpr const char *kUsage =
    "usage: vrex-check [options] FUNCTION [PARAM...]\n"
    "       vrex-check [options] --rinit --script PATH\n"
    "       vrex-check [options] --batch FILE\n"
    "Loads a data root with the engine and prints the verdict on a call as JSON.\n"
    "  --root DIR          data root (default: $VREX_DATA_ROOT, else the engine's)\n"
    "  --app NAME          use the whitelist of application NAME\n"
    "  --malware-dir DIR   malware directory (default: DIR/malware when it exists)\n"
    "  --script PATH       the current script\n"
    "  --caller FILE       the file whose code makes the call (caller_whitelist)\n"
    "  --subject TEXT      the subject (default: parameter 0)\n"
    "  --cwd DIR           the working directory relative file names are opened\n"
    "                      from (default: this program's)\n"
    "  --level N           minimum rule level (default 0)\n"
    "  --group ID          a group that takes part even when disabled (default 0)\n"
    "  --log               ask for a logged result when nothing matches\n"
    "  --on-limit POLICY   block (default) or allow: what a regex that reaches\n"
    "                      PCRE's match or recursion limit counts as\n"
    "  --rinit             the request-start check of the script\n"
    "  --explain           every rule the check considered, in order, and what settled\n"
    "                      it, in both forms when the data root holds both\n"
    "  --json              with --explain: the explanation as one JSON object\n"
    "  --batch FILE        one call per line: {\"function\": ..., \"params\": [...],\n"
    "                      \"script\": ..., \"caller\": ..., \"subject\": ..., \"cwd\": ...,\n"
    "                      \"rinit\": bool, \"id\": ...}\n"
    "Exit status: 0 no rule matched, 1 a rule matched, 2 usage or load error.\n";

// One call from the command line or from a batch line. The optionals keep "not given" apart from
// "empty": a subject of "" is judged as empty text, while a missing one falls back to parameter 0.
struct Call {
    json id;  // echoed when given
    std::string function;
    std::vector<std::string> params;
    std::optional<std::string> script;
    std::optional<std::string> caller;
    std::optional<std::string> subject;
    std::optional<std::string> cwd;
    bool rinit = false;
};

// Options that hold for the whole run. In batch mode every line shares them, and only cwd can be
// replaced by a line's own value.
struct Settings {
    int level = 0;
    int group = 0;
    int log_mode = 0;
    std::optional<std::string> cwd;  // for calls that name none
};

// Script names live at stable addresses: the engine keeps the address of the
// current script's name and tells scripts apart by it.
const char *intern_script(const std::string &name) {
    // Set nodes do not move on later inserts, and nothing is erased. A name seen before returns
    // the pointer of its first insert, so two batch lines with the same script pass the same
    // address.
    static std::set<std::string> names;
    return names.insert(name).first->c_str();
}

// The engine's settings and the subject of one call: the call's own bytes,
// so that the match detail asks about the very subject the verdict judged
// (the engine then reuses its answers on a long one).
struct Prepared {
    // Holds pointers and a view into the Call, the Settings and the script name it was prepared
    // from, so those must outlive it.
    vrex::tool::JudgeSettings settings;
    std::string_view subject;
};

Prepared prepare(const Call &call, const Settings &s, const char *script) {
    Prepared p;
    // Both branches are existing const optionals, so the reference binds to one of them without a
    // copy. A temporary here would leave settings.cwd dangling once this function returns.
    const std::optional<std::string> &cwd = call.cwd ? call.cwd : s.cwd;
    p.settings.options =
        (s.log_mode ? VREX_CALL_LOG_MODE : 0) | (call.rinit ? VREX_CALL_REQUEST_START : 0);
    p.settings.min_level = s.level;
    p.settings.group_id = s.group;
    p.settings.cwd = cwd ? cwd->c_str() : nullptr;
    p.settings.caller = call.caller ? call.caller->c_str() : nullptr;
    // The request-start check judges the script name and ignores a given subject. Other calls take
    // the explicit subject first, then parameter 0, and with neither the view stays empty.
    if (call.rinit) {
        p.subject = script ? script : "";
    } else if (call.subject) {
        p.subject = *call.subject;
    } else if (!call.params.empty()) {
        p.subject = call.params[0];
    }
    return p;
}

// Expects the database that produced r to be still loaded, since the version, the rule's group and
// the match detail are asked from the engine here and not taken from r.
json verdict_json(const Call &call, const Settings &s, const vrex_check_result &r, bool hooked) {
    json out;
    // A missing id and an explicit null look the same here, and neither is echoed.
    if (!call.id.is_null()) out["id"] = call.id;
    out["matched"] = r.matched;
    out["action"] = r.action;
    out["rule_id"] = r.rule_id;
    out["rule_name"] = r.rule_name ? json(r.rule_name) : json(nullptr);
    out["recognizer"] = r.recognizer ? json(r.recognizer) : json(nullptr);
    out["category"] = r.category;
    out["database_version"] = vrex_get_database_version();
    if (r.flags & VREX_RESULT_LIMIT_REACHED) out["limit_reached"] = true;
    // Written only when false, so the mere presence of the key means "not hooked";
    // print_explanation_text relies on that. limit_reached likewise appears only when true.
    if (!hooked) out["hooked"] = false;
    // The rule's group, and what it matched: the fields of the extension's
    // match line.
    int32_t group_id = 0;
    const char *group_name = nullptr;
    // Rule id 0 stands for no rule. The group fields are left out as well when the engine finds no
    // group for the id.
    if (r.rule_id != 0 && vrex_get_rule_group(r.rule_id, &group_id, &group_name)) {
        out["group"] = group_id;
        out["group_name"] = group_name ? json(group_name) : json(nullptr);
    }
    if (r.action == VREX_ACTION_MATCH && !call.rinit) {
        // The null script does no harm: prepare reads it only for request-start calls, which the
        // condition above excludes. Preparing from the same Call gives the same subject bytes that
        // run_call judged.
        const Prepared p = prepare(call, s, nullptr);
        const vrex_match_detail d =
            vrex::tool::match_detail(call.function, call.params, p.subject, r, p.settings);
        // match_detail presets arg to -1, so a detail that the engine leaves unfilled shows null
        // for both arg and args.
        out["arg"] = d.arg >= 0 ? json(d.arg) : json(nullptr);
        json args = json::array();
        // Bit i of the mask stands for argument i + 1, so argument 0 has no bit and is added from
        // arg. With arg 0 and mask 0b10 the list is [0, 2]; with arg 1 and mask 0b101 it is [1,
        // 3].
        if (d.arg == 0) args.push_back(0);
        for (int i = 0; i < 32; ++i)
            if ((d.args >> i) & 1u) args.push_back(i + 1);
        out["args"] = d.arg >= 0 ? args : json(nullptr);
        // The path is built from its stated length, not up to a NUL.
        out["opened_path"] =
            d.opened ? json(std::string(d.opened_path, d.opened_path_len)) : json(nullptr);
    }
    return out;
}

// Runs one call as the first call of a request of its own; returns the
// verdict and whether the function is hooked.
vrex_check_result run_call(const Call &call, const Settings &s, bool &hooked,
                           vrex_trace_fn trace = nullptr, void *trace_user = nullptr) {
    // An absent script passes null, which also replaces the name set by the previous call;
    // otherwise a batch line without a script would be judged under the script of an earlier line.
    const char *script = call.script ? intern_script(*call.script) : nullptr;
    vrex_set_cur_php_fname(script, nullptr, 1);
    vrex::tool::start_request();
    // p borrows from call, s and the interned name, all of which live past the judge call below.
    // The trace callback is added here because only explain_form asks for one.
    Prepared p = prepare(call, s, script);
    p.settings.trace = trace;
    p.settings.trace_user = trace_user;
    vrex_check_result r{};
    // Only the "not hooked" result is told apart. The verdict itself is read from r, which starts
    // zeroed so that no field is undefined if the engine leaves it alone.
    hooked = vrex::tool::judge_call(call.function, call.params, p.subject, r, p.settings) !=
             VREX_NOT_HOOKED;
    return r;
}

// --explain: what settled each rule the check considered.
const char *step_name(int step) {
    switch (step) {
        case VREX_TRACE_MATCHED:
            return "matched";
        case VREX_TRACE_LEVEL:
            return "level";
        case VREX_TRACE_GROUP_OFF:
            return "group_disabled";
        case VREX_TRACE_WHITELISTED:
            return "whitelisted";
        case VREX_TRACE_NO_TEST:
            return "no_subject_test";
        case VREX_TRACE_SUBJECT:
            return "subject";
        case VREX_TRACE_FUNCTION:
            return "function";
        case VREX_TRACE_DANGER:
            return "danger";
        case VREX_TRACE_MAIL:
            return "mail";
        case VREX_TRACE_SCRIPT:
            return "script";
        case VREX_TRACE_PARAM_SUFFIX:
            return "param_suffix";
        case VREX_TRACE_PARAM:
            return "param";
        case VREX_TRACE_PARAM0:
            return "param0";
        case VREX_TRACE_PARAM1:
            return "param1";
        case VREX_TRACE_PARAM_SET:
            return "param_set";
        case VREX_TRACE_TARGET:
            return "target";
        case VREX_TRACE_FALSE_POSITIVE:
            return "false_positive";
        case VREX_TRACE_CONDITION:
            return "condition";
        case VREX_TRACE_PATTERN:
            return "pattern";
        default:
            return "unknown";
    }
}

const char *step_text(int step) {
    switch (step) {
        case VREX_TRACE_MATCHED:
            return "matched";
        case VREX_TRACE_LEVEL:
            return "its level is below the check's";
        case VREX_TRACE_GROUP_OFF:
            return "its group is disabled";
        case VREX_TRACE_WHITELISTED:
            return "whitelisted for the script";
        case VREX_TRACE_NO_TEST:
            return "the rule has no usable subject test";
        case VREX_TRACE_SUBJECT:
            return "the subject pattern did not match";
        case VREX_TRACE_FUNCTION:
            return "the function is not named by the rule";
        case VREX_TRACE_DANGER:
            return "no parameter names a danger-marked file";
        case VREX_TRACE_MAIL:
            return "the call sends no mail";
        case VREX_TRACE_SCRIPT:
            return "the script test did not match";
        case VREX_TRACE_PARAM_SUFFIX:
            return "no parameter ends with the rule's suffix";
        case VREX_TRACE_PARAM:
            return "no parameter matched the parameter test";
        case VREX_TRACE_PARAM0:
            return "parameter 0 did not match";
        case VREX_TRACE_PARAM1:
            return "parameter 1 did not match";
        case VREX_TRACE_PARAM_SET:
            return "no parameter ends with an entry of the suffix set";
        case VREX_TRACE_TARGET:
            return "the target conditions do not hold";
        case VREX_TRACE_FALSE_POSITIVE:
            return "a false positive entry for the script covers the subject";
        case VREX_TRACE_CONDITION:
            return "a required condition does not hold";
        case VREX_TRACE_PATTERN:
            return "a required pattern did not match";
        default:
            return "?";
    }
}

// Called by the engine during the check, once per event. user is the JSON array that explain_form
// passes through run_call, so the order of the array is the order in which the events arrive.
void collect_event(const vrex_trace_event *e, void *user) {
    json j;
    j["rule_id"] = e->rule_id;
    j["rule_name"] = e->rule_name ? json(e->rule_name) : json(nullptr);
    if (e->per_script) j["per_script"] = true;
    j["step"] = step_name(e->step);
    j["reason"] = step_text(e->step);
    // The two named places are compared before the general test, which takes a value of 0 or more
    // as a parameter index. A value that fits none of these leaves "in" out.
    if (e->where == VREX_TRACE_IN_SUBJECT)
        j["in"] = "subject";
    else if (e->where == VREX_TRACE_IN_SCRIPT)
        j["in"] = "script";
    else if (e->where >= 0)
        j["in"] = "parameter " + std::to_string(e->where);
    // Negative values mean "does not apply" and leave the key out. print_explanation_text tests
    // for the keys, so writing -1 here would show up as a byte position.
    if (e->from >= 0) j["from"] = e->from;
    if (e->to >= 0) j["to"] = e->to;
    if (e->bit >= 0) j["bit"] = e->bit;
    if (e->detail) j["detail"] = e->detail;
    static_cast<json *>(user)->push_back(std::move(j));
}

// The explanation of the call in the loaded form.
json explain_form(const Call &call, const Settings &s) {
    json rules = json::array();
    bool hooked = true;
    // collect_event fills rules while this call runs, so the array may be moved into the result
    // only afterwards.
    const vrex_check_result r = run_call(call, s, hooked, collect_event, &rules);
    json out;
    out["database_version"] = vrex_get_database_version();
    out["form"] = vrex_get_database_version() == 1 ? "pattern database" : "region image";
    out["rules"] = std::move(rules);
    out["verdict"] = verdict_json(call, s, r, hooked);
    return out;
}

// The explanation in the other form of a data root that holds both (the
// loader takes the pattern database then): the region image, loaded in a
// child process in place of the pattern database. Null when there is none.
json explain_region_too(const Call &call, const Settings &s, const std::string &data_root,
                        const std::string &app) {
    std::string image;
    // The first regular file in this order wins. The names are appended without a separator, so
    // data_root has to end with a slash.
    for (const char *rel : {"sigs/PA_RULES_VERSION/.rules", ".rules"}) {
        struct stat st {};
        if (image.empty() && ::stat((data_root + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            image = data_root + rel;
    }
    // Any version other than 1 means the pattern database is not the loaded form, so there is no
    // second form to add. The null pointer becomes a JSON null, which main leaves out of the list.
    if (image.empty() || vrex_get_database_version() != 1) return nullptr;
    int fds[2];
    if (::pipe(fds) != 0) return nullptr;
    std::cout.flush();
    // The child works on its own copy of the process memory, so freeing and reloading there leaves
    // the parent's database in place for the explanation main makes next. The child leaves through
    // _exit, which runs no exit handlers and flushes no inherited stream buffers.
    const pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
        ::close(fds[0]);
        vrex_free_global_copy();
        vrex_load_ctx ctx{image.c_str(), app.empty() ? nullptr : app.c_str()};
        // Stays "null" unless the load succeeds and the version is 0, that is, unless the region
        // image really is the loaded form. The parent parses this text to a JSON null and shows no
        // second form.
        std::string text = "null";
        if (vrex_make_global_copy(&ctx) == 0 && vrex_get_database_version() == 0)
            text = explain_form(call, s).dump(-1, ' ', false, json::error_handler_t::replace);
        const char *p = text.data();
        std::size_t left = text.size();
        // write may accept only part of the text, above all when it is larger than the pipe's
        // buffer, so the loop goes on with the rest until all is sent or an error ends it.
        while (left) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // The parent has closed its own write end, otherwise read would never report the end of the
    // data. Reading comes before waitpid because a child with more text than the pipe holds would
    // block in write while the parent waited for it.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, buf + n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Parsing without exceptions turns empty or cut-off text, such as a crashed child leaves
    // behind, into a discarded value. It is returned as null, so the loaded form is still
    // explained.
    json j = json::parse(text, nullptr, false);
    return j.is_discarded() ? json(nullptr) : j;
}

// Reads back the JSON made by explain_form, including forms that came from the child as text.
// Optional facts are found by the presence of their keys, so key names and the rules for leaving
// them out must stay in step with collect_event and verdict_json.
void print_explanation_text(const json &forms) {
    for (const auto &f : forms) {
        std::cout << f["form"].get<std::string>() << ":\n";
        for (const auto &r : f["rules"]) {
            std::cout << "  " << (r.contains("per_script") ? "per-script rule " : "rule ")
                      << r["rule_id"].get<uint32_t>();
            if (r["rule_name"].is_string())
                std::cout << " '" << r["rule_name"].get<std::string>() << "'";
            std::cout << ": " << r["reason"].get<std::string>();
            std::string where;
            if (r.contains("in")) where = r["in"].get<std::string>();
            // Collects the place in pieces. In the subject with from 3, to 9 and bit 4 it becomes
            // "subject bytes 3-9, bit 4"; with only to set it reads "subject up to byte 9". A from
            // without a to is not shown.
            if (r.contains("from") && r.contains("to"))
                where += " bytes " + std::to_string(r["from"].get<int64_t>()) + "-" +
                         std::to_string(r["to"].get<int64_t>());
            else if (r.contains("to"))
                where += " up to byte " + std::to_string(r["to"].get<int64_t>());
            if (r.contains("bit"))
                where += (where.empty() ? "" : ", ") + std::string("bit ") +
                         std::to_string(r["bit"].get<int64_t>());
            if (!where.empty()) std::cout << " (" << where << ")";
            if (r.contains("detail")) std::cout << ": " << r["detail"].get<std::string>();
            std::cout << "\n";
        }
        const json &v = f["verdict"];
        std::cout << "  verdict: ";
        // The rule id decides first. Only without a rule does the key "hooked" matter, and it
        // exists only for functions that are not hooked.
        if (v["rule_id"].get<uint32_t>() != 0)
            std::cout << "rule " << v["rule_id"].get<uint32_t>() << " '"
                      << (v["rule_name"].is_string() ? v["rule_name"].get<std::string>() : "")
                      << "', action " << v["action"].get<uint32_t>() << "\n";
        else if (v.contains("hooked"))
            std::cout << "the function is not hooked\n";
        else
            std::cout << "no rule matched, action " << v["action"].get<uint32_t>() << "\n";
    }
}

// Decides between exit status 0 and 1. A logged result does not count as a match, even though it
// has an action of its own.
bool names_rule(const vrex_check_result &r) {
    return r.action == VREX_ACTION_MATCH || r.action == VREX_ACTION_INTERNAL;
}

void print_json(const json &j) {
    // Without an indent the value stays on one line, as JSON Lines needs. Names and paths may hold
    // bytes that are not valid UTF-8, on which dump throws by default; the replace handler writes
    // the replacement character for them.
    std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

// Reads one JSON Lines call; returns an error text or empty.
std::string parse_call(const std::string &line, Call &call) {
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) return "not a JSON value";
    if (!j.is_object()) return "not a JSON object";
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string &k = it.key();
        const json &v = it.value();
        if (k == "id") {
            call.id = v;
        } else if (k == "function") {
            if (!v.is_string()) return "\"function\" must be a string";
            call.function = v.get<std::string>();
        } else if (k == "params") {
            if (!v.is_array()) return "\"params\" must be an array";
            for (const auto &p : v) {
                // Numbers and booleans become their JSON text, since the engine takes parameters
                // as strings: 10 turns into "10" and true into "true". Null, arrays and objects
                // are refused.
                if (p.is_string())
                    call.params.push_back(p.get<std::string>());
                else if (p.is_number() || p.is_boolean())
                    call.params.push_back(p.dump());
                else
                    return "\"params\" holds strings and numbers only";
            }
        } else if (k == "script") {
            // A null script or caller counts as not given, while a null subject or cwd is an
            // error.
            if (v.is_null()) continue;
            if (!v.is_string()) return "\"script\" must be a string";
            call.script = v.get<std::string>();
        } else if (k == "caller") {
            if (v.is_null()) continue;
            if (!v.is_string()) return "\"caller\" must be a string";
            call.caller = v.get<std::string>();
        } else if (k == "subject") {
            if (!v.is_string()) return "\"subject\" must be a string";
            call.subject = v.get<std::string>();
        } else if (k == "cwd") {
            if (!v.is_string()) return "\"cwd\" must be a string";
            call.cwd = v.get<std::string>();
        } else if (k == "rinit") {
            if (!v.is_boolean()) return "\"rinit\" must be true or false";
            call.rinit = v.get<bool>();
        } else {
            // Unknown keys are refused because a misspelt one, say "subjct", would otherwise yield
            // a verdict on a different call than the one meant.
            return "unknown key \"" + k + "\"";
        }
    }
    // Only the request-start check can do without a function. An empty name counts as missing too.
    if (!call.rinit && call.function.empty()) return "\"function\" is missing";
    return {};
}

// Picks the sample nearest to the rank p * (n - 1), with halves rounded up. For ten samples and p
// = 0.9 that is 8.1 + 0.5, cut to index 8, the ninth smallest. nth_element reorders v but keeps
// its values, so one vector serves several calls.
double percentile(std::vector<double> &v, double p) {
    if (v.empty()) return 0;
    std::size_t k = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
}

int run_batch(const std::string &path, const Settings &s) {
    std::ifstream file;
    std::istream *in = &std::cin;
    if (path != "-") {
        file.open(path, std::ios::binary);
        if (!file) {
            std::cerr << "vrex-check: cannot read " << path << "\n";
            return 2;
        }
        in = &file;
    }
    std::map<std::string, uint64_t> by_action;
    std::vector<double> micros;
    bool any_match = false, bad = false;
    std::string line;
    uint64_t lineno = 0;
    while (std::getline(*in, line)) {
        // Counted before blank lines are skipped, so the number in an error matches the line in
        // the file.
        ++lineno;
        // Takes off the carriage return of CRLF files, which getline leaves at the end of the
        // line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        Call call;
        std::string error = parse_call(line, call);
        if (!error.empty()) {
            std::cerr << path << ":" << lineno << ": " << error << "\n";
            // A bad line still yields one JSON object, so the output keeps one entry per nonblank
            // input line. It adds no latency sample, and the run goes on with the next line.
            print_json(json{{"line", lineno}, {"error", error}});
            bad = true;
            ++by_action["error"];
            continue;
        }
        bool hooked = true;
        // The measured span holds setting the script, starting the request, preparing and judging.
        // Parsing the line, the match detail and printing lie outside it.
        const auto t0 = std::chrono::steady_clock::now();
        vrex_check_result r = run_call(call, s, hooked);
        const auto t1 = std::chrono::steady_clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        print_json(verdict_json(call, s, r, hooked));
        any_match = any_match || names_rule(r);
        // The hooked test comes first, so an unhooked function is counted as such whatever action
        // r holds.
        const char *name = !hooked                            ? "not hooked"
                           : r.action == VREX_ACTION_MATCH    ? "match"
                           : r.action == VREX_ACTION_INTERNAL ? "internal"
                           : r.action == VREX_ACTION_LOGGED   ? "log"
                                                              : "no match";
        ++by_action[name];
    }
    // Sends the verdicts out before the summary goes to standard error, so the summary comes last
    // when both reach the same terminal.
    std::cout.flush();
    std::cerr << "vrex-check: " << micros.size() << " calls;";
    for (const auto &[k, n] : by_action) std::cerr << ' ' << k << ' ' << n << ';';
    std::vector<double> v = micros;
    char buf[160];
    std::snprintf(buf, sizeof buf, " latency us: p50 %.2f p90 %.2f p99 %.2f max %.2f\n",
                  percentile(v, 0.5), percentile(v, 0.9), percentile(v, 0.99),
                  v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    std::cerr << buf;
    // A bad line outweighs a match: a batch with both ends with status 2, not 1.
    if (bad) return 2;
    return any_match ? 1 : 0;
}

// Accepts a whole decimal number within 32 bits and leaves out untouched otherwise. "12x" fails on
// the rest after the digits and "" on the missing digits.
bool parse_int(const char *s, int &out) {
    char *end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an older error
    // would make a good number fail.
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno || end == s || *end || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

// Reads all options before the engine loads anything, so a usage error ends the program with
// nothing to release. After a successful load each mode only sets status and falls through to the
// shared cleanup at the end.
int main(int argc, char **argv) {
    std::string root, app, malware, batch;
    bool have_root = false, have_malware = false;
    Settings settings;
    Call call;
    bool explain = false, explain_json = false;
    std::vector<std::string> positional;
    auto usage_error = [](const std::string &msg) {
        std::cerr << "vrex-check: " << msg << "\n" << kUsage;
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument whatever it looks like and steps i past it: "--subject --log"
        // makes "--log" the subject. It returns false only at the end of the command line.
        auto value = [&](std::string &out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--root") {
            if (!value(root)) return usage_error("--root needs a directory");
            have_root = true;
        } else if (a == "--app") {
            if (!value(app)) return usage_error("--app needs a name");
        } else if (a == "--malware-dir") {
            if (!value(malware)) return usage_error("--malware-dir needs a directory");
            have_malware = true;
        } else if (a == "--script") {
            if (!value(v)) return usage_error("--script needs a path");
            call.script = v;
        } else if (a == "--caller") {
            if (!value(v)) return usage_error("--caller needs a file");
            call.caller = v;
        } else if (a == "--subject") {
            if (!value(v)) return usage_error("--subject needs a text");
            call.subject = v;
        } else if (a == "--cwd") {
            if (!value(v)) return usage_error("--cwd needs a directory");
            settings.cwd = v;
        } else if (a == "--level" || a == "--group") {
            if (!value(v) ||
                !parse_int(v.c_str(), a == "--level" ? settings.level : settings.group))
                return usage_error(a + " needs an integer");
        } else if (a == "--on-limit") {
            if (!value(v) || (v != "block" && v != "allow"))
                return usage_error("--on-limit takes block or allow");
            vrex_set_on_limit(v == "block" ? VREX_ON_LIMIT_BLOCK : VREX_ON_LIMIT_ALLOW);
        } else if (a == "--log") {
            settings.log_mode = 1;
        } else if (a == "--rinit") {
            call.rinit = true;
        } else if (a == "--explain") {
            explain = true;
        } else if (a == "--json") {
            explain_json = true;
        } else if (a == "--batch") {
            if (!value(batch)) return usage_error("--batch needs a file");
        } else if (a == "--") {
            // Everything after "--" is positional. The inner loop uses up i, which ends the outer
            // loop too.
            for (++i; i < argc; ++i) positional.push_back(argv[i]);
        } else if (!a.empty() && a[0] == '-') {
            // A parameter that starts with a dash, such as -1, lands here unless "--" comes before
            // it. An empty argument is a valid positional, hence the test for empty before a[0].
            return usage_error("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (batch.empty()) {
        if (!call.rinit && positional.empty()) return usage_error("no function given");
        if (!positional.empty()) {
            call.function = positional[0];
            call.params.assign(positional.begin() + 1, positional.end());
        }
    } else if (!positional.empty() || call.rinit || call.script || call.caller || call.subject) {
        // --cwd, --level, --group and --log remain allowed with --batch, because they live in
        // Settings and apply to each line.
        return usage_error("--batch takes the calls from its file only");
    }
    if (explain && !batch.empty()) return usage_error("--explain explains one call, not --batch");
    if (explain_json && !explain) return usage_error("--json goes with --explain");

    if (!have_root) {
        // An empty variable counts as unset, and --root takes precedence over it.
        if (const char *env = std::getenv("VREX_DATA_ROOT"); env && *env) {
            root = env;
            have_root = true;
        }
    }
    if (have_root) vrex_set_data_root(root.c_str());
    // Asked back from the engine, so it holds the root in effect even when neither --root nor the
    // variable named one.
    const std::string data_root = vrex_get_data_root();
    vrex_load_ctx ctx{nullptr, app.empty() ? nullptr : app.c_str()};
    const int rc = vrex_make_global_copy(&ctx);
    if (rc != 0) {
        std::cerr << "vrex-check: cannot load the rules database from " << data_root
                  << " (loader result " << rc << ")\n";
        if (*vrex_get_db_error() != '\0')
            std::cerr << "vrex-check: " << vrex_get_db_error() << "\n";
        return 2;
    }
    vrex_load_exclude_list(nullptr);
    // The default directory is used only if it exists. One given with --malware-dir is passed on
    // without that test.
    if (!have_malware) {
        struct stat st {};
        const std::string dflt = data_root + "malware";
        if (::stat(dflt.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            malware = dflt;
            have_malware = true;
        }
    }
    if (have_malware) vrex_set_malware_directory_config(malware.c_str());

    int status;
    if (!batch.empty()) {
        status = run_batch(batch, settings);
    } else if (explain) {
        json forms = json::array();
        // The region image form goes first and the loaded form last, so forms.back() below is the
        // loaded one and its verdict alone sets the exit status.
        json other = explain_region_too(call, settings, data_root, app);
        if (!other.is_null()) forms.push_back(std::move(other));
        forms.push_back(explain_form(call, settings));
        if (explain_json)
            print_json(json{{"explain", forms}});
        else
            print_explanation_text(forms);
        const json &v = forms.back()["verdict"];
        const uint32_t action = v["action"].get<uint32_t>();
        status = action == VREX_ACTION_MATCH || action == VREX_ACTION_INTERNAL ? 1 : 0;
    } else {
        bool hooked = true;
        vrex_check_result r = run_call(call, settings, hooked);
        print_json(verdict_json(call, settings, r, hooked));
        status = names_rule(r) ? 1 : 0;
    }
    // A file refused after the load (the exclude list, a per-script image, an
    // mmap dump whose plain dump served instead) is a load error too.
    if (*vrex_get_db_error() != '\0') {
        std::cerr << "vrex-check: " << vrex_get_db_error() << "\n";
        // Replaces the status of the verdict, so even a match ends with 2 here, although its JSON
        // has already been printed.
        status = 2;
    }
    // The script of the last call is still set at this point; it is cleared before the database is
    // released.
    vrex_set_cur_php_fname(nullptr, nullptr, 1);
    vrex_free_global_copy();
    vrex_free_exclude_list();
    vrex_free_wl_buffer();
    if (have_malware) vrex_set_malware_directory_config(nullptr);
    return status;
}
