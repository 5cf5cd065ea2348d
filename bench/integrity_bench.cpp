// What checking a database file costs at load: an mmap dump of 1 MiB, 64 MiB
// and 1 GiB restored by the loader's own path (restore_mmap_image):
//   mode 0: as the load was before: no checksum in the file, no manifest (a
//           mapping, nothing read);
//   mode 4: the same file, every page of the mapping read once after the
//           restore (one byte per page): the floor of any check that reads
//           the whole mapping, the kernel's cost of mapping the file's pages;
//   mode 1: the file's own checksum (a CRC-32 pass over the mapping);
//   mode 2: the file's checksum and a SHA-256 manifest beside it;
//   mode 3: the file's checksum and an XXH3-128 manifest (the default): the
//           manifest verifies the mapping and the CRC is not summed again.
// The ratios to mode 0 of the same size are the cost; mode 3 less mode 4 is
// what the checksum's computation adds to reading the pages. The target is
// at most 1 ms per 10 MiB for the manifest's check.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "compiler/manifest_writer.h"
#include "database/image_files.h"
#include "shared-storage/dumper/crc32.h"
#include "shared-storage/region.h"
#include "util/db_file.h"
#include "vrex.h"

namespace {

namespace fs = std::filesystem;

const std::string bench_dir = [] {
    char tmpl[] = "/tmp/vrex-integrity-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
}();

struct cleanup {
    ~cleanup() {
        std::error_code ec;
        fs::remove_all(bench_dir, ec);
    }
} cleanup_at_exit;

// An mmap dump of size image bytes (pseudo-random, no region header) whose
// recorded address is free here, in bench_dir/<mode>-<size>/.rulesdump;
// modes 1 to 3 carry the file's checksum, modes 2 and 3 a manifest beside it.
std::string make_dump(uint64_t size, int mode) {
    const std::string dir = bench_dir + "/" + std::to_string(mode) + "-" + std::to_string(size);
    fs::create_directories(dir);
    const std::string path = dir + "/.rulesdump";
    void *probe =
        mmap(nullptr, size + 32, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    munmap(probe, size + 32);
    std::vector<unsigned char> file(size + 32);
    const uint32_t magic = 28;
    const uint64_t at = reinterpret_cast<uintptr_t>(probe), off = 32;
    std::memcpy(file.data(), &magic, 4);
    std::memcpy(file.data() + 8, &at, 8);
    std::memcpy(file.data() + 16, &off, 8);
    std::memcpy(file.data() + 24, &size, 8);
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (uint64_t i = 32; i + 8 <= file.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(file.data() + i, &x, 8);
    }
    if (mode >= 1) {
        uint32_t crc = vrex::storage::crc32_update(
            0, {reinterpret_cast<const std::byte *>(file.data() + 8), file.size() - 8});
        if (crc == 0) crc = 1;
        std::memcpy(file.data() + 4, &crc, 4);
    }
    const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
        std::abort();
    close(fd);
    if (mode >= 2 && !vrex::build::write_manifest(dir, nullptr,
                                                  mode == 2 ? vrex::manifest::algorithm::sha256
                                                            : vrex::manifest::algorithm::xxh128))
        std::abort();
    return path;
}

const std::string &dump(uint64_t size, int mode) {
    if (mode == 4) mode = 0;
    static std::map<std::pair<uint64_t, int>, std::string> made;
    auto &p = made[{size, mode}];
    if (p.empty()) p = make_dump(size, mode);
    return p;
}

void BM_MmapDumpLoad(benchmark::State &state) {
    const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
    const int mode = static_cast<int>(state.range(1));
    const std::string &path = dump(size, mode);
    vrex_set_data_root(fs::path(path).parent_path().c_str());
    vrex::forget_manifest();
    for (auto _ : state) {
        brp_release_fn release = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        void *r = vrex::restore_mmap_image(path.c_str(), &release);
        if (r == nullptr) {
            state.SkipWithError("restore failed");
            break;
        }
        if (mode == 4) {
            const auto *p = static_cast<const volatile unsigned char *>(r);
            unsigned char sum = 0;
            for (uint64_t at = 0; at < size; at += 4096) sum += p[at];
            benchmark::DoNotOptimize(sum);
        }
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(r);
        release(r);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    vrex_set_data_root(nullptr);
}
BENCHMARK(BM_MmapDumpLoad)
    ->ArgsProduct({{1, 64, 1024}, {0, 4, 1, 2, 3}})
    ->ArgNames({"MiB", "mode"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);

}  // namespace

BENCHMARK_MAIN();
