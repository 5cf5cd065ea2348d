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
// file into image; its region is null when the image could not be restored.
LockedRestore restore_plain_locked(const char *path, vrex::RegionImage &image) {
    char lock_path[VREX_PATH_MAX];
    vrex::data_path(lock_path, sizeof lock_path, kLockFile);
    vrex::unique_fd fd(::open(lock_path, O_RDONLY | O_CLOEXEC));
    if (!fd) return LockedRestore::no_lock_file;
    if (!read_lock(fd.get())) return LockedRestore::lock_refused;
    image.region = vrex::restore_plain_image(path);
    image.release = free;
    unlock(fd.get());
    return LockedRestore::ok;
}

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

// Loads the script list; false when a file of it failed its integrity check
// and none is loaded (a refused mmap dump whose plain dump was taken instead
// is no failure).
bool load_script_list(const vrex::ScriptList &list) {
    const unsigned refusals = vrex::db_integrity_refusals();
    vrex_load_script_rules();
    return vrex::db_integrity_refusals() == refusals || list.root != nullptr;
}

// The root object, when pointer 0 is set and the whole object lies inside the
// region; reports through *inside whether a set pointer was out of bounds.
vrex_global_data *bound_root(void *region, bool *inside) {
    auto *root = static_cast<vrex_global_data *>(brp_get_pointer_with_number(region, 0));
    *inside = root == nullptr || vrex::region_span(region).contains(root, sizeof *root);
    return *inside ? root : nullptr;
}

}  // namespace

namespace vrex {

// The result of a load that bound nothing: VREX_LOAD_REFUSED when a file
// failed its integrity check on the way (vrex_get_db_error tells which and
// why), else code.
int LoadedDatabase::failed_load(int code, unsigned refusals) noexcept {
    unload();
    return db_integrity_refusals() != refusals ? VREX_LOAD_REFUSED : code;
}

// Chooses the newer of the two locations by the whole seconds of their plain
// dumps' modification times (equal: location A), and restores its mmap dump
// when that is not older than its plain dump, else (or when the mmap dump
// cannot be mapped at its address) the plain dump under the read lock.
// False: nothing restored (the region stays null).
bool LoadedDatabase::restore_region_image() {
    char plain_a[VREX_PATH_MAX], plain_b[VREX_PATH_MAX];
    char mmap_a[VREX_PATH_MAX], mmap_b[VREX_PATH_MAX];
    data_path(plain_a, sizeof plain_a, layout::kRegionPlainA);
    data_path(plain_b, sizeof plain_b, layout::kRegionPlain);
    data_path(mmap_a, sizeof mmap_a, layout::kRegionMmapA);
    data_path(mmap_b, sizeof mmap_b, layout::kRegionMmap);

    struct stat st_a {
    }, st_b{};
    const bool has_a = stat_wrap(plain_a, &st_a) == 0;
    const bool has_b = stat_wrap(plain_b, &st_b) == 0;
    if (!has_a && !has_b) return false;

    // Whole seconds only; equal seconds choose location A.
    const bool use_b = !has_a || (has_b && st_a.st_mtim.tv_sec < st_b.st_mtim.tv_sec);
    const char *plain = use_b ? plain_b : plain_a;
    const char *mmapped = use_b ? mmap_b : mmap_a;
    choose_path(plain);

    struct stat st_mmap {
    }, st_plain{};
    const bool has_mmap = stat_wrap(mmapped, &st_mmap) == 0;
    const bool has_plain = stat_wrap(plain, &st_plain) == 0;
    if (has_mmap && has_plain && st_mmap.st_mtim.tv_sec >= st_plain.st_mtim.tv_sec) {
        region.region = restore_mmap_image(mmapped, &region.release);
        if (region.region != nullptr) return true;
    }
    if (!has_plain) return false;
    if (restore_plain_locked(plain, region) != LockedRestore::ok) {
        region.region = nullptr;
        return false;
    }
    return region.region != nullptr;
}

// The compiled pattern database is mapped: binds the empty root, reads the
// whitelist into it and loads the script list.
int LoadedDatabase::load_compiled(const vrex_load_ctx *ctx, unsigned refusals) {
    version = 1;
    bound.root = &bound.static_root;
    std::memset(&bound.static_root.whitelist, 0, sizeof bound.static_root.whitelist);
    bound.clear_refs();
    if (!read_whitelist(ctx, &bound.static_root.whitelist) || !load_script_list(scripts))
        return failed_load(VREX_LOAD_REFUSED, refusals);
    return VREX_LOAD_OK;
}

// The region is restored: checks it, binds its root and the references
// derived from it, reads the whitelist into the root, puts the records in
// host byte order, lets the checks derive their data and loads the script
// list.
int LoadedDatabase::bind_region(const vrex_load_ctx *ctx, unsigned refusals) {
    if (region.region == nullptr || !validate_region_database(region.region))
        return failed_load(VREX_LOAD_NO_DATABASE, refusals);
    bool inside = true;
    vrex_global_data *root = bound_root(region.region, &inside);
    bound.root = root;
    if (root == nullptr)
        return failed_load(inside ? VREX_LOAD_NO_ROOT : VREX_LOAD_NO_DATABASE, refusals);

    bound.domain_map = &root->domain_map;
    bound.func_dict = &root->func_dict;
    bound.aux_func_dict = &root->aux_func_dict;
    std::memset(&root->whitelist, 0, sizeof root->whitelist);
    bound.target_set = &root->target_set;

    if (!read_whitelist(ctx, &root->whitelist)) return failed_load(VREX_LOAD_REFUSED, refusals);

    bound.fp_index = &root->fp_index;

    if (!vrex_rules_to_host_byte_order_checked(root, region_span(region.region)))
        return failed_load(VREX_LOAD_NO_DATABASE, refusals);

    derived_data_hooks.loaded(root);
    if (!load_script_list(scripts)) return failed_load(VREX_LOAD_REFUSED, refusals);
    return VREX_LOAD_OK;
}

int LoadedDatabase::load(const vrex_load_ctx *ctx) {
    version = 0;
    clear_db_error();
    const unsigned refusals = db_integrity_refusals();

    if (ctx != nullptr && ctx->image_path != nullptr) {
        switch (restore_plain_locked(ctx->image_path, region)) {
            case LockedRestore::no_lock_file:
                return VREX_LOAD_NO_LOCK_FILE;
            case LockedRestore::lock_refused:
                return VREX_LOAD_LOCK_REFUSED;
            case LockedRestore::ok:
                break;
        }
    } else if (pd_database_map() != 0) {
        return load_compiled(ctx, refusals);
    } else if (!restore_region_image()) {
        region.region = nullptr;
        return failed_load(VREX_LOAD_NO_DATABASE, refusals);
    }
    return bind_region(ctx, refusals);
}

void LoadedDatabase::unload() noexcept {
    derived_data_hooks.unloading();
    release();
}

}  // namespace vrex

int64_t vrex::LoadedDatabase::signature() const {
    if (const pd_header *h = pd_get_header()) return h->sig;
    if (bound.root != nullptr) return bound.root->db_sig;
    return 0;
}

void vrex_loader_reset() {
    vrex::LoadedDatabase &db = vrex::loaded_database();
    db.unload();
    db.version = 0;
    db.region.release = free;
    std::memset(static_cast<void *>(&db.bound.static_root), 0, sizeof db.bound.static_root);
    db.choose_path("");
}
