/*
 * Compiles one PCRE pattern, copies the compiled block out as raw bytes, stores a checksum in them
 * and renames the finished file into place. write_exclude_list chains these steps, and
 * write_exclude_list_to_root only builds the path for it. Failures come back as an empty vector or
 * false, with the reason in *error when the caller passed one.
 */
#include "compiler/exclude_list_builder.h"

#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "detection/exclude_list.h"
#include "util/unique_fd.h"

namespace vrex::build {

namespace {

void set_error(std::string *error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

struct PcreFree {
    void operator()(pcre *re) const { pcre_free(re); }
};

}  // namespace

std::vector<unsigned char> compile_pcre_bytes(std::string_view pattern, int options,
                                              std::string *error) {
    const std::string text(pattern);
    // pcre_compile reads a C string and would stop at the first NUL, so the three bytes "a\0b"
    // would compile as just "a". Here size 3 against strlen 1 rejects them.
    if (text.size() != std::strlen(text.c_str())) {
        set_error(error, "pattern contains a NUL byte");
        return {};
    }
    const char *message = nullptr;
    int offset = 0;
    std::unique_ptr<pcre, PcreFree> re(
        pcre_compile(text.c_str(), options, &message, &offset, nullptr));
    if (!re) {
        set_error(error, std::string("pcre_compile at offset ") + std::to_string(offset) + ": " +
                             (message ? message : "failed"));
        return {};
    }
    std::size_t size = 0;
    if (pcre_fullinfo(re.get(), nullptr, PCRE_INFO_SIZE, &size) != 0 || size == 0) {
        set_error(error, "pcre_fullinfo(PCRE_INFO_SIZE) failed");
        return {};
    }
    // The compiled pattern is one contiguous block of size bytes; it is copied into the result
    // before re frees it.
    const auto *bytes = reinterpret_cast<const unsigned char *>(re.get());
    return {bytes, bytes + size};
}

bool write_file_atomically(const std::string &path, const std::vector<unsigned char> &bytes,
                           std::string *error) {
    std::string tmp = path + ".XXXXXX";
    // mkstemp replaces the X's inside tmp, so the later messages, unlink and rename all use the
    // real name.
    vrex::unique_fd fd(::mkstemp(tmp.data()));
    if (fd.get() < 0) {
        set_error(error, "mkstemp " + tmp + ": " + std::strerror(errno));
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            set_error(error, "write " + tmp + ": " + std::strerror(errno));
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // mkstemp creates the file with mode 0600, so it is widened before the rename makes it
    // visible. release() stops fd from closing the descriptor a second time; if fchmod fails,
    // close is skipped and fd still closes it.
    if (::fchmod(fd.get(), 0644) != 0 || ::close(fd.release()) != 0) {
        set_error(error, "close " + tmp + ": " + std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        set_error(error, "rename to " + path + ": " + std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool write_exclude_list(const std::string &path, std::string_view pattern, int options,
                        std::string *error) {
    std::vector<unsigned char> bytes = compile_pcre_bytes(pattern, options, error);
    if (bytes.size() >= vrex::regex::kHeaderBytes) vrex::detect::store_exclude_list_checksum(bytes);
    // A failed compile stops here, so a list already at path stays as it was.
    return !bytes.empty() && write_file_atomically(path, bytes, error);
}

bool write_exclude_list_to_root(const std::string &data_root, std::string_view pattern, int options,
                                std::string *error) {
    std::string path = data_root;
    if (path.empty() || path.back() != '/') path += '/';
    path += kExcludeListFileName;
    return write_exclude_list(path, pattern, options, error);
}

std::string exclude_pattern_for_paths(const std::vector<std::string> &paths) {
    std::string out = "^(?:";
    bool first = true;
    for (const std::string &p : paths) {
        if (!first) out += '|';
        first = false;
        for (const char c : p) {
            // strchr also finds the terminating NUL of its set, hence the separate test. "a.php"
            // becomes "a\.php".
            if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr && c != '\0') out += '\\';
            out += c;
        }
    }
    // Unlike "$", "\z" does not match before a trailing newline. An empty list gives "^(?:)\z",
    // which matches only the empty string.
    out += ")\\z";
    return out;
}

}  // namespace vrex::build
