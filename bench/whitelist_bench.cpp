// Rules whitelist: reading a file into the whitelist map, releasing the map,
// and the per-rule test. Releasing is compared with emptying the map one key
// at a time (the first key of a fresh iteration, removed, again and again),
// measured in the same run as the baseline.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/region_builder.h"
#include "database/whitelist.h"
#include "shared-storage/string_map.h"
#include "vrex.h"

namespace {

namespace rb = vrex::build::region;

// A version-4 whitelist of n scripts with three ids each. The names differ
// within their first 16 bytes, or (common_prefix) only after them, as
// absolute paths under one document root do: the string map hashes only the
// first 16 bytes of a key, so such names share one chain.
const std::string &file_for(int n, bool common_prefix = false) {
    static std::map<int, std::string> files;
    const int key = common_prefix ? -n : n;
    auto it = files.find(key);
    if (it != files.end()) return it->second;
    std::vector<rb::WhitelistRecord> records;
    for (int i = 0; i < n; ++i)
        records.push_back({common_prefix ? "/var/www/html/site/page_" + std::to_string(i) + ".php"
                                         : "/s" + std::to_string(i) + "/site/index.php",
                           {static_cast<uint32_t>(1000 + i), 7, 90000}});
    const std::string bytes = rb::whitelist_bytes(4, records);
    std::string path = (std::filesystem::temp_directory_path() /
                        ("vrex-wl-bench-" + std::to_string(::getpid()) + "-" + std::to_string(key)))
                           .string();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        throw std::runtime_error("write " + path);
    std::fclose(f);
    std::atexit([] {
        for (auto &[k, p] : files) std::filesystem::remove(p);
    });
    return files.emplace(key, path).first->second;
}

// Reads the whitelist of n entries (all under one document root when
// common_prefix) once per iteration; the release is not timed.
void read_whitelist(benchmark::State &state, bool common_prefix) {
    const std::string &path = file_for(static_cast<int>(state.range(0)), common_prefix);
    vrex_typed_map map{};
    for (auto _ : state) {
        vrex_read_whitelist_from_file(&map, path.c_str());
        state.PauseTiming();
        vrex_free_rules_whitelist(&map);
        state.ResumeTiming();
    }
    vrex_free_wl_buffer();
}

void BM_ReadWhitelist(benchmark::State &state) { read_whitelist(state, false); }
BENCHMARK(BM_ReadWhitelist)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ReadWhitelistCommonPrefix(benchmark::State &state) { read_whitelist(state, true); }
BENCHMARK(BM_ReadWhitelistCommonPrefix)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_FreeWhitelist(benchmark::State &state) {
    const std::string &path = file_for(static_cast<int>(state.range(0)));
    vrex_typed_map map{};
    for (auto _ : state) {
        state.PauseTiming();
        vrex_read_whitelist_from_file(&map, path.c_str());
        state.ResumeTiming();
        vrex_free_rules_whitelist(&map);
    }
    vrex_free_wl_buffer();
}
BENCHMARK(BM_FreeWhitelist)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Baseline: emptying the map by removing the first key of a fresh iteration.
void BM_FreeKeyByKey(benchmark::State &state) {
    const std::string &path = file_for(static_cast<int>(state.range(0)));
    vrex_typed_map map{};
    for (auto _ : state) {
        state.PauseTiming();
        vrex_read_whitelist_from_file(&map, path.c_str());
        state.ResumeTiming();
        for (;;) {
            map_iter it = map_iter_();
            const char *key = map_next_(&map.map, &it);
            if (key == nullptr) break;
            map_remove_(&map.map, key);
        }
        map_deinit_(&map.map);
        map = {};
    }
    vrex_free_wl_buffer();
}
BENCHMARK(BM_FreeKeyByKey)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_IsFileWhiteListed(benchmark::State &state) {
    const std::string &path = file_for(1000);
    vrex_typed_map map{};
    vrex_read_whitelist_from_file(&map, path.c_str());
    const void *v = map_get_(&map.map, "/s500/site/index.php");
    std::memcpy(&wl_script_entry, v, sizeof wl_script_entry);
    uint32_t id = 0;
    for (auto _ : state) benchmark::DoNotOptimize(vrex_is_file_white_listed(id++ % 3 ? 7 : 1500));
    vrex_free_rules_whitelist(&map);
    vrex_free_wl_buffer();
}
BENCHMARK(BM_IsFileWhiteListed);

}  // namespace

BENCHMARK_MAIN();
