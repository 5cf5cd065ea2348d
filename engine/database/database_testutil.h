// Shared fixtures of the database tests: a temporary data root and a full
// reset of the database state between tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "compiler/region_builder.h"
#include "database/loader.h"
#include "database/pd_database.h"
#include "database/whitelist.h"
#include "vrex.h"

namespace vrex::test {

// A fresh directory made the engine's data root for the test's lifetime.
class TempRoot {
  public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &rel) const { return dir_ + rel; }

  private:
    std::string dir_;  // ends with '/'
};

// Frees every database, whitelist and script-rules state of the process.
inline void reset_database_state() {
    vrex_loader_reset();
    vrex_whitelist_reset();
    pd_database_reset_for_tests();
}

inline TempRoot::TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vrex-db-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl + "/";
    vrex_set_data_root(dir_.c_str());
}

inline TempRoot::~TempRoot() {
    reset_database_state();
    vrex_set_data_root(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Sets the modification time of path to sec seconds (and nsec).
inline void set_mtime(const std::string &path, long sec, long nsec = 0) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0)
        throw std::runtime_error("utimensat " + path);
}

// Whole contents of a file ("" when it cannot be read).
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace vrex::test
