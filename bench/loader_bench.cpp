// Loading a region database from its mmap dump: the cost must not grow with
// the size of the image. The same database content is stored in two mmap
// dumps whose regions are declared 1 MiB and 1 GiB large; the large one is a
// sparse file (header, pointer table and root in the first pages, the rest a
// free block that was never written). Each iteration is one
// vrex_make_global_copy + vrex_free_global_copy. A plain-dump load of the
// 1 MiB image runs as a reference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "compiler/region_builder.h"
#include "database/loader.h"
#include "shared-storage/region.h"
#include "vrex.h"

namespace {

namespace rb = vrex::build::region;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kBuildSize = 512 * 1024;  // the part of the region that is written

rb::Database content() {
    rb::Database db;
    db.db_sig = 7;
    for (int i = 0; i < 300; ++i)
        db.functions.push_back({"function_" + std::to_string(i), static_cast<char>('A' + i % 26)});
    db.mnemonics = {{"E", "EVAL"}, {"X", "EXEC"}};
    for (int i = 0; i < 50; ++i) {
        rb::Rule r;
        r.id = 1000 + i;
        r.name = "rule " + std::to_string(i);
        r.pattern = rb::Pattern::re("needle_" + std::to_string(i) + "\\s*\\(");
        db.rules.push_back(r);
    }
    db.groups.push_back({.id = 1, .name = "core", .enabled = 1, .rules = {0, 1, 2}});
    return db;
}

template <typename T>
T load(const unsigned char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Writes an mmap dump whose region is declared `declared` bytes large but
// whose content fits the first kBuildSize bytes. The region is built in place
// at the address the dump records, so no relocation is needed; the tail is a
// free block and stays a hole in the file.
void write_sparse_mmap_dump(const std::string &path, uint64_t declared) {
    const uint64_t map_len = declared + 32;
    void *at = ::mmap(nullptr, map_len, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("mmap");
    auto *base = static_cast<unsigned char *>(at);
    unsigned char *region = base + 32;
    if (brp_malloc_init2(region, kBuildSize) != 0) throw std::runtime_error("init");
    if (brp_make_pointers_table(region, 1) != 0) throw std::runtime_error("table");
    rb::Arena arena(region);
    const rb::Database db = content();
    brp_set_pointer_to_number(region, 0, rb::build_database(arena, db));

    // The last block must be the free rest; it grows to the declared end.
    uint64_t off = BRP_HEADER_SIZE, last = 0;
    while (off + BRP_BLOCK_HEADER_SIZE < kBuildSize && region[off] == 'B' &&
           region[off + 1] == 'R') {
        last = off;
        off += BRP_BLOCK_HEADER_SIZE + load<uint64_t>(region + off + 2);
    }
    if (region[last + 10] != 'F') throw std::runtime_error("no free rest");
    const uint64_t rest = load<uint64_t>(region + last + 2) + (declared - kBuildSize);
    std::memcpy(region + last + 2, &rest, 8);
    std::memcpy(region + offsetof(brp_region_header, size), &declared, 8);

    const uint32_t magic = 28;
    const uint64_t data_offset = 32;
    std::memset(base, 0, 32);
    std::memcpy(base, &magic, 4);
    std::memcpy(base + 8, &at, 8);
    std::memcpy(base + 16, &data_offset, 8);
    std::memcpy(base + 24, &declared, 8);

    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) throw std::runtime_error("open " + path);
    const bool ok =
        ::pwrite(fd, base, 32 + kBuildSize, 0) == static_cast<ssize_t>(32 + kBuildSize) &&
        ::ftruncate(fd, static_cast<off_t>(map_len)) == 0;
    ::close(fd);
    ::munmap(at, map_len);
    if (!ok) throw std::runtime_error("write " + path);
}

void set_mtime(const std::string &path, long sec) {
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// A data root holding the database as a sparse mmap dump of the given size
// (0: as an ordinary plain dump only).
const std::string &root_for(uint64_t declared) {
    static std::map<uint64_t, std::string> roots;
    auto it = roots.find(declared);
    if (it != roots.end()) return it->second;
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vrex-loader-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    const std::string root = tmpl + "/";
    {
        rb::Stage stage(root);
        stage.create_lock_file();
        if (declared == 0) {
            stage.write_database(content(), rb::Location::b,
                                 rb::Forms{.plain = true, .mmap = false});
        } else {
            stage.write_file(".rules", "older plain dump, not read");
            write_sparse_mmap_dump(root + ".rulesdump", declared);
            set_mtime(root + ".rules", 100);
            set_mtime(root + ".rulesdump", 200);
        }
    }
    std::atexit([] {
        for (auto &[size, dir] : roots) std::filesystem::remove_all(dir);
    });
    return roots.emplace(declared, root).first->second;
}

void BM_LoadMmapDump(benchmark::State &state) {
    const uint64_t declared = static_cast<uint64_t>(state.range(0)) * kMiB;
    vrex_set_data_root(root_for(declared).c_str());
    for (auto _ : state) {
        const int rc = vrex_make_global_copy(nullptr);
        if (rc != 0 || db_region_release != &mmapdumpfile_free ||
            brp_get_region_size(db_region) != declared) {
            state.SkipWithError("the mmap dump was not loaded");
            break;
        }
        benchmark::DoNotOptimize(global_data);
        vrex_free_global_copy();
    }
    vrex_set_data_root(nullptr);
    state.counters["image_MiB"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_LoadMmapDump)->Arg(1)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_LoadPlainDump(benchmark::State &state) {
    vrex_set_data_root(root_for(0).c_str());
    for (auto _ : state) {
        if (vrex_make_global_copy(nullptr) != 0 || db_region_release != &free) {
            state.SkipWithError("the plain dump was not loaded");
            break;
        }
        benchmark::DoNotOptimize(global_data);
        vrex_free_global_copy();
    }
    vrex_set_data_root(nullptr);
}
BENCHMARK(BM_LoadPlainDump)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
