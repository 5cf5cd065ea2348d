// Making an mmap dump from a plain dump of any bytes (image kept unscrambled
// in the input, see plain_file_from_clear); a dump that was made is restored
// at its recorded address, validated and released.
#include "database/validate.h"
#include "fuzz_support.h"
#include "shared-storage/region.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto &dir = vrex::fuzz::scratch_dir::get();
    const std::string plain = dir.write(".rules", vrex::fuzz::plain_file_from_clear({data, size}));
    const std::string mmapped = dir.file(".rulesdump");
    std::remove(mmapped.c_str());
    if (brp_create_mmap_dump(plain.c_str(), mmapped.c_str()) != 0) {
        // A failed dump must not leave a file that the restorer accepts.
        brp_release_fn release = nullptr;
        if (void *region = brp_restore_mmap_dump(mmapped.c_str(), &release)) {
            (void)region;
            __builtin_trap();
        }
        return 0;
    }
    brp_release_fn release = nullptr;
    void *region = brp_restore_mmap_dump(mmapped.c_str(), &release);
    if (region == nullptr) return 0;  // the address was taken meanwhile
    (void)vrex::validate_region_database(region);
    (void)vrex::validate_script_rules(region);
    release(region);
    return 0;
}
