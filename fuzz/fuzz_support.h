// Helpers shared by the fuzz targets: a private scratch directory for the
// files the readers under test open by path, and a reader that cuts a fuzz
// input into the pieces a target needs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared-storage/dumper/crc32.h"
#include "shared-storage/dumper/scramble.h"
#include "shared-storage/region.h"
#include "shared-storage/storage_bytes.h"

namespace vrex::fuzz {

// A directory of this process under $TMPDIR (or /dev/shm, or /tmp), removed
// with everything in it when the process ends normally.
class scratch_dir {
  public:
    static scratch_dir &get() {
        static scratch_dir dir;
        return dir;
    }

    const std::string &path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

    // Writes bytes to the named file in the directory (replacing it) and
    // returns its path.
    std::string write(std::string_view name, std::span<const uint8_t> bytes) const {
        std::string p = file(name);
        write_file(p, bytes);
        return p;
    }

    static void write_file(const std::string &p, std::span<const uint8_t> bytes) {
        // Written to a new file and renamed, so that readers that map a file
        // never see it shrink under an old mapping.
        const std::string tmp = p + ".tmp";
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) std::abort();
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (std::rename(tmp.c_str(), p.c_str()) != 0) std::abort();
    }

    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

  private:
    scratch_dir() {
        std::string base;
        if (const char *t = std::getenv("TMPDIR"); t && *t)
            base = t;
        else if (::access("/dev/shm", W_OK) == 0)
            base = "/dev/shm";
        else
            base = "/tmp";
        std::string templ = base + "/vrex-fuzz-XXXXXX";
        if (!::mkdtemp(templ.data())) std::abort();
        path_ = templ;
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    std::string path_;
};

// Cuts a fuzz input into pieces, front to back.
class byte_reader {
  public:
    explicit byte_reader(std::span<const uint8_t> data) : data_(data) {}
    byte_reader(const uint8_t *data, std::size_t size) : data_(data, size) {}

    bool empty() const { return data_.empty(); }
    std::size_t left() const { return data_.size(); }

    uint8_t u8() {
        if (data_.empty()) return 0;
        const uint8_t v = data_[0];
        data_ = data_.subspan(1);
        return v;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{u8()} << (8 * i);
        return v;
    }

    // Up to n bytes.
    std::span<const uint8_t> bytes(std::size_t n) {
        n = n < data_.size() ? n : data_.size();
        auto out = data_.first(n);
        data_ = data_.subspan(n);
        return out;
    }
    // Everything that is left.
    std::span<const uint8_t> rest() { return bytes(data_.size()); }

    // The bytes up to the next separator byte (which is consumed), or up to
    // the end: a piece of any bytes, the separator excepted.
    std::string piece(uint8_t separator) {
        std::size_t n = 0;
        while (n < data_.size() && data_[n] != separator) ++n;
        std::string out(reinterpret_cast<const char *>(data_.data()), n);
        data_ = data_.subspan(n < data_.size() ? n + 1 : n);
        return out;
    }

  private:
    std::span<const uint8_t> data_;
};

// The address for which the mmap dump seeds are made: the mmap-dump target
// maps every input there.
inline constexpr uint64_t kSeedMmapAddress = 0x5a0000000000ull;

// Offset and size of the image in a plain dump file, when the file holds
// its header, its relocation records and a non-empty image.
inline std::optional<std::pair<uint64_t, uint64_t>> plain_image_extent(std::span<const uint8_t> f) {
    constexpr uint64_t kHeader = 21;
    if (f.size() < kHeader) return std::nullopt;
    const uint64_t size = storage::load<uint64_t>(f.data() + 1);
    const uint64_t nrelocs = storage::load<uint64_t>(f.data() + 13);
    if (nrelocs > (f.size() - kHeader) / 16) return std::nullopt;
    const uint64_t off = kHeader + 16 * nrelocs;
    if (size == 0 || size > f.size() - off) return std::nullopt;
    return std::pair{off, size};
}

// Plain dumps in fuzz inputs are kept with their image bytes unscrambled, so
// that a mutation of an input byte is a mutation of the same region byte.
// This turns such an input into the file the restorer reads: the image bytes
// are scrambled with the dump key and the checksum is set to theirs (unless
// it is 0, which the restorer refuses), so that mutated images reach the
// relocation records and the records inside. Inputs too short for their own
// header or image are written as they are.
inline std::vector<uint8_t> plain_file_from_clear(std::span<const uint8_t> in) {
    std::vector<uint8_t> f(in.begin(), in.end());
    const auto image_at = plain_image_extent(f);
    if (!image_at) return f;
    const auto [off, size] = *image_at;
    const std::span<const std::byte> image(reinterpret_cast<const std::byte *>(f.data() + off),
                                           size);
    const uint32_t crc = storage::crc32_update(0, image);
    if (storage::load<uint32_t>(f.data() + 9) != 0) storage::store(f.data() + 9, crc);
    std::vector<std::byte> scrambled(size);
    storage::scrambler(BRP_DUMP_KEY).run(image, scrambled.data());
    std::memcpy(f.data() + off, scrambled.data(), size);
    return f;
}

// The reverse, for making seeds: a plain dump file with its image bytes
// unscrambled.
inline std::vector<uint8_t> clear_from_plain_file(std::span<const uint8_t> in) {
    std::vector<uint8_t> f(in.begin(), in.end());
    const auto image_at = plain_image_extent(f);
    if (!image_at) return f;
    const auto [off, size] = *image_at;
    std::vector<std::byte> clear(size);
    storage::unscrambler(BRP_DUMP_KEY)
        .run({reinterpret_cast<const std::byte *>(f.data() + off), size}, clear.data());
    std::memcpy(f.data() + off, clear.data(), size);
    return f;
}

// Redirects the standard output to /dev/null for the life of the process:
// the listings the targets call print there.
inline void silence_stdout() {
    std::fflush(stdout);
    const int fd = ::open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
}

inline std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

}  // namespace vrex::fuzz
