// Test helpers around the .rules.v2 builder: temporary directories, loading
// a built image into the engine, and filling the call context by hand.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/pd_builder.h"
#include "context/params.h"
#include "context/script.h"
#include "database/pd_database.h"
#include "vrex.h"

namespace vrex::build::pd::testing {

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vrex-pd-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string file(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  private:
    std::string path_;
};

inline void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Image img;
    img.bytes = bytes;
    write_file(img, path);
}

// Sets the modification time of path to sec seconds (and nsec).
inline void set_mtime(const std::string &path, time_t sec, long nsec = 0) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// Puts the call's parameters into the fixed slots.
inline void set_params(std::initializer_list<std::string_view> values) {
    int i = 0;
    for (std::string_view v : values) {
        if (i == VREX_PARAM_MAX) break;
        const size_t n = v.size() < VREX_PARAM_VALUE_MAX ? v.size() : VREX_PARAM_VALUE_MAX;
        std::memset(vrex_param_value(i), 0, VREX_PARAM_VALUE_MAX + 1);
        std::memcpy(vrex_param_value(i), v.data(), n);
        vrex_params_new_len[i] = static_cast<int32_t>(n);
        ++i;
    }
    vrex_params_new_numb = i;
}

inline void set_script(std::string_view name) {
    const size_t n = name.size() < VREX_PATH_MAX - 1 ? name.size() : VREX_PATH_MAX - 1;
    std::memcpy(vrex_cur_php_fname, name.data(), n);
    vrex_cur_php_fname[n] = '\0';
    vrex_cur_php_fname_len = n;
}

inline void clear_context() {
    vrex_params_new_numb = 0;
    set_script("");
    vrex_set_malware_directory_config(nullptr);
    vrex_logger_rce = 0;
}

// A built database written into a temporary directory and mapped by the
// engine as its primary file (the secondary does not exist).
class LoadedDb {
  public:
    LoadedDb() = default;
    explicit LoadedDb(Image image) : image_(std::move(image)) { load(image_.bytes); }
    explicit LoadedDb(const Database &db) : image_(build(db)) { load(image_.bytes); }
    LoadedDb(const LoadedDb &) = delete;
    LoadedDb &operator=(const LoadedDb &) = delete;
    ~LoadedDb() { pd_database_reset_for_tests(); }

    int load(const std::vector<unsigned char> &bytes) {
        pd_database_reset_for_tests();
        primary_ = dir_.file(".rules.v2");
        secondary_ = dir_.file("missing/.rules.v2");
        write_bytes(primary_, bytes);
        vrex_pd_set_v2_database_paths(primary_.c_str(), secondary_.c_str());
        result_ = vrex_pd_database_init();
        return result_;
    }
    int result() const { return result_; }
    const Image &image() const { return image_; }
    const std::string &path() const { return primary_; }

    // The record of a function by name (funcs, open or rinit), or null.
    const pd_func_record *function(const std::string &name) const {
        auto it = image_.function_offsets.find(name);
        if (it == image_.function_offsets.end() || pd_base == nullptr) return nullptr;
        return reinterpret_cast<const pd_func_record *>(pd_base + it->second);
    }

  private:
    TempDir dir_;
    Image image_;
    std::string primary_, secondary_;
    int result_ = 0;
};

// Little-endian patching of an image.
template <class T>
inline void patch(std::vector<unsigned char> &bytes, uint64_t off, T value) {
    std::memcpy(bytes.data() + off, &value, sizeof value);
}

}  // namespace vrex::build::pd::testing
