// Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/:
// images, files and calls made with the builders from seed_databases.h.
//
//   make_fuzz_seeds <source dir>/fuzz/corpus
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "compiler/exclude_list_builder.h"
#include "fuzz_support.h"
#include "judge.h"
#include "seed_databases.h"

namespace {

namespace fs = std::filesystem;
namespace rb = vrex::fuzz::rb;
namespace pdb = vrex::fuzz::pdb;
using bytes = std::vector<uint8_t>;

// Reads the whole file in binary mode. A file that can't be opened gives an empty vector rather
// than an error, so a wrong path shows up only in what is made from the bytes.
bytes read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates missing parent directories and replaces a seed of the same name, so repeated runs
// refresh the corpus in place. The temporary stream is closed at the end of the statement.
void put(const fs::path &dir, const std::string &name, const bytes &b) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

bytes of(const std::string &s) { return bytes(s.begin(), s.end()); }

// An mmap dump made from a plain dump for the address kSeedMmapAddress.
bytes mmap_from_plain(const bytes &plain) {
    // The input must be a complete plain dump, since the header fields below are loaded without a
    // size check. The image is copied unscrambled, because its pointers are patched in place
    // further down.
    const bytes clear = vrex::fuzz::clear_from_plain_file(plain);
    const uint64_t size = vrex::storage::load<uint64_t>(clear.data() + 1);
    const uint64_t n = vrex::storage::load<uint64_t>(clear.data() + 13);
    // A plain dump has 21 header bytes, then 16 bytes per relocation record, then the image. With
    // 3 records the image starts at 21 + 48 = 69.
    const uint64_t off = 21 + 16 * n;
    bytes out(32 + size, 0);
    vrex::storage::store<uint32_t>(out.data(), 28);
    vrex::storage::store<uint64_t>(out.data() + 8, vrex::fuzz::kSeedMmapAddress);
    vrex::storage::store<uint64_t>(out.data() + 16, 32);
    vrex::storage::store<uint64_t>(out.data() + 24, size);
    std::copy(clear.begin() + static_cast<long>(off), clear.begin() + static_cast<long>(off + size),
              out.begin() + 32);
    // Each record holds the image offset of a pointer and, 8 bytes later, the image offset it
    // points to. The image follows 32 header bytes, so the stored pointer is base + 32 + target:
    // target 0x10 becomes 0x5a0000000030.
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t pos = vrex::storage::load<uint64_t>(clear.data() + 21 + 16 * i);
        const uint64_t target = vrex::storage::load<uint64_t>(clear.data() + 29 + 16 * i);
        vrex::storage::store<uint64_t>(out.data() + 32 + pos,
                                       vrex::fuzz::kSeedMmapAddress + 32 + target);
    }
    return out;
}

// Lays a call out as the call_path target parses it. The bits 0-3 of control must give the number
// of parameters, or the target drops some or reads empty ones.
bytes call_bytes(uint8_t control, const vrex::fuzz::call &c) {
    bytes b{control};
    // The script goes before the subject, as the target reads them. A NUL ends each string, so
    // none may contain one.
    for (const std::string *s : {&c.function, &c.script, &c.subject}) {
        b.insert(b.end(), s->begin(), s->end());
        b.push_back(0);
    }
    for (const std::string &p : c.params) {
        // The length goes low byte first: 300 becomes 0x2C, 0x01. The target takes it modulo 2048,
        // so a longer parameter would be split wrongly.
        b.push_back(static_cast<uint8_t>(p.size()));
        b.push_back(static_cast<uint8_t>(p.size() >> 8));
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: make_fuzz_seeds <corpus dir>\n";
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path work = fs::temp_directory_path() / "vrex-fuzz-seeds";
    // Clears what an interrupted run may have left behind.
    fs::remove_all(work);
    // File names are appended directly to this string below, hence the trailing slash.
    const std::string root = work.string() + "/";
    {
        rb::Stage stage(root);
        stage.write_database(vrex::fuzz::seed_region_database(), rb::Location::b, {true, false});
        stage.write_script_list(vrex::fuzz::seed_script_list(), {true, false});
        stage.write_script_rules("wp-login", vrex::fuzz::seed_script_rules(), {true, false});
        rb::Database empty;
        stage.write_image(
            [&](rb::Arena &arena) -> void * { return rb::build_database(arena, empty); },
            "empty.rules", "");
        stage.write_image(
            [](rb::Arena &arena) -> void * {
                arena.str("a region without a pointer table");
                return nullptr;
            },
            "no-root.rules", "", 0);
    }
    const bytes db = read_file(root + ".rules");
    const bytes list = read_file(root + "phpkestrel.compiled.rules/autorules.slist");
    const bytes rules = read_file(root + "phpkestrel.compiled.rules/wp-login.srule");
    const bytes empty = read_file(root + "empty.rules");
    const bytes no_root = read_file(root + "no-root.rules");
    // The create_mmap_dump target scrambles the image again before use, so its seeds must be
    // stored unscrambled.
    auto clear = [](const bytes &b) { return vrex::fuzz::clear_from_plain_file(b); };

    for (const char *target : {"plain_dump", "create_mmap_dump"}) {
        put(out / target, "database", clear(db));
        put(out / target, "script_list", clear(list));
        put(out / target, "script_rules", clear(rules));
        put(out / target, "no_root", clear(no_root));
    }
    put(out / "region_db", "database", clear(db));
    put(out / "region_db", "empty", clear(empty));
    // These take the bytes as read, because mmap_from_plain unscrambles them itself.
    put(out / "mmap_dump", "database", mmap_from_plain(db));
    put(out / "mmap_dump", "script_list", mmap_from_plain(list));
    put(out / "mmap_dump", "script_rules", mmap_from_plain(rules));

    for (uint32_t version : {3u, 4u, 5u})
        put(out / "whitelist", "v" + std::to_string(version),
            of(rb::whitelist_bytes(version, vrex::fuzz::seed_whitelist())));
    put(out / "whitelist", "v4_cut_name",
        of(rb::whitelist_bytes(4, {{"/var/www/html/a.php", {7, 0, 9}, 6}, {"", {}}})));

    put(out / "pd_db", "database", pdb::build(vrex::fuzz::seed_pattern_database()).bytes);
    {
        // The same rules with sparse masks: 64 patterns first put the seed's
        // own patterns in word 1 of the bit set.
        pdb::Database sparse = vrex::fuzz::seed_pattern_database();
        sparse.masks = pdb::Masks::sparse;
        std::vector<pdb::Pattern> patterns;
        for (int i = 0; i < 64; ++i)
            patterns.push_back({"fill" + std::to_string(i), "fill" + std::to_string(i) + "x"});
        // The fillers must come first: they take positions 0 to 63, which moves the seed's first
        // pattern to 64.
        patterns.insert(patterns.end(), sparse.patterns.begin(), sparse.patterns.end());
        sparse.patterns = patterns;
        // Pattern 3 lies in word 0, so this function refers to a filler too. The seed database
        // must have at least two functions.
        sparse.functions[1].data.push_back("fill3");
        put(out / "pd_db", "sparse", pdb::build(sparse).bytes);
    }
    {
        pdb::Database small;
        // The parts refer to each other by pattern name "x" and by id 1, so a change to either
        // must be made throughout.
        small.patterns = {{"x", "x+"}};
        small.groups = {{1, true}};
        small.rules = {{.id = 1, .group = 1, .name = "x", .patterns = {"x"}}};
        small.functions = {{.name = "f", .data = {"x"}, .rules = {1}}};
        put(out / "pd_db", "small", pdb::build(small).bytes);
    }

    {
        // Bit 0 clear makes the target compile the expression itself, so its text is stored here.
        // The other bits being zero keeps it case-sensitive.
        bytes structured{0};
        const std::string regex = vrex::build::exclude_pattern_for_paths(
            {"/var/www/html/wp-content/cache/x.php", "/var/www/html/b.php"});
        structured.insert(structured.end(), regex.begin(), regex.end());
        structured.push_back(0);
        structured.push_back(0);  // no patches
        structured.push_back(0);  // no cut
        for (const char *p : {"/var/www/html/wp-content/cache/x.php", "b.php", "r"}) {
            structured.insert(structured.end(), p, p + std::strlen(p));
            structured.push_back(0);
        }
        put(out / "exclude_list", "structured", structured);
        // Bit 0 set makes the target use the rest as the finished file, hence the compiled
        // pattern.
        bytes raw{1};
        const auto compiled = vrex::build::compile_pcre_bytes("^/tmp/");
        raw.insert(raw.end(), compiled.begin(), compiled.end());
        put(out / "exclude_list", "raw", raw);
    }

    int i = 0;
    for (const vrex::fuzz::call &c : vrex::fuzz::seed_calls()) {
        // The index cycles through the three ways of appending parameters. Seed 4 has two
        // parameters and 4 % 3 = 1, giving 2 | 0x20 = 0x22.
        const uint8_t control = static_cast<uint8_t>(c.params.size() | ((i % 3) << 5));
        put(out / "call_path", "seed_" + std::to_string(i++), call_bytes(control, c));
    }
    fs::remove_all(work);
    return 0;
}
