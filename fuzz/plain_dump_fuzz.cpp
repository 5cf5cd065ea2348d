// Plain dump restore: a plain dump file of any bytes (image kept unscrambled
// in the input, see plain_file_from_clear). A restored region must be a
// region the validators can walk: every validator runs over it, then the
// header and pointer-table reads, then it is freed.
#include <cstdlib>

#include "database/validate.h"
#include "fuzz_support.h"
#include "shared-storage/region.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto &dir = vrex::fuzz::scratch_dir::get();
    const std::string path = dir.write(".rules", vrex::fuzz::plain_file_from_clear({data, size}));
    void *region = brp_restore_dump(path.c_str(), BRP_DUMP_KEY);
    if (region == nullptr) return 0;
    (void)vrex::validate_region_database(region);
    (void)vrex::validate_script_list(region);
    (void)vrex::validate_script_rules(region);
    (void)brp_get_region_size(region);
    (void)brp_get_alloc_alg(region);
    for (uint64_t n = 0; n < 3; ++n) (void)brp_get_pointer_with_number(region, n);
    std::free(region);
    return 0;
}
