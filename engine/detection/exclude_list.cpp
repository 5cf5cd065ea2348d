// The site-wide exclude list: loading the file of the data root (again
// when its modification time advances) and testing the call's parameters,
// resolved to real paths, against its pattern.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "database/layout.h"
#include "database/loader.h"
#include "detection/call_state.h"
#include "detection/checks.h"
#include "detection/exclude_list.h"
#include "util/data_root.h"
#include "util/db_file.h"
#include "util/unique_fd.h"
#include "vrex.h"

namespace {

using namespace vrex::detect;

// Exclude-list state. The pattern is a malloc'd copy of the whole file.
int exclude_list_opt = 1;
unsigned char *exclude_pattern = nullptr;
struct {
    int64_t sec;
    int64_t nsec;
} exclude_mtime = {0, 0};

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// seconds * 1e9 + nanoseconds, saturating instead of overflowing.
int64_t to_nanoseconds(int64_t sec, int64_t nsec) {
    int64_t ns;
    if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, nsec, &ns)) {
        return sec < 0 ? INT64_MIN : INT64_MAX;
    }
    return ns;
}

// Frees the loaded pattern with its quick form.
void drop_exclude_pattern() {
    vrex::detect::forget_pattern(exclude_pattern);
    std::free(exclude_pattern);
    exclude_pattern = nullptr;
}

}  // namespace

void vrex_reset_exclude_list() {
    drop_exclude_pattern();
    exclude_mtime = {0, 0};
    exclude_list_opt = 1;
}

namespace vrex {

void set_exclude_list_opt(int opt) { exclude_list_opt = opt; }

void load_exclude_list() {
    char path[VREX_PATH_MAX];
    vrex::data_path(path, sizeof path, vrex::layout::kExcludeList);

    struct stat st;
    if (stat(path, &st) != 0 || st.st_size <= 0) return;
    if (to_nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) <=
        to_nanoseconds(exclude_mtime.sec, exclude_mtime.nsec)) {
        return;  // the loaded version is current
    }
    exclude_mtime = {static_cast<int64_t>(st.st_mtim.tv_sec),
                     static_cast<int64_t>(st.st_mtim.tv_nsec)};
    drop_exclude_pattern();

    // From here on every failure leaves no pattern; the file is not read
    // again until its modification time changes.
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > kExcludeListMaxSize) return;
    std::unique_ptr<unsigned char, FreeDeleter> buffer(
        static_cast<unsigned char *>(std::calloc(size, 1)));
    if (!buffer) return;
    {
        // Read and checked from one descriptor: the bytes checked are the
        // bytes used, whatever is renamed into place meanwhile.
        vrex::unique_fd fd = vrex::open_db_file(path);
        if (!fd) return;
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n =
                ::pread(fd.get(), buffer.get() + got, size - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            got += static_cast<std::size_t>(n);
        }
        if (vrex::verify_db_file(path, fd.get(),
                                 {reinterpret_cast<const std::byte *>(buffer.get()), size}) ==
            vrex::db_file_check::refused)
            return;
    }
    if (!valid_compiled_pattern({buffer.get(), size})) {
        vrex::note_db_error(path, "it is no compiled pattern of this host");
        return;
    }
    if (!exclude_list_checksum_matches({buffer.get(), size})) {
        vrex::note_db_error(path, "its checksum does not match its contents");
        return;
    }
    exclude_pattern = buffer.release();
    vrex::detect::study_pattern(exclude_pattern, kPcreOptions);
}

// Also forgets the loaded file's time, so that the next load reads the file
// again even when it has not changed since.
void free_exclude_list() {
    drop_exclude_pattern();
    exclude_mtime = {0, 0};
}

}  // namespace vrex

int vrex_check_exclude_list() {
    if (exclude_list_opt == 0 || exclude_pattern == nullptr) return 0;
    const int count = param_count();
    if (count <= 0) return 0;

    PathBuffer dir;
    script_directory(dir, "/");
    for (int i = 0; i < count; ++i) {
        if (param_len(i) <= 0) continue;
        PathBuffer out;
        const std::string_view candidate = resolve_candidate(param_value(i), dir, out);
        if (pcre_matches(exclude_pattern, nullptr, candidate.data(), candidate.size(),
                         kPcreOptions)) {
            return 1;
        }
    }
    return 0;
}
