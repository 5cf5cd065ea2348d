// The call path over a fixed real database: a hooked function's name, up to
// ten parameters of any bytes, the current script name and the subject,
// handed to the engine as the extension hands them over, then judged by
// every check (see judge.h) against a region database, its script rules and
// whitelist, an exclude list, danger-marked files and a compiled pattern
// database, all built with the builders at start-up.
//
// Input: one control byte (bits 0-3: number of parameters, taken modulo 11;
// bits 5-6: how the parameters are appended), the function name, the script
// name and the subject, each up to a NUL, then per parameter a little-endian
// u16 length (modulo 2048) and its bytes.
#include <map>
#include <string>

#include "compiler/exclude_list_builder.h"
#include "compiler/markers.h"
#include "context/params.h"
#include "fuzz_support.h"
#include "judge.h"
#include "pcre_guard.h"
#include "seed_databases.h"
#include "vrex.h"

namespace {

std::map<std::string, const pd_func_record *> g_records;

int collect(const char *name, const unsigned char *, int, int, const pd_func_record *record) {
    if (name != nullptr) g_records.emplace(name, record);
    return 0;
}

struct init {
    std::string pd_path, none, malware;
    init() {
        namespace rb = vrex::fuzz::rb;
        auto &dir = vrex::fuzz::scratch_dir::get();
        vrex_set_data_root(dir.path().c_str());
        {
            // Plain dumps only: the images are then restored into heap blocks,
            // which LeakSanitizer scans for the heap maps they point to (a
            // private file mapping it does not scan).
            const rb::Forms plain{true, false};
            rb::Stage stage(dir.path());
            stage.create_lock_file();
            stage.write_database(vrex::fuzz::seed_region_database(), rb::Location::b, plain);
            stage.write_script_list(vrex::fuzz::seed_script_list(), plain);
            stage.write_script_rules("wp-login", vrex::fuzz::seed_script_rules(), plain);
            stage.write_script_rules("any", vrex::fuzz::seed_script_rules(), plain);
            stage.write_whitelist(4, vrex::fuzz::seed_whitelist());
            stage.release_reservations();
        }
        vrex::build::write_exclude_list_to_root(
            dir.path(), vrex::build::exclude_pattern_for_paths(
                            {"/var/www/html/wp-content/cache/x.php", "/tmp/upload.php"}));
        malware = dir.file("malware");
        std::filesystem::create_directories(malware);
        vrex::build::mark_file_as_danger(malware, "/var/www/html/uploads/a.php");
        vrex_set_malware_directory_config(malware.c_str());

        none = dir.file("none/.rules.v2");
        vrex_pd_set_v2_database_paths(none.c_str(), none.c_str());
        if (vrex_make_global_copy(nullptr) != 0) __builtin_trap();
        vrex_load_exclude_list(nullptr);

        // The compiled pattern database is mapped beside the region database.
        pd_path = dir.file("pd/.rules.v2");
        std::filesystem::create_directories(dir.file("pd"));
        vrex::build::pd::write_file(vrex::build::pd::build(vrex::fuzz::seed_pattern_database()),
                                    pd_path);
        vrex_pd_set_v2_database_paths(pd_path.c_str(), none.c_str());
        if (vrex_pd_database_init() != 1) __builtin_trap();
        vrex_set_database_version(0);
        vrex_pd_database_func_foreach(collect);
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
    vrex::fuzz::call c;
    c.function = in.piece(0);
    c.script = in.piece(0);
    c.subject = in.piece(0);
    const int count = (control & 0x0F) % 11;
    for (int i = 0; i < count; ++i) {
        const uint32_t len = (uint32_t{in.u8()} | uint32_t{in.u8()} << 8) % 2048;
        const auto bytes = in.bytes(len);
        c.params.emplace_back(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }

    // The fixed-slot appenders, as the extension uses them.
    vrex_free_func_params_new();
    for (const std::string &p : c.params) {
        switch ((control >> 5) & 3) {
            case 0:
                vrex_add_func_param_new(p.data(), p.size());
                break;
            case 1:
                vrex_add_func_param_value_new(p.data(), p.size());
                break;
            default:
                vrex_add_func_param_value_add_new(p.data(), p.size());
                break;
        }
    }
    int index = 0;
    uint32_t length = 0;
    while (const char *value = vrex_get_params_new(&index, &length)) {
        if (length > VREX_PARAM_VALUE_MAX || value[length] != '\0') __builtin_trap();
    }

    auto it = g_records.find(c.function);
    vrex::fuzz::judge(c, it != g_records.end() ? it->second : nullptr);
    if (std::strlen(vrex_get_cur_php_fname()) >= VREX_PATH_MAX) __builtin_trap();
    vrex_set_cur_php_fname(nullptr, nullptr, 1);
    vrex_free_queue();
    return 0;
}
