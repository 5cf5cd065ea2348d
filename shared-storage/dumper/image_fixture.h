/* Sample regions for the image file tests: a small database-like region
 * full of pointers (root object, strings, a suffix set and a string map laid
 * out inside the region), built identically at any address. */
#ifndef VREX_IMAGE_FIXTURE_H
#define VREX_IMAGE_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace vrex::test {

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

} // namespace vrex::test

#endif
