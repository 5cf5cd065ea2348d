/*
 * Walks a directory tree, hashes its regular files and writes the entries as one manifest at the
 * top of that tree. Exceptions from the walk or the reads end in write_manifest, which turns them
 * into false and *error.
 */
#include "compiler/manifest_writer.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "compiler/exclude_list_builder.h"
#include "util/manifest.h"

namespace vrex::build {

namespace fs = std::filesystem;

namespace {

manifest::entry entry_of(const fs::path &file, const std::string &name, manifest::algorithm algo) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    manifest::digest_stream digest(algo);
    std::vector<char> buf(std::size_t{1} << 20);
    uint64_t size = 0;
    // The last read usually comes up short and sets eof and fail, yet gcount still reports its
    // bytes: a 1.5 MiB file arrives as 1 MiB, then 0.5 MiB.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        digest.update(buf.data(), n);
        size += n;
    }
    // Only bad marks a real read error, since fail is also set at a normal end of file.
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    return {algo, digest.hex(), size, name};
}

}  // namespace

bool write_manifest(const std::string &root, std::string *error, manifest::algorithm algo) {
    try {
        std::vector<manifest::entry> entries;
        const fs::path base(root);
        for (auto it = fs::recursive_directory_iterator(base);
             it != fs::recursive_directory_iterator(); ++it) {
            // is_regular_file follows links, so symlinks need their own test.
            if (!it->is_regular_file() || it->is_symlink()) continue;
            const std::string name = it->path().lexically_relative(base).generic_string();
            if (name == manifest::kFileName) continue;
            entries.push_back(entry_of(it->path(), name, algo));
        }
        const std::string text = manifest::format(std::move(entries));
        // The walk is over before the temporary file is created, so it cannot be listed.
        return write_file_atomically((base / manifest::kFileName).string(),
                                     std::vector<unsigned char>(text.begin(), text.end()), error);
    } catch (const std::exception &e) {
        if (error != nullptr) *error = e.what();
        return false;
    }
}

}  // namespace vrex::build
