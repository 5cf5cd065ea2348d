// Mmap dump restore: an mmap dump file of any bytes. Its recorded address is
// replaced by one this process keeps free (unless it is 0, which the
// restorer refuses), so that mutated files get mapped and the validators
// walk the mapped region before it is released.
#include <sys/mman.h>

#include "database/validate.h"
#include "fuzz_support.h"
#include "shared-storage/region.h"

namespace {

// The address the seeds were made for (see make_seeds.cpp); a free range of
// 64 MiB is checked at start-up.
constexpr uint64_t kMapAddress = vrex::fuzz::kSeedMmapAddress;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> file(data, data + size);
    if (file.size() >= 16 && vrex::storage::load<uint64_t>(file.data() + 8) != 0)
        vrex::storage::store(file.data() + 8, kMapAddress);
    auto &dir = vrex::fuzz::scratch_dir::get();
    const std::string path = dir.write(".rulesdump", file);
    brp_release_fn release = nullptr;
    void *region = brp_restore_mmap_dump(path.c_str(), &release);
    if (region == nullptr) {
        if (release != nullptr) __builtin_trap();  // left unchanged on failure
        return 0;
    }
    if (release != mmapdumpfile_free) __builtin_trap();
    (void)vrex::validate_region_database(region);
    (void)vrex::validate_script_list(region);
    (void)vrex::validate_script_rules(region);
    (void)brp_get_pointer_with_number(region, 0);
    release(region);
    return 0;
}
