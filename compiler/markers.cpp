/*
 * Hashes a path's text into a flat file name, then creates an empty file so named.
 */
#include "compiler/markers.h"

#include <fcntl.h>
#include <unistd.h>

#include "util/sha256.h"

namespace vrex::build {

std::string marker_name(std::string_view path) {
    std::string name(64, '\0');
    vrex::sha256_hex(path.data(), path.size(), name.data());
    return name;
}

bool mark_file_as_danger(const std::string &malware_dir, std::string_view path) {
    const std::string entry = malware_dir + "/" + marker_name(path);
    // With neither O_TRUNC nor O_EXCL, an existing entry opens unchanged and counts as success.
    const int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    return ::close(fd) == 0;
}

}  // namespace vrex::build
