// A region database loaded by the loader from a plain dump of any bytes
// (image kept unscrambled in the input, see plain_file_from_clear); when it
// loads, the version line's three dictionary listings are printed (to
// /dev/null), the hooked functions enumerated, and the seed calls judged by
// the check chains over the mutated records. Then it is freed.
#include "fuzz_support.h"
#include "judge.h"
#include "pcre_guard.h"
#include "seed_databases.h"
#include "vrex.h"

namespace {

int count_function(const char *name, const unsigned char *, int, int, const pd_func_record *) {
    if (name != nullptr) (void)std::strlen(name);
    return 0;
}

struct init {
    init() {
        auto &dir = vrex::fuzz::scratch_dir::get();
        vrex_set_data_root(dir.path().c_str());
        vrex::fuzz::rb::Stage stage(dir.path());
        stage.create_lock_file();
        stage.release_reservations();
        // The compiled pattern database is absent: the region image is used.
        static const std::string none = dir.file("none/.rules.v2");
        vrex_pd_set_v2_database_paths(none.c_str(), none.c_str());
        // Every pattern of the seed database is compiled once here, so that
        // intact patterns of mutated seeds run (see pcre_guard.h).
        vrex::fuzz::rb::Stage seeds(dir.file("seed"));
        seeds.write_database(vrex::fuzz::seed_region_database());
        seeds.write_script_rules("x", vrex::fuzz::seed_script_rules());
        seeds.release_reservations();
        vrex::fuzz::silence_stdout();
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
    auto &dir = vrex::fuzz::scratch_dir::get();
    dir.write(".rules", vrex::fuzz::plain_file_from_clear({data, size}));
    if (vrex_make_global_copy(nullptr) == 0) {
        (void)vrex_get_current_db_sig();
        vrex_print_func_dict();
        vrex_print_func_dict_letter();
        vrex_print_groups_dict();
        (void)vrex_func_foreach(count_function);
        (void)vrex_is_eval_in_func_list();
        for (const auto &c : vrex::fuzz::seed_calls()) vrex::fuzz::judge(c, nullptr);
    }
    vrex_set_cur_php_fname(nullptr, nullptr, 1);
    vrex_free_global_copy();
    return 0;
}
