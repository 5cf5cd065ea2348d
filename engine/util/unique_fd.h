// Owned descriptors and streams: closed when they go out of scope.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace vrex {

// An owned file descriptor (-1 when none).
class unique_fd {
  public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up ownership: the caller closes the descriptor.
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct file_closer {
    void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};

// An owned stdio stream.
using unique_file = std::unique_ptr<std::FILE, file_closer>;

inline unique_file open_file(const char *path, const char *mode) {
    return unique_file(std::fopen(path, mode));
}

}  // namespace vrex
