/*
 * Byte-level access to records inside regions and image files. Those records
 * are packed and may lie at any address, so every field and array element is
 * read and written through memcpy.
 */
#ifndef VREX_STORAGE_BYTES_H
#define VREX_STORAGE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vrex::storage {

template <class T>
requires std::is_trivially_copyable_v<T>
inline T load(const void *p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
requires std::is_trivially_copyable_v<T>
inline void store(void *p, const T &v) noexcept { std::memcpy(p, &v, sizeof v); }

inline std::byte *bytes(void *p) noexcept { return static_cast<std::byte *>(p); }
inline const std::byte *bytes(const void *p) noexcept { return static_cast<const std::byte *>(p); }

/* A pointer stored in an image, read as an address and as a pointer. */
inline uint64_t addr_of(const void *p) noexcept { return reinterpret_cast<uintptr_t>(p); }
template <class T = std::byte>
inline T *ptr_at(uint64_t a) noexcept {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(a));
}

}  // namespace vrex::storage

#endif
