// Regression tests built from the inputs of crashes the fuzz targets found
// (fuzz/regressions/<target>/, see fuzz/README.md). Each input is handed to
// the reader it crashed and must now get a refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database/database_testutil.h"
#include "database/pd_database.h"
#include "database/validate.h"
#include "fuzz/fuzz_support.h"
#include "shared-storage/region.h"
#include "vrex.h"

namespace {

std::vector<uint8_t> input(const std::string &target, const std::string &name) {
    const std::string path =
        std::string(VREX_SOURCE_DIR) + "/fuzz/regressions/" + target + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing " + path);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

void write(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The region header of the image in a plain dump whose image is kept clear.
uint64_t recorded_region_size(const std::vector<uint8_t> &clear) {
    const uint64_t n = vrex::storage::load<uint64_t>(clear.data() + 13);
    return vrex::storage::load<uint64_t>(clear.data() + 21 + 16 * n + 8);
}

class FuzzRegression : public ::testing::Test {
  protected:
    vrex::test::TempRoot root_;
};

// A restored image whose region header records a size beyond the image: the
// readers bound themselves by that size and read past the block (plain
// restore), past the mapping (mmap restore), or through pointers "inside"
// the too-large region (loader).
TEST_F(FuzzRegression, PlainDumpWithRegionLargerThanItsImage) {
    const auto clear = input("plain_dump", "region_size_beyond_image");
    ASSERT_GT(recorded_region_size(clear), vrex::storage::load<uint64_t>(clear.data() + 1));
    const std::string path = root_.path("crash.rules");
    write(path, vrex::fuzz::plain_file_from_clear(clear));
    EXPECT_EQ(brp_restore_dump(path.c_str(), BRP_DUMP_KEY), nullptr);
}

TEST_F(FuzzRegression, MmapDumpWithRegionLargerThanItsImage) {
    auto file = input("mmap_dump", "region_size_beyond_image");
    vrex::storage::store<uint64_t>(file.data() + 8, vrex::fuzz::kSeedMmapAddress);
    const std::string path = root_.path("crash.rulesdump");
    write(path, file);
    brp_release_fn release = nullptr;
    EXPECT_EQ(brp_restore_mmap_dump(path.c_str(), &release), nullptr);
    EXPECT_EQ(release, nullptr);
}

TEST_F(FuzzRegression, MmapDumpMadeFromRegionLargerThanItsImage) {
    const std::string plain = root_.path("crash.rules"), mmapped = root_.path("crash.rulesdump");
    write(plain,
          vrex::fuzz::plain_file_from_clear(input("create_mmap_dump", "region_size_beyond_image")));
    // The maker copies the image as it is; the restorer refuses what it made.
    if (brp_create_mmap_dump(plain.c_str(), mmapped.c_str()) == 0) {
        brp_release_fn release = nullptr;
        EXPECT_EQ(brp_restore_mmap_dump(mmapped.c_str(), &release), nullptr);
    }
}

TEST_F(FuzzRegression, LoaderRefusesRegionLargerThanItsImage) {
    write(root_.path(".vrex-lock"), {});
    write(root_.path(".rules"),
          vrex::fuzz::plain_file_from_clear(input("region_db", "region_size_beyond_image")));
    EXPECT_EQ(vrex_make_global_copy(nullptr), 2);
    EXPECT_EQ(vrex_get_global_data(), nullptr);
}

// A Hyperscan database whose bytecode offset points far outside it:
// Hyperscan does not check it (nor the checksum) before it reads the
// bytecode, and crashed in hs_alloc_scratch.
TEST_F(FuzzRegression, PatternDatabaseWithBytecodeOutsideItsDatabase) {
    const std::string path = root_.path("crash.rules.v2");
    write(path, input("pd_db", "hs_bytecode_offset_outside"));
    const std::string none = root_.path("none/.rules.v2");
    vrex_pd_set_v2_database_paths(path.c_str(), none.c_str());
    EXPECT_EQ(vrex_pd_database_init(), 0);
    EXPECT_EQ(pd_base, nullptr);
}

// A database that passes Hyperscan's own checks but whose bytecode makes
// hs_alloc_scratch ask for 124 GB: it either failed for lack of memory,
// which left the file in use without a scratch (every scan then silently
// matched nothing), or reserved memory a worker cannot have. The file is
// refused, and a real database loads afterwards with its scratch.
TEST_F(FuzzRegression, PatternDatabaseAskingForAnAbsurdScratch) {
    const std::string path = root_.path("crash.rules.v2");
    write(path, input("pd_db", "absurd_scratch_size"));
    const std::string none = root_.path("none/.rules.v2");
    vrex_pd_set_v2_database_paths(path.c_str(), none.c_str());
    EXPECT_EQ(vrex_pd_database_init(), 0);
    EXPECT_EQ(pd_base, nullptr);
    EXPECT_EQ(pd_scratch, nullptr);
}

// The same fault made by hand from a valid dump: a recorded region size one
// byte beyond the image is refused, the exact size restores.
TEST_F(FuzzRegression, RegionSizeOneBeyondTheImage) {
    std::vector<uint8_t> region(256, 0);
    ASSERT_EQ(brp_malloc_init2(region.data(), region.size()), 0);
    std::vector<uint8_t> twin = region;
    const std::string path = root_.path("exact.rules");
    ASSERT_EQ(brp_dump_area(region.data(), twin.data(), path.c_str(), BRP_DUMP_KEY), 0);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    auto clear = vrex::fuzz::clear_from_plain_file(file);
    void *ok = brp_restore_dump(path.c_str(), BRP_DUMP_KEY);
    ASSERT_NE(ok, nullptr);
    std::free(ok);
    vrex::storage::store<uint64_t>(clear.data() + 21 + 8, region.size() + 1);
    write(path, vrex::fuzz::plain_file_from_clear(clear));
    EXPECT_EQ(brp_restore_dump(path.c_str(), BRP_DUMP_KEY), nullptr);
}

}  // namespace

namespace {

// A map whose bucket array lies where the engine writes while the database
// is loaded (the last_found of a map it queries): the listings' lookups
// rewrote a bucket head after validation, and the next lookup followed it
// out of the region.
TEST_F(FuzzRegression, MapLyingWhereTheEngineWrites) {
    // The input's relocation records do not agree with the pointers they
    // name, which the restorer refuses by now; the validator must refuse the
    // image they make all the same, so it is rebased here record by record.
    const auto clear = input("region_db", "map_over_written_field");
    const auto extent = vrex::fuzz::plain_image_extent(clear);
    ASSERT_TRUE(extent);
    const auto [off, size] = *extent;
    std::vector<unsigned char> region(clear.begin() + static_cast<std::ptrdiff_t>(off),
                                      clear.begin() + static_cast<std::ptrdiff_t>(off + size));
    for (uint64_t i = 0, n = vrex::storage::load<uint64_t>(clear.data() + 13); i < n; ++i) {
        const uint64_t pos = vrex::storage::load<uint64_t>(clear.data() + 21 + 16 * i);
        const uint64_t target = vrex::storage::load<uint64_t>(clear.data() + 29 + 16 * i);
        ASSERT_TRUE(pos + 8 <= size && target < size);
        vrex::storage::store(region.data() + pos, vrex::storage::addr_of(region.data() + target));
    }
    const vrex::db_check c = vrex::validate_region_database(region.data());
    EXPECT_EQ(c.fault, vrex::db_fault::overlap) << vrex::db_fault_name(c.fault) << " at " << c.at;
    write(root_.path(".vrex-lock"), {});
    write(root_.path(".rules"),
          vrex::fuzz::plain_file_from_clear(input("region_db", "map_over_written_field")));
    EXPECT_EQ(vrex_make_global_copy(nullptr), 2);
}

}  // namespace
