// The exclude-list file: loaded, then checked against the call's
// parameters.
//
// Input: a control byte. With bit 0 set, the rest is the file as it is.
// Otherwise the rest is a regular expression up to a NUL, compiled here as
// the rules compiler does; then up to seven (offset, byte) pairs patch the
// first 72 bytes of the compiled pattern (its header), one byte gives a cut
// (non-zero: keep only that many bytes, modulo the size), and whatever is
// left are parameters separated by NUL bytes.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "compiler/exclude_list_builder.h"
#include "detection/checks.h"
#include "fuzz_support.h"
#include "pcre_guard.h"
#include "vrex.h"

namespace {

// Every load must see a newer file: its time is set from a counter.
void touch(const std::string &path) {
    static long seconds = 1000000;
    ++seconds;
    const struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

struct init {
    init() {
        auto &dir = vrex::fuzz::scratch_dir::get();
        vrex_set_data_root(dir.path().c_str());
    }
};

}  // namespace

// Set up before the first input, so that what it keeps for the whole run is
// not taken for a leak of an input.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static init once;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vrex::fuzz::byte_reader in(data, size);
    const uint8_t control = in.u8();
    std::vector<uint8_t> file;
    std::vector<std::string> params;
    if (control & 1) {
        const auto rest = in.rest();
        file.assign(rest.begin(), rest.end());
        params = {"/var/www/html/wp-content/cache/x.php", "../wp-config.php", "r"};
    } else {
        const std::string regex = in.piece(0);
        file = vrex::build::compile_pcre_bytes(regex, (control >> 1) & PCRE_CASELESS);
        const int patches = in.u8() % 8;
        for (int i = 0; i < patches; ++i) {
            const uint8_t off = in.u8() % 72, value = in.u8();
            if (off < file.size()) file[off] = value;
        }
        if (const uint8_t cut = in.u8(); cut != 0 && !file.empty()) file.resize(cut % file.size());
        while (!in.empty() && params.size() < VREX_PARAM_MAX) params.push_back(in.piece(0));
    }

    auto &dir = vrex::fuzz::scratch_dir::get();
    const std::string path = dir.write(vrex::build::kExcludeListFileName, file);
    touch(path);
    vrex_load_exclude_list(nullptr);

    vrex_free_func_params_new();
    for (const std::string &p : params) vrex_add_func_param_new(p.data(), p.size());
    static const char script[] = "/var/www/html/wp-content/plugins/a/b.php";
    vrex_set_cur_php_fname(script, nullptr, 1);
    (void)vrex_check_exclude_list();
    vrex_set_exclude_list_opt(0);
    (void)vrex_check_exclude_list();
    vrex_set_exclude_list_opt(1);
    vrex_set_cur_php_fname(nullptr, nullptr, 1);
    vrex_free_func_params_new();
    vrex_reset_exclude_list();
    return 0;
}
