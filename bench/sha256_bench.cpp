// SHA-256 as hex text: the one-shot SHA256() of OpenSSL 3 (baseline, an
// algorithm fetch per call), an EVP context fetched once and reused, and
// vrex::sha256_hex. Inputs: a 48-byte path and a 4 KiB buffer.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <string>

#include "util/sha256.h"

namespace {

const std::string &input(std::size_t len) {
    static const std::string path = "/var/www/html/wp-content/themes/site/index12.php";  // 48 bytes
    static const std::string block(4096, 'q');
    return len == path.size() ? path : block;
}

// The same byte-pair table as vrex::sha256_hex, so that the variants differ
// only in how the digest is reached.
constexpr auto kHexPairs = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (std::size_t b = 0; b < 256; ++b) {
        pairs[2 * b] = digits[b >> 4];
        pairs[2 * b + 1] = digits[b & 0x0f];
    }
    return pairs;
}();

void to_hex(const unsigned char *md, char *out) {
    for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i)
        std::memcpy(out + 2 * i, &kHexPairs[2 * std::size_t{md[i]}], 2);
}

void BM_OneShotSha256(benchmark::State &state) {
    const std::string &data = input(static_cast<std::size_t>(state.range(0)));
    char out[64];
    for (auto _ : state) {
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), md);
        to_hex(md, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_EvpFetchedOnce(benchmark::State &state) {
    const std::string &data = input(static_cast<std::size_t>(state.range(0)));
    EVP_MD *md_type = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    char out[64];
    for (auto _ : state) {
        unsigned char md[SHA256_DIGEST_LENGTH];
        unsigned int n = 0;
        EVP_DigestInit_ex2(ctx, md_type, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, md, &n);
        to_hex(md, out);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md_type);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_VrexSha256Hex(benchmark::State &state) {
    const std::string &data = input(static_cast<std::size_t>(state.range(0)));
    char out[64];
    for (auto _ : state) {
        vrex::sha256_hex(data.data(), data.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_OneShotSha256)->Arg(48)->Arg(4096);
BENCHMARK(BM_EvpFetchedOnce)->Arg(48)->Arg(4096);
BENCHMARK(BM_VrexSha256Hex)->Arg(48)->Arg(4096);

BENCHMARK_MAIN();
