// SHA-256 as 64 lowercase hex characters, through a path that avoids the
// per-call algorithm fetch of OpenSSL 3's one-shot SHA256().
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vrex {

// Writes 64 hex characters (no NUL) into out.
void sha256_hex(const void *data, std::size_t len, char *out);

// SHA-256 of data given piece by piece.
class sha256_stream {
  public:
    sha256_stream();
    ~sha256_stream();
    sha256_stream(const sha256_stream &) = delete;
    sha256_stream &operator=(const sha256_stream &) = delete;

    void update(const void *data, std::size_t len);
    // The digest as 64 lowercase hex characters; the stream is spent.
    std::string hex();

  private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace vrex
