// A compiled pattern database (.rules.v2) of any bytes, opened by its init;
// when it is accepted, every function record is enumerated and the seed
// calls are judged against each record and at request start. Then it is
// closed.
#include "database/pd_database.h"
#include "fuzz_support.h"
#include "judge.h"
#include "pcre_guard.h"
#include "seed_databases.h"
#include "vrex.h"

namespace {

std::vector<const pd_func_record *> g_records;

int collect(const char *name, const unsigned char *, int, int, const pd_func_record *record) {
    if (name != nullptr) (void)std::strlen(name);
    unsigned char info[3];
    vrex_pd_database_make_info(record, info);
    if (g_records.size() < 8) g_records.push_back(record);
    return 0;
}

struct init {
    std::string path;
    std::string none;
    init() {
        auto &dir = vrex::fuzz::scratch_dir::get();
        vrex_set_data_root(dir.path().c_str());
        path = dir.file(".rules.v2");
        none = dir.file("none/.rules.v2");
        vrex_pd_set_v2_database_paths(path.c_str(), none.c_str());
        // Compiles the seed's confirmation patterns (see pcre_guard.h).
        (void)vrex::build::pd::build(vrex::fuzz::seed_pattern_database());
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
    vrex::fuzz::scratch_dir::get().write(".rules.v2", {data, size});
    if (vrex_pd_database_init() != 0) {
        (void)vrex_get_current_db_sig();
        g_records.clear();
        (void)vrex_pd_database_func_foreach(collect);
        for (const auto &c : vrex::fuzz::seed_calls()) {
            vrex::fuzz::judge(c, nullptr);
            for (const pd_func_record *r : g_records) vrex::fuzz::judge(c, r);
        }
    }
    vrex_set_cur_php_fname(nullptr, nullptr, 1);
    vrex_pd_database_deinit();
    return 0;
}
