#include "util/sha256.h"

#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "vrex.h"

namespace {

// The two hex characters of every byte value, high nibble first.
constexpr auto kHexPairs = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (std::size_t b = 0; b < 256; ++b) {
        pairs[2 * b] = digits[b >> 4];
        pairs[2 * b + 1] = digits[b & 0x0f];
    }
    return pairs;
}();

// The SHA256_* calls go straight to the block function, without the
// provider lookup that the one-shot SHA256() does on every call in
// OpenSSL 3. They are deprecated there but stay available, and they keep
// no state outside the caller's context, so any thread may use them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void digest(const void *data, std::size_t len, unsigned char (&md)[SHA256_DIGEST_LENGTH]) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data, len);
    SHA256_Final(md, &ctx);
}
#pragma GCC diagnostic pop

}  // namespace

namespace vrex {

void sha256_hex(const void *data, std::size_t len, char *out) {
    static constexpr unsigned char kEmpty = 0;
    if (out == nullptr) return;
    if (data == nullptr) {
        data = &kEmpty;
        len = 0;
    }
    unsigned char md[SHA256_DIGEST_LENGTH];
    digest(data, len, md);
    for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i)
        std::memcpy(out + 2 * i, &kHexPairs[2 * std::size_t{md[i]}], 2);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct sha256_stream::state {
    SHA256_CTX ctx;
};

sha256_stream::sha256_stream() : state_(std::make_unique<state>()) { SHA256_Init(&state_->ctx); }

sha256_stream::~sha256_stream() = default;

void sha256_stream::update(const void *data, std::size_t len) {
    if (len != 0) SHA256_Update(&state_->ctx, data, len);
}

std::string sha256_stream::hex() {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256_Final(md, &state_->ctx);
    std::string out(2 * SHA256_DIGEST_LENGTH, '0');
    for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i)
        std::memcpy(out.data() + 2 * i, &kHexPairs[2 * std::size_t{md[i]}], 2);
    return out;
}
#pragma GCC diagnostic pop

}  // namespace vrex
