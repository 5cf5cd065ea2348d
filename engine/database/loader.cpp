// The database loader: chooses, restores and binds the rules database, and
// releases it again.
#include "database/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/image_files.h"
#include "database/layout.h"
#include "database/pd_database.h"
#include "database/region_span.h"
#include "database/script_rules.h"
#include "database/validate.h"
#include "database/whitelist.h"
#include "detection/pattern_study.h"
#include "detection/rule_index.h"
#include "util/data_root.h"
#include "util/db_file.h"
#include "util/unique_fd.h"
#include "vrex.h"

// The checked form of the pattern walk (rules.cpp): false when a record
// reached from the root lies outside the region.
bool vrex_rules_to_host_byte_order_checked(vrex_global_data *root, const vrex::RegionSpan &span);

namespace vrex {

RegionSpan region_span(const void *region) {
    RegionSpan span;
    if (region == nullptr) return span;
    span.base = reinterpret_cast<std::uintptr_t>(region);
    span.size = brp_get_region_size(const_cast<void *>(region));
    if (span.size == 0) span.size = 1;  // uninitialised: nothing fits inside
    return span;
}

}  // namespace vrex

namespace {

using namespace vrex::layout;

// Sets (F_RDLCK) or clears (F_UNLCK) a lock on the whole lock file; cmd
// F_SETLKW waits until it is granted, and a signal does not end the wait.
bool lock_whole_file(int fd, short type, int cmd) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int rc;
    do {
        rc = ::fcntl(fd, cmd, &fl);
    } while (rc == -1 && errno == EINTR && cmd == F_SETLKW);
    return rc == 0;
}

// Shared read lock on the whole lock file, held while a plain dump is read.
bool read_lock(int fd) { return lock_whole_file(fd, F_RDLCK, F_SETLKW); }

void unlock(int fd) { lock_whole_file(fd, F_UNLCK, F_SETLK); }

enum class LockedRestore { ok, no_lock_file, lock_refused };

// Restores the plain dump at path under the shared read lock of the lock
// file; db_region is null when the image could not be restored.
LockedRestore restore_plain_locked(const char *path) {
    char lock_path[VREX_PATH_MAX];
    vrex::data_path(lock_path, sizeof lock_path, kLockFile);
    vrex::unique_fd fd(::open(lock_path, O_RDONLY | O_CLOEXEC));
    if (!fd) return LockedRestore::no_lock_file;
    if (!read_lock(fd.get())) return LockedRestore::lock_refused;
    db_region = vrex::restore_plain_image(path);
    db_region_release = free;
    unlock(fd.get());
    return LockedRestore::ok;
}

void clear_refs() { vrex::loaded_database().bound.clear_refs(); }

// Reads the whitelist; false when it failed its integrity check.
bool read_whitelist(const vrex_load_ctx *ctx, vrex_typed_map *map) {
    char path[VREX_PATH_MAX];
    if (ctx != nullptr && ctx->app_name != nullptr && std::strncmp(ctx->app_name, "-1", 2) != 0) {
        char dir[VREX_PATH_MAX];
        vrex::data_path(dir, sizeof dir, kAppWhitelistDir);
        // A name too long for the buffer is cut, as the path buffer is.
        if (std::snprintf(path, sizeof path, "%s%s%.*s", dir, ctx->app_name,
                          static_cast<int>(kAppWhitelistSuffix.size()),
                          kAppWhitelistSuffix.data()) < 0)
            path[0] = '\0';
    } else {
        vrex::data_path(path, sizeof path, kWhitelist);
    }
    const unsigned refusals = vrex::db_integrity_refusals();
    vrex::read_whitelist_from_file2(map, path, -1);
    return vrex::db_integrity_refusals() == refusals;
}

// The result of a load that bound nothing: VREX_LOAD_REFUSED when a file
// failed its integrity check on the way (vrex_get_db_error tells which and
// why), else code.
int failed_load(int code, unsigned refusals) {
    vrex::loaded_database().unload();
    return vrex::db_integrity_refusals() != refusals ? VREX_LOAD_REFUSED : code;
}

// Loads the script list; false when a file of it failed its integrity check
// and none is loaded (a refused mmap dump whose plain dump was taken instead
// is no failure).
bool load_script_list() {
    const unsigned refusals = vrex::db_integrity_refusals();
    vrex_load_script_rules();
    return vrex::db_integrity_refusals() == refusals || slist_root != nullptr;
}

// Chooses the newer of the two locations by the whole seconds of their plain
// dumps' modification times (equal: location A), and restores its mmap dump
// when that is not older than its plain dump, else (or when the mmap dump
// cannot be mapped at its address) the plain dump under the read lock. False: nothing restored
// (db_region stays null).
bool restore_region_image() {
    char plain_a[VREX_PATH_MAX], plain_b[VREX_PATH_MAX];
    char mmap_a[VREX_PATH_MAX], mmap_b[VREX_PATH_MAX];
    vrex::data_path(plain_a, sizeof plain_a, kRegionPlainA);
    vrex::data_path(plain_b, sizeof plain_b, kRegionPlain);
    vrex::data_path(mmap_a, sizeof mmap_a, kRegionMmapA);
    vrex::data_path(mmap_b, sizeof mmap_b, kRegionMmap);

    struct stat st_a {
    }, st_b{};
    const bool has_a = stat_wrap(plain_a, &st_a) == 0;
    const bool has_b = stat_wrap(plain_b, &st_b) == 0;
    if (!has_a && !has_b) return false;

    // Whole seconds only; equal seconds choose location A.
    const bool use_b = !has_a || (has_b && st_a.st_mtim.tv_sec < st_b.st_mtim.tv_sec);
    const char *plain = use_b ? plain_b : plain_a;
    const char *mmapped = use_b ? mmap_b : mmap_a;
    vrex::loaded_database().choose_path(plain);

    struct stat st_mmap {
    }, st_plain{};
    const bool has_mmap = stat_wrap(mmapped, &st_mmap) == 0;
    const bool has_plain = stat_wrap(plain, &st_plain) == 0;
    if (has_mmap && has_plain && st_mmap.st_mtim.tv_sec >= st_plain.st_mtim.tv_sec) {
        db_region = vrex::restore_mmap_image(mmapped, &db_region_release);
        if (db_region != nullptr) return true;
    }
    if (!has_plain) return false;
    if (restore_plain_locked(plain) != LockedRestore::ok) {
        db_region = nullptr;
        return false;
    }
    return db_region != nullptr;
}

// The root object, when pointer 0 is set and the whole object lies inside the
// region; reports through *inside whether a set pointer was out of bounds.
vrex_global_data *bound_root(bool *inside) {
    auto *root = static_cast<vrex_global_data *>(brp_get_pointer_with_number(db_region, 0));
    *inside = root == nullptr || vrex::region_span(db_region).contains(root, sizeof *root);
    return *inside ? root : nullptr;
}

}  // namespace

int vrex::LoadedDatabase::load(const vrex_load_ctx *ctx) {
    db_version = 0;
    vrex::clear_db_error();
    const unsigned refusals = vrex::db_integrity_refusals();

    if (ctx != nullptr && ctx->image_path != nullptr) {
        switch (restore_plain_locked(ctx->image_path)) {
            case LockedRestore::no_lock_file:
                return VREX_LOAD_NO_LOCK_FILE;
            case LockedRestore::lock_refused:
                return VREX_LOAD_LOCK_REFUSED;
            case LockedRestore::ok:
                break;
        }
    } else if (pd_database_map() != 0) {
        db_version = 1;
        global_data = &static_global_data;
        std::memset(&static_global_data.whitelist, 0, sizeof static_global_data.whitelist);
        clear_refs();
        if (!read_whitelist(ctx, &static_global_data.whitelist) || !load_script_list())
            return failed_load(VREX_LOAD_REFUSED, refusals);
        return VREX_LOAD_OK;
    } else if (!restore_region_image()) {
        db_region = nullptr;
        return failed_load(VREX_LOAD_NO_DATABASE, refusals);
    }

    if (db_region == nullptr || !vrex::validate_region_database(db_region))
        return failed_load(VREX_LOAD_NO_DATABASE, refusals);
    bool inside = true;
    global_data = bound_root(&inside);
    if (global_data == nullptr)
        return failed_load(inside ? VREX_LOAD_NO_ROOT : VREX_LOAD_NO_DATABASE, refusals);

    domain_map_ref = &global_data->domain_map;
    func_dict_ref = &global_data->func_dict;
    aux_func_dict_ref = &global_data->aux_func_dict;
    std::memset(&global_data->whitelist, 0, sizeof global_data->whitelist);
    target_set_ref = &global_data->target_set;

    if (!read_whitelist(ctx, &global_data->whitelist))
        return failed_load(VREX_LOAD_REFUSED, refusals);

    fp_index_ref = &global_data->fp_index;

    if (!vrex_rules_to_host_byte_order_checked(global_data, vrex::region_span(db_region)))
        return failed_load(VREX_LOAD_NO_DATABASE, refusals);

    vrex::detect::rule_index().build(global_data);
    vrex::detect::study_patterns(global_data);
    if (!load_script_list()) return failed_load(VREX_LOAD_REFUSED, refusals);
    return VREX_LOAD_OK;
}

void vrex::LoadedDatabase::unload() noexcept {
    vrex::detect::rule_index().clear();
    vrex::detect::forget_studied_patterns();
    release();
}

int64_t vrex::LoadedDatabase::signature() const {
    if (const pd_header *h = pd_get_header()) return h->sig;
    if (bound.root != nullptr) return bound.root->db_sig;
    return 0;
}

void vrex_loader_reset() {
    vrex::loaded_database().unload();
    db_version = 0;
    db_region_release = free;
    std::memset(static_cast<void *>(&static_global_data), 0, sizeof static_global_data);
    vrex::loaded_database().choose_path("");
}
