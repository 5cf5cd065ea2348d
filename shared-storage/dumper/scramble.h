/*
 * Scrambling of the image bytes of a plain dump with a one-byte key k:
 *   out[i] = in[i] ^ k                              for i = 0, 1
 *   out[i] = in[i] ^ out[i-1] ^ out[i-2] ^ k        for i >= 2
 * and its inverse in[i] = out[i] ^ out[i-1] ^ out[i-2] ^ k (i >= 2), which
 * depends on stored bytes only and so runs data-parallel.
 * Both work on a stream fed chunk by chunk; input and output never overlap.
 */
#ifndef VREX_DUMPER_SCRAMBLE_H
#define VREX_DUMPER_SCRAMBLE_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace vrex::storage {

class scrambler {
  public:
    explicit scrambler(uint8_t key) noexcept : key_(key) {}
    /* Scrambles the next in.size() bytes of the stream into out. */
    void run(std::span<const std::byte> in, std::byte *out) noexcept;

  private:
    uint8_t key_;
    uint8_t prev1_ = 0, prev2_ = 0, prev3_ = 0;  // out[i-1], out[i-2], out[i-3]
    uint8_t last_in_ = 0;                        // in[i-1]
    uint64_t pos_ = 0;
};

class unscrambler {
  public:
    explicit unscrambler(uint8_t key) noexcept : key_(key) {}
    /* Unscrambles the next stored.size() bytes of the stream into out. */
    void run(std::span<const std::byte> stored, std::byte *out) noexcept;

  private:
    uint8_t key_;
    uint8_t prev1_ = 0, prev2_ = 0;  // stored[i-1], stored[i-2]
    uint64_t pos_ = 0;
};

}  // namespace vrex::storage

#endif
