/* Sample regions for the image file tests: a small database-like region
 * full of pointers (root object, strings, a suffix set and a string map laid
 * out inside the region), built identically at any address. */
#ifndef VREX_IMAGE_FIXTURE_H
#define VREX_IMAGE_FIXTURE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared-storage/storage_bytes.h"

namespace vrex::test {

/* A value of type T at byte offset off of p, read and written unaligned. */
template <class T>
T get(const void *p, std::size_t off = 0) {
    return vrex::storage::load<T>(static_cast<const std::byte *>(p) + off);
}
template <class T>
void put(void *p, std::size_t off, T v) {
    vrex::storage::store(static_cast<std::byte *>(p) + off, v);
}

/* Builds the sample in a zeroed block of size bytes. */
void build_sample(void *region, uint64_t size);

/* Checks every pointer of a sample region found at any address and that the
 * region operations work on it; an empty string means all is well. */
std::string check_sample(void *region);

/* A temporary directory removed with its files at the end. */
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

std::vector<unsigned char> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<unsigned char> &bytes);

}  // namespace vrex::test

#endif
