// Shared storage benchmarks. Each figure is read as a ratio against the
// baseline measured in the same run:
//  - restoring a 256 MiB plain dump against read() + memcpy of the same bytes;
//  - restoring an mmap dump of 1 GiB against one of 1 MiB (sparse files);
//  - map_get_ of present keys against std::unordered_map::find;
//  - writing a plain dump against fwrite of the same bytes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared-storage/dumper/crc32.h"
#include "shared-storage/region.h"
#include "shared-storage/string_map.h"

namespace {

const std::string bench_dir = [] {
    char tmpl[] = "/tmp/vrex-storage-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl);
}();

struct cleanup {
    ~cleanup() {
        for (const char *f :
             {"/plain.dump", "/small.mmap", "/large.mmap", "/write.dump", "/write.raw"})
            std::remove((bench_dir + f).c_str());
        rmdir(bench_dir.c_str());
    }
} cleanup_at_exit;

constexpr uint64_t plain_size = uint64_t{256} << 20;

/* A region of size bytes with a pointer table, a few pointers and a
 * pseudo-random payload, built the same way wherever it lies. */
void build_region(unsigned char *r, uint64_t size) {
    brp_malloc_init2(r, size);
    brp_make_pointers_table(r, 16);
    auto *blob = static_cast<unsigned char *>(brp_malloc(r, size - 4096));
    uint64_t x = 0x9E3779B97F4A7C15u;
    for (uint64_t i = 0; i + 8 <= size - 4096; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(blob + i, &x, 8);
    }
    for (int i = 0; i < 16; ++i)
        brp_set_pointer_to_number(r, static_cast<uint64_t>(i), blob + i * 1000003);
}

const std::string &plain_dump() {
    static const std::string path = [] {
        const std::string p = bench_dir + "/plain.dump";
        auto *a = static_cast<unsigned char *>(std::malloc(plain_size));
        auto *b = static_cast<unsigned char *>(std::malloc(plain_size));
        build_region(a, plain_size);
        build_region(b, plain_size);
        if (brp_dump_area(a, b, p.c_str(), BRP_DUMP_KEY) != 0) std::abort();
        std::free(a);
        std::free(b);
        return p;
    }();
    return path;
}

/* Baseline: read the image bytes of the same file into a buffer and copy
 * them once more, both buffers already in memory. */
void BM_PlainRestoreBaseline_ReadMemcpy(benchmark::State &state) {
    const std::string &path = plain_dump();
    std::vector<unsigned char> a(plain_size, 1), b(plain_size, 2);
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY);
        uint64_t done = 0;
        while (done < plain_size) {
            const ssize_t n = pread(fd, a.data() + done, plain_size - done,
                                    static_cast<off_t>(21 + 16 * 16 + done));
            if (n <= 0) break;
            done += static_cast<uint64_t>(n);
        }
        close(fd);
        std::memcpy(b.data(), a.data(), plain_size);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain_size));
}
BENCHMARK(BM_PlainRestoreBaseline_ReadMemcpy)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_PlainRestore(benchmark::State &state) {
    const std::string &path = plain_dump();
    // One restore before timing: memory this virtual machine's guest has
    // never touched costs a host-level fault on first use, which the
    // baseline (whose buffers are already in use) does not pay either.
    std::free(brp_restore_dump(path.c_str(), BRP_DUMP_KEY));
    for (auto _ : state) {
        void *r = brp_restore_dump(path.c_str(), BRP_DUMP_KEY);
        if (r == nullptr) state.SkipWithError("restore failed");
        benchmark::DoNotOptimize(r);
        std::free(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain_size));
}
BENCHMARK(BM_PlainRestore)->Unit(benchmark::kMillisecond)->Iterations(8);

/* A sparse mmap dump of size bytes whose recorded address is free here. */
std::string sparse_mmap_dump(const char *name, uint64_t size) {
    const std::string path = bench_dir + name;
    void *probe =
        mmap(nullptr, size + 32, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    munmap(probe, size + 32);
    unsigned char hdr[32] = {};
    const uint32_t magic = 28;
    const uint64_t at = reinterpret_cast<uintptr_t>(probe), off = 32;
    std::memcpy(hdr, &magic, 4);
    std::memcpy(hdr + 8, &at, 8);
    std::memcpy(hdr + 16, &off, 8);
    std::memcpy(hdr + 24, &size, 8);
    const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0 || pwrite(fd, hdr, sizeof hdr, 0) != 32 ||
        ftruncate(fd, static_cast<off_t>(size + 32)) != 0)
        std::abort();
    close(fd);
    return path;
}

/* Restore and release, timed together. */
void mmap_restore(benchmark::State &state, const std::string &path) {
    for (auto _ : state) {
        brp_release_fn release = nullptr;
        void *r = brp_restore_mmap_dump(path.c_str(), &release);
        if (r == nullptr) {
            state.SkipWithError("restore failed");
            break;
        }
        benchmark::DoNotOptimize(r);
        release(r);
    }
}

/* The restore alone (manual time); the release, whose page-table teardown
 * walks the whole mapped range, is left out of the timing. */
void mmap_restore_only(benchmark::State &state, const std::string &path) {
    for (auto _ : state) {
        brp_release_fn release = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        void *r = brp_restore_mmap_dump(path.c_str(), &release);
        const auto t1 = std::chrono::steady_clock::now();
        if (r == nullptr) {
            state.SkipWithError("restore failed");
            break;
        }
        benchmark::DoNotOptimize(r);
        release(r);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

const std::string &small_mmap() {
    static const std::string path = sparse_mmap_dump("/small.mmap", uint64_t{1} << 20);
    return path;
}
const std::string &large_mmap() {
    static const std::string path = sparse_mmap_dump("/large.mmap", uint64_t{1} << 30);
    return path;
}

void BM_MmapRestore_1MiB(benchmark::State &state) { mmap_restore_only(state, small_mmap()); }
BENCHMARK(BM_MmapRestore_1MiB)->UseManualTime()->MinTime(0.2);
void BM_MmapRestore_1GiB(benchmark::State &state) { mmap_restore_only(state, large_mmap()); }
BENCHMARK(BM_MmapRestore_1GiB)->UseManualTime()->MinTime(0.2);
void BM_MmapRestoreAndRelease_1MiB(benchmark::State &state) { mmap_restore(state, small_mmap()); }
BENCHMARK(BM_MmapRestoreAndRelease_1MiB)->MinTime(0.2);
void BM_MmapRestoreAndRelease_1GiB(benchmark::State &state) { mmap_restore(state, large_mmap()); }
BENCHMARK(BM_MmapRestoreAndRelease_1GiB)->MinTime(0.2);

/* Keys: the names of PHP's internal functions. */
const std::vector<std::string> &function_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        std::ifstream in(std::string(VREX_TEST_DATA_DIR) + "/php-functions.txt");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) v.push_back(line);
        if (v.empty())
            for (int i = 0; i < 1000; ++i) v.push_back("function_" + std::to_string(i));
        std::shuffle(v.begin(), v.end(), std::mt19937(1));
        return v;
    }();
    return names;
}

void BM_MapGetBaseline_UnorderedMap(benchmark::State &state) {
    const auto &names = function_names();
    std::unordered_map<std::string, uint64_t> m;
    for (std::size_t i = 0; i < names.size(); ++i) m.emplace(names[i], i);
    std::size_t i = 0;
    for (auto _ : state) {
        auto it = m.find(names[i]);
        benchmark::DoNotOptimize(it);
        if (++i == names.size()) i = 0;
    }
}
BENCHMARK(BM_MapGetBaseline_UnorderedMap)->MinTime(0.2);

void BM_MapGet(benchmark::State &state) {
    const auto &names = function_names();
    string_map m{};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const uint64_t v = i;
        map_set_(&m, names[i].c_str(), &v, sizeof v);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        void *p = map_get_(&m, names[i].c_str());
        benchmark::DoNotOptimize(p);
        if (++i == names.size()) i = 0;
    }
    map_deinit_(&m);
}
BENCHMARK(BM_MapGet)->MinTime(0.2);

constexpr uint64_t write_size = uint64_t{64} << 20;

void BM_PlainWriteBaseline_Fwrite(benchmark::State &state) {
    std::vector<unsigned char> a(write_size);
    build_region(a.data(), write_size);
    const std::string path = bench_dir + "/write.raw";
    for (auto _ : state) {
        std::FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(a.data(), 1, write_size, f);
        std::fclose(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * write_size));
}
BENCHMARK(BM_PlainWriteBaseline_Fwrite)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_PlainWrite(benchmark::State &state) {
    std::vector<unsigned char> a(write_size), b(write_size);
    build_region(a.data(), write_size);
    build_region(b.data(), write_size);
    const std::string path = bench_dir + "/write.dump";
    for (auto _ : state)
        if (brp_dump_area(a.data(), b.data(), path.c_str(), BRP_DUMP_KEY) != 0)
            state.SkipWithError("dump failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * write_size));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->Iterations(4);

/* The checksum alone, on 1 MiB in cache, against memcpy of the same bytes. */
constexpr std::size_t crc_size = 1 << 20;

void BM_Crc32Baseline_Memcpy(benchmark::State &state) {
    std::vector<std::byte> a(crc_size, std::byte{1}), b(crc_size);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), crc_size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * crc_size));
}
BENCHMARK(BM_Crc32Baseline_Memcpy)->MinTime(0.1);

void BM_Crc32Tables(benchmark::State &state) {
    std::vector<std::byte> a(crc_size, std::byte{1});
    for (auto _ : state) benchmark::DoNotOptimize(vrex::storage::crc32_update_tables(0, a));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * crc_size));
}
BENCHMARK(BM_Crc32Tables)->MinTime(0.1);

void BM_Crc32Clmul(benchmark::State &state) {
    std::vector<std::byte> a(crc_size, std::byte{1});
    for (auto _ : state) benchmark::DoNotOptimize(vrex::storage::crc32_update_clmul(0, a));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * crc_size));
}
BENCHMARK(BM_Crc32Clmul)->MinTime(0.1);

}  // namespace

BENCHMARK_MAIN();
