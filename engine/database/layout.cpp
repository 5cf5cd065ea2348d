// The listing of a data root's files.
#include "database/layout.h"

#include <utility>

#include "database/pd_database.h"
#include "util/data_root.h"
#include "vrex.h"

// Calls the callback with one path at a time, the compiled database's candidates first and then
// the files named relative to the data root, and counts each call, including the one whose nonzero
// answer ends the listing.
int vrex::layout::list_files(vrex_file_callback callback, void *ctx) {
    if (callback == nullptr) return 0;
    using namespace vrex::layout;
    pd_candidate_paths pd;
    pd_resolve_candidates(pd);
    int count = 0;
    auto give = [&](const char *path, int kind) {
        ++count;
        return callback(path, kind, ctx) != 0;
    };
    // The || keeps the second candidate back when the callback stops at the first.
    if (give(pd.primary, VREX_FILE_DATABASE) || give(pd.secondary, VREX_FILE_DATABASE))
        return count;
    const std::pair<std::string_view, int> files[] = {
        {kRegionPlainA, VREX_FILE_DATABASE},
        {kRegionMmapA, VREX_FILE_DATABASE},
        {kRegionPlain, VREX_FILE_DATABASE},
        {kRegionMmap, VREX_FILE_DATABASE},
        {kLockFile, VREX_FILE_LOCK},
        {kWhitelist, VREX_FILE_WHITELIST},
        {kExcludeList, VREX_FILE_EXCLUDE_LIST},
        {kScriptListMmap, VREX_FILE_SCRIPT_RULES},
        {kScriptListPlain, VREX_FILE_SCRIPT_RULES},
    };
    for (const auto &[rel, kind] : files) {
        // Rewritten on each turn, so a callback that keeps a path must copy it.
        char path[VREX_PATH_MAX];
        if (give(vrex::data_path(path, sizeof path, rel), kind)) break;
    }
    return count;
}
