// Shared fixtures of the database tests: a temporary data root and a full
// reset of the database state between tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "compiler/region_builder.h"
#include "database/loader.h"
#include "database/pd_database.h"
#include "database/whitelist.h"
#include "shared-storage/dumper/restore_fd.h"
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

// The address ranges that staged mmap dumps record, held from their stage
// until the moment the loader maps each one: the restore gives a range up
// just before it maps there, so nothing else of the process (under the
// sanitizers, the allocator maps at moments of its own) can be placed there
// in between and turn the restore into the plain-dump fallback. One holder
// at a time; ranges taken out with take() stay occupied through a restore.
class HeldUntilMapped {
  public:
    HeldUntilMapped() {
        current_.store(this);
        vrex::storage::set_before_fixed_map(&on_map);
    }
    ~HeldUntilMapped() {
        vrex::storage::set_before_fixed_map(nullptr);
        current_.store(nullptr);
    }
    HeldUntilMapped(const HeldUntilMapped &) = delete;
    HeldUntilMapped &operator=(const HeldUntilMapped &) = delete;

    void adopt(vrex::build::region::Reservations &&ranges) {
        std::lock_guard lock(mu_);
        held_.adopt(std::move(ranges));
    }
    // Reserves again the range of a dump whose image was released.
    bool hold(const std::string &mmap_path) {
        std::lock_guard lock(mu_);
        return held_.hold(mmap_path);
    }
    bool holds(const std::string &mmap_path) {
        std::lock_guard lock(mu_);
        return held_.holds(mmap_path);
    }
    vrex::build::region::Reservations take(const std::string &mmap_path) {
        std::lock_guard lock(mu_);
        return held_.take(mmap_path);
    }

  private:
    static void on_map(void *at, std::size_t) noexcept {
        HeldUntilMapped *self = current_.load();
        if (self == nullptr) return;
        std::lock_guard lock(self->mu_);
        self->held_.release_at(at);
    }

    static inline std::atomic<HeldUntilMapped *> current_{nullptr};
    std::mutex mu_;
    vrex::build::region::Reservations held_;
};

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
