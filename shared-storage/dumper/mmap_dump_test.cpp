#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/image_fixture.h"
#include "shared-storage/region.h"

namespace {

using namespace vrex::test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

/* Number of mappings of path in this process. */
int mappings_of(const std::string &path) {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= path.size() &&
            line.compare(line.size() - path.size(), path.size(), path) == 0)
            ++n;
    return n;
}

/* Runs f in a forked child; true when it exits with status 0. */
bool in_child(const std::function<int()> &f) {
    const pid_t pid = fork();
    if (pid == 0) _exit(f());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void fake_release(void *) {}

struct MmapDumpTest : testing::Test {
    temp_dir dir;
    std::string plain = dir.file("db.dump");
    std::string mm = dir.file("db.mmap");
    uint64_t size = 4096;
    void SetUp() override {
        std::vector<unsigned char> a(size), b(size);
        build_sample(a.data(), size);
        build_sample(b.data(), size);
        ASSERT_EQ(brp_dump_area(a.data(), b.data(), plain.c_str(), BRP_DUMP_KEY), 0);
    }
};

TEST_F(MmapDumpTest, FileLayout) {
    ASSERT_EQ(brp_create_mmap_dump(plain.c_str(), mm.c_str()), 0);
    const auto f = read_file(mm);
    ASSERT_EQ(f.size(), size + 32);
    EXPECT_EQ(get<uint32_t>(f.data(), 0), 28u);
    // Bytes 4 to 7: the checksum of bytes 8 to the end.
    EXPECT_EQ(get<uint32_t>(f.data(), 4),
              vrex::storage::crc32_update(
                  0, {reinterpret_cast<const std::byte *>(f.data() + 8), f.size() - 8}));
    const uint64_t at = get<uint64_t>(f.data(), 8);
    EXPECT_NE(at, 0u);
    EXPECT_EQ(at % 4096, 0u);
    EXPECT_EQ(get<uint64_t>(f.data(), 16), 32u);
    EXPECT_EQ(get<uint64_t>(f.data(), 24), size);
    // The image is the unscrambled region with pointers at mmap_ptr + 32.
    const unsigned char *data = f.data() + 32;
    EXPECT_EQ(get<uint32_t>(data, 4), 12345u);
    EXPECT_EQ(get<uint64_t>(data, 8), size);
    EXPECT_EQ(get<uint64_t>(data, 24), at + 32 + 67);  // the pointer table
    EXPECT_EQ(mappings_of(mm), 0);                     // the maker left no mapping

    // The same bytes as a plain restore, modulo the base address.
    auto *r = static_cast<unsigned char *>(brp_restore_dump(plain.c_str(), BRP_DUMP_KEY));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::memcmp(r + 32, data + 32, 67 - 32), 0);  // up to the first block
    EXPECT_EQ(get<uint64_t>(r, 24) - reinterpret_cast<uintptr_t>(r),
              get<uint64_t>(data, 24) - (at + 32));
    std::free(r);
}

TEST_F(MmapDumpTest, RestoresAtItsAddressInAFreshProcess) {
    ASSERT_EQ(brp_create_mmap_dump(plain.c_str(), mm.c_str()), 0);
    const auto before = read_file(mm);
    const uint64_t at = get<uint64_t>(before.data(), 8);
    const std::string file = mm;
    EXPECT_TRUE(in_child([&] {
        brp_release_fn release = fake_release;
        void *r = brp_restore_mmap_dump(file.c_str(), &release);
        if (r == nullptr || release != mmapdumpfile_free) return 1;
        if (reinterpret_cast<uintptr_t>(r) != at + 32) return 2;
        if (!check_sample(r).empty())  // walks every pointer, allocates and frees
            return 3;
        release(r);
        return mappings_of(file) == 0 ? 0 : 4;
    }));
    // The child's allocations stayed in its private mapping.
    EXPECT_EQ(read_file(mm), before);
}

TEST_F(MmapDumpTest, RefusedWhenItsAddressIsTaken) {
    ASSERT_EQ(brp_create_mmap_dump(plain.c_str(), mm.c_str()), 0);
    const uint64_t at = get<uint64_t>(read_file(mm).data(), 8);
    // Take the recorded address (unless something here holds it already).
    void *block = mmap(reinterpret_cast<void *>(at), 4096, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    brp_release_fn release = fake_release;
    CaptureStderr();
    void *r = brp_restore_mmap_dump(mm.c_str(), &release);
    EXPECT_EQ(GetCapturedStderr(), "");  // a taken address is not an error of the file
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(release, fake_release);
    EXPECT_EQ(mappings_of(mm), 0);
    if (block == reinterpret_cast<void *>(at)) munmap(block, 4096);
}

TEST_F(MmapDumpTest, FailedMakerLeavesNoAcceptableFile) {
    ASSERT_EQ(brp_create_mmap_dump(plain.c_str(), mm.c_str()), 0);
    const auto good = read_file(plain);
    const uint64_t n = get<uint64_t>(good.data(), 13);
    struct Case {
        const char *what;
        std::function<void(std::vector<unsigned char> &)> damage;
    };
    const Case cases[] = {
        {"record target outside", [](auto &v) { put<uint64_t>(v.data(), 29, 4096); }},
        {"record pos outside", [](auto &v) { put<uint64_t>(v.data(), 21 + 16, 4090); }},
        {"flipped image byte", [n](auto &v) { v[21 + 16 * n + 1000] ^= 4; }},
        // A record that rewrites the region's size field: the image header
        // would claim more bytes than the file holds.
        {"record over the size field",
         [n](auto &v) {
             unsigned char rec[16];
             put<uint64_t>(rec, 0, 8);
             put<uint64_t>(rec, 8, 100);
             v.insert(v.begin() + 21, rec, rec + sizeof rec);
             put<uint64_t>(v.data(), 13, n + 1);
         }},
    };
    for (const auto &c : cases) {
        // Start from a valid mmap dump each time.
        ASSERT_EQ(brp_create_mmap_dump(plain.c_str(), mm.c_str()), 0);
        auto bytes = good;
        c.damage(bytes);
        const std::string bad = dir.file("bad.dump");
        write_file(bad, bytes);
        EXPECT_EQ(brp_create_mmap_dump(bad.c_str(), mm.c_str()), -1) << c.what;
        const auto f = read_file(mm);
        EXPECT_TRUE(f.size() < 4 || get<uint32_t>(f.data(), 0) != 28u) << c.what;
        EXPECT_TRUE(in_child([&] {
            brp_release_fn release = fake_release;
            return brp_restore_mmap_dump(mm.c_str(), &release) == nullptr && release == fake_release
                       ? 0
                       : 1;
        })) << c.what;
    }
}

TEST_F(MmapDumpTest, MakerRefusals) {
    const auto good = read_file(plain);
    struct Case {
        const char *what;
        std::function<void(std::vector<unsigned char> &)> damage;
    };
    const Case cases[] = {
        {"marker", [](auto &v) { v[0] = 0; }},
        {"size 0", [](auto &v) { put<uint64_t>(v.data(), 1, 0); }},
        {"checksum 0", [](auto &v) { put<uint32_t>(v.data(), 9, 0); }},
        {"size beyond file", [](auto &v) { put<uint64_t>(v.data(), 1, uint64_t{1} << 40); }},
        {"records beyond file", [](auto &v) { put<uint64_t>(v.data(), 13, ~uint64_t{0} >> 1); }},
        {"truncated header", [](auto &v) { v.resize(15); }},
    };
    const std::string dest = dir.file("never.mmap");
    for (const auto &c : cases) {
        auto bytes = good;
        c.damage(bytes);
        const std::string bad = dir.file("bad.dump");
        write_file(bad, bytes);
        EXPECT_EQ(brp_create_mmap_dump(bad.c_str(), dest.c_str()), -1) << c.what;
        EXPECT_FALSE(std::ifstream(dest).good())
            << c.what;  // refused before the destination is opened
    }
    EXPECT_EQ(brp_create_mmap_dump(dir.file("missing").c_str(), dest.c_str()), -1);

    CaptureStderr();
    EXPECT_EQ(brp_create_mmap_dump(plain.c_str(), dir.file("no/such/dir/x.mmap").c_str()), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "open(dumpfile, O_CREAT | O_RDWR, 0644): No such file or directory\n");
}

// Nothing of an mmap dump is read or rebased at restore: its checksum is what
// refuses a changed byte anywhere after the magic, and a changed checksum.
// A file without one (zero) is restored as it is.
TEST_F(MmapDumpTest, ChecksumRefusesAChangedByte) {
    ASSERT_EQ(brp_create_mmap_dump(plain.c_str(), mm.c_str()), 0);
    const auto good = read_file(mm);
    struct Case {
        const char *what;
        std::size_t at;
        bool zero_checksum;
        bool restores;
    };
    const Case cases[] = {
        {"intact", 0, false, true},
        {"checksum", 5, false, false},
        {"image byte", 32 + 200, false, false},
        {"last byte", good.size() - 1, false, false},
        {"no checksum", 0, true, true},
    };
    for (const auto &c : cases) {
        auto bytes = good;
        if (c.at != 0) bytes[c.at] ^= 0x20;
        if (c.zero_checksum) put<uint32_t>(bytes.data(), 4, 0);
        const std::string path = dir.file("one.mmap");
        write_file(path, bytes);
        EXPECT_TRUE(in_child([&] {
            brp_release_fn release = fake_release;
            void *r = brp_restore_mmap_dump(path.c_str(), &release);
            if (r != nullptr) mmapdumpfile_free(r);
            return (r != nullptr) == c.restores ? 0 : 1;
        })) << c.what;
    }
}

TEST_F(MmapDumpTest, RestoreRefusals) {
    ASSERT_EQ(brp_create_mmap_dump(plain.c_str(), mm.c_str()), 0);
    const auto good = read_file(mm);
    struct Case {
        const char *what;
        std::function<void(std::vector<unsigned char> &)> damage;
    };
    const Case cases[] = {
        {"empty", [](auto &v) { v.clear(); }},
        {"short header", [](auto &v) { v.resize(31); }},
        {"magic", [](auto &v) { put<uint32_t>(v.data(), 0, 29); }},
        {"no address", [](auto &v) { put<uint64_t>(v.data(), 8, 0); }},
        {"data offset", [](auto &v) { put<uint64_t>(v.data(), 16, 4096); }},
        {"size beyond file", [](auto &v) { put<uint64_t>(v.data(), 24, 4097); }},
        {"absurd size", [](auto &v) { put<uint64_t>(v.data(), 24, ~uint64_t{0} - 31); }},
        {"truncated data", [](auto &v) { v.resize(v.size() - 1); }},
        {"region size larger", [](auto &v) { put<uint64_t>(v.data(), 32 + 8, uint64_t{1} << 20); }},
        {"region size smaller", [](auto &v) { put<uint64_t>(v.data(), 32 + 8, 4095); }},
        // S shorter than the region header: the header the region operations
        // read is the file's next bytes, which claim a larger region.
        {"empty image before a region header", [](auto &v) { put<uint64_t>(v.data(), 24, 0); }},
        {"image shorter than its header",
         [](auto &v) {
             put<uint64_t>(v.data(), 24, 40);
             put<uint64_t>(v.data(), 32 + 8, 40);
         }},
    };
    // Each damage is refused with the file's checksum and without one (a
    // maker that left bytes 4 to 7 zero), so the checks behind it are seen.
    for (const auto &c : cases) {
        for (bool checksum : {true, false}) {
            auto bytes = good;
            if (!checksum) put<uint32_t>(bytes.data(), 4, 0);
            c.damage(bytes);
            const std::string bad = dir.file("bad.mmap");
            write_file(bad, bytes);
            EXPECT_TRUE(in_child([&] {
                brp_release_fn release = fake_release;
                void *r = brp_restore_mmap_dump(bad.c_str(), &release);
                return r == nullptr && release == fake_release && mappings_of(bad) == 0 ? 0 : 1;
            })) << c.what
                << (checksum ? "" : " (no checksum)");
        }
    }
    brp_release_fn release = fake_release;
    EXPECT_EQ(brp_restore_mmap_dump(dir.file("missing").c_str(), &release), nullptr);
    EXPECT_EQ(release, fake_release);
    mmapdumpfile_free(nullptr);
}

}  // namespace
