// Mutation sweep: every byte position of every file of a data root, changed
// one position at a time, must be refused or give the verdicts of the intact
// data root on a batch of calls; never a crash, a hang, or other verdicts
// without a refusal.
//
//   mutation_sweep --rulec BIN --check BIN --calls FILE --work DIR
//                  [--samples N] [--jobs N] [--timeout-ms T]
//                  [--manifests LIST] [--no-sparse] SOURCE...
//
// The sources are compiled with vrex-rulec (--markers) into a region-image
// and a pattern-database data root, each swept with a manifest of every
// checksum of LIST (comma-separated names of --manifest-digest; default
// "sha256,xxh128": SHA-256 as older compilers wrote it, then the default
// XXH3-128) and then without one (the manifest removed); then, unless
// --no-sparse, the pattern database with every rule mask sparse. Each mutation is judged by
// vrex-check --batch, the verdict call the extension uses, in a process of its own: exit status 2
// with a "refused" line is a refusal; a signal or the time limit is a crash or a hang. The mutated
// file is made the newest of its data root while it is mutated, so that the loader picks it over
// its other form.
//
// --samples N: about N positions per data root, evenly spread, plus the first
// 64 and the last 8 bytes of every file; 0 (the default) sweeps every
// position. Exit status 0 when no mutation failed, 1 otherwise.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string rulec, check, calls, work;
    std::vector<std::string> sources;
    uint64_t samples = 0;
    std::vector<std::string> manifests = {"sha256", "xxh128"};
    bool sparse = true;  // also the pattern database with sparse masks
    unsigned jobs = 0;
    int timeout_ms = 20000;
};

enum class Outcome { refused, same, differs, crashed, hung };

struct Run {
    Outcome outcome;
    std::string detail;
};

// Runs argv, collecting its standard output; stderr goes to err.
Run run(const std::vector<std::string> &argv, int timeout_ms, std::string *out, std::string *err) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::exit(3);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(3);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left)) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? out : err)->append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (timed_out) return {Outcome::hung, "no answer in time"};
    if (WIFSIGNALED(status)) return {Outcome::crashed, strsignal(WTERMSIG(status))};
    const int code = WEXITSTATUS(status);
    if (code == 2) return {Outcome::refused, ""};
    if (code != 0 && code != 1) return {Outcome::crashed, "exit status " + std::to_string(code)};
    return {Outcome::same, ""};
}

struct Target {
    std::string name;  // relative to the data root
    uint64_t size;
    timespec mtime;
    std::vector<uint64_t> positions;
};

struct Tally {
    uint64_t refused = 0, same = 0, failed = 0;
};

class Sweep {
  public:
    Sweep(const Options &o, std::string label, fs::path root)
        : o_(o), label_(std::move(label)), root_(std::move(root)) {}

    // False when some mutation failed.
    bool run_all() {
        std::string intact_err;
        const Run r = judge(root_, &intact_, &intact_err);
        if (r.outcome != Outcome::same) {
            std::cerr << label_ << ": the intact data root is not judged: " << intact_err;
            return false;
        }
        collect();
        const unsigned jobs = std::max(1u, o_.jobs);
        std::vector<fs::path> copies;
        for (unsigned j = 0; j < jobs; ++j) {
            const fs::path c = o_.work + "/" + label_ + "-copy" + std::to_string(j);
            fs::remove_all(c);
            fs::copy(root_, c, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            for (const Target &t : targets_) set_mtime(c / t.name, t.mtime);
            copies.push_back(c);
        }
        std::vector<std::pair<const Target *, uint64_t>> work;
        for (const Target &t : targets_)
            for (uint64_t p : t.positions) work.emplace_back(&t, p);
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        const auto start = std::chrono::steady_clock::now();
        for (unsigned j = 0; j < jobs; ++j) {
            threads.emplace_back([&, j] {
                for (std::size_t i; (i = next++) < work.size();)
                    mutate(copies[j], *work[i].first, work[i].second);
            });
        }
        for (auto &t : threads) t.join();
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const auto &c : copies) fs::remove_all(c);

        uint64_t failed = 0, total = 0;
        for (const auto &[name, t] : tally_) {
            std::printf("%s: %-45s refused %7llu  same verdicts %7llu  failed %llu\n",
                        label_.c_str(), name.c_str(), static_cast<unsigned long long>(t.refused),
                        static_cast<unsigned long long>(t.same),
                        static_cast<unsigned long long>(t.failed));
            failed += t.failed;
            total += t.refused + t.same + t.failed;
        }
        std::printf("%s: %llu mutations in %.1f s, %llu failed\n", label_.c_str(),
                    static_cast<unsigned long long>(total), secs,
                    static_cast<unsigned long long>(failed));
        std::fflush(stdout);
        return failed == 0;
    }

  private:
    Run judge(const fs::path &root, std::string *out, std::string *err) const {
        return run({o_.check, "--root", root.string(), "--batch", o_.calls}, o_.timeout_ms, out,
                   err);
    }

    static void set_mtime(const fs::path &p, timespec t) {
        const timespec times[2] = {t, t};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }

    void collect() {
        uint64_t total = 0;
        for (const auto &e : fs::recursive_directory_iterator(root_)) {
            if (!e.is_regular_file() || e.file_size() == 0) continue;
            struct stat st {};
            ::stat(e.path().c_str(), &st);
            targets_.push_back({e.path().lexically_relative(root_).generic_string(),
                                e.file_size(),
                                st.st_mtim,
                                {}});
            total += e.file_size();
        }
        std::sort(targets_.begin(), targets_.end(),
                  [](const Target &a, const Target &b) { return a.name < b.name; });
        const uint64_t stride = o_.samples == 0 ? 1 : std::max<uint64_t>(1, total / o_.samples);
        uint64_t global = 0;
        for (Target &t : targets_) {
            for (uint64_t p = 0; p < t.size; ++p, ++global) {
                if (global % stride == 0 || p < 64 || p + 8 >= t.size) t.positions.push_back(p);
            }
        }
    }

    void mutate(const fs::path &copy, const Target &t, uint64_t pos) {
        const fs::path file = copy / t.name;
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        unsigned char b = 0;
        (void)!::pread(fd, &b, 1, static_cast<off_t>(pos));
        // A different change at every position: one bit, or several.
        const unsigned char mask =
            static_cast<unsigned char>(pos % 3 == 0 ? 1u << (pos / 3 % 8) : 1 + (pos * 131) % 255);
        const unsigned char changed = b ^ mask;
        (void)!::pwrite(fd, &changed, 1, static_cast<off_t>(pos));
        timespec newer = t.mtime;
        newer.tv_sec += 10;
        set_mtime(file, newer);

        std::string out, err;
        Run r = judge(copy, &out, &err);
        if (r.outcome == Outcome::refused && err.find("refused") == std::string::npos &&
            err.find("cannot load") == std::string::npos)
            r = {Outcome::crashed, "exit status 2 without a refusal: " + err};
        if (r.outcome == Outcome::same && out != intact_)
            r = {Outcome::differs, "other verdicts without a refusal"};

        (void)!::pwrite(fd, &b, 1, static_cast<off_t>(pos));
        ::close(fd);
        set_mtime(file, t.mtime);

        std::lock_guard<std::mutex> lock(mu_);
        Tally &tally = tally_[t.name];
        if (r.outcome == Outcome::refused) {
            ++tally.refused;
        } else if (r.outcome == Outcome::same) {
            ++tally.same;
        } else {
            ++tally.failed;
            std::printf("%s: FAILED %s byte %llu ^ 0x%02x: %s\n", label_.c_str(), t.name.c_str(),
                        static_cast<unsigned long long>(pos), mask, r.detail.c_str());
            std::fflush(stdout);
        }
    }

    const Options &o_;
    std::string label_;
    fs::path root_;
    std::string intact_;
    std::vector<Target> targets_;
    std::mutex mu_;
    std::map<std::string, Tally> tally_;
};

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string &into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--rulec") {
            if (!value(o.rulec)) return false;
        } else if (a == "--check") {
            if (!value(o.check)) return false;
        } else if (a == "--calls") {
            if (!value(o.calls)) return false;
        } else if (a == "--work") {
            if (!value(o.work)) return false;
        } else if (a == "--samples") {
            if (!value(v)) return false;
            o.samples = std::stoull(v);
        } else if (a == "--jobs") {
            if (!value(v)) return false;
            o.jobs = static_cast<unsigned>(std::stoul(v));
        } else if (a == "--timeout-ms") {
            if (!value(v)) return false;
            o.timeout_ms = std::stoi(v);
        } else if (a == "--no-sparse") {
            o.sparse = false;
        } else if (a == "--manifests") {
            if (!value(v)) return false;
            o.manifests.clear();
            for (std::size_t at = 0; at <= v.size();) {
                std::size_t end = v.find(',', at);
                if (end == std::string::npos) end = v.size();
                if (end > at) o.manifests.push_back(v.substr(at, end - at));
                at = end + 1;
            }
        } else {
            o.sources.push_back(a);
        }
    }
    if (o.jobs == 0) o.jobs = std::max(1u, std::thread::hardware_concurrency());
    return !o.rulec.empty() && !o.check.empty() && !o.calls.empty() && !o.work.empty() &&
           !o.sources.empty() && !o.manifests.empty();
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::cerr << "usage: mutation_sweep --rulec BIN --check BIN --calls FILE --work DIR "
                     "[--samples N] [--jobs N] [--timeout-ms T] [--manifests LIST] [--no-sparse] "
                     "SOURCE...\n";
        return 2;
    }
    fs::remove_all(o.work);
    fs::create_directories(o.work);
    bool ok = true;
    // Each form with a manifest of each checksum asked for, then without one;
    // then the pattern database with every rule mask sparse (the example
    // rules are too few for the compiler to choose that form), without a
    // manifest only: the file's own checks are all that guard it then.
    struct Form {
        const char *name, *form, *masks;
        bool manifests;
    };
    for (const Form &f : {Form{"region", "region", "auto", true}, Form{"pd", "pd", "auto", true},
                          Form{"pd-sparse", "pd", "sparse", false}}) {
        if (!f.manifests && !o.sparse) continue;
        const char *form = f.name;
        const fs::path root = fs::path(o.work) / form;
        std::vector<std::string> digests = o.manifests;
        if (!f.manifests) digests.resize(1);
        for (const std::string &digest : digests) {
            // The rules' own tests are the compiler's business, not the sweep's.
            std::vector<std::string> argv = {
                o.rulec, "--quiet",     "--no-tests",        "--markers", "--form",     f.form,
                "-o",    root.string(), "--manifest-digest", digest,      "--pd-masks", f.masks};
            argv.insert(argv.end(), o.sources.begin(), o.sources.end());
            std::string out, err;
            if (run(argv, 600000, &out, &err).outcome != Outcome::same) {
                std::cerr << "cannot compile the " << form << " data root: " << err;
                return 2;
            }
            if (f.manifests)
                ok = Sweep(o, std::string(form) + "+" + digest + "-manifest", root).run_all() && ok;
        }
        fs::remove(root / ".vrex-manifest");
        ok = Sweep(o, std::string(form), root).run_all() && ok;
    }
    fs::remove_all(o.work);
    return ok ? 0 : 1;
}
