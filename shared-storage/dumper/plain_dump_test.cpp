#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/image_fixture.h"
#include "shared-storage/dumper/scramble.h"
#include "shared-storage/region.h"

namespace {

using namespace vrex::test;
using vrex::storage::crc32_update;
using vrex::storage::crc32_update_clmul;
using vrex::storage::crc32_update_tables;
using vrex::storage::crc32_update_wide_clmul;

/* The checksum exactly as described: bit by bit, MSB first, from 0. */
uint32_t crc_reference(const unsigned char *p, std::size_t n) {
    uint32_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= uint32_t{p[i]} << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

std::vector<unsigned char> scramble_reference(const std::vector<unsigned char> &in, uint8_t k) {
    std::vector<unsigned char> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        out[i] = i < 2 ? in[i] ^ k : in[i] ^ out[i - 1] ^ out[i - 2] ^ k;
    return out;
}

std::span<const std::byte> as_bytes(const std::vector<unsigned char> &v) {
    return {reinterpret_cast<const std::byte *>(v.data()), v.size()};
}

std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto &b : v) b = static_cast<unsigned char>(rng());
    return v;
}

TEST(Crc32, CheckValue) {
    const std::string digits = "123456789";
    const std::span<const std::byte> d(reinterpret_cast<const std::byte *>(digits.data()),
                                       digits.size());
    EXPECT_EQ(crc32_update(0, d), 0x89A1897Fu);
    EXPECT_EQ(crc32_update_tables(0, d), 0x89A1897Fu);
    EXPECT_EQ(crc_reference(reinterpret_cast<const unsigned char *>(digits.data()), 9),
              0x89A1897Fu);
    EXPECT_EQ(crc32_update(0, {}), 0u);
}

TEST(Crc32, AllMethodsAgreeAndContinue) {
    // The 512-bit method runs where the CPU has it (else it is the 128-bit
    // one): sizes around its 256-byte steps and its 16-byte tail.
    const auto data = random_bytes(5000, 1);
    for (std::size_t n : {0,   1,   7,   8,   15,  16,  63,  64,  65,   127,  128, 255,
                          256, 257, 271, 272, 511, 512, 513, 767, 1000, 4097, 5000}) {
        const uint32_t expect = crc_reference(data.data(), n);
        const std::span<const std::byte> s(reinterpret_cast<const std::byte *>(data.data()), n);
        EXPECT_EQ(crc32_update_tables(0, s), expect) << n;
        EXPECT_EQ(crc32_update_clmul(0, s), expect) << n;
        EXPECT_EQ(crc32_update_wide_clmul(0, s), expect) << n;
        EXPECT_EQ(crc32_update(0, s), expect) << n;
        // Split anywhere, the running value carries over.
        for (std::size_t cut : {std::size_t{0}, n / 3, n / 2, n}) {
            const uint32_t first = crc32_update_clmul(0, s.first(cut));
            EXPECT_EQ(crc32_update_clmul(first, s.subspan(cut)), expect) << n << " cut " << cut;
            const uint32_t wide = crc32_update_wide_clmul(0, s.first(cut));
            EXPECT_EQ(crc32_update_wide_clmul(wide, s.subspan(cut)), expect) << n << " cut " << cut;
        }
    }
}

TEST(Scramble, MatchesDefinitionInAnyChunking) {
    const auto in = random_bytes(3000, 2);
    const uint8_t key = BRP_DUMP_KEY;
    const auto expect = scramble_reference(in, key);
    ASSERT_EQ(expect[0], in[0] ^ key);
    ASSERT_EQ(expect[1], in[1] ^ key);
    for (std::size_t chunk : {1, 2, 3, 4, 5, 8, 9, 11, 16, 17, 1000, 3000}) {
        vrex::storage::scrambler s(key);
        vrex::storage::unscrambler u(key);
        std::vector<unsigned char> out(in.size()), back(in.size());
        for (std::size_t i = 0; i < in.size(); i += chunk) {
            const std::size_t n = std::min(chunk, in.size() - i);
            s.run(as_bytes(in).subspan(i, n), reinterpret_cast<std::byte *>(out.data() + i));
            u.run(as_bytes(out).subspan(i, n), reinterpret_cast<std::byte *>(back.data() + i));
        }
        EXPECT_EQ(out, expect) << chunk;
        EXPECT_EQ(back, in) << chunk;
    }
}

/* A parsed plain dump file. */
struct PlainFile {
    std::vector<unsigned char> raw;
    uint64_t size = 0, n = 0;
    uint32_t crc = 0;
    explicit PlainFile(const std::string &path) : raw(read_file(path)) {
        if (raw.size() >= 21) {
            size = get<uint64_t>(raw.data(), 1);
            crc = get<uint32_t>(raw.data(), 9);
            n = get<uint64_t>(raw.data(), 13);
        }
    }
    struct reloc_rec {
        uint64_t pos, target;
    };
    reloc_rec reloc(uint64_t i) const {
        return {get<uint64_t>(raw.data(), 21 + 16 * i), get<uint64_t>(raw.data(), 29 + 16 * i)};
    }
    std::vector<unsigned char> image() const {
        return {raw.begin() + static_cast<long>(21 + 16 * n), raw.end()};
    }
};

/* The same operations on two regions at different addresses. */
struct Twins {
    uint64_t size;
    std::vector<unsigned char> a, b;
    explicit Twins(uint64_t s) : size(s), a(s), b(s) {
        build_sample(a.data(), s);
        build_sample(b.data(), s);
    }
};

TEST(PlainDump, FileLayoutAndRegionUnchanged) {
    temp_dir dir;
    Twins t(4096);
    const auto before = t.a;
    const std::string path = dir.file("db.dump");
    ASSERT_EQ(brp_dump_area(t.a.data(), t.b.data(), path.c_str(), BRP_DUMP_KEY), 0);
    EXPECT_EQ(t.a, before);  // the region is left as it was

    PlainFile f(path);
    ASSERT_GE(f.raw.size(), 21u);
    EXPECT_EQ(f.raw[0], 28);
    EXPECT_EQ(f.size, 4096u);
    EXPECT_EQ(f.crc, crc_reference(t.a.data(), t.a.size()));
    EXPECT_EQ(f.raw.size(), 21 + 16 * f.n + 4096);
    EXPECT_EQ(f.image(), scramble_reference(t.a, BRP_DUMP_KEY));

    // Every record names an 8-byte place holding an address into the region,
    // and together they cover every place where the twins differ.
    ASSERT_GT(f.n, 10u);
    const uint64_t base = reinterpret_cast<uintptr_t>(t.a.data());
    const uint64_t tbase = reinterpret_cast<uintptr_t>(t.b.data());
    std::vector<bool> covered(4096, false);
    for (uint64_t i = 0; i < f.n; ++i) {
        const auto r = f.reloc(i);
        ASSERT_LE(r.pos + 8, 4096u);
        EXPECT_EQ(get<uint64_t>(t.a.data(), r.pos), base + r.target);
        EXPECT_EQ(get<uint64_t>(t.b.data(), r.pos), tbase + r.target);
        for (uint64_t j = r.pos; j < r.pos + 8; ++j) covered[j] = true;
    }
    for (std::size_t i = 0; i < 4096; ++i)
        if (t.a[i] != t.b[i]) {
            EXPECT_TRUE(covered[i]) << i;
        }
    // The header's own pointers come first: next_elem at 16, the table at 24.
    EXPECT_EQ(f.reloc(0).pos, 16u);
    EXPECT_EQ(f.reloc(1).pos, 24u);
    EXPECT_EQ(f.reloc(1).target, 67u);
}

TEST(PlainDump, RestoreRebasesEveryPointer) {
    temp_dir dir;
    Twins t(4096);
    const std::string path = dir.file("db.dump");
    ASSERT_EQ(brp_dump_area(t.a.data(), t.b.data(), path.c_str(), BRP_DUMP_KEY), 0);
    const PlainFile f(path);
    auto *r = static_cast<unsigned char *>(brp_restore_dump(path.c_str(), BRP_DUMP_KEY));
    ASSERT_NE(r, nullptr);
    // The original bytes with each recorded pointer moved to the new block.
    std::vector<unsigned char> expect = t.a;
    for (uint64_t i = 0; i < f.n; ++i) {
        const auto rec = f.reloc(i);
        put<uint64_t>(expect.data(), rec.pos, reinterpret_cast<uintptr_t>(r) + rec.target);
    }
    EXPECT_EQ(std::memcmp(r, expect.data(), 4096), 0);
    EXPECT_EQ(check_sample(r), "");
    // The original still checks out too (the dump did not touch it).
    EXPECT_EQ(check_sample(t.a.data()), "");
    std::free(r);
}

TEST(PlainDump, NoRelocationsGivesAnExactCopy) {
    temp_dir dir;
    std::vector<unsigned char> a(512);
    ASSERT_EQ(brp_malloc_init2(a.data(), a.size()), 0);
    std::memset(a.data() + 100, 'x', 300);
    const std::string path = dir.file("plain.dump");
    ASSERT_EQ(brp_dump_area(a.data(), a.data(), path.c_str(), 0x33), 0);
    EXPECT_EQ(PlainFile(path).n, 0u);
    void *r = brp_restore_dump(path.c_str(), 0x33);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::memcmp(r, a.data(), a.size()), 0);
    std::free(r);
    // The wrong key unscrambles to other bytes and fails the checksum.
    EXPECT_EQ(brp_restore_dump(path.c_str(), 0x34), nullptr);
}

TEST(PlainDump, RelocationDiscoveryEdgeCases) {
    temp_dir dir;
    const uint64_t S = 256;
    std::vector<unsigned char> a(S), b(S);
    for (auto *m : {&a, &b}) ASSERT_EQ(brp_malloc_init2(m->data(), S), 0);
    // A difference with no address nearby gives no record.
    a[100] = 1;
    b[100] = 2;
    // A pointer in the last 8 bytes of the region is recorded.
    put(a.data(), S - 8, a.data() + 77);
    put(b.data(), S - 8, b.data() + 77);
    // A pointer to the region's first byte is recorded, one to its end is not.
    put(a.data(), 150, a.data());
    put(b.data(), 150, b.data());
    put(a.data(), 200, a.data() + S);
    put(b.data(), 200, b.data() + S);
    const std::string path = dir.file("edge.dump");
    ASSERT_EQ(brp_dump_area(a.data(), b.data(), path.c_str(), BRP_DUMP_KEY), 0);
    const PlainFile f(path);
    ASSERT_EQ(f.n, 2u);
    EXPECT_EQ(f.reloc(0).pos, 150u);
    EXPECT_EQ(f.reloc(0).target, 0u);
    EXPECT_EQ(f.reloc(1).pos, S - 8);
    EXPECT_EQ(f.reloc(1).target, 77u);
    auto *r = static_cast<unsigned char *>(brp_restore_dump(path.c_str(), BRP_DUMP_KEY));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(get<unsigned char *>(r, S - 8), r + 77);
    EXPECT_EQ(get<unsigned char *>(r, 150), r);
    EXPECT_EQ(r[100], 1);
    std::free(r);
}

TEST(PlainDump, WriterResults) {
    temp_dir dir;
    std::vector<unsigned char> raw(256, 0);
    const std::string path = dir.file("none.dump");
    // Not an initialised region: result 0 and no file.
    EXPECT_EQ(brp_dump_area(raw.data(), raw.data(), path.c_str(), BRP_DUMP_KEY), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(brp_malloc_init2(raw.data(), raw.size()), 0);
    EXPECT_EQ(brp_dump_area(raw.data(), raw.data(), dir.file("no/such/dir").c_str(), BRP_DUMP_KEY),
              -1);
    // Without a twin of the same size, nothing is written.
    EXPECT_EQ(brp_dump_area(raw.data(), nullptr, path.c_str(), BRP_DUMP_KEY), -1);
    std::vector<unsigned char> small(128);
    ASSERT_EQ(brp_malloc_init2(small.data(), small.size()), 0);
    EXPECT_EQ(brp_dump_area(raw.data(), small.data(), path.c_str(), BRP_DUMP_KEY), -1);
    EXPECT_FALSE(std::filesystem::exists(path));
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(brp_dump_area(raw.data(), raw.data(), "/dev/full", BRP_DUMP_KEY), -1);
    }
}

TEST(PlainDump, CorruptFilesAreRefused) {
    temp_dir dir;
    Twins t(2048);
    const std::string good = dir.file("good.dump");
    ASSERT_EQ(brp_dump_area(t.a.data(), t.b.data(), good.c_str(), BRP_DUMP_KEY), 0);
    const PlainFile f(good);
    const std::size_t image_at = 21 + 16 * f.n;

    struct Case {
        const char *what;
        std::function<void(std::vector<unsigned char> &)> damage;
    };
    const Case cases[] = {
        {"marker", [](auto &v) { v[0] = 27; }},
        {"size 0", [](auto &v) { put<uint64_t>(v.data(), 1, 0); }},
        {"checksum 0", [](auto &v) { put<uint32_t>(v.data(), 9, 0); }},
        {"checksum off by one",
         [](auto &v) { put<uint32_t>(v.data(), 9, get<uint32_t>(v.data(), 9) ^ 1); }},
        {"flipped image byte", [&](auto &v) { v[image_at + 700] ^= 0x10; }},
        {"flipped last byte", [](auto &v) { v.back() ^= 1; }},
        {"size beyond file",
         [](auto &v) { put<uint64_t>(v.data(), 1, get<uint64_t>(v.data(), 1) + 1); }},
        {"absurd size", [](auto &v) { put<uint64_t>(v.data(), 1, uint64_t{1} << 40); }},
        {"size wraps", [](auto &v) { put<uint64_t>(v.data(), 1, ~uint64_t{0}); }},
        {"records beyond file", [](auto &v) { put<uint64_t>(v.data(), 13, uint64_t{1} << 36); }},
        {"negative record count", [](auto &v) { put<uint64_t>(v.data(), 13, ~uint64_t{0}); }},
        {"one record more",
         [](auto &v) { put<uint64_t>(v.data(), 13, get<uint64_t>(v.data(), 13) + 1); }},
        {"record pos past end", [](auto &v) { put<uint64_t>(v.data(), 21, 2048 - 7); }},
        {"record pos huge", [](auto &v) { put<uint64_t>(v.data(), 21, ~uint64_t{0} - 3); }},
        {"record target at end", [](auto &v) { put<uint64_t>(v.data(), 29, 2048); }},
        {"record target huge", [](auto &v) { put<uint64_t>(v.data(), 29, ~uint64_t{0}); }},
        {"empty file", [](auto &v) { v.clear(); }},
    };
    for (const auto &c : cases) {
        auto bytes = f.raw;
        c.damage(bytes);
        const std::string path = dir.file("bad.dump");
        write_file(path, bytes);
        void *r = brp_restore_dump(path.c_str(), BRP_DUMP_KEY);
        EXPECT_EQ(r, nullptr) << c.what;
        std::free(r);
    }
    // Every truncation is refused.
    for (std::size_t len = 0; len < f.raw.size(); len += (len < 64 ? 1 : 97)) {
        const std::string path = dir.file("short.dump");
        write_file(path, {f.raw.begin(), f.raw.begin() + static_cast<long>(len)});
        EXPECT_EQ(brp_restore_dump(path.c_str(), BRP_DUMP_KEY), nullptr) << len;
    }
    // Random single bit flips anywhere in the file never crash; those in the
    // image are always caught.
    std::mt19937 rng(5);
    for (int i = 0; i < 200; ++i) {
        auto bytes = f.raw;
        const std::size_t at = rng() % bytes.size();
        bytes[at] ^= static_cast<unsigned char>(1u << (rng() % 8));
        const std::string path = dir.file("flip.dump");
        write_file(path, bytes);
        void *r = brp_restore_dump(path.c_str(), BRP_DUMP_KEY);
        if (at >= image_at || at < 13) {
            EXPECT_EQ(r, nullptr) << at;
        }
        std::free(r);
    }
    EXPECT_EQ(brp_restore_dump(dir.file("missing").c_str(), BRP_DUMP_KEY), nullptr);
    EXPECT_EQ(brp_restore_dump(dir.path.c_str(), BRP_DUMP_KEY), nullptr);
    EXPECT_EQ(brp_restore_dump(nullptr, BRP_DUMP_KEY), nullptr);
    // The intact file still restores.
    void *r = brp_restore_dump(good.c_str(), BRP_DUMP_KEY);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(check_sample(r), "");
    std::free(r);
}

TEST(PlainDump, TinyImagesRestoreExactly) {
    // Hand-made images that are not regions still restore byte for byte.
    temp_dir dir;
    const std::vector<unsigned char> body = {'h', 'e', 'l', 'l', 'o'};
    std::vector<unsigned char> file = {28};
    file.resize(21);
    put<uint64_t>(file.data(), 1, body.size());
    put<uint32_t>(file.data(), 9, crc_reference(body.data(), body.size()));
    put<uint64_t>(file.data(), 13, 0);
    const auto scrambled = scramble_reference(body, BRP_DUMP_KEY);
    file.insert(file.end(), scrambled.begin(), scrambled.end());
    const std::string path = dir.file("hello.dump");
    write_file(path, file);
    auto *r = static_cast<unsigned char *>(brp_restore_dump(path.c_str(), BRP_DUMP_KEY));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::memcmp(r, body.data(), body.size()), 0);
    EXPECT_EQ(brp_get_region_size(r), 0u);  // not a region; reading its header stays in bounds
    std::free(r);
}

}  // namespace

namespace {

/* A plain dump file of the image body with the given relocation records. */
std::vector<unsigned char> plain_file(const std::vector<unsigned char> &body,
                                      const std::vector<std::pair<uint64_t, uint64_t>> &relocs) {
    std::vector<unsigned char> file(21 + 16 * relocs.size());
    file[0] = 28;
    put<uint64_t>(file.data(), 1, body.size());
    put<uint32_t>(file.data(), 9, crc_reference(body.data(), body.size()));
    put<uint64_t>(file.data(), 13, relocs.size());
    for (std::size_t i = 0; i < relocs.size(); ++i) {
        put<uint64_t>(file.data(), 21 + 16 * i, relocs[i].first);
        put<uint64_t>(file.data(), 29 + 16 * i, relocs[i].second);
    }
    const auto scrambled = scramble_reference(body, BRP_DUMP_KEY);
    file.insert(file.end(), scrambled.begin(), scrambled.end());
    return file;
}

}  // namespace

TEST(PlainDump, RegionHeaderMustGiveTheImageSize) {
    // A region of 256 bytes with a pointer table, whose header claims more
    // bytes (and more table slots) than the image holds: the region
    // operations would read and write past the restored block.
    temp_dir dir;
    const uint64_t S = 256;
    std::vector<unsigned char> body(S);
    ASSERT_EQ(brp_malloc_init2(body.data(), S), 0);
    ASSERT_EQ(brp_make_pointers_table(body.data(), 4), 0);
    const uint64_t table = get<uint64_t>(body.data(), 24) - reinterpret_cast<uint64_t>(body.data());
    const uint64_t next = get<uint64_t>(body.data(), 16) - reinterpret_cast<uint64_t>(body.data());
    const std::vector<std::pair<uint64_t, uint64_t>> relocs = {{16, next}, {24, table}};

    struct Case {
        const char *what;
        uint64_t header_size;
        uint64_t pointers_count;
        bool restores;
    };
    const Case cases[] = {
        {"consistent", S, 4, true},
        {"size larger than the image", 1u << 20, 4000, false},
        {"size one byte larger", S + 1, 4, false},
        {"size smaller than the image", S - 1, 4, false},
        {"size wraps", ~uint64_t{0}, 4, false},
    };
    for (const auto &c : cases) {
        auto image = body;
        put<uint64_t>(image.data(), 8, c.header_size);
        put<uint64_t>(image.data(), 48, c.pointers_count);
        const std::string path = dir.file("header.dump");
        write_file(path, plain_file(image, relocs));
        void *r = brp_restore_dump(path.c_str(), BRP_DUMP_KEY);
        EXPECT_EQ(r != nullptr, c.restores) << c.what;
        if (r != nullptr) {
            EXPECT_EQ(brp_get_region_size(r), S);
            EXPECT_EQ(brp_get_pointer_with_number(r, 3), nullptr);
            EXPECT_EQ(brp_get_pointer_with_number(r, 4), nullptr);
        }
        std::free(r);
    }
    // A relocation record that rewrites the size field is caught as well.
    write_file(dir.file("reloc.dump"), plain_file(body, {{8, 100}, {16, next}, {24, table}}));
    EXPECT_EQ(brp_restore_dump(dir.file("reloc.dump").c_str(), BRP_DUMP_KEY), nullptr);
    // Images that are no initialised region are not judged by their header.
    std::vector<unsigned char> raw(S, 0);
    put<uint64_t>(raw.data(), 8, 1u << 20);
    write_file(dir.file("raw.dump"), plain_file(raw, {}));
    void *r = brp_restore_dump(dir.file("raw.dump").c_str(), BRP_DUMP_KEY);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(brp_get_region_size(r), 0u);
    std::free(r);
    // An image of 12 bytes cannot hold the whole size field: its missing
    // bytes read as zero and must not leave a size behind either.
    std::vector<unsigned char> tiny(12, 0);
    put<uint32_t>(tiny.data(), 4, 12345);
    put<uint32_t>(tiny.data(), 8, 4096);
    write_file(dir.file("tiny.dump"), plain_file(tiny, {}));
    EXPECT_EQ(brp_restore_dump(dir.file("tiny.dump").c_str(), BRP_DUMP_KEY), nullptr);
}

// The checksum covers the image but not its relocation records: a record is
// sound when its pointer holds the writer's address of its target, the
// writer's base being the same for all. One changed byte of a record is
// refused, in the position as in the target.
TEST(PlainDump, RelocationRecordsMustAgreeWithTheirPointers) {
    temp_dir dir;
    const uint64_t S = 256;
    std::vector<unsigned char> body(S);
    ASSERT_EQ(brp_malloc_init2(body.data(), S), 0);
    ASSERT_EQ(brp_make_pointers_table(body.data(), 4), 0);
    const uint64_t table = get<uint64_t>(body.data(), 24) - reinterpret_cast<uint64_t>(body.data());
    const uint64_t next = get<uint64_t>(body.data(), 16) - reinterpret_cast<uint64_t>(body.data());
    struct Case {
        const char *what;
        std::vector<std::pair<uint64_t, uint64_t>> relocs;
        bool restores;
    };
    const Case cases[] = {
        {"sound", {{16, next}, {24, table}}, true},
        {"target one byte off", {{16, next}, {24, table + 1}}, false},
        {"target in another byte", {{16, next}, {24, table + 0x100}}, false},
        {"position one byte off", {{16, next}, {25, table}}, false},
        {"position of another pointer", {{16, next}, {16, table}}, false},
        {"two records for one pointer", {{16, next}, {24, table}, {24, table}}, true},
    };
    for (const auto &c : cases) {
        const std::string path = dir.file("relocs.dump");
        write_file(path, plain_file(body, c.relocs));
        void *r = brp_restore_dump(path.c_str(), BRP_DUMP_KEY);
        EXPECT_EQ(r != nullptr, c.restores) << c.what;
        if (r != nullptr) EXPECT_EQ(brp_get_pointer_with_number(r, 0), nullptr);
        std::free(r);
    }
}

// A FIFO, a directory or a device in place of an image is refused at once:
// opening a FIFO for reading would wait for a writer.
TEST(PlainDump, NonRegularFilesAreRefusedWithoutBlocking) {
    temp_dir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, dir.file(""), std::string("/dev/zero")}) {
        EXPECT_EQ(brp_restore_dump(path.c_str(), BRP_DUMP_KEY), nullptr) << path;
        brp_release_fn release = nullptr;
        EXPECT_EQ(brp_restore_mmap_dump(path.c_str(), &release), nullptr) << path;
        EXPECT_EQ(brp_create_mmap_dump(path.c_str(), dir.file("out").c_str()), -1) << path;
    }
}
