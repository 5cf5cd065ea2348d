// Worker start against what a user would otherwise do, in the same run:
//
//  load/mmap/N, load/plain/N   vrex_make_global_copy + vrex_free_global_copy of
//                              a region database of N MiB from its mmap dump
//                              and from its plain dump;
//  load/read_memcpy/N          the floor of any loader of a plain file: read
//                              the same N MiB into a fresh heap block
//                              (pread into a 128 KiB buffer, memcpy into the block);
//  load/pd, load/pd_read_memcpy the compiled pattern database (.rules.v2) the
//                              same way, against read + memcpy of its file;
//  checksum/unscramble_crc     the plain dump's unscrambling and checksum pass
//                              over 64 MiB in memory, against
//  checksum/bytewise_crc       a byte-at-a-time table CRC of the same bytes.
//
// The databases are the region database of 100 rules that vrex-rulec compiles
// from the public rule set's PHP patterns (bench_support.h), padded to N MiB
// with a free block: in the mmap dumps of 1 and 64 MiB and 1 GiB the padding
// is a hole of a sparse file; in every plain dump it is real bytes that the
// loader reads, unscrambles and checksums.
//
//   startup_bench --memory [--size MiB] [--procs N]
//                   resident, proportional and private-dirty memory of N
//                   processes (default 8) that each load the same mmap dump
//                   (default 256 MiB, padding written), and of N that load the
//                   plain dump, each against one process alone (TSV).
//   VREX_BENCH_QUICK=1  leaves out the 1 GiB databases.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "database/loader.h"
#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/scramble.h"
#include "shared-storage/region.h"
#include "vrex.h"

namespace {

using namespace vrex_bench;
using vrex::storage::crc32_update;
using vrex::storage::scrambler;
using vrex::storage::unscrambler;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr std::size_t kChunk = 128 * 1024;

bool quick() {
    const char *q = std::getenv("VREX_BENCH_QUICK");
    return q != nullptr && std::strcmp(q, "1") == 0;
}

template <class T>
T load_le(const unsigned char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store_le(unsigned char *p, T v) {
    std::memcpy(p, &v, sizeof v);
}

void write_all(int fd, const void *p, std::size_t n, uint64_t off) {
    const auto *c = static_cast<const unsigned char *>(p);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, c, n, static_cast<off_t>(off));
        if (w <= 0) throw std::runtime_error("write failed");
        c += w;
        n -= static_cast<std::size_t>(w);
        off += static_cast<uint64_t>(w);
    }
}

void set_mtime(const std::string &path, long sec) {
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// ------------------------------------------------------------ padded images

// The base database: the image bytes of a plain dump as its writer held
// them, and its relocation records.
struct BaseImage {
    std::vector<unsigned char> image;
    std::vector<unsigned char> relocs;  // N records of 16 bytes, as stored
    uint64_t nrelocs = 0;
};

const BaseImage &base_image() {
    static const BaseImage base = [] {
        const std::string root = data_root("region-100", region_source(100), {"--form", "region"});
        const std::string dump = slurp(root + ".rules");
        const auto *p = reinterpret_cast<const unsigned char *>(dump.data());
        if (dump.size() < 21 || p[0] != BRP_DUMP_MARKER) throw std::runtime_error("bad plain dump");
        BaseImage b;
        const uint64_t size = load_le<uint64_t>(p + 1);
        b.nrelocs = load_le<uint64_t>(p + 13);
        const uint64_t image_at = 21 + 16 * b.nrelocs;
        if (image_at + size > dump.size()) throw std::runtime_error("short plain dump");
        b.relocs.assign(p + 21, p + image_at);
        b.image.resize(size);
        unscrambler u(BRP_DUMP_KEY);
        u.run({reinterpret_cast<const std::byte *>(p + image_at), size},
              reinterpret_cast<std::byte *>(b.image.data()));
        if (crc32_update(0, {reinterpret_cast<const std::byte *>(b.image.data()), size}) !=
            load_le<uint32_t>(p + 9))
            throw std::runtime_error("checksum of the base image");
        return b;
    }();
    return base;
}

// The base image grown to `size` bytes: the region header's size, and a free
// block from the end of the block chain to the new end (or the last block,
// when free, grown to it).
std::vector<unsigned char> padded_head(uint64_t size) {
    std::vector<unsigned char> img = base_image().image;
    const uint64_t old = img.size();
    if (size < old + 64) throw std::runtime_error("database larger than the padded size");
    uint64_t b = BRP_HEADER_SIZE, last = 0;
    for (;;) {
        const uint64_t n = b + BRP_BLOCK_HEADER_SIZE + load_le<uint64_t>(&img[b + 2]);
        last = b;
        if (!(n < old && old - n > BRP_BLOCK_HEADER_SIZE && img[n] == 'B' && img[n + 1] == 'R'))
            break;
        b = n;
    }
    const uint64_t chain_end = last + BRP_BLOCK_HEADER_SIZE + load_le<uint64_t>(&img[last + 2]);
    store_le<uint64_t>(&img[8], size);
    if (img[last + 10] == 'F') {
        store_le<uint64_t>(&img[last + 2], size - last - BRP_BLOCK_HEADER_SIZE);
    } else {
        img.resize(chain_end + BRP_BLOCK_HEADER_SIZE, 0);
        img[chain_end] = 'B';
        img[chain_end + 1] = 'R';
        store_le<uint64_t>(&img[chain_end + 2], size - chain_end - BRP_BLOCK_HEADER_SIZE);
        img[chain_end + 10] = 'F';
    }
    return img;  // bytes beyond it are padding
}

// Padding bytes at image offset off: zero, or a pseudo-random stream.
uint64_t pad_word(uint64_t w) {
    uint64_t x = (w + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return x ^ (x >> 32);
}

void padding(unsigned char *out, std::size_t n, uint64_t off, bool filled) {
    if (!filled) {
        std::memset(out, 0, n);
        return;
    }
    auto byte = [](uint64_t at) {
        return static_cast<unsigned char>(pad_word(at / 8) >> (8 * (at % 8)));
    };
    std::size_t i = 0;
    for (; i < n && (off + i) % 8 != 0; ++i) out[i] = byte(off + i);
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = pad_word((off + i) / 8);
        std::memcpy(out + i, &w, 8);
    }
    for (; i < n; ++i) out[i] = byte(off + i);
}

void write_plain_dump(const std::string &path, uint64_t size, bool filled) {
    const BaseImage &base = base_image();
    const std::vector<unsigned char> head = padded_head(size);
    std::vector<unsigned char> chunk(kChunk), out(kChunk);
    // First pass: the checksum of the image.
    uint32_t crc = crc32_update(0, {reinterpret_cast<const std::byte *>(head.data()), head.size()});
    for (uint64_t off = head.size(); off < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, size - off));
        padding(chunk.data(), n, off, filled);
        crc = crc32_update(crc, {reinterpret_cast<const std::byte *>(chunk.data()), n});
        off += n;
    }
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    unsigned char hdr[21];
    hdr[0] = BRP_DUMP_MARKER;
    store_le<uint64_t>(hdr + 1, size);
    store_le<uint32_t>(hdr + 9, crc);
    store_le<uint64_t>(hdr + 13, base.nrelocs);
    write_all(fd, hdr, sizeof hdr, 0);
    write_all(fd, base.relocs.data(), base.relocs.size(), 21);
    const uint64_t at = 21 + base.relocs.size();
    scrambler s(BRP_DUMP_KEY);
    for (uint64_t off = 0; off < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, size - off));
        for (std::size_t i = 0; i < n;) {  // image bytes, then padding
            if (off + i < head.size()) {
                const std::size_t m =
                    static_cast<std::size_t>(std::min<uint64_t>(n - i, head.size() - off - i));
                std::memcpy(chunk.data() + i, head.data() + off + i, m);
                i += m;
            } else {
                padding(chunk.data() + i, n - i, off + i, filled);
                i = n;
            }
        }
        s.run({reinterpret_cast<const std::byte *>(chunk.data()), n},
              reinterpret_cast<std::byte *>(out.data()));
        write_all(fd, out.data(), n, at + off);
        off += n;
    }
    // Written back now: pages of a fresh file would count as dirty in
    // every process that maps them.
    ::fsync(fd);
    ::close(fd);
}

// An mmap dump recorded at address `at`: the image with its pointers rebased
// there; the padding is a hole unless filled.
void write_mmap_dump(const std::string &path, uint64_t size, bool filled, uint64_t at) {
    const BaseImage &base = base_image();
    std::vector<unsigned char> head = padded_head(size);
    for (uint64_t i = 0; i < base.nrelocs; ++i) {
        const uint64_t pos = load_le<uint64_t>(&base.relocs[16 * i]);
        const uint64_t target = load_le<uint64_t>(&base.relocs[16 * i + 8]);
        if (pos + 8 > head.size()) throw std::runtime_error("relocation outside the image");
        store_le<uint64_t>(&head[pos], at + 32 + target);
    }
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    unsigned char hdr[32] = {};
    store_le<uint32_t>(hdr, 28);
    store_le<uint64_t>(hdr + 8, at);
    store_le<uint64_t>(hdr + 16, 32);
    store_le<uint64_t>(hdr + 24, size);
    write_all(fd, hdr, sizeof hdr, 0);
    write_all(fd, head.data(), head.size(), 32);
    if (filled) {
        std::vector<unsigned char> chunk(kChunk);
        for (uint64_t off = head.size(); off < size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, size - off));
            padding(chunk.data(), n, off, true);
            write_all(fd, chunk.data(), n, 32 + off);
            off += n;
        }
    }
    if (::ftruncate(fd, static_cast<off_t>(size + 32)) != 0) throw std::runtime_error("ftruncate");
    ::fsync(fd);
    ::close(fd);
}

struct Roots {
    std::string plain;  // data root with the plain dump only
    std::string mmap;   // data root whose mmap dump is chosen
};

// The data roots of a database padded to mib MiB, made once per content.
const Roots &roots(uint64_t mib, bool filled) {
    static std::map<std::pair<uint64_t, bool>, Roots> made;
    auto it = made.find({mib, filled});
    if (it != made.end()) return it->second;
    const uint64_t size = mib * kMiB;
    // Far from where the system puts mappings, libraries and the heap; each
    // database has its own 64 GiB slot.
    const uint64_t slot = static_cast<uint64_t>(std::bit_width(mib)) + (filled ? 32 : 0);
    const uint64_t at = 0x600000000000ull + slot * (uint64_t{64} << 30);
    const std::string dir = work_dir() + "/load-" + std::to_string(mib) + (filled ? "-filled" : "");
    Roots r{dir + "/plain/", dir + "/mmap/"};
    const std::string stamp =
        std::to_string(base_image().image.size()) + " " +
        std::to_string(
            crc32_update(0, {reinterpret_cast<const std::byte *>(base_image().image.data()),
                             base_image().image.size()})) +
        " " + std::to_string(at) + "\n";
    if (slurp(dir + "/stamp") != stamp) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(r.plain);
        fs::create_directories(r.mmap);
        std::ofstream(r.plain + ".vrex-lock");
        std::ofstream(r.mmap + ".vrex-lock");
        write_plain_dump(r.plain + ".rules", size, filled);
        // The loader only stats the plain dump beside an mmap dump that is
        // not older.
        std::ofstream(r.mmap + ".rules") << "older plain dump, not read\n";
        write_mmap_dump(r.mmap + ".rulesdump", size, filled, at);
        set_mtime(r.mmap + ".rules", 100);
        set_mtime(r.mmap + ".rulesdump", 200);
        std::ofstream(dir + "/stamp") << stamp;
    }
    return made.emplace(std::make_pair(mib, filled), r).first->second;
}

// ------------------------------------------------------------ benchmarks

std::vector<uint64_t> sizes() {
    if (quick()) return {1, 64};
    return {1, 64, 1024};
}

void BM_Load(benchmark::State &state, uint64_t mib, bool mmap) {
    const Roots &r = roots(mib, false);
    vrex_set_data_root((mmap ? r.mmap : r.plain).c_str());
    for (auto _ : state) {
        const int rc = vrex_make_global_copy(nullptr);
        if (rc != 0 || (db_region_release == &mmapdumpfile_free) != mmap ||
            brp_get_region_size(db_region) != mib * kMiB) {
            state.SkipWithError(mmap ? "the mmap dump was not loaded"
                                     : "the plain dump was not loaded");
            vrex_free_global_copy();
            break;
        }
        benchmark::DoNotOptimize(global_data);
        vrex_free_global_copy();
    }
    state.counters["MiB"] = static_cast<double>(mib);
}

// Reads `len` bytes from `off` of path into a fresh heap block through a
// 128 KiB buffer, then frees it.
void read_memcpy(const std::string &path, uint64_t off, uint64_t len, unsigned char *buf) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto *block = static_cast<unsigned char *>(std::malloc(len));
    for (uint64_t done = 0; done < len;) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunk, len - done));
        const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(off + done));
        if (n <= 0) break;
        std::memcpy(block + done, buf, static_cast<std::size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(block);
    benchmark::ClobberMemory();
    std::free(block);
}

void BM_ReadMemcpy(benchmark::State &state, uint64_t mib) {
    const Roots &r = roots(mib, false);
    const std::string path = r.plain + ".rules";
    const uint64_t at = 21 + base_image().relocs.size();
    std::vector<unsigned char> buf(kChunk);
    for (auto _ : state) read_memcpy(path, at, mib * kMiB, buf.data());
    state.counters["MiB"] = static_cast<double>(mib);
}

const std::string &pd_root() {
    static const std::string root = data_root("pd", pd_source(), {"--form", "pd"});
    return root;
}

void BM_LoadPd(benchmark::State &state) {
    vrex_set_data_root(pd_root().c_str());
    for (auto _ : state) {
        if (vrex_make_global_copy(nullptr) != 0 || vrex_get_database_version() != 1) {
            state.SkipWithError("the compiled pattern database was not loaded");
            vrex_free_global_copy();
            break;
        }
        benchmark::DoNotOptimize(global_data);
        vrex_free_global_copy();
    }
}

void BM_PdReadMemcpy(benchmark::State &state) {
    const std::string path = pd_root() + ".rules.v2";
    const uint64_t len = fs::file_size(path);
    std::vector<unsigned char> buf(kChunk);
    for (auto _ : state) read_memcpy(path, 0, len, buf.data());
    state.counters["MiB"] = static_cast<double>(len) / kMiB;
}

// The checksum pass over 64 MiB of scrambled bytes in memory.
constexpr std::size_t kPassBytes = 64 * kMiB;

const std::vector<unsigned char> &scrambled() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> plain(kPassBytes), out(kPassBytes);
        padding(plain.data(), plain.size(), 0, true);
        scrambler s(BRP_DUMP_KEY);
        s.run({reinterpret_cast<const std::byte *>(plain.data()), plain.size()},
              reinterpret_cast<std::byte *>(out.data()));
        return out;
    }();
    return bytes;
}

// As the plain-dump restorer does: chunk by chunk, unscramble into the
// block, then checksum the chunk there.
void BM_UnscrambleCrc(benchmark::State &state) {
    const std::vector<unsigned char> &in = scrambled();
    std::vector<unsigned char> block(in.size());
    uint32_t crc = 0;
    for (auto _ : state) {
        unscrambler u(BRP_DUMP_KEY);
        crc = 0;
        for (std::size_t off = 0; off < in.size(); off += kChunk) {
            const std::size_t n = std::min(kChunk, in.size() - off);
            u.run({reinterpret_cast<const std::byte *>(in.data() + off), n},
                  reinterpret_cast<std::byte *>(block.data() + off));
            crc = crc32_update(crc, {reinterpret_cast<const std::byte *>(block.data() + off), n});
        }
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// The textbook CRC: the same polynomial, one table lookup per byte.
void BM_BytewiseCrc(benchmark::State &state) {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        table[i] = c;
    }
    const std::vector<unsigned char> &in = scrambled();
    for (auto _ : state) {
        uint32_t crc = 0;
        for (unsigned char b : in) crc = (crc << 8) ^ table[(crc >> 24) ^ b];
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void register_benchmarks() {
    for (uint64_t mib : sizes()) {
        const std::string m = std::to_string(mib);
        // Each iteration of the large ones reads a whole gigabyte: a few suffice.
        // Each iteration of the large plain loads reads a whole gigabyte: one
        // per repetition suffices. mmap loads are cheap at every size.
        auto fix = [&](benchmark::internal::Benchmark *b, bool reads_all) {
            b->Unit(benchmark::kMillisecond)->UseRealTime();
            if (reads_all && mib >= 1024)
                b->Iterations(1);
            else
                b->MinTime(0.2);
        };
        fix(benchmark::RegisterBenchmark(("load/mmap/" + m).c_str(), BM_Load, mib, true), false);
        fix(benchmark::RegisterBenchmark(("load/plain/" + m).c_str(), BM_Load, mib, false), true);
        fix(benchmark::RegisterBenchmark(("load/read_memcpy/" + m).c_str(), BM_ReadMemcpy, mib),
            true);
    }
    benchmark::RegisterBenchmark("load/pd", BM_LoadPd)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.2);
    benchmark::RegisterBenchmark("load/pd_read_memcpy", BM_PdReadMemcpy)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.2);
    benchmark::RegisterBenchmark("checksum/unscramble_crc", BM_UnscrambleCrc)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2);
    benchmark::RegisterBenchmark("checksum/bytewise_crc", BM_BytewiseCrc)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2);
}

// ------------------------------------------------------------ memory

// procs processes load the database of root and read every page of it; all
// are alive when each reads its own memory. Returns the sums of the growth
// of each process's memory from before the load.
Smaps measure(const std::string &root, int procs, bool expect_mmap) {
    const auto [sum, ok] = process_memory(procs, [&] {
        vrex_set_data_root(root.c_str());
        if (vrex_make_global_copy(nullptr) != 0 ||
            (db_region_release == &mmapdumpfile_free) != expect_mmap)
            return false;
        // A worker reads its database: every page of it.
        const auto *p = static_cast<const volatile unsigned char *>(db_region);
        const uint64_t size = brp_get_region_size(db_region);
        unsigned total = 0;
        for (uint64_t off = 0; off < size; off += 4096) total += p[off];
        benchmark::DoNotOptimize(total);
        return true;
    });
    if (!ok) {
        std::fprintf(stderr, "a process did not load %s as expected\n", root.c_str());
        std::exit(1);
    }
    return sum;
}

int memory(uint64_t mib, int procs) {
    const Roots &r = roots(mib, true);
    // Warm the page cache, so that each measurement reads from it alike.
    for (const std::string &f : {r.plain + ".rules", r.mmap + ".rulesdump"}) {
        std::vector<unsigned char> buf(kChunk);
        read_memcpy(f, 0, fs::file_size(f), buf.data());
    }
    std::printf("form\tprocesses\tMiB\trss_KiB\tpss_KiB\tprivate_dirty_KiB\n");
    for (const bool mmap : {true, false}) {
        for (const int n : {1, procs}) {
            const Smaps s = measure(mmap ? r.mmap : r.plain, n, mmap);
            std::printf("%s\t%d\t%llu\t%ld\t%ld\t%ld\n", mmap ? "mmap" : "plain", n,
                        static_cast<unsigned long long>(mib), s.rss, s.pss, s.private_dirty);
            std::fflush(stdout);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        if (argc >= 2 && std::strcmp(argv[1], "--memory") == 0) {
            uint64_t mib = 256;
            int procs = 8;
            for (int i = 2; i + 1 < argc; i += 2) {
                if (std::strcmp(argv[i], "--size") == 0)
                    mib = std::strtoull(argv[i + 1], nullptr, 10);
                if (std::strcmp(argv[i], "--procs") == 0) procs = std::atoi(argv[i + 1]);
            }
            return memory(mib, procs);
        }
        if (argc >= 2 && std::strcmp(argv[1], "--prepare") == 0) {
            for (uint64_t mib : sizes()) roots(mib, false);
            roots(256, true);
            pd_root();
            return 0;
        }
        register_benchmarks();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "startup_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
